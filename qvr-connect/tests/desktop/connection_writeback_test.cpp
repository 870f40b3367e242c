// The desktop's approvals body and the query text the web view sends: read from parsed values, in
// their object and array forms.

#include <gtest/gtest.h>

#include "qvr-connect/desktop/connection_writeback.hpp"
#include "tabrix-core/desktop/connection_approvals.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-testing/json_form_tables.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using namespace qvr::connect;

using test::may_first;

using test::expect_form;

using test::parsed;

using test::value_error;

// Names the record type alone at each call and hands back the record itself, so it suits input
// that is expected to read; rows that expect a refusal use value_error, which gives the message as
// text instead.
template <class T>
T from_value(std::string_view text) {
  return test::value_read_from<T>(text);
}

// Holds all thirteen keys of a waiting action in the order they are written.
// WholeBodyWrittenAndReadBack splices it into the pendingActions array, so a change here needs the
// same change in full_body.
constexpr const char* kPending =
    R"({"actionId":"a1","actionHash":"h1","summary":"update orders","actionName":"Close","operation":"update",)"
    R"("targetKind":"table","object":"orders","statement":"","parameters":["@id"],"owner":40,"datasetId":7,)"
    R"("firstSeenAt":"2024-05-01T08:00:00Z","lastSeenAt":"2024-05-01T09:00:00Z"})";
// The parameter shows just its name and type: flags that are false and options without a value are
// left out when a parameter is written, while the query text around it has all twelve keys.
constexpr const char* kLocalText =
    R"({"id":5,"name":"Open orders","kind":"select","text":"select * from orders where id = @id",)"
    R"("parameters":[{"name":"@id","type":"int"}],"textHash":"th","reviewState":"clean",)"
    R"("findings":[{"patternId":"p1","severity":"warn","line":2,"excerpt":"drop"}],"statementKind":"select",)"
    R"("rulesVersion":3,"updatedAt":"2024-05-01T09:00:00Z","typed":true})";

// Builds in memory the same body that kPending, kLocalText and the text in the first test spell
// out, with one element in each of the four lists so that none is compared empty.
ConnectionWriteback full_body() {
  ConnectionWriteback b;
  b.approved_actions = {ApprovedAction{"a0", "h0", "delete orders", may_first(7)}};
  b.pending_actions = {PendingAction{"a1", "h1", "update orders", "Close", "update", "table", "orders", "",
                                     {"@id"}, 40, 7, may_first(8), may_first(9)}};
  // The missing approval time is written as "approvedAt":null; the key is not dropped.
  b.approved_texts = {ApprovedText{5, "th", std::nullopt}};
  LocalText t;
  t.id = 5;
  t.name = "Open orders";
  t.kind = "select";
  t.text = "select * from orders where id = @id";
  t.parameters = {TextParameter{"@id", ValueType::Int, false, std::nullopt, false, std::nullopt}};
  t.text_hash = "th";
  t.review_state = "clean";
  t.findings = {Finding{"p1", "warn", 2, "drop"}};
  t.statement_kind = "select";
  t.rules_version = 3;
  t.updated_at = may_first(9);
  t.typed = true;
  b.texts = {t};
  return b;
}

TEST(ConnectionWritebackForm, WholeBodyWrittenAndReadBack) {
  const std::string text = std::string(R"({"approvedActions":[{"actionId":"a0","actionHash":"h0","summary":"delete orders",)") +
                           R"("approvedAt":"2024-05-01T07:00:00Z"}],"pendingActions":[)" + kPending +
                           R"(],"approvedTexts":[{"queryTextId":5,"textHash":"th","approvedAt":null}],"texts":[)" + kLocalText + "]}";
  expect_form(full_body(), text);

  // The approvals record keeps the body as it was stored; its reading gives the same records.
  auto record = json::read_json_text<ApprovalsDoc>(std::string(R"({"connectionId":"c1",)") + text.substr(1));
  // ASSERT ends the test on a failed read, because the next line dereferences the record.
  ASSERT_TRUE(record) << record.error().to_string();
  // The stored text was made by cutting the opening brace with substr(1) and putting
  // {"connectionId":"c1", in its place, so the body must read the same with that key in front.
  EXPECT_EQ(read_connection_writeback(record->body).value(), full_body());
}

