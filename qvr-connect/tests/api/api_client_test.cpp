/*
 * Tests the helpers around the local HTTP API: building a request, choosing and writing a
 * dataset's fields, and turning a refusal into a ConnectorError or a verdict that the name is
 * taken. Requests are built here but not sent. Each test calls a helper directly and compares its
 * result with a fixed one; one of them also hands the written bodies to Python, so that a separate
 * JSON parser reads them.
 */
#include "qvr-connect/api/api_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tabrix-core/json/parse.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace qvr::connect::api_client_test {
namespace {

using qvr::platform::HttpHeader;
using qvr::connect::ColumnDescription;
using tabrix::core::FieldType;

// The base ends in a slash and the tests give paths without a leading one, because the two are
// joined as they are. The defaults let a test vary just the token or the origin.
ApiClient sample_client(std::string token = "t0ken", std::string origin = "http://127.0.0.1:5173") {
  return ApiClient{"http://127.0.0.1:8080/v1/", std::move(token), std::move(origin), nullptr};
}

TEST(LocalApiRequest, ThePathFollowsTheBaseAsItIsAndTheThreeHeadersGoInOrder) {
  const ApiClient client = sample_client();
  const auto request = local_api_request(client, "PUT", "datasets/7?owner=3&fields=replace");
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.url, "http://127.0.0.1:8080/v1/datasets/7?owner=3&fields=replace");
  EXPECT_FALSE(request.failure);
  const std::vector<HttpHeader> expected = {
      {"authorization", "Bearer t0ken"}, {"origin", "http://127.0.0.1:5173"}, {"x-requested-with", "qzd"}};
  EXPECT_EQ(request.headers, expected);
}

// Headers are added in the order authorization, origin, x-requested-with, and adding stops at the
// first value that fails. A bad token therefore leaves 0 headers and a bad origin leaves 1, the
// authorization already added. A tab is accepted, and an empty origin is no failure but gives one
// header fewer.
TEST(LocalApiRequest, AControlCharacterOtherThanTabFailsTheRequestAndStopsItsHeaders) {
  struct Case {
    std::string token;
    std::string origin;
    bool failed;
    std::size_t headers;  // the headers added before the failure
  };
  const std::vector<Case> cases = {
      {"a\nb", "http://127.0.0.1:1", true, 0},
      {"a\x7f", "http://127.0.0.1:1", true, 0},
      {"a\tb", "http://127.0.0.1:1", false, 3},
      {"t", "http://127.0.0.1:1\r", true, 1},
      {"t", std::string("http://\0", 8), true, 1},
      {"t", "", false, 2},
  };
  for (const Case& c : cases) {
    const ApiClient client = sample_client(c.token, c.origin);
    const auto request = local_api_request(client, "GET", "datasets/1/refresh?owner=1");
    EXPECT_EQ(request.failure.has_value(), c.failed) << testing::PrintToString(c.token + c.origin);
    EXPECT_EQ(request.headers.size(), c.headers) << testing::PrintToString(c.token + c.origin);
  }
}

// A column with an empty tabrix_type, like Picture, is skipped and the rest keep their order, so
// four columns give three fields. A list with nothing usable gives an empty result, not an error.
TEST(DatasetFields, OnlyColumnsWithADatasetKindBecomeFieldsInColumnOrder) {
  const auto column = [](std::string name, std::optional<FieldType> type) {
    ColumnDescription out;
    out.name = std::move(name);
    out.tabrix_type = type;
    return out;
  };
  const std::vector<ColumnDescription> columns = {column("Customer", FieldType::Text),
                                                  column("Picture", std::nullopt), column("Day", FieldType::Date),
                                                  column("Amount", FieldType::Number)};
  const std::vector<DatasetFieldSpec> expected = {
      {"Customer", FieldType::Text}, {"Day", FieldType::Date}, {"Amount", FieldType::Number}};
  EXPECT_EQ(dataset_fields_from_columns(columns), expected);
  EXPECT_TRUE(dataset_fields_from_columns({column("Picture", std::nullopt)}).empty());
  EXPECT_TRUE(dataset_fields_from_columns({}).empty());
}

// The whole text is compared, so key order and the absence of spaces are fixed too. An empty name
// and an empty field list are written as they are, not refused.
TEST(DatasetFields, TheBodyHoldsTheNameThenTheFieldsInOrder) {
  EXPECT_EQ(dataset_fields_body("Orders", {{"Customer", FieldType::Text}, {"Day", FieldType::Date}}),
            R"({"name":"Orders","fields":[{"name":"Customer","type":"text"},{"name":"Day","type":"date"}]})");
  EXPECT_EQ(dataset_fields_body("", {}), R"({"name":"","fields":[]})");
}

