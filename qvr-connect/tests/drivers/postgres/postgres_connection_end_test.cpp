// The record a PostgreSQL connection leaves when it ends with an error: kept only when a debug
// record of the driver would be, with every secret the text repeats masked, and its text not even
// built when nobody keeps it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvr-connect/drivers/postgres/postgres_client.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace qvr::connect {
namespace pg_connection_end_test {

namespace trace = tabrix::core::trace;

// Keeps what it is given, and keeps nothing at the debug level.
class PgEndWithoutDebug final : public trace::Subscriber {
 public:
  void event(const trace::EventDef& def, std::span<const trace::FieldValue>) override {
    messages.emplace_back(def.message);
  }
  [[nodiscard]] bool enabled(trace::Level level, std::string_view) const override {
    return level != trace::Level::Debug;
  }
  std::vector<std::string> messages;
};

TEST(PostgresConnectionEnd, TheTextIsLoggedOnceWithItsSecretsMasked) {
  struct Case {
    std::string text;
    std::string logged;
  };
  const std::vector<Case> cases{
      {"password=abc", "password=***"},
      {"connection to server failed: host=db PASSWORD=abc sslmode=require", "connection to server failed: host=db PASSWORD=*** sslmode=require"},
      {"server closed the connection unexpectedly", "server closed the connection unexpectedly"},
      {"token=t1;pwd={a;b} end", "token=***;pwd=*** end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    trace::test::CaptureEvents events;
    log_postgres_connection_end([&] { return c.text; });
    const auto got = events.events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].level, trace::Level::Debug);
    EXPECT_EQ(got[0].target, "qvr_connect::drivers::postgres");
    EXPECT_EQ(got[0].message, "postgres connection ended");
    EXPECT_EQ(got[0].fields, std::vector<std::string>{"error"});
    ASSERT_EQ(got[0].values.size(), 1u);
    EXPECT_EQ(std::get<std::string>(got[0].values[0]), c.logged);
  }
}

TEST(PostgresConnectionEnd, WithDebugOffNothingIsLoggedAndTheTextIsNeverBuilt) {
  auto subscriber = std::make_shared<PgEndWithoutDebug>();
  const auto previous = trace::set_subscriber(subscriber);
  int built = 0;
  log_postgres_connection_end([&] {
    ++built;
    return std::string("password=abc");
  });
  trace::set_subscriber(previous);
  EXPECT_EQ(built, 0);
  EXPECT_TRUE(subscriber->messages.empty());
}

}  // namespace pg_connection_end_test
}  // namespace qvr::connect
