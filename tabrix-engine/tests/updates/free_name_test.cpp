// The loop of a creation under a name another writer may take first: how many names it tries and
// which failures end it.
#include "tabrix-engine/updates/free_name.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "tabrix-testing/async_test_support.hpp"

namespace tabrix::engine {
namespace {

using Made = std::expected<int, std::string>;

TEST(FreeName, TriesAgainOnlyOnATakenNameAndAtMostTheAttemptsGiven) {
  struct Case {
    int attempts;
    int taken_before;   // attempts refused as taken before the rest
    bool then_fails;    // the next attempt fails otherwise (else it succeeds)
    int made;           // attempts made
    Made answer;
  };
  const Case cases[] = {
      {4, 0, false, 1, Made(1)},
      {4, 3, false, 4, Made(4)},
      {4, 4, false, 4, std::unexpected("taken 4")},
      {4, 1, true, 2, std::unexpected("broken 2")},
      {0, 5, false, 1, std::unexpected("taken 1")},
  };
  for (const Case& c : cases) {
    boost::asio::io_context io;
    int made = 0;
    auto attempt = [&]() -> boost::asio::awaitable<Made> {
      ++made;
      if (made <= c.taken_before) co_return std::unexpected("taken " + std::to_string(made));
      if (c.then_fails) co_return std::unexpected("broken " + std::to_string(made));
      co_return made;
    };
    auto taken = [](const std::string& error) { return error.starts_with("taken"); };
    const Made answer = store::test::run_on(io, with_free_name<Made>(c.attempts, attempt, taken));
    EXPECT_EQ(made, c.made) << c.attempts << " " << c.taken_before;
    EXPECT_EQ(answer, c.answer) << c.attempts << " " << c.taken_before;
  }
}

}  // namespace
}  // namespace tabrix::engine
