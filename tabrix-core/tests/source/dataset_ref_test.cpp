/*
 * Checks how a reference to a dataset is written and read as JSON, and what a report entry
 * resolves to from where the report is kept. The read tests run the same inputs as text and as a
 * parsed value, since the two paths see different things. Reading checks only shape and type;
 * parse_dataset_ref then applies the rules on homes and ids. It yields a full reference, a dataset
 * of the report's own workspace, no dataset, or an error code.
 */
#include "tabrix-core/source/dataset_ref.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::parsed;

TEST(DatasetRefJson, WrittenAndReadInEverySpelling) {
  const DatasetRef ref{BindingHome::Web, 7, 9};
  EXPECT_EQ(json::write_json_text(ref), R"({"home":"web","workspaceId":7,"datasetId":9})");
  // The last spelling combines three freedoms: members in another order, the home as an object
  // with a null value, and an unknown member whose nested content is skipped.
  const char* accepted[] = {
      R"({"home":"web","workspaceId":7,"datasetId":9})",
      R"(["web",7,9])",
      R"({"datasetId":9,"home":{"web":null},"workspaceId":7,"other":[1,{"x":2}]})",
  };
  for (const char* text : accepted) {
    auto read = json::read_json_text<DatasetRef>(text);
    ASSERT_TRUE(read) << text << ": " << read.error().to_string();
    EXPECT_EQ(*read, ref) << text;
    auto from_value = json::read_json_value<DatasetRef>(parsed(text));
    ASSERT_TRUE(from_value) << text << ": " << from_value.error().to_string();
    EXPECT_EQ(*from_value, ref) << text;
  }
  // A workspace id of 0 is accepted at this level, and the largest 64-bit id must arrive
  // unchanged. The comparison holds only if the read succeeded and the values are equal.
  EXPECT_EQ(json::read_json_text<DatasetRef>(R"(["local",0,18446744073709551615])"),
            (DatasetRef{BindingHome::Local, 0, 18446744073709551615u}));
}

TEST(DatasetRefJson, Refusals) {
  struct Case {
    const char* text;
    // The expected start of the message. An empty string means that the row checks only that the
    // text is refused.
    const char* message;
  } cases[] = {
      {R"(["web",7])", "invalid length 2, expected struct DatasetRef with 3 elements"},
      {R"(["web",7,9,1])", ""},
      {R"({"home":"web","workspaceId":7})", "missing field `datasetId`"},
      {R"({"home":"web","home":"web","workspaceId":7,"datasetId":9})", "duplicate field `home`"},
      {R"({"home":"Web","workspaceId":7,"datasetId":9})",
       "unknown variant `Web`, expected one of `document`, `local`, `web`"},
      {R"({"home":{},"workspaceId":7,"datasetId":9})", ""},
      {R"({"home":{"web":null,"local":null},"workspaceId":7,"datasetId":9})", ""},
      {R"({"home":1,"workspaceId":7,"datasetId":9})", ""},
      {R"({"home":"web","workspaceId":-7,"datasetId":9})", ""},
      {R"({"home":"web","workspaceId":7.5,"datasetId":9})", ""},
      {R"({"home":"web","workspaceId":"7","datasetId":9})", ""},
  };
  for (const Case& c : cases) {
    auto read = json::read_json_text<DatasetRef>(c.text);
    // Stops at the first text that reads, because error() below needs a refused result.
    ASSERT_FALSE(read) << c.text;
    if (*c.message != '\0') {
      EXPECT_TRUE(read.error().message.starts_with(c.message)) << read.error().message;
    }
    // A parsed object holds each key once, so a repeated member cannot be seen there.
    if (std::string_view(c.text).find(R"("home":"web","home")") == std::string_view::npos) {
      // Only the refusal is checked on this path; the messages in the table are compared with the
      // text path alone.
      EXPECT_FALSE(json::read_json_value<DatasetRef>(parsed(c.text))) << c.text;
    }
  }
  // From a parsed value the home's object form must hold exactly one member.
  auto two = json::read_json_value<DatasetRef>(parsed(R"({"home":{"web":null,"local":null},"workspaceId":7,"datasetId":9})"));
  ASSERT_FALSE(two);
  // A fragment is searched for instead of the whole message, so the surrounding wording may change
  // without breaking the test.
  EXPECT_NE(two.error().message.find("map with a single key"), std::string::npos) << two.error().message;
  auto number = json::read_json_value<DatasetRef>(parsed(R"({"home":1,"workspaceId":7,"datasetId":9})"));
  ASSERT_FALSE(number);
  EXPECT_NE(number.error().message.find("string or map"), std::string::npos) << number.error().message;
}

