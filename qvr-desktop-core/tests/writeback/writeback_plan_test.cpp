// The steps planned for a change set, their names, and the receipts of a direct edit.
#include "writeback/writeback_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"

namespace qvr::desktop {
namespace writeback_plan_test {

namespace core = tabrix::core;
namespace json = tabrix::core::json;

// A text that does not parse fails the test but does not end it: the caller gets an empty list, so
// nothing is read from the failed result.
std::vector<core::WriteAction> plan_actions(std::string_view text) {
  auto read = json::read_json_text<std::vector<core::WriteAction>>(text);
  EXPECT_TRUE(read) << text << ": " << (read ? "" : read.error().to_string());
  return read ? *read : std::vector<core::WriteAction>{};
}

// Makes one row for each kind given and numbers the rows by position: {Insert, Update} gives row 0
// as an insert and row 1 as an update. The keys and values stay empty, since the tests here depend
// on the kinds alone.
std::vector<core::ChangeRow> plan_rows(std::initializer_list<core::WriteOperation> kinds) {
  std::vector<core::ChangeRow> rows;
  for (core::WriteOperation kind : kinds) {
    core::ChangeRow row;
    row.row_index = static_cast<std::uint32_t>(rows.size());
    row.kind = kind;
    rows.push_back(std::move(row));
  }
  return rows;
}

/// Each step as "engine:{name}", "conn[{id}]:{names}" or "direct", joined by " | ".
std::string plan_shape(const std::vector<WriteStep>& steps) {
  std::string out;
  for (const WriteStep& step : steps) {
    if (!out.empty()) out += " | ";
    // A direct edit gets no prefix, so it shows as its bare step name, "Direct edit".
    if (std::holds_alternative<EngineStep>(step)) out += "engine:";
    // The id is printed between brackets exactly as the step holds it. That makes a leading space
    // visible, as in "conn[ pg]", and shows a step without a connection as "conn[]".
    if (const auto* c = std::get_if<ConnectionStep>(&step)) out += "conn[" + c->connection_id + "]:";
    out += plan_step_name(step);
  }
  return out;
}

// Builds the settings text by hand so that the parser is part of what is tested. Nothing is
// escaped, so names and ids must not contain quotes or backslashes.
std::string table_action(const char* name, const char* operation, int order, const char* connection,
                         bool enabled = true) {
  std::string target = R"({"kind":"table",)";
  // A null connection leaves the member out altogether, while a blank one such as "  " is still
  // written. The plan has to treat the two alike, and the tests need both forms.
  if (connection != nullptr) target += std::string(R"("connectionId":")") + connection + R"(",)";
  target += R"("object":{"name":"t","type":"table"}})";
  return std::string(R"({"name":")") + name + R"(","operation":")" + operation + R"(","order":)" +
         std::to_string(order) + R"(,"enabled":)" + (enabled ? "true" : "false") + R"(,"target":)" + target + "}";
}

// Leaves "enabled" out, and the cases below still expect these actions in the plan, so an action
// that does not mention it counts as enabled.
std::string replay_action(const char* name, const char* operation, int order) {
  return std::string(R"({"name":")") + name + R"(","operation":")" + operation + R"(","order":)" +
         std::to_string(order) + R"(,"target":{"kind":"replay","replayQueryId":4,"name":"r"}})";
}

// Each case gives the stored actions, whether the rows are also edited directly, and the changed
// rows. The kinds of the rows decide which actions take part, so one update row is enough to bring
// in the update actions, and two of them do not bring an action in twice.
TEST(WritebackPlan, StepsFollowTheOrderAndShareAConnectionOnlyWhenConsecutive) {
  using Op = core::WriteOperation;
  // The expected shape is one string, so a wrong order, a wrong grouping and a missing step all
  // show up in the same comparison.
  const struct {
    std::string actions;
    bool direct;
    std::vector<core::ChangeRow> rows;
    const char* shape;
  } cases[] = {
      // Update rows only: insert, delete and disabled actions are left out.
      {"[" + table_action("I", "insert", 1, "c1") + "," + table_action("U", "update", 2, "c1") + "," +
           table_action("D", "delete", 3, "c1") + "," + table_action("Off", "update", 4, "c1", false) + "]",
       false, plan_rows({Op::Update, Op::Update}), "conn[c1]:U"},
      // A, B on connection 1, an engine action, C on connection 1: three steps.
      {"[" + table_action("A", "update", 1, "c1") + "," + table_action("B", "update", 2, "c1") + "," +
           replay_action("E", "update", 3) + "," + table_action("C", "update", 4, "c1") + "]",
       false, plan_rows({Op::Update}), "conn[c1]:A, B | engine:E | conn[c1]:C"},
      // Stored out of order: sorted by order; equal orders keep the order the settings list them in.
      {"[" + table_action("Late", "update", 9, "c1") + "," + table_action("X", "update", 2, "c2") + "," +
           table_action("Y", "update", 2, "c1") + "," + table_action("Z", "update", 2, "c1") + "]",
       false, plan_rows({Op::Update}), "conn[c2]:X | conn[c1]:Y, Z, Late"},
      // No connection, or a blank one: never merged.
      {"[" + table_action("N1", "update", 1, nullptr) + "," + table_action("N2", "update", 2, nullptr) + "," +
           table_action("N3", "update", 3, "  ") + "]",
       false, plan_rows({Op::Update}), "conn[]:N1 | conn[]:N2 | conn[]:N3"},
      // Ids are kept byte for byte: a leading space makes another connection.
      {"[" + table_action("P", "update", 1, "pg") + "," + table_action("Q", "update", 2, " pg") + "]", false,
       plan_rows({Op::Update}), "conn[pg]:P | conn[ pg]:Q"},
      // The direct edit comes last; with nothing else it is the plan alone.
      {"[" + table_action("U", "update", 1, "c1") + "," + replay_action("E", "insert", 2) + "]", true,
       plan_rows({Op::Insert, Op::Update}), "conn[c1]:U | engine:E | Direct edit"},
      {"[" + table_action("D", "delete", 1, "c1") + "]", true, plan_rows({Op::Update}), "Direct edit"},
      {"[" + table_action("D", "delete", 1, "c1") + "]", false, plan_rows({Op::Update}), ""},
      {"[]", false, plan_rows({}), ""},
  };
  // In the case stored out of order, sorting gives X, Y, Z with order 2 and then Late with 9. X is
  // on c2 and stands alone; Y, Z and Late follow each other on c1 and become one step, although
  // Late was listed first.
  for (const auto& c : cases) {
    const std::vector<core::WriteAction> actions = plan_actions(c.actions);
    // An empty shape means no steps at all, which is right when no action fits the rows and no
    // direct edit is asked for. The actions' text is printed on failure because the cases have no
    // names.
    EXPECT_EQ(plan_shape(build_writeback_plan(actions, c.direct, c.rows)), c.shape) << c.actions;
  }
}

TEST(WritebackPlan, SelectedActionsKeepTheirStoredOrder) {
  using Op = core::WriteOperation;
  // The list is stored against its order numbers, 2 before 1, so a selection that sorted would
  // give "First" before "Second".
  const auto actions = plan_actions("[" + table_action("Second", "delete", 2, "c") + "," +
                                    table_action("First", "insert", 1, "c") + "," +
                                    table_action("Upd", "update", 3, "c") + "]");
  std::vector<std::string> names;
  // Choosing and sorting are separate: this function only filters by the kinds of the rows, and
  // the order numbers come into play when the plan is built. "Upd" drops out because no row is an
  // update.
  for (const auto& a : select_row_actions(actions, plan_rows({Op::Insert, Op::Delete}))) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Second", "First"}));
}

// Covers how a local store's answer for one row becomes the outcome shown to the person. Only
// "applied" counts as an affected row; "noOp" is also ok, but with 0 affected.
TEST(WritebackPlan, ADirectEditRowTakesItsReceiptFromTheLocalStore) {
  // Statuses and reasons match by exact case: "Applied" is treated as a refusal and "RowAccess"
  // falls to the general error. An unknown reason still reaches the person, as "keyField: id" with
  // a detail and as plain "generation" without one. The reason "unknownField" shares the outcome
  // of "invalidValue" but keeps its own name in the message.
  const struct {
    const char* receipt;  ///< null: no receipt
    const char* outcome;
  } cases[] = {
      {nullptr, R"({"rowIndex":3,"outcome":"error","affected":0,"message":"The local store answered no receipt."})"},
      {R"({"operationId":"x","status":"applied"})", R"({"rowIndex":3,"outcome":"ok","affected":1,"message":""})"},
      {R"({"operationId":"x","status":"noOp"})", R"({"rowIndex":3,"outcome":"ok","affected":0,"message":""})"},
      {R"({"status":"Applied"})",
       R"({"rowIndex":3,"outcome":"error","affected":0,"message":"The local store refused the row."})"},
      {R"({"status":"rejected"})",
       R"({"rowIndex":3,"outcome":"error","affected":0,"message":"The local store refused the row."})"},
      {R"({"status":"rejected","rejection":{"reason":7}})",
       R"({"rowIndex":3,"outcome":"error","affected":0,"message":"The local store refused the row."})"},
      {R"({"status":"rejected","rejection":{"reason":"deleted"}})",
       R"({"rowIndex":3,"outcome":"notFound","affected":0,"message":"The row no longer exists."})"},
      {R"({"status":"rejected","rejection":{"reason":"notFound"}})",
       R"({"rowIndex":3,"outcome":"notFound","affected":0,"message":"The row no longer exists."})"},
      {R"({"status":"rejected","rejection":{"reason":"rowAccess"}})",
       R"({"rowIndex":3,"outcome":"rowAccess","affected":0,"message":"Outside your rows."})"},
      {R"({"status":"rejected","rejection":{"reason":"invalidValue","detail":"amount is not a number"}})",
       R"({"rowIndex":3,"outcome":"invalidValue","affected":0,"message":"invalidValue: amount is not a number"})"},
      {R"({"status":"rejected","rejection":{"reason":"invalidValue"}})",
       R"({"rowIndex":3,"outcome":"invalidValue","affected":0,"message":"invalidValue: "})"},
      {R"({"status":"rejected","rejection":{"reason":"unknownField","detail":"colour"}})",
       R"({"rowIndex":3,"outcome":"invalidValue","affected":0,"message":"unknownField: colour"})"},
      {R"({"status":"rejected","rejection":{"reason":"keyField","detail":"id"}})",
       R"({"rowIndex":3,"outcome":"error","affected":0,"message":"keyField: id"})"},
      {R"({"status":"rejected","rejection":{"reason":"generation"}})",
       R"({"rowIndex":3,"outcome":"error","affected":0,"message":"generation"})"},
      {R"({"status":"rejected","rejection":{"reason":"RowAccess"}})",
       R"({"rowIndex":3,"outcome":"error","affected":0,"message":"RowAccess"})"},
  };
  for (const auto& c : cases) {
    // Stays empty when the case has no receipt, which becomes a null pointer in the call below.
    // That is a different answer from a receipt that is present but lacks a usable reason.
    std::optional<json::Value> receipt;
    if (c.receipt != nullptr) receipt = *json::parse_value(c.receipt);
    // The row index 3 is passed in and comes back in each outcome, since the receipt itself
    // carries no index. Comparing the JSON text also fixes the order and names of the members that
    // the web view reads.
    EXPECT_EQ(json::write_json_text(direct_edit_receipt(3, receipt ? &*receipt : nullptr)), c.outcome)
        << (c.receipt ? c.receipt : "none");
  }
}

}  // namespace writeback_plan_test
}  // namespace qvr::desktop