TEST(ConnectionWritebackForm, ArrayFormsAndDefaults) {
  EXPECT_EQ(from_value<ConnectionWriteback>("[]"), ConnectionWriteback{});
  EXPECT_EQ(from_value<ConnectionWriteback>("{}"), ConnectionWriteback{});
  // Two elements are enough for a record of four: the summary left out becomes an empty string and
  // the approval time has no value.
  EXPECT_EQ(from_value<ApprovedAction>(R"(["a","h"])"), (ApprovedAction{"a", "h", "", std::nullopt}));
  EXPECT_EQ(from_value<ApprovedText>(R"([5,"h",null])"), (ApprovedText{5, "h", std::nullopt}));
  // 18446744073709551615 is 2^64 - 1, the largest line number a 64-bit usize holds.
  EXPECT_EQ(from_value<Finding>(R"(["p",  "high", 18446744073709551615])"), (Finding{"p", "high", 18446744073709551615u, ""}));

  // Expected result of an array that stops after its eighth element, the findings; statement kind,
  // rules version, update time and the typed flag stay at their defaults.
  LocalText eight;
  eight.id = 5;
  eight.name = "n";
  eight.kind = "select";
  eight.text = "select 1";
  eight.text_hash = "th";
  eight.review_state = "clean";
  EXPECT_EQ(from_value<LocalText>(R"([5,"n","select","select 1",[],"th","clean",[]])"), eight);

  // The reader is a function pointer, so refusals of different record types can share one table.
  struct Case {
    const char* in;
    std::string (*read)(std::string_view);
    const char* error;
  };
  // An array that is too long is told to have fewer elements, one that is too short names the
  // record and its full size, even where fewer would do: ["a"] is told 4 although two elements
  // read. Null does not stand for a default unless the field is optional: in the LocalText row
  // ending 0,null,null the eleventh element, the update time, takes null and the twelfth, the
  // typed flag, refuses it.
  const Case cases[] = {
      {"[[],[],[],[],[]]", &value_error<ConnectionWriteback>, "invalid length 5, expected fewer elements in array"},
      {"[null]", &value_error<ConnectionWriteback>, "invalid type: null, expected a sequence"},
      {R"({"texts":{}})", &value_error<ConnectionWriteback>, "invalid type: map, expected a sequence"},
      {"7", &value_error<ConnectionWriteback>, "invalid type: integer `7`, expected struct ConnectionWriteback"},
      {R"(["a","h","s","n","update","table","o","",[],1,2,"2024-05-01T08:00:00Z"])", &value_error<PendingAction>,
       "invalid length 12, expected struct PendingAction with 13 elements"},
      {R"({"actionId":"a","actionHash":"h"})", &value_error<PendingAction>, "missing field `summary`"},
      {R"(["a"])", &value_error<ApprovedAction>, "invalid length 1, expected struct ApprovedAction with 4 elements"},
      {R"(["a","h",null])", &value_error<ApprovedAction>, "invalid type: null, expected a string"},
      {R"([5])", &value_error<ApprovedText>, "invalid length 1, expected struct ApprovedText with 3 elements"},
      {R"(["p","high"])", &value_error<Finding>, "invalid length 2, expected struct Finding with 4 elements"},
      {R"(["p","high",-1])", &value_error<Finding>, "invalid value: integer `-1`, expected usize"},
      {R"(["p","high",1,null])", &value_error<Finding>, "invalid type: null, expected a string"},
      {R"([5,"n","select","select 1",[],"th"])", &value_error<LocalText>, "invalid length 6, expected struct LocalText with 12 elements"},
      {R"([5,"n","select","select 1",[],"th","clean",[],null])", &value_error<LocalText>, "invalid type: null, expected a string"},
      {R"([5,"n","select","select 1",[],"th","clean",[],"",null])", &value_error<LocalText>, "invalid type: null, expected u32"},
      {R"([5,"n","select","select 1",[],"th","clean",[],"",0,null,null])", &value_error<LocalText>, "invalid type: null, expected a boolean"},
      {R"([5,"n","select","select 1",[],"th","clean",[["p"]]])", &value_error<LocalText>, "invalid length 1, expected struct Finding with 4 elements"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.in), c.error) << c.in;

  // A body that the approvals record kept but that does not read: the approvals are damaged.
  auto record = json::read_json_text<ApprovalsDoc>(R"({"connectionId":"c1","approvedTexts":[{"queryTextId":"5"}]})");
  ASSERT_TRUE(record);
  auto body = read_connection_writeback(record->body);
  ASSERT_FALSE(body);
  // The approvals record read without complaint, so the wrong type shows up only here, and without
  // line and column because the body is read from a value and not from text.
  EXPECT_EQ(body.error().to_string(), "invalid type: string \"5\", expected u64");
}

// The id, the parameters and the typed flag may be left out and become 0, an empty list and false;
// an unknown key such as "extra" is passed over.
TEST(TextInputForm, NameKindAndTextRequired) {
  EXPECT_EQ(from_value<TextInput>(R"({"name":"n","kind":"select","text":"select 1","extra":[1]})"),
            (TextInput{0, "n", "select", "select 1", {}, false}));
  // The parameter inside is in array form too, with two of its six elements given.
  EXPECT_EQ(from_value<TextInput>(R"([4,"n","select","select 1",[["@a","text"]],true])"),
            (TextInput{4, "n", "select", "select 1",
                       {TextParameter{"@a", ValueType::Text, false, std::nullopt, false, std::nullopt}}, true}));
  expect_form(TextInput{4, "n", "select", "select 1", {}, true},
              R"({"id":4,"name":"n","kind":"select","text":"select 1","parameters":[],"typed":true})");
  // The length counts the positions passed before the first required element that is missing. The
  // id at position 0 has a default, so an empty array fails at the name and reports 1, not 0.
  EXPECT_EQ(value_error<TextInput>("[]"), "invalid length 1, expected struct TextInput with 6 elements");
  EXPECT_EQ(value_error<TextInput>(R"([0,"n","select"])"), "invalid length 3, expected struct TextInput with 6 elements");
  EXPECT_EQ(value_error<TextInput>(R"({"name":"n","text":"t"})"), "missing field `kind`");
  // A missing id reads as 0, but a null one is refused.
  EXPECT_EQ(value_error<TextInput>(R"({"id":null,"name":"n","kind":"k","text":"t"})"), "invalid type: null, expected u64");
}
}  // namespace
}  // namespace tabrix::core
