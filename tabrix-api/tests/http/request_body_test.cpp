// Request bodies over HTTP: the content type a JSON body needs, the route's limit, then the body
// record's own reading, with the plain-text refusal of each step.

#include "tabrix-api/http/request_body.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/async_test_support.hpp"

namespace tabrix::api::http {
namespace {

/// The body read as a field definition under `limit`, written back; or "<status> <text>".
std::string read_field(std::optional<std::string_view> content_type, std::string body,
                       std::uint64_t limit = 1 << 20) {
  Fields fields;
  // An absent type adds no header at all, which is a different case from a header with an empty
  // value.
  if (content_type) fields.add("Content-Type", std::string(*content_type));
  MemoryBody memory(std::move(body));
  boost::asio::io_context io;
  auto read = store::test::run_on(io, read_json_body<core::FieldInput>(fields, memory, limit));
  if (read) return core::json::write_json_text(*read);
  // Success and refusal share one string form, so a table row needs a single expected text; a
  // refusal is recognised by its leading status.
  return std::to_string(read.error().status) + " " + read.error().text;
}

// The type is compared without regard to case, and a "+json" suffix counts only with a name before
// the plus. Parameters matter as well: a bare ";" at the end passes, but a parameter without a
// value or with an unclosed quote refuses a type that is otherwise JSON.
TEST(RequestBody, JsonMediaTypes) {
  const std::pair<std::string_view, bool> cases[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"application/vnd.x+json; charset=utf-8", true},
      {"application/problem+JSON", true},
      {" application/json ; charset=\"utf-8\"", true},
      {"application/json;", true},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/json-seq", false},
      {"application/x-ndjson", false},
      {"application/+json", false},
      {"application", false},
      {"application/", false},
      {"/json", false},
      {"application/json garbage", false},
      {"application/json; charset", false},
      {"application/json; charset=\"utf-8", false},
      {"", false},
  };
  for (const auto& [type, json] : cases) EXPECT_EQ(is_json_media_type(type), json) << type;
}

TEST(RequestBody, EachStepRefusesInOrder) {
  constexpr std::string_view kFits = "422 Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::optional<std::string_view> type;
    std::string body;
    std::uint64_t limit;
    std::string answer;
  };
  // Written compactly and with its members in the writer's order, so an accepted body comes back
  // equal to what was sent.
  const std::string field = R"({"name":"a","type":"text"})";
  // The limit is inclusive: the field is 26 bytes long, so a limit of 26 accepts it and 25 answers
  // 413. An empty body is a syntax error (400), while "{}" parses and fails only for its missing
  // member (422).
  const Case cases[] = {
      {"text/plain", field, 1 << 20, "415 Expected request with `Content-Type: application/json`"},
      {std::nullopt, field, 1 << 20, "415 Expected request with `Content-Type: application/json`"},
      // The content type is checked before the length: a refused type never reads the body.
      {"text/plain", field, 2, "415 Expected request with `Content-Type: application/json`"},
      {"application/vnd.x+json; charset=utf-8", field, 1 << 20, field},
      {"application/json", field, field.size(), field},
      {"application/json", field, field.size() - 1, "413 Failed to buffer the request body: length limit exceeded"},
      {"application/json", "", 1 << 20,
       "400 Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"application/json", "{}", 1 << 20, std::string(kFits) + "missing field `name` at line 1 column 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_field(c.type, c.body, c.limit), c.answer) << c.body;
}

TEST(RequestBody, MemoryBodyGivesItsBytesAsOneChunk) {
  MemoryBody memory("abc");
  boost::asio::io_context io;
  auto first = store::test::run_on(io, memory.next_chunk());
  // Two layers are checked: the outer one says that the read worked, the inner one that there was
  // a chunk.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "abc");
  auto end = store::test::run_on(io, memory.next_chunk());
  // The end of the body is a successful read that holds no chunk, not an error, so a reading loop
  // must test both layers.
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

}  // namespace
}  // namespace tabrix::api::http