// Each body travels as a line of hex, so quotes, line feeds and control bytes in a name cannot
// upset the line-by-line exchange. Python answers with the names it read, again in hex, and the
// type.
TEST(DatasetFields, PythonReadsBackNamesThatNeedEscaping) {
  if (!tabrix::core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed (package python3)";
  // Covers the quote and the backslash, control characters with and without a short JSON escape,
  // UTF-8 of two and four bytes, and a slash, which JSON allows both plain and escaped.
  const std::vector<std::string> names = {"say \"hi\"", "back\\slash", "tab\there", "line\nfeed", "\x01\x1f",
                                          "caf\xc3\xa9 \xf0\x9f\x98\x80", "</script>"};
  std::vector<std::string> bodies;
  std::string expected;
  for (const std::string& name : names) {
    bodies.push_back(tabrix::core::test::hex_line(dataset_fields_body(name, {{name, FieldType::Number}})));
    // The same name serves as dataset name and field name, so it is expected twice.
    expected += tabrix::core::test::hex_line(name) + " " + tabrix::core::test::hex_line(name) + " number\n";
  }
  // A Python dict keeps the order of the document, so the asserts on list(...) check the order of
  // the keys as well as their names.
  const auto out = tabrix::core::test::python_output(R"(
import json, sys
for line in open(sys.argv[1]):
    body = json.loads(bytes.fromhex(line.strip()).decode("utf-8"))
    assert list(body) == ["name", "fields"]
    field = body["fields"][0]
    assert list(field) == ["name", "type"]
    print(body["name"].encode().hex(), field["name"].encode().hex(), field["type"])
)",
                                                      bodies);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, expected);
}

// In these cases the kind depends on the status alone: 413 is limitExceeded, 403 permissionDenied,
// and 301, 400, 409 and 500 invalidInput. The message is taken from the body only if that is an
// object whose message is a string; 42, null, an array or a missing member give the fixed
// sentence.
TEST(ApiReplyError, TheMessageIsTheBodysTextMessageAndTheKindFollowsTheStatus) {
  struct Case {
    unsigned status;
    std::string body;
    ConnectorErrorKind kind;
    std::string message;
  };
  constexpr std::string_view kRefused = "The local store refused the import.";
  const std::vector<Case> cases = {
      {500, "<html><body>Internal error</body></html>", ConnectorErrorKind::invalidInput, std::string(kRefused)},
      {413, R"({"message":"The dataset is too large."})", ConnectorErrorKind::limitExceeded, "The dataset is too large."},
      {413, "", ConnectorErrorKind::limitExceeded, std::string(kRefused)},
      {403, R"({"error":"forbidden"})", ConnectorErrorKind::permissionDenied, std::string(kRefused)},
      {403, R"({"message":"origin 'x' is not allowed"})", ConnectorErrorKind::permissionDenied,
       "origin 'x' is not allowed"},
      {400, R"({"message":42})", ConnectorErrorKind::invalidInput, std::string(kRefused)},
      {400, R"({"message":null})", ConnectorErrorKind::invalidInput, std::string(kRefused)},
      {409, R"(["message"])", ConnectorErrorKind::invalidInput, std::string(kRefused)},
      {301, R"({"message":"moved"})", ConnectorErrorKind::invalidInput, "moved"},
  };
  for (const Case& c : cases) {
    auto parsed = tabrix::core::json::parse_value(c.body);
    // A body that is not JSON, such as the HTML page or the empty text, is replaced by a default
    // Value, which holds no message to take.
    const tabrix::core::json::Value body = parsed ? std::move(*parsed) : tabrix::core::json::Value();
    const ConnectorError error = api_reply_error(c.status, body);
    EXPECT_EQ(error, connect_error(c.kind, c.message)) << c.status << " " << c.body;
  }
}

// The clash is found by elimination: a 400 with the code invalid counts as a taken name only when
// the name and fields pass the checks themselves. The message plays no part, so a reworded one
// still counts, while the familiar wording without the code does not.
TEST(DatasetNameTaken, IsTheInvalidRefusalOfACreationTheEnginesOwnChecksAdmit) {
  struct Case {
    const char* what;
    ApiFailure failure;
    std::string name;
    std::vector<DatasetFieldSpec> fields;
    bool taken;
  };
  const ApiFailure invalid{400, {"invalid", "reworded", std::nullopt}, {}};
  const std::vector<DatasetFieldSpec> plain = {{"id", FieldType::Number}, {"name", FieldType::Text}};
  // A field may repeat with the same type, but not with another type or in another case. The
  // literal with the control character is split after \x01 because d and e are hex digits and
  // would be read as part of the escape.
  const std::vector<Case> cases = {
      {"400 invalid", invalid, "Orders (2)", plain, true},
      {"no fields", invalid, "Orders", {}, true},
      {"a field given twice with one type", invalid, "Orders", {{"a", FieldType::Text}, {"a", FieldType::Text}}, true},
      {"the taken wording without the code", {400, {std::nullopt, "there is already a dataset named 'Orders'", {}}, {}},
       "Orders", plain, false},
      {"another code", {400, {"invalidArgs", std::nullopt, std::nullopt}, {}}, "Orders", plain, false},
      {"another status", {409, {"invalid", std::nullopt, std::nullopt}, {}}, "Orders", plain, false},
      {"no reply", {std::nullopt, {}, "refused"}, "Orders", plain, false},
      {"a name too long", invalid, std::string(129, 'x'), plain, false},
      {"a name with a control character", invalid, "Or\x01" "ders", plain, false},
      {"a blank name", invalid, "  ", plain, false},
      {"a field without a name", invalid, "Orders", {{"", FieldType::Text}}, false},
      {"a field given twice with two types", invalid, "Orders", {{"a", FieldType::Text}, {"a", FieldType::Number}},
       false},
      {"fields differing only in case", invalid, "Orders", {{"A", FieldType::Text}, {"a", FieldType::Text}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(dataset_name_taken(c.failure, c.name, c.fields), c.taken) << c.what;
}

}  // namespace
}  // namespace qvr::connect::api_client_test
