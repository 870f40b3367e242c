// A change set is refused at its first problem with the sentence and detail the web view shows.
#include "writeback/change_set_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"

namespace qvr::desktop {
namespace change_set_checks_test {

namespace core = tabrix::core;
namespace json = tabrix::core::json;

// Turns a case's JSON into rows. A text that doesn't parse is recorded as a failure with the
// parser's message and an empty list is returned, so the calling test goes on and also compares
// the outcome of a save without rows.
std::vector<core::ChangeRow> checks_rows(std::string_view text) {
  auto rows = json::read_json_text<std::vector<core::ChangeRow>>(text);
  EXPECT_TRUE(rows) << text << ": " << (rows ? "" : rows.error().to_string());
  return rows ? *rows : std::vector<core::ChangeRow>{};
}

// Works as checks_rows does: a text that can't be read marks the test failed and yields a default
// Editability, so the empty result is never dereferenced.
core::Editability checks_editability(std::string_view text) {
  auto read = json::read_json_text<core::Editability>(text);
  EXPECT_TRUE(read) << text << ": " << (read ? "" : read.error().to_string());
  return read ? *read : core::Editability{};
}

// Folds both results of check_change_set into one string: "ok", or the error as compact JSON. A
// single comparison then covers code, message and detail, including the order of the JSON members
// and whether there is a detail at all.
std::string checks_outcome(const core::Editability& editability, std::span<const core::ChangeRow> rows) {
  auto checked = check_change_set(editability, rows);
  return checked ? "ok" : json::to_compact(connect::cmd_error_value(checked.error()));
}

// Region is capitalised here while rows below spell it region, so the cases depend on names
// matching without regard to ASCII case. id is both a key field and an update field, and of the
// update's fields only note may be cleared.
constexpr const char* kKeyed =
    R"({"direct":false,"keyFields":["id","Region"],"update":{"fields":["amount","note","id"],"clearable":["note"]},)"
    R"("insert":{"fields":["id","Region","amount"],"required":["id","Region"]},"delete":true,"reasons":[]})";
// Refuses all three operations. The key field is still declared, so the update and delete cases
// can carry a proper key and be refused for the operation alone.
constexpr const char* kNothing =
    R"({"direct":false,"keyFields":["id"],"update":null,"insert":null,"delete":false,"reasons":[]})";
// Direct editing without key fields: a row is identified by its rowId, and an update that has none
// is refused as missingKey.
constexpr const char* kDirect =
    R"({"direct":true,"keyFields":[],"update":{"fields":["amount"],"clearable":[]},"insert":null,"delete":true,"reasons":[]})";
// Neither direct nor keyed, so no row has to identify itself: a delete with no key and no rowId
// passes.
constexpr const char* kUnkeyed =
    R"({"direct":false,"keyFields":[],"update":{"fields":["amount"],"clearable":[]},"insert":null,"delete":true,"reasons":[]})";
constexpr const char* kEmptyInsert =
    R"({"direct":false,"keyFields":[],"update":null,"insert":{"fields":[],"required":[]},"delete":false,"reasons":[]})";
// id is required but isn't among the fields that may be typed, so even an empty new row fails, and
// it does so on the required check.
constexpr const char* kEmptyInsertRequired =
    R"({"direct":false,"keyFields":[],"update":null,"insert":{"fields":[],"required":["id"]},"delete":false,"reasons":[]})";

// Builds the expected JSON by joining text without escaping, so field, code and message must hold
// no quotes or backslashes. An empty field is still written: row 4 with field "" gives
// "rowIndex":4,"field":"" in the detail.
std::string row_error(int row, const char* field, const char* code, const char* message) {
  return std::string(R"({"code":"invalidChangeSet","message":")") + message + R"(","detail":{"rowIndex":)" +
         std::to_string(row) + R"(,"field":")" + field + R"(","code":")" + code + R"("}})";
}

TEST(ChangeSetChecks, EachRefusalNamesItsRowFieldAndCheck) {
  const struct {
    const char* editability;
    const char* rows;
    std::string outcome;
  } cases[] = {
      {kKeyed, "[]", R"({"code":"invalidChangeSet","message":"The save has no rows."})"},
      {kKeyed,
       R"([{"rowIndex":4,"kind":"delete","key":{"id":1,"region":"n"}},{"rowIndex":4,"kind":"delete","key":{"id":2,"region":"s"}}])",
       row_error(4, "", "duplicateRow", "Row 4 is in the save twice.")},
      // The first of two rows sharing an index has a problem of its own: that one is told.
      {kKeyed,
       R"([{"rowIndex":4,"kind":"delete","key":{"id":1}},{"rowIndex":4,"kind":"delete","key":{"id":2,"region":"s"}}])",
       row_error(4, "Region", "missingKey", "Row 4 is missing its key field Region.")},
      {kNothing, R"([{"rowIndex":0,"kind":"insert","new":{"id":1}}])",
       row_error(0, "", "insertNotAllowed", "Rows can't be added to this dataset.")},
      {kNothing, R"([{"rowIndex":1,"kind":"update","key":{"id":1},"new":{"amount":2}}])",
       row_error(1, "", "updateNotAllowed", "This dataset's rows can't be changed.")},
      {kNothing, R"([{"rowIndex":2,"kind":"delete","key":{"id":1}}])",
       row_error(2, "", "deleteNotAllowed", "Rows can't be deleted from this dataset.")},
      {kKeyed, R"([{"rowIndex":3,"kind":"insert","new":{"id":1,"region":"n","Colour":"red"}}])",
       row_error(3, "Colour", "fieldNotEditable", "Colour can't be typed in a new row of this dataset.")},
      {kKeyed, R"([{"rowIndex":3,"kind":"update","key":{"id":1,"region":"n"},"new":{"Amount":1,"colour":"red"}}])",
       row_error(3, "colour", "fieldNotEditable", "colour can't be changed in this dataset.")},
      // A key field is refused as such even though the update's fields list it.
      {kKeyed, R"([{"rowIndex":5,"kind":"update","key":{"id":1,"region":"n"},"new":{"ID":7}}])",
       row_error(5, "ID", "keyField", "ID is a key field and can't be changed.")},
      {kKeyed, R"([{"rowIndex":6,"kind":"insert","new":{"id":1,"amount":null}}])",
       row_error(6, "Region", "missingRequired", "A new row needs Region.")},
      // A member holding null is no value.
      {kKeyed, R"([{"rowIndex":6,"kind":"insert","new":{"id":1,"region":null}}])",
       row_error(6, "Region", "missingRequired", "A new row needs Region.")},
      // Cleared fields are judged only after every new member passed.
      {kKeyed, R"([{"rowIndex":7,"kind":"update","key":{"id":1,"region":"n"},"new":{"note":"x"},"cleared":["Amount"]}])",
       row_error(7, "Amount", "fieldNotClearable", "Amount can be changed but not emptied.")},
      {kKeyed,
       R"([{"rowIndex":7,"kind":"update","key":{"id":1,"region":"n"},"new":{"colour":"x"},"cleared":["Amount"]}])",
       row_error(7, "colour", "fieldNotEditable", "colour can't be changed in this dataset.")},
      {kDirect, R"([{"rowIndex":8,"kind":"update","new":{"amount":1}}])",
       row_error(8, "", "missingKey", "Row 8 has no record id.")},
      {kKeyed, R"([{"rowIndex":9,"kind":"update","key":{"id":null,"region":"n"},"new":{"amount":1}}])",
       row_error(9, "id", "missingKey", "Row 9 is missing its key field id.")},
      // Null under one spelling, a value under another ASCII case: the key is there.
      {kKeyed, R"([{"rowIndex":9,"kind":"update","key":{"id":null,"ID":3,"REGION":"n"},"new":{"amount":1}}])", "ok"},
      // Only A-Z fold: Ä and ä are different names.
      {R"({"direct":false,"keyFields":[],"update":{"fields":["ämount"],"clearable":[]},"insert":null,"delete":false,"reasons":[]})",
       R"([{"rowIndex":1,"kind":"update","new":{"Ämount":1}}])",
       row_error(1, "Ämount", "fieldNotEditable", "Ämount can't be changed in this dataset.")},
      {kKeyed, R"([{"rowIndex":1,"kind":"update","key":{"ID":1,"region":"n"},"new":{"Amount":1,"NOTE":"x"},"cleared":["Note"]}])",
       "ok"},
      // With key fields the record id is not consulted; without them a direct edit needs it.
      {R"({"direct":true,"keyFields":["id"],"update":{"fields":["amount"],"clearable":[]},"insert":null,"delete":true,"reasons":[]})",
       R"([{"rowIndex":1,"kind":"delete","rowId":0,"key":{"id":4}}])", "ok"},
      {kDirect, R"([{"rowIndex":1,"kind":"delete","rowId":12},{"rowIndex":2,"kind":"update","rowId":3,"new":{"amount":1}}])",
       "ok"},
      {kUnkeyed, R"([{"rowIndex":1,"kind":"delete"},{"rowIndex":2,"kind":"update","new":{"amount":1}}])", "ok"},
      // An insert list that admits nothing: any value is refused, an empty row passes unless required.
      {kEmptyInsert, R"([{"rowIndex":0,"kind":"insert","new":{"id":1}}])",
       row_error(0, "id", "fieldNotEditable", "id can't be typed in a new row of this dataset.")},
      {kEmptyInsert, R"([{"rowIndex":0,"kind":"insert","new":{},"key":{"x":null},"cleared":["whatever"]}])", "ok"},
      {kEmptyInsertRequired, R"([{"rowIndex":0,"kind":"insert","new":{}}])",
       row_error(0, "id", "missingRequired", "A new row needs id.")},
  };
  // Each case parses its own inputs, and EXPECT lets later cases run after a mismatch. The rows'
  // JSON is printed with a failure because the cases have no names.
  for (const auto& c : cases) {
    EXPECT_EQ(checks_outcome(checks_editability(c.editability), checks_rows(c.rows)), c.outcome) << c.rows;
  }
}

// Pins the limit from both sides: 1,000 rows are checked to the last, and 1,001 are refused as a
// whole before a problem in a single row is reported.
TEST(ChangeSetChecks, AThousandRowsAreExaminedAndOneMoreIsRefusedBeforeAnyRow) {
  const core::Editability editability = checks_editability(kUnkeyed);
  std::vector<core::ChangeRow> rows(1000);
  // Each row gets an index of its own, 0 to 999, since a repeated one would be refused as
  // duplicateRow and hide what is tested here.
  for (std::uint32_t i = 0; i < rows.size(); ++i) {
    rows[i].row_index = i;
    rows[i].kind = core::WriteOperation::Delete;
  }
  EXPECT_EQ(checks_outcome(editability, rows), "ok");
  // kUnkeyed allows no insert, so this is the only row with a problem; an error naming row 999
  // proves that the check reaches the end.
  rows.back().kind = core::WriteOperation::Insert;
  EXPECT_EQ(checks_outcome(editability, rows),
            row_error(999, "", "insertNotAllowed", "Rows can't be added to this dataset."))
      << "the last of 1,000 rows is looked at";
  rows.back().kind = core::WriteOperation::Delete;
  rows.push_back(rows.front());  // a duplicate, and one row too many
  // The copied row repeats index 0, which alone would give duplicateRow. The size message wins, so
  // the count is checked first, and there is no detail because no single row is to blame.
  EXPECT_EQ(checks_outcome(editability, rows),
            R"({"code":"invalidChangeSet","message":"A save sends at most 1000 rows; send the first 1000 and then the rest."})");
}

}  // namespace change_set_checks_test
}  // namespace qvr::desktop
