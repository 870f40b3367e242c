/*
 * Checks the JSON forms of the connector's small values: error kinds, scan findings, text
 * parameters, value types and value sources. Each test converts values and compares the compact
 * text, so member order and left-out members are part of what is checked. Error kinds are also
 * read back, and a finding's line is looked up in the object itself, because the text alone would
 * not show how the number is held.
 */
#include "values/connector_json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"

namespace qvr::connect {
namespace {

namespace core = tabrix::core;
namespace json = tabrix::core::json;

std::string connector_json_text(const json::Value& value) { return json::to_compact(value); }

TEST(ConnectorJsonErrorKind, EveryKindIsItsWordAndReadsBack) {
  EXPECT_EQ(connector_json_text(error_kind_to_json(ConnectorErrorKind::textRefusedByScanner)), R"("textRefusedByScanner")");
  EXPECT_EQ(connector_json_text(error_kind_to_json(ConnectorErrorKind::authFailed)), R"("authFailed")");
  // Ties the number to the word, apart from the enumerator's name: 13 and 0 must stay these two
  // kinds.
  EXPECT_EQ(connector_json_text(error_kind_to_json(static_cast<ConnectorErrorKind>(13))), R"("textRefusedByScanner")");
  EXPECT_EQ(connector_json_text(error_kind_to_json(static_cast<ConnectorErrorKind>(0))), R"("authFailed")");
  for (const ConnectorErrorKindInfo& row : connector_error_kinds()) {
    SCOPED_TRACE(row.word);
    const json::Value value = error_kind_to_json(row.kind);
    ASSERT_EQ(value.kind(), json::Value::Kind::Text);
    EXPECT_EQ(connector_json_text(value), "\"" + std::string(row.word) + "\"");
    EXPECT_EQ(json::read_json_value<ConnectorErrorKind>(value), row.kind);
  }
  // Reading is case-sensitive; a word that differs only in its first letter gives no kind and not
  // a near match.
  EXPECT_FALSE(json::read_json_value<ConnectorErrorKind>(json::Value("AuthFailed")));
}

TEST(ConnectorJsonFinding, FourMembersInOrderWithLineAnInteger) {
  struct Case {
    connect::Finding finding;
    std::string json;
  };
  // The largest line, 2^64 - 1, has no exact double and would come back changed if the number
  // passed through one.
  const Case cases[] = {
      {{"stacked-drop", "refuse", 7, "; DROP TABLE t"},
       R"({"patternId":"stacked-drop","severity":"refuse","line":7,"excerpt":"; DROP TABLE t"})"},
      // Nothing is left out for empty texts.
      {{"", "", 1, ""}, R"({"patternId":"","severity":"","line":1,"excerpt":""})"},
      {{"p", "review", std::numeric_limits<std::uint64_t>::max(), "\"quoted\" é"},
       R"({"patternId":"p","severity":"review","line":18446744073709551615,"excerpt":"\"quoted\" é"})"},
  };
  for (const Case& c : cases) {
    const json::Value value = serialize_scan_finding(c.finding);
    EXPECT_EQ(connector_json_text(value), c.json);
    // Asserted because the lines after it dereference the pointers.
    ASSERT_NE(value.if_object(), nullptr);
    const json::Value* line = value.if_object()->find("line");
    ASSERT_NE(line, nullptr);
    ASSERT_NE(line->if_unsigned(), nullptr);
    EXPECT_EQ(*line->if_unsigned(), c.finding.line);
  }
  EXPECT_EQ(connector_json_text(serialize_scan_findings({cases[0].finding, cases[1].finding})),
            "[" + cases[0].json + "," + cases[1].json + "]");
  EXPECT_EQ(connector_json_text(serialize_scan_findings({})), "[]");
}

TEST(ConnectorJsonTextParameter, MembersInOrderAndOnlyWhenSet) {
  struct Case {
    core::TextParameter parameter;
    std::string json;
  };
  // Members go by position: name, type, list, delimiter, required, default. A false flag or an
  // empty optional is left out, but a default holding JSON null is set and so is written, as in
  // the tags row.
  const Case cases[] = {
      {{"region", core::ValueType::Text, false, std::nullopt, false, std::nullopt}, R"({"name":"region","type":"text"})"},
      {{"ids", core::ValueType::Int, true, ",", true, std::nullopt},
       R"({"name":"ids","type":"int","list":true,"delimiter":",","required":true})"},
      {{"since", core::ValueType::Datetime, false, std::nullopt, false, json::Value("2024-01-01")},
       R"({"name":"since","type":"datetime","default":"2024-01-01"})"},
      {{"limit", core::ValueType::Decimal, false, std::nullopt, true, json::Value(std::uint64_t{10})},
       R"({"name":"limit","type":"decimal","required":true,"default":10})"},
      // A delimiter without a list is still written: the member says what is set.
      {{"tags", core::ValueType::Text, false, ";", false, json::Value(nullptr)},
       R"({"name":"tags","type":"text","delimiter":";","default":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(connector_json_text(text_parameter_to_json(c.parameter)), c.json);
  EXPECT_EQ(connector_json_text(text_parameters_to_json({cases[0].parameter, cases[1].parameter})),
            "[" + cases[0].json + "," + cases[1].json + "]");
}

TEST(ConnectorJsonValueType, EveryTypeIsItsWord) {
  // Listed by enumerator and not by number, so this test does not depend on the enum's order.
  const std::pair<core::ValueType, std::string> cases[] = {
      {core::ValueType::Text, R"("text")"},       {core::ValueType::Int, R"("int")"},
      {core::ValueType::Decimal, R"("decimal")"}, {core::ValueType::Date, R"("date")"},
      {core::ValueType::Datetime, R"("datetime")"}, {core::ValueType::Bool, R"("bool")"},
  };
  for (const auto& [type, word] : cases) EXPECT_EQ(connector_json_text(value_type_to_json(type)), word);
}

TEST(ConnectorJsonValueSource, TenWordsInOrderAndTheWriteBuildersNameGivesTheSame) {
  // The index is cast to the enumerator, so this order is the enum's numeric order; inserting a
  // value in the middle shifts every later word.
  constexpr std::string_view kWords[] = {"key", "new", "cleared", "old", "const",
                                         "user", "run", "operation", "now", "recordId"};
  for (std::size_t i = 0; i < std::size(kWords); ++i) {
    const auto source = static_cast<core::BindingValueSource>(i);
    SCOPED_TRACE(kWords[i]);
    EXPECT_EQ(connector_json_text(value_source_to_json(source)), "\"" + std::string(kWords[i]) + "\"");
    EXPECT_EQ(write_value_source_word(source), value_source_to_json(source));
  }
  // The loop knows the sources only by number. These two lines fix the enumerator names Operation
  // and RecordId to their words, at positions 7 and 9.
  EXPECT_EQ(write_value_source_word(core::BindingValueSource::Operation).if_text(), "operation");
  EXPECT_EQ(write_value_source_word(core::BindingValueSource::RecordId).if_text(), "recordId");
}

}  // namespace
}  // namespace qvr::connect
