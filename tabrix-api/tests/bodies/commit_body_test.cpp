// The commit request body: which bodies read (and into what), and that every well-formed body that
// fits neither shape is refused with the one message, never with an inner operation's own error.

#include "bodies/commit_body.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "tabrix-core/json/write.hpp"

namespace tabrix::api {
namespace {

constexpr std::string_view kNoShape = "data did not match any variant of untagged enum CommitBody";

/// The body read and written back in its own form (every member of every operation written), or
/// the refusal: its message alone for a body that fits no shape, else the message with its place.
std::string read_back(std::string_view body) {
  auto r = deserialize_commit_body(body);
  if (!r) {
    if (r.error().category == core::json::Error::Category::Data) return r.error().message;
    return r.error().to_string();
  }
  return core::json::write_json_text(*r);
}

struct CommitCase {
  std::string body;
  std::string read;
};

void expect_reads(std::span<const CommitCase> cases) {
  for (const CommitCase& c : cases) EXPECT_EQ(read_back(c.body), c.read) << c.body;
}

// One operation with every member left to its default, as written back.
constexpr std::string_view kBareOp =
    R"({"operationId":"a","datasetId":0,"datasetGeneration":null,"recordId":null,"key":null,)"
    R"("editedFromVersion":0,"fields":{},"delete":false})";

std::string list_of(std::string_view op) { return "[" + std::string(op) + "]"; }
std::string wrapped(std::string_view ops, std::string_view run) {
  return R"({"operations":)" + std::string(ops) + R"(,"writebackRunId":)" + std::string(run) + "}";
}

TEST(CommitBody, ShapesAndDefaults) {
  const std::string full =
      R"({"operationId":"op-1","datasetId":7,"datasetGeneration":4294967295,"recordId":18446744073709551615,)"
      R"("key":{"Region":"north"},"editedFromVersion":3,"fields":{"Amount":1.5,"Note":null},"delete":true})";
  const CommitCase cases[] = {
      {"[]", "[]"},
      {R"({"operations":[]})", wrapped("[]", "null")},
      {R"({"operations":[],"writebackRunId":0})", wrapped("[]", "0")},
      {R"({"operations":[],"writebackRunId":null})", wrapped("[]", "null")},
      {R"({"note":{"deep":[1,2]},"operations":[],"writebackRunId":9})", wrapped("[]", "9")},
      // An object with only the id and the one-element array read alike.
      {R"([{"operationId":"a"}])", list_of(kBareOp)},
      {R"([["a"]])", list_of(kBareOp)},
      {R"({"operations":[["a",0,null,null,null,0,{},false]]})", wrapped(list_of(kBareOp), "null")},
      {"[" + full + "]", "[" + full + "]"},
      // The array form in declared order fills the same members as the object form.
      {R"([["op-1",7,4294967295,18446744073709551615,{"Region":"north"},3,{"Amount":1.5,"Note":null},true]])",
       "[" + full + "]"},
      // Unknown members of an operation are passed over; a key written twice keeps its first
      // place and its last value.
      {R"([{"operationId":"a","extra":[1],"fields":{"x":1,"y":2,"x":3}}])",
       R"([{"operationId":"a","datasetId":0,"datasetGeneration":null,"recordId":null,"key":null,)"
       R"("editedFromVersion":0,"fields":{"x":3,"y":2},"delete":false}])"},
      // The empty key object is a key, distinct from none.
      {R"([{"operationId":"a","key":{}}])",
       R"([{"operationId":"a","datasetId":0,"datasetGeneration":null,"recordId":null,"key":{},)"
       R"("editedFromVersion":0,"fields":{},"delete":false}])"},
      {" [] \n\t", "[]"},
  };
  expect_reads(cases);
}

TEST(CommitBody, BodiesThatFitNoShapeGiveOneMessage) {
  const std::string no(kNoShape);
  const CommitCase cases[] = {
      {"{}", no},
      {"null", no},
      {"7", no},
      {R"("ops")", no},
      {"true", no},
      {R"({"operations":[],"operations":[]})", no},
      {R"({"operations":{}})", no},
      {R"({"operations":[],"writebackRunId":-1})", no},
      {R"({"operations":[],"writebackRunId":1.0})", no},
      {R"({"operations":[],"writebackRunId":"5"})", no},
      // One bad operation refuses the whole body, in either shape.
      {R"({"operations":[{"operationId":"a"},{"datasetId":1}]})", no},
      {R"([{"operationId":"a"},{"datasetId":1}])", no},
      {"[[]]", no},
      {R"([["a",0,null,null,null,0,{},false,1]])", no},
      {R"([{"operationId":"a","operationId":"b"}])", no},
      {R"([{"operationId":1}])", no},
      {R"([{"operationId":"a","datasetId":null}])", no},
      {R"([{"operationId":"a","datasetId":-1}])", no},
      {R"([{"operationId":"a","datasetId":1e2}])", no},
      {R"([{"operationId":"a","datasetGeneration":4294967296}])", no},
      {R"([{"operationId":"a","recordId":"5"}])", no},
      {R"([{"operationId":"a","key":[]}])", no},
      {R"([{"operationId":"a","fields":null}])", no},
      {R"([{"operationId":"a","delete":null}])", no},
      {R"([{"operationId":"a","delete":0}])", no},
      {R"(["a"])", no},
      {"[null]", no},
      // A body that fits no shape is refused as such, whatever text follows it.
      {"{} x", no},
  };
  expect_reads(cases);
}

TEST(CommitBody, TextThatIsNotJsonKeepsTheReadersMessage) {
  const CommitCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[] x", "trailing characters at line 1 column 4"},
      {R"({"operations":[]} {})", "trailing characters at line 1 column 19"},
      {R"([{"operationId":"a",}])", "trailing comma at line 1 column 21"},
  };
  expect_reads(cases);
}

TEST(CommitBody, OperationsAndRunOfEitherShape) {
  auto wrapped_body = deserialize_commit_body(R"({"operations":[["a"],["b"]],"writebackRunId":3})");
  ASSERT_TRUE(wrapped_body) << wrapped_body.error().to_string();
  ASSERT_EQ(wrapped_body->operations().size(), 2u);
  EXPECT_EQ(wrapped_body->operations()[1].operation_id, "b");
  EXPECT_EQ(wrapped_body->writeback_run_id(), std::optional<std::uint64_t>(3));

  auto list_body = deserialize_commit_body(R"([["a"],["b"]])");
  ASSERT_TRUE(list_body) << list_body.error().to_string();
  ASSERT_EQ(list_body->operations().size(), 2u);
  EXPECT_EQ(list_body->operations()[0].operation_id, "a");
  EXPECT_EQ(list_body->writeback_run_id(), std::nullopt);
}

}  // namespace
}  // namespace tabrix::api
