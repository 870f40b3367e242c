// The change set that the web view sends and the signed-in identity: read from parsed values, in
// their object and array forms.

#include <gtest/gtest.h>

#include "tabrix-testing/json_form_tables.hpp"
#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-core/writeback/change_set.hpp"
#include "tabrix-core/desktop/connection_approvals.hpp"
#include "tabrix-core/json/error.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/source/source_query.hpp"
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

// Used for inputs that must read; the inputs that must fail go through value_error, whose messages
// carry no line or column, unlike those of the text readers.
template <class T>
T from_value(std::string_view text) {
  return test::value_read_from<T>(text);
}

TEST(ChangeSetForm, RowsRequiredEachRowNeedsItsKind) {
  // Sets all eight members so that the expected text fixes their names and order. The literals for
  // key, old and new_ must be JSON objects, because the result of if_object() is dereferenced
  // without a check.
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
  // A row with nothing but its kind equals both spellings below: the object, and the array whose
  // first element is the row index 0 and whose second is the kind. The extra ownerId member beside
  // rows is ignored.
  ChangeRow bare;
  bare.kind = WriteOperation::Delete;
  EXPECT_EQ(from_value<ChangeSet>(R"({"rows":[{"kind":"delete"},[0,"delete"]],"ownerId":1})"), (ChangeSet{{bare, bare}}));
  // The outer array is the change set in array form and its one element is the empty list of rows,
  // which is why "[[]]" reads while "[]" fails with length 0.
  EXPECT_EQ(from_value<ChangeSet>("[[]]"), ChangeSet{});

  struct Case {
    const char* in;
    const char* error;
  };
  // An object that lacks a required member is told its name, while an array that stops too early
  // is told its length. [[1]] supplies the row index but ends before the kind, so it reports
  // length 1 against the full 8, although two elements would have been enough.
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
  // The two forms may be mixed at each level, and a role may be a plain string or a map with the
  // role as its single key and null as its value. Ops leaves out its owner and flag, which read as
  // none and false.
  EXPECT_EQ(from_value<Identity>(R"([7,"Ann",[[3,"Sales","editor",40,true],{"workspaceId":4,"name":"Ops","role":{"viewer":null}}]])"),
            ann);
  EXPECT_EQ(from_value<WorkspaceAccess>(R"([4,"Ops","viewer"])"), ann.workspaces[1]);

  struct Case {
    const char* in;
    const char* error;
  };
  // Three elements, up to the role, are enough for a workspace, yet the length error names all
  // five. In the last case the null in fourth place is accepted as no owner, and the null in fifth
  // place is refused because the flag is a plain boolean.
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

TEST(IdentityStatusForm, BothMembersAlwaysAndNullForNoProfile) {
  EXPECT_EQ(json::write_json_text(IdentityStatus{}), R"({"identity":null,"signedIn":false})");
  // The workspace leaves out ownerId and saveAsDataset, so the text written below shows the
  // defaults spelled out as null and false rather than omitted.
  const auto identity = json::read_json_text<Identity>(
      R"({"userId":7,"name":"Ann","workspaces":[{"workspaceId":3,"name":"Sales","role":"editor"}]})");
  ASSERT_TRUE(identity);
  const IdentityStatus ann{*identity, true};
  EXPECT_EQ(json::write_json_text(ann),
            R"({"identity":{"userId":7,"name":"Ann","workspaces":[{"workspaceId":3,"name":"Sales","role":"editor",)"
            R"("ownerId":null,"saveAsDataset":false}]},"signedIn":true})");
}

}  // namespace
}  // namespace tabrix::core
