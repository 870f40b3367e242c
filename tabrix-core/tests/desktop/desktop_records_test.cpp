// The desktop's approvals body, the query text and change set that the web view sends, and the
// signed-in identity: read from parsed values, in their object and array forms.

#include <gtest/gtest.h>

#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-core/writeback/change_set.hpp"
#include "tabrix-core/desktop/connection_approvals.hpp"
#include "tabrix-core/desktop/connection_writeback.hpp"
#include "tabrix-core/desktop/identity.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"

namespace tabrix::core {
namespace {

using test::may_first;

using test::expect_form;

using test::parsed;

using test::value_error;

template <class T>
T from_value(std::string_view text) {
  auto r = json::read_json_value<T>(parsed(text));
  EXPECT_TRUE(r) << text << ": " << r.error().to_string();
  return r ? *r : T{};
}

constexpr const char* kPending =
    R"({"actionId":"a1","actionHash":"h1","summary":"update orders","actionName":"Close","operation":"update",)"
    R"("targetKind":"table","object":"orders","statement":"","parameters":["@id"],"owner":40,"datasetId":7,)"
    R"("firstSeenAt":"2024-05-01T08:00:00Z","lastSeenAt":"2024-05-01T09:00:00Z"})";
constexpr const char* kLocalText =
    R"({"id":5,"name":"Open orders","kind":"select","text":"select * from orders where id = @id",)"
    R"("parameters":[{"name":"@id","type":"int"}],"textHash":"th","reviewState":"clean",)"
    R"("findings":[{"patternId":"p1","severity":"warn","line":2,"excerpt":"drop"}],"statementKind":"select",)"
    R"("rulesVersion":3,"updatedAt":"2024-05-01T09:00:00Z","typed":true})";

ConnectionWriteback full_body() {
  ConnectionWriteback b;
  b.approved_actions = {ApprovedAction{"a0", "h0", "delete orders", may_first(7)}};
  b.pending_actions = {PendingAction{"a1", "h1", "update orders", "Close", "update", "table", "orders", "",
                                     {"@id"}, 40, 7, may_first(8), may_first(9)}};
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
  ASSERT_TRUE(record) << record.error().to_string();
  EXPECT_EQ(read_connection_writeback(record->body).value(), full_body());
}

TEST(ConnectionWritebackForm, ArrayFormsAndDefaults) {
  EXPECT_EQ(from_value<ConnectionWriteback>("[]"), ConnectionWriteback{});
  EXPECT_EQ(from_value<ConnectionWriteback>("{}"), ConnectionWriteback{});
  EXPECT_EQ(from_value<ApprovedAction>(R"(["a","h"])"), (ApprovedAction{"a", "h", "", std::nullopt}));
  EXPECT_EQ(from_value<ApprovedText>(R"([5,"h",null])"), (ApprovedText{5, "h", std::nullopt}));
  EXPECT_EQ(from_value<Finding>(R"(["p",  "high", 18446744073709551615])"), (Finding{"p", "high", 18446744073709551615u, ""}));

  LocalText eight;
  eight.id = 5;
  eight.name = "n";
  eight.kind = "select";
  eight.text = "select 1";
  eight.text_hash = "th";
  eight.review_state = "clean";
  EXPECT_EQ(from_value<LocalText>(R"([5,"n","select","select 1",[],"th","clean",[]])"), eight);

  struct Case {
    const char* in;
    std::string (*read)(std::string_view);
    const char* error;
  };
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
  EXPECT_EQ(body.error().to_string(), "invalid type: string \"5\", expected u64");
}

TEST(TextInputForm, NameKindAndTextRequired) {
  EXPECT_EQ(from_value<TextInput>(R"({"name":"n","kind":"select","text":"select 1","extra":[1]})"),
            (TextInput{0, "n", "select", "select 1", {}, false}));
  EXPECT_EQ(from_value<TextInput>(R"([4,"n","select","select 1",[["@a","text"]],true])"),
            (TextInput{4, "n", "select", "select 1",
                       {TextParameter{"@a", ValueType::Text, false, std::nullopt, false, std::nullopt}}, true}));
  expect_form(TextInput{4, "n", "select", "select 1", {}, true},
              R"({"id":4,"name":"n","kind":"select","text":"select 1","parameters":[],"typed":true})");
  EXPECT_EQ(value_error<TextInput>("[]"), "invalid length 1, expected struct TextInput with 6 elements");
  EXPECT_EQ(value_error<TextInput>(R"([0,"n","select"])"), "invalid length 3, expected struct TextInput with 6 elements");
  EXPECT_EQ(value_error<TextInput>(R"({"name":"n","text":"t"})"), "missing field `kind`");
  EXPECT_EQ(value_error<TextInput>(R"({"id":null,"name":"n","kind":"k","text":"t"})"), "invalid type: null, expected u64");
}

TEST(ChangeSetForm, RowsRequiredEachRowNeedsItsKind) {
  ChangeRow row;
  row.row_index = 2;
  row.kind = WriteOperation::Update;
  row.row_id = 12;
  row.version = 3;
  row.key = *parsed(R"({"id":12})").if_object();
  row.old = *parsed(R"({"qty":1,"note":"x"})").if_object();
  row.new_ = *parsed(R"({"qty":2})").if_object();
  row.cleared = {"note"};
  expect_form(ChangeSet{{row}},
              R"({"rows":[{"rowIndex":2,"kind":"update","rowId":12,"version":3,"key":{"id":12},)"
              R"("old":{"qty":1,"note":"x"},"new":{"qty":2},"cleared":["note"]}]})");
  ChangeRow bare;
  bare.kind = WriteOperation::Delete;
  EXPECT_EQ(from_value<ChangeSet>(R"({"rows":[{"kind":"delete"},[0,"delete"]],"ownerId":1})"), (ChangeSet{{bare, bare}}));
  EXPECT_EQ(from_value<ChangeSet>("[[]]"), ChangeSet{});

  struct Case {
    const char* in;
    const char* error;
  };
  const Case cases[] = {
      {"{}", "missing field `rows`"},
      {"[]", "invalid length 0, expected struct ChangeSet with 1 element"},
      {R"({"rows":null})", "invalid type: null, expected a sequence"},
      {R"({"rows":[{"rowIndex":1}]})", "missing field `kind`"},
      {R"({"rows":[{"kind":"upsert"}]})", "unknown variant `upsert`, expected one of `update`, `insert`, `delete`"},
      {R"({"rows":[{"kind":"update","key":[]}]})", "invalid type: sequence, expected a map"},
      {R"({"rows":[[1]]})", "invalid length 1, expected struct ChangeRow with 8 elements"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_error<ChangeSet>(c.in), c.error) << c.in;
}

TEST(IdentityForm, WorkspacesWithRoles) {
  const Identity ann{7, "Ann", {WorkspaceAccess{3, "Sales", AccountRole::Editor, 40, true},
                                WorkspaceAccess{4, "Ops", AccountRole::Viewer, std::nullopt, false}}};
  expect_form(ann, R"({"userId":7,"name":"Ann","workspaces":[{"workspaceId":3,"name":"Sales","role":"editor",)"
                   R"("ownerId":40,"saveAsDataset":true},{"workspaceId":4,"name":"Ops","role":"viewer",)"
                   R"("ownerId":null,"saveAsDataset":false}]})");
  EXPECT_EQ(from_value<Identity>(R"([7,"Ann",[[3,"Sales","editor",40,true],{"workspaceId":4,"name":"Ops","role":{"viewer":null}}]])"),
            ann);
  EXPECT_EQ(from_value<WorkspaceAccess>(R"([4,"Ops","viewer"])"), ann.workspaces[1]);

  struct Case {
    const char* in;
    const char* error;
  };
  const Case cases[] = {
      {R"({"userId":7,"name":"Ann"})", "missing field `workspaces`"},
      {R"([7,"Ann"])", "invalid length 2, expected struct Identity with 3 elements"},
      {R"([7,"Ann",[[4,"Ops"]]])", "invalid length 2, expected struct WorkspaceAccess with 5 elements"},
      {R"([7,"Ann",[[4,"Ops",1]]])", "invalid type: integer `1`, expected string or map"},
      {R"([7,"Ann",[[4,"Ops",{}]]])", "invalid value: map, expected map with a single key"},
      {R"([7,"Ann",[[4,"Ops",{"viewer":null,"editor":null}]]])", "invalid value: map, expected map with a single key"},
      {R"([7,"Ann",[[4,"Ops",{"viewer":1}]]])", "invalid type: integer `1`, expected unit"},
      {R"([7,"Ann",[[4,"Ops","Viewer"]]])",
       "unknown variant `Viewer`, expected one of `guest`, `viewer`, `editor`, `manager`, `admin`, `owner`"},
      {R"([7,"Ann",[[4,"Ops","viewer",null,null]]])", "invalid type: null, expected a boolean"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_error<Identity>(c.in), c.error) << c.in;
}

}  // namespace
}  // namespace tabrix::core
