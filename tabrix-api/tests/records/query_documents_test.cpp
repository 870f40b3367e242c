// The query documents' instances the query routes use: a copy mode is a word in every form, and
// a list of replay arguments reads whole or not at all, from text and from a parsed array alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/run_bodies.hpp"
#include "tabrix-core/dataset/queries.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"

namespace tabrix::api::query_documents_test {
namespace {

namespace json = core::json;

TEST(QueryDocuments, CopyModeIsAWordInEveryForm) {
  const struct {
    CopyMode mode;
    const char* text;
  } cases[] = {{CopyMode::Copy, R"("copy")"}, {CopyMode::Live, R"("live")"}, {CopyMode::Selection, R"("selection")"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::write_json_text(c.mode), c.text);
    EXPECT_EQ(json::write_json_pretty(c.mode), c.text);
    EXPECT_EQ(json::to_compact(json::write_json_value(c.mode)), c.text);
    EXPECT_EQ(json::read_json_text<CopyMode>(c.text), c.mode);
  }
}

TEST(QueryDocuments, ReplayArgListsReadWholeOrNotAtAll) {
  using Args = std::vector<core::ReplayArg>;
  const struct {
    const char* text;
    const char* result;  ///< the list written back, or the refusal with its path
  } cases[] = {
      {"[]", "[]"},
      {R"([{"name":"@a","type":"int","kind":"fixed","value":3},["@b","text","input"]])",
       R"([{"name":"@a","type":"int","kind":"fixed","required":false,"value":3},)"
       R"({"name":"@b","type":"text","kind":"input","required":false}])"},
      // The second element fails, and with it the list.
      {R"([{"name":"@a","type":"int","kind":"fixed"},{"name":"@b","type":"int","kind":"fix"}])",
       "unknown variant `fix`, expected `fixed` or `input` @ [1].kind"},
      {R"([{"name":"@a","type":"int","kind":"fixed"},{"name":"@b","kind":"input"}])",
       "missing field `type` @ [1]"},
      {R"([{"name":"@a","type":"int","kind":"fixed"},7])",
       "invalid type: integer `7`, expected struct ReplayArg @ [1]"},
      {R"({"name":"@a"})", "invalid type: map, expected a sequence @ "},
  };
  const auto outcome = [](const std::expected<Args, json::Error>& read) {
    return read ? json::write_json_text(*read) : read.error().message + " @ " + read.error().path;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(json::read_json_text<Args>(c.text)), c.result);
    auto parsed = json::parse_value(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(outcome(json::read_json_value<Args>(*parsed)), c.result);
  }
}

}  // namespace
}  // namespace tabrix::api::query_documents_test
