// The records the API reads from request bodies and parsed values of other owners (dataset
// references, connection fields and inputs, desktop connections and their approvals), over their
// edge cases: every reading rule as the status and exact text a body gets, the same record read
// from the parsed value, and the URL query of the questions listing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tabrix-api/http/json_body.hpp"
#include "http/params/records.hpp"
#include "tabrix-core/source/dataset_ref.hpp"
#include "tabrix-core/desktop/connection_approvals.hpp"
#include "tabrix-core/desktop/connection_input.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/source/connection.hpp"

namespace tabrix::api::record_readers_test {
namespace {

namespace json = core::json;

// How a body reads: "200 " and the record written back compactly, or the refusal's status and
// text. The same text as a parsed value reads to the same record or the same message without its
// position (a parsed value has none; a body with more array elements than the record has members
// is a syntax refusal as text, "invalid length" as a value).
template <class T>
std::string body(std::string_view text) {
  auto read = decode_json<T>(text);
  if (!read) return std::to_string(read.error().status) + " " + read.error().text;
  return "200 " + json::write_json_text(*read);
}

template <class T>
std::string parsed(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value) return "not JSON";
  auto read = json::read_json_value<T>(*value);
  if (!read) return (read.error().path.empty() ? "" : read.error().path + ": ") + read.error().to_string();
  return json::write_json_text(*read);
}

struct Case {
  const char* text;
  std::string (*body)(std::string_view);
  std::string (*parsed)(std::string_view);
  const char* parsed_outcome;
};

constexpr const char* kFit = "422 Failed to deserialize the JSON body into the target type: ";
constexpr const char* kSyntax = "400 Failed to parse the request body as JSON: ";

std::string fit(const char* rest) { return std::string(kFit) + rest; }
std::string syntax(const char* rest) { return std::string(kSyntax) + rest; }

TEST(RecordReaders, EdgeCasesAsBodiesAndAsParsedValues) {
  using core::ApprovalsDoc;
  using core::Connection;
  using core::ConnectionField;
  using core::ConnectionInput;
  using core::DatasetRef;
  using Refs = std::vector<DatasetRef>;
  using Fields = std::vector<ConnectionField>;
  const char* ref_written = R"({"home":"web","workspaceId":3,"datasetId":9})";
  const std::string ok_ref = std::string("200 ") + ref_written;
  struct Row {
    const char* name;
    Case c;
    std::string body_outcome;
  };
  const Row rows[] = {
      // DatasetRef: the array form is the members in order; the home may be a one-member object.
      {"array form", {R"(["web",3,9])", body<DatasetRef>, parsed<DatasetRef>, ref_written}, ok_ref},
      {"object form in any order, unknown member skipped",
       {R"({"datasetId":9,"x":[1],"home":{"web":null},"workspaceId":3})", body<DatasetRef>, parsed<DatasetRef>,
        ref_written},
       ok_ref},
      {"a fourth element",
       {R"(["web",3,9,1])", body<DatasetRef>, parsed<DatasetRef>,
        "invalid length 4, expected fewer elements in array"},
       syntax("trailing characters at line 1 column 12")},
      {"two elements",
       {R"(["web",3])", body<DatasetRef>, parsed<DatasetRef>,
        "invalid length 2, expected struct DatasetRef with 3 elements"},
       fit("invalid length 2, expected struct DatasetRef with 3 elements at line 1 column 9")},
      {"a home in capitals",
       {R"({"home":"Web","workspaceId":3,"datasetId":9})", body<DatasetRef>, parsed<DatasetRef>,
        "home: unknown variant `Web`, expected one of `document`, `local`, `web`"},
       fit("home: unknown variant `Web`, expected one of `document`, `local`, `web` at line 1 column 13")},
      {"a negative id",
       {R"({"home":"web","workspaceId":-3,"datasetId":9})", body<DatasetRef>, parsed<DatasetRef>,
        "workspaceId: invalid value: integer `-3`, expected u64"},
       fit("workspaceId: invalid value: integer `-3`, expected u64 at line 1 column 30")},
      {"an id with a fraction",
       {R"({"home":"web","workspaceId":3,"datasetId":9.5})", body<DatasetRef>, parsed<DatasetRef>,
        "datasetId: invalid type: floating point `9.5`, expected u64"},
       fit("datasetId: invalid type: floating point `9.5`, expected u64 at line 1 column 45")},
      // A parsed value holds each key once (the later one), so only a body meets the repeat.
      {"a member twice",
       {R"({"home":"web","home":"local","workspaceId":3,"datasetId":9})", body<DatasetRef>, parsed<DatasetRef>,
        R"({"home":"local","workspaceId":3,"datasetId":9})"},
       fit("duplicate field `home` at line 1 column 20")},
      {"two missing: the first in member order is named",
       {R"({"datasetId":9})", body<DatasetRef>, parsed<DatasetRef>, "missing field `home`"},
       fit("missing field `home` at line 1 column 15")},
      {"another JSON type",
       {R"("web/3/9")", body<DatasetRef>, parsed<DatasetRef>,
        "invalid type: string \"web/3/9\", expected struct DatasetRef"},
       fit("invalid type: string \"web/3/9\", expected struct DatasetRef at line 1 column 9")},
      {"a list from text: the failing element is named",
       {R"([["web",3,9],["web",3]])", body<Refs>, parsed<Refs>,
        "[1]: invalid length 2, expected struct DatasetRef with 3 elements"},
       fit("[1]: invalid length 2, expected struct DatasetRef with 3 elements at line 1 column 22")},
      // ConnectionField: both elements of the array form are texts.
      {"connection field array form",
       {R"(["Id","CustomerId"])", body<ConnectionField>, parsed<ConnectionField>,
        R"({"fromField":"Id","toField":"CustomerId"})"},
       R"(200 {"fromField":"Id","toField":"CustomerId"})"},
      {"connection field element not a text",
       {R"(["Id",7])", body<ConnectionField>, parsed<ConnectionField>,
        "[1]: invalid type: integer `7`, expected a string"},
       fit("[1]: invalid type: integer `7`, expected a string at line 1 column 7")},
      {"connection field with one element",
       {R"(["Id"])", body<ConnectionField>, parsed<ConnectionField>,
        "invalid length 1, expected struct ConnectionField with 2 elements"},
       fit("invalid length 1, expected struct ConnectionField with 2 elements at line 1 column 6")},
      {"connection field with three elements",
       {R"(["a","b","c"])", body<ConnectionField>, parsed<ConnectionField>,
        "invalid length 3, expected fewer elements in array"},
       syntax("trailing characters at line 1 column 10")},
      {"a list of fields stops at its first failing element",
       {R"([{"fromField":"a","toField":"b"},{"fromField":"c"},{"toField":1}])", body<Fields>, parsed<Fields>,
        "[1]: missing field `toField`"},
       fit("[1]: missing field `toField` at line 1 column 50")},
      // ConnectionInput: all four members required, whatever else is there.
      {"an input without fields",
       {R"({"fromDatasetId":3,"toDatasetId":4,"kind":"oneToMany"})", body<ConnectionInput>,
        parsed<ConnectionInput>, "missing field `fields`"},
       fit("missing field `fields` at line 1 column 54")},
      {"an input's kind as a one-member object",
       {R"({"fromDatasetId":3,"toDatasetId":4,"kind":{"oneToOne":null},"fields":[["a","b"]]})",
        body<ConnectionInput>, parsed<ConnectionInput>,
        R"({"fromDatasetId":3,"toDatasetId":4,"kind":"oneToOne","fields":[{"fromField":"a","toField":"b"}]})"},
       R"(200 {"fromDatasetId":3,"toDatasetId":4,"kind":"oneToOne","fields":[{"fromField":"a","toField":"b"}]})"},
      {"an input's fields element failing",
       {R"({"fromDatasetId":3,"toDatasetId":4,"kind":"oneToOne","fields":[["a"]]})", body<ConnectionInput>,
        parsed<ConnectionInput>, "fields[0]: invalid length 1, expected struct ConnectionField with 2 elements"},
       fit("fields[0]: invalid length 1, expected struct ConnectionField with 2 elements at line 1 column 68")},
      // Connection: required members named in order; the settings among them.
      {"a connection without owner, an Owner in capitals ignored",
       {R"({"connectionId":"c1","name":"Sales","Owner":{"kind":"document"},"sourceType":"postgresql"})",
        body<Connection>, parsed<Connection>, "missing field `owner`"},
       fit("missing field `owner` at line 1 column 90")},
      {"a connection's id twice",
       {R"({"connectionId":"c1","connectionId":"c2"})", body<Connection>, parsed<Connection>,
        "missing field `name`"},
       fit("duplicate field `connectionId` at line 1 column 35")},
      // ApprovalsDoc: the id once, everything else kept as it came.
      {"approvals keep every other member unchecked",
       {R"({"texts":[1],"connectionId":"c1","Texts":null})", body<ApprovalsDoc>, parsed<ApprovalsDoc>,
        R"({"connectionId":"c1","texts":[1],"Texts":null})"},
       R"(200 {"connectionId":"c1","texts":[1],"Texts":null})"},
      {"approvals without an id",
       {R"({"texts":[]})", body<ApprovalsDoc>, parsed<ApprovalsDoc>, "missing field `connectionId`"},
       fit("missing field `connectionId` at line 1 column 12")},
      // A record that gathers unknown members refuses another type before reading it: column 0.
      {"approvals that are no object",
       {R"(["c1"])", body<ApprovalsDoc>, parsed<ApprovalsDoc>,
        "invalid type: sequence, expected struct ApprovalsDoc"},
       fit("invalid type: sequence, expected struct ApprovalsDoc at line 1 column 0")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.c.body(row.c.text), row.body_outcome);
    EXPECT_EQ(row.c.parsed(row.c.text), row.c.parsed_outcome);
  }
}

TEST(RecordReaders, AConnectionWithoutCredentialReadsWithTheDefaultCredential) {
  const auto read = decode_json<core::Connection>(
      R"({"connectionId":"c1","name":"Sales","owner":{"kind":"library","workspaceId":7},"sourceType":"postgresql",)"
      R"("host":"db"})");
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(read->credential, core::Credential{core::IntegratedCredential{}});
  EXPECT_EQ(read->owner, core::ConnectionOwner{core::LibraryOwner{7}});
  EXPECT_EQ(read->settings.host, "db");
}

TEST(RecordReaders, QuestionsListingQuery) {
  using Q = ZororudsQuery;
  struct Row {
    const char* target;
    std::optional<Q> read;  // none: refused with `refusal`
    const char* refusal;
  };
  const Row rows[] = {
      {"/zororuds", Q{}, ""},
      {"/zororuds?owner=%2B7&userId=0&scope=mine&workflow=a%20b&outcome=ok&q=x+y&month=2024-05",
       Q{7, "mine", 0, "a b", "ok", "x y", "2024-05"}, ""},
      // Keys are compared byte for byte: another case is another, skipped, key.
      {"/zororuds?Owner=5&USERID=x&Q=1", Q{}, ""},
      {"/zororuds?owner=", std::nullopt, "owner: cannot parse integer from empty string"},
      {"/zororuds?userId=18446744073709551616", std::nullopt, "userId: number too large to fit in target type"},
      {"/zororuds?userId=7a", std::nullopt, "userId: invalid digit found in string"},
      {"/zororuds?q=a&q=b", std::nullopt, "duplicate field `q`"},
      {"/zororuds?month=&month=", std::nullopt, "duplicate field `month`"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    const auto read = read_query_params<Q>(row.target);
    if (row.read) {
      ASSERT_TRUE(read.has_value()) << read.error().failure;
      EXPECT_EQ(*read, *row.read);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().failure, row.refusal);
    }
  }
}

}  // namespace
}  // namespace tabrix::api::record_readers_test