// A reference to the report's own home and workspace shrinks to the bare dataset id, while a web
// reference from a library or a document stays whole. A web report cannot point into another web
// workspace or at a local dataset. A reference to the document home is invalid, as is one with an
// id of 0.
TEST(ParseDatasetRef, WhatAReportEntryPointsAt) {
  using Result = std::expected<ReportDataset, std::string_view>;
  const DatasetRef web79{BindingHome::Web, 7, 9};
  struct Case {
    // `dataset` wins over `datasetId`, so 9 is taken and 3 ignored when both are given. Only a
    // null or absent `dataset` falls back to `datasetId`. A malformed `dataset` is an error, but
    // an unusable `datasetId`, such as 12.0, 0, -12 or "12", counts as no dataset.
    const char* entry;
    // The home and workspace of the report holding the entry, not those of the dataset it points
    // at.
    BindingHome home;
    std::uint64_t workspace;
    Result expected;
  } cases[] = {
      {R"({"dataset":{"home":"web","workspaceId":7,"datasetId":9}})", BindingHome::Local, 1, web79},
      {R"({"dataset":{"home":"web","workspaceId":7,"datasetId":9}})", BindingHome::Document, 0, web79},
      {R"({"dataset":["web",7,9],"datasetId":3})", BindingHome::Web, 7, WorkspaceDataset{9}},
      {R"({"dataset":{"home":"web","workspaceId":7,"datasetId":9}})", BindingHome::Web, 8,
       std::unexpected("unknownDataset")},
      {R"({"dataset":{"home":"local","workspaceId":7,"datasetId":9}})", BindingHome::Web, 7,
       std::unexpected("localReferenceOnWeb")},
      {R"({"dataset":{"home":"local","workspaceId":7,"datasetId":9}})", BindingHome::Local, 7, WorkspaceDataset{9}},
      {R"({"dataset":{"home":"document","workspaceId":7,"datasetId":9}})", BindingHome::Document, 7,
       std::unexpected("invalidReference")},
      {R"({"dataset":{"home":"web","workspaceId":0,"datasetId":9}})", BindingHome::Local, 0,
       std::unexpected("invalidReference")},
      {R"({"dataset":{"home":"web","workspaceId":7,"datasetId":0}})", BindingHome::Local, 7,
       std::unexpected("invalidReference")},
      {R"({"dataset":["web",7]})", BindingHome::Local, 7, std::unexpected("invalidReference")},
      {R"({"dataset":"web"})", BindingHome::Local, 7, std::unexpected("invalidReference")},
      {R"({"dataset":null,"datasetId":12})", BindingHome::Web, 7, WorkspaceDataset{12}},
      {R"({"datasetId":12.0})", BindingHome::Web, 7, NoDataset{}},
      {R"({"datasetId":12.5})", BindingHome::Web, 7, NoDataset{}},
      {R"({"datasetId":0})", BindingHome::Web, 7, NoDataset{}},
      {R"({"datasetId":-12})", BindingHome::Web, 7, NoDataset{}},
      {R"({"datasetId":"12"})", BindingHome::Web, 7, NoDataset{}},
      {R"({})", BindingHome::Web, 7, NoDataset{}},
      {R"([12])", BindingHome::Web, 7, NoDataset{}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_dataset_ref(parsed(c.entry), c.home, c.workspace), c.expected) << c.entry;
}

}  // namespace
}  // namespace tabrix::core
