/*
 * Tests how a dataset's write-back settings are checked, stored, offered to an editor and
 * compared. Most of the work goes through validate_write_actions: a small order schema and one
 * valid update action are built afresh, a case changes them, and the result is either normalised
 * settings or the sentence for the first fault. The rest covers the name and id helpers, when
 * record ids and direct editing are allowed, what writeback_capabilities offers from schema,
 * binding and actions, and which differences make two actions unequal. The builders at the top are
 * shared, so changing their defaults changes what many cases prove.
 */
#include "tabrix-core/dataset/writeback.hpp"
#include "tabrix-core/json/form.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tabrix::core {
namespace {

using Src = BindingValueSource;
using Op = WriteOperation;

// No binding is set, so the dataset counts as kept and without a source, and both
// record_ids_allowed and direct_editing hold until a test changes that. The field Äpfel is there
// to tell Unicode case folding from ASCII folding.
DatasetSchema writeback_orders() {
  DatasetSchema s;
  s.name = "Orders";
  s.fields = {{1, "OrderId", FieldType::Number},
              {2, "Amount", FieldType::Number},
              {3, "Price", FieldType::Number},
              {4, "Note", FieldType::Text},
              {5, "Äpfel", FieldType::Number}};
  return s;
}

// Value, patch, list mode and delimiter stay at their defaults; a test that needs one sets it on
// the returned binding.
Binding bind(std::string parameter, Src source, std::optional<std::string> field = std::nullopt) {
  Binding b;
  b.parameter = std::move(parameter);
  b.source = source;
  b.field = std::move(field);
  return b;
}

// Data source 7 without a connection meets the rule that a target names exactly one of the two.
WriteTarget procedure(std::string object = "set_price") {
  return ProcedureTarget{7, std::nullopt, TargetObject{std::move(object), "procedure"}};
}

// Same data source as the procedure target, but bindings for a table name columns and so carry no
// @.
WriteTarget table(std::string object = "orders") {
  return TableTarget{7, std::nullopt, TargetObject{std::move(object), "table"}};
}

// Id, order, flags and author members stay at their defaults, so validation sees an action that
// was given none of them.
WriteAction action(std::string name, Op op, WriteTarget target, std::vector<std::string> keys,
                   std::vector<Binding> bindings) {
  WriteAction a;
  a.name = std::move(name);
  a.operation = op;
  a.target = std::move(target);
  a.keys = std::move(keys);
  a.bindings = std::move(bindings);
  return a;
}

// A valid update: 'Fix price' sets the price of the order picked by its id.
WriteAction fix_price() {
  // The order of the two bindings matters: price_binding takes the second one by its index.
  return action("Fix price", Op::Update, procedure(), {"OrderId"},
                {bind("@id", Src::Key, "OrderId"), bind("@price", Src::New, "Price")});
}

WritebackSettings valid_settings() { return WritebackSettings{{"OrderId"}, {fix_price()}}; }

BindingSource query_source() { return QuerySource{}; }

// ---------------------------------------------------------------------------------------------
// validate_write_actions: refusals

struct Refused {
  const char* what;
  // Gets both objects because some refusals depend on the schema, such as a source that rules out
  // record ids.
  std::function<void(DatasetSchema&, WritebackSettings&)> change;
  // The whole sentence is compared, so the names quoted in it, with their trimming and spelling,
  // are tested as well.
  std::string message;
};

// Needs at least one action in the settings, which valid_settings provides.
void first_action(WritebackSettings& s, WriteAction a) { s.actions.front() = std::move(a); }
// Refers into the bindings vector, so the reference must not be held across a change to that
// vector's size.
Binding& price_binding(WritebackSettings& s) { return s.actions.front().bindings[1]; }

TEST(ValidateWriteActions, RefusesWithItsSentence) {
  const std::string hex(32, 'a');
  // Each row puts one fault into settings that are otherwise valid, unless it is about the order
  // of checks. The row with 21 default actions is of that kind: they have no names either, yet the
  // limit is what gets reported.
  const Refused cases[] = {
      {"key field unknown, trimmed in the message",
       [](auto&, auto& s) { s.key_fields = {" Amout "}; }, "key field 'Amout' is not a stored field of Orders"},
      {"key field named twice, in its stored spelling",
       [](auto&, auto& s) { s.key_fields = {"Amount", " amount"}; }, "'Amount' is named twice in the key fields"},
      {"21 actions, before any action is looked at",
       [](auto&, auto& s) { s.actions.assign(21, WriteAction{}); }, "a dataset has at most 20 write actions"},
      {"blank name labelled by its sorted position",
       [](auto&, auto& s) {
         // The explicit orders put the unnamed action second after sorting. It has no name to
         // quote, so the message calls it "action 2".
         s.actions.front().order = 1;
         WriteAction blank = fix_price();
         blank.name = "   ";
         blank.order = 2;
         s.actions.push_back(blank);
       },
       "action 2 needs a name of 1 to 100 characters"},
      {"name of 101 characters",
       [](auto&, auto& s) { s.actions.front().name = std::string(101, 'n'); },
       "'" + std::string(101, 'n') + "' needs a name of 1 to 100 characters"},
      {"two names equal without regard to case: the later one is named",
       [](auto&, auto& s) {
         // Names are trimmed and compared without case, so these two clash. The message quotes the
         // later one in its own trimmed spelling, APPROVE.
         s.actions.front().name = " Approve ";
         WriteAction second = fix_price();
         second.name = " APPROVE ";
         s.actions.push_back(second);
       },
       "two write actions are named 'APPROVE'"},
      {"upper-case action id",
       [](auto&, auto& s) { s.actions.front().action_id = std::string(32, 'A'); },
       "'Fix price': an actionId is 32 lowercase hex characters"},
      {"action id of 33 characters",
       [](auto&, auto& s) { s.actions.front().action_id = std::string(33, 'a'); },
       "'Fix price': an actionId is 32 lowercase hex characters"},
      {"action id used twice",
       [hex](auto&, auto& s) {
         s.actions.front().action_id = hex;
         WriteAction second = fix_price();
         // A different name is needed here, or the clash of names would be reported instead of the
         // clash of ids.
         second.name = "Other";
         second.action_id = hex;
         s.actions.push_back(second);
       },
       "'Other': actionId " + hex + " is used twice"},
      {"procedure without object name",
       [](auto&, auto& s) { s.actions.front().target = procedure("  "); },
       "'Fix price': a procedure target needs its object's name"},
      {"table with dataSourceId 0 and no connection",
       [](auto&, auto& s) {
         // A data source id of 0 counts as not given, which leaves this target with neither of the
         // two.
         s.actions.front().target = TableTarget{0, std::nullopt, TargetObject{"orders", "table"}};
       },
       "'Fix price': a table target names exactly one of dataSourceId and connectionId"},
      {"procedure with both data source and connection",
       [](auto&, auto& s) {
         s.actions.front().target = ProcedureTarget{7, "c1", TargetObject{"p", "procedure"}};
       },
       "'Fix price': a procedure target names exactly one of dataSourceId and connectionId"},
      {"text target without queryTextId, before its connection",
       [](auto&, auto& s) { s.actions.front().target = TextTarget{}; },
       "'Fix price': a text target needs its queryTextId"},
      {"text target with neither data source nor connection",
       [](auto&, auto& s) { s.actions.front().target = TextTarget{0, " ", 12, "h"}; },
       "'Fix price': a text target names exactly one of dataSourceId and connectionId"},
      {"qvql target with a blank statement",
       [](auto&, auto& s) { s.actions.front().target = QvqlTarget{" \n"}; },
       "'Fix price': an qvql target needs its statement"},
      {"key that is not a key field",
       [](auto&, auto& s) { s.actions.front().keys = {" Price "}; },
       "'Fix price': 'Price' is not one of the dataset's key fields"},
      {"action keys match key fields in ASCII case only",
       [](auto&, auto& s) {
         // The key field ÄPFEL is found as the stored Äpfel through Unicode lower case. The
         // action's key is then compared with it in ASCII case only, where Ä and ä differ, so
         // äpfel is refused.
         s.key_fields = {"ÄPFEL"};
         first_action(s, action("Fix price", Op::Update, procedure(), {"äpfel"}, {bind("@a", Src::Key, "Äpfel")}));
       },
       "'Fix price': 'äpfel' is not one of the dataset's key fields"},
      {"key named twice in ASCII case",
       [](auto&, auto& s) { s.actions.front().keys = {"orderid", "OrderId"}; },
       "'Fix price': key 'OrderId' is named twice"},
      {"insert with a key",
       [](auto&, auto& s) {
         first_action(s, action("Add", Op::Insert, procedure(), {"OrderId"}, {bind("@p", Src::New, "Price")}));
       },
       "'Add': an insert has no keys"},
      {"update without keys on a dataset with key fields",
       [](auto&, auto& s) { s.actions.front().keys.clear(); },
       "'Fix price': an update needs keys, a subset of the key fields"},
      {"delete without keys on a dataset without key fields",
       [](auto&, auto& s) {
         // With no keys, no key fields and no record id binding there is nothing to pick the row
         // by. The message asks for key fields first, since an action's keys have to be chosen
         // from them.
         s.key_fields.clear();
         first_action(s, action("Drop", Op::Delete, procedure(), {}, {}));
       },
       "'Drop': set the dataset's key fields before an delete action"},
      {"update by record id on a dataset with a source",
       [](auto& schema, auto& s) {
         // A source rules out record ids, so the record id binding below can't stand in for the
         // missing keys. The key field is still set, and the message therefore asks for keys.
         schema.binding.source = query_source();
         first_action(s, action("Fix price", Op::Update, procedure(), {}, {bind("@r", Src::RecordId)}));
       },
       "'Fix price': an update needs keys, a subset of the key fields"},
      {"update by record id on a read-through dataset without key fields",
       [](auto& schema, auto& s) {
         // Reading through rules out record ids even without a source. As the key fields are gone
         // too, the message asks for those rather than for keys.
         schema.binding.mode = BindingMode::ReadThrough;
         s.key_fields.clear();
         first_action(s, action("Fix price", Op::Update, procedure(), {}, {bind("@r", Src::RecordId)}));
       },
       "'Fix price': set the dataset's key fields before an update action"},
      {"201 bindings",
       [](auto&, auto& s) { s.actions.front().bindings.resize(201, bind("@x", Src::Run)); },
       "'Fix price' has more than 200 bindings"},
      {"blank parameter",
       [](auto&, auto& s) { price_binding(s).parameter = " "; },
       "'Fix price': a binding needs a parameter of 1 to 128 characters"},
      {"parameter of 129 characters",
       [](auto&, auto& s) { price_binding(s).parameter = "@" + std::string(128, 'p'); },
       "'Fix price': a binding needs a parameter of 1 to 128 characters"},
      {"table binding with @",
       [](auto&, auto& s) {
         // The parameter is trimmed before it is checked and quoted, hence '@qty' in the message.
         first_action(s, action("T", Op::Update, table(), {"OrderId"}, {bind(" @qty ", Src::New, "Amount")}));
       },
       "'T': a table target's binding names a column, without @ ('@qty')"},
      {"procedure binding without @",
       [](auto&, auto& s) { price_binding(s).parameter = "qty"; }, "'Fix price': parameter 'qty' must start with @"},
      {"parameter bound twice, letter case ignored",
       [](auto&, auto& s) {
         // Parameter names are compared without case, and the later spelling is the one quoted.
         s.actions.front().bindings = {bind("@id", Src::Key, "OrderId"), bind("@Qty", Src::New, "Amount"),
                                       bind("@qty", Src::Old, "Amount")};
       },
       "'Fix price': parameter '@qty' is bound twice"},
      {"a table column cleared twice",
       [](auto&, auto& s) {
         // For a table, one new and one cleared binding may share a column; it is the second
         // cleared binding, in another case, that is refused. A procedure has no such allowance,
         // as the next row shows.
         first_action(s, action("T", Op::Update, table(), {"OrderId"},
                                {bind("OrderId", Src::Key, "OrderId"), bind("Price", Src::New, "Price"),
                                 bind("Price", Src::Cleared, "Price"), bind("price", Src::Cleared, "Price")}));
       },
       "'T': parameter 'price' is bound twice"},
      {"a procedure parameter bound as new and cleared",
       [](auto&, auto& s) { s.actions.front().bindings.push_back(bind("@Price", Src::Cleared, "Price")); },
       "'Fix price': parameter '@Price' is bound twice"},
      {"new binding without field",
       [](auto&, auto& s) { price_binding(s).field.reset(); }, "'Fix price': the binding of @price needs a field"},
      {"field that is not a stored field",
       [](auto&, auto& s) { price_binding(s).field = " Total "; },
       "'Fix price': 'Total' bound to @price is not a stored field of Orders (calculated fields can't be written)"},
      {"key source on a field that is no key",
       [](auto&, auto& s) { price_binding(s).source = Src::Key; },
       "'Fix price': @price takes a key, but 'Price' is not a key field"},
      {"key source in an insert",
       [](auto&, auto& s) {
         // In an insert the row does not exist yet, so a key field has to be bound as a new value.
         first_action(s, action("Add", Op::Insert, procedure(), {}, {bind("@id", Src::Key, "orderid")}));
       },
       "'Add': an insert has no keys to bind to @id; bind the field as new"},
      {"new value in a delete",
       [](auto&, auto& s) { s.actions.front().operation = Op::Delete; },
       "'Fix price': a delete writes no new values (@price)"},
      {"update of a key field",
       [](auto&, auto& s) { price_binding(s).field = "orderID"; },
       "'Fix price': 'OrderId' is a key field and can't be changed (@price)"},
      {"cleared in an insert",
       [](auto&, auto& s) {
         first_action(s, action("Add", Op::Insert, procedure(), {}, {bind("@c", Src::Cleared, "Note")}));
       },
       "'Add': a cleared binding (@c) is for an update"},
      {"cleared key field",
       [](auto&, auto& s) { price_binding(s) = bind("@c", Src::Cleared, "OrderId"); },
       "'Fix price': 'OrderId' is a key field and can't be emptied (@c)"},
      {"const without value",
       [](auto&, auto& s) { price_binding(s) = bind("@c", Src::Const); },
       "'Fix price': the const binding of @c needs a value"},
      {"user property is case-sensitive",
       [](auto&, auto& s) {
         price_binding(s) = bind("@u", Src::User);
         // Only the exact spellings id, email and displayName are taken, so the capital letter
         // alone makes this fail.
         price_binding(s).value = json::Value("Email");
       },
       "'Fix price': a user binding (@u) takes value id, email or displayName"},
      {"user property missing",
       [](auto&, auto& s) { price_binding(s) = bind("@u", Src::User); },
       "'Fix price': a user binding (@u) takes value id, email or displayName"},
      {"record id on a dataset with a query source",
       [](auto& schema, auto& s) {
         schema.binding.source = query_source();
         // The action still has its keys; the record id binding is refused by itself because the
         // dataset has a source.
         price_binding(s) = bind("@r", Src::RecordId);
       },
       "'Fix price': recordId (@r) is only for a dataset with no source or query"},
      {"record id in an insert",
       [](auto&, auto& s) {
         first_action(s, action("Add", Op::Insert, procedure(), {}, {bind("@r", Src::RecordId)}));
       },
       "'Add': a new row has no record id to bind to @r"},
      {"patch false on an old binding",
       [](auto&, auto& s) {
         price_binding(s).source = Src::Old;
         // An explicit false counts as given, so patch has to be absent on a binding that is not
         // new.
         price_binding(s).patch = false;
       },
       "'Fix price': patch is only on a new binding (@price)"},
      {"list mode on a record id binding",
       [](auto&, auto& s) {
         price_binding(s) = bind("@r", Src::RecordId);
         price_binding(s).list_mode = ListMode::Native;
       },
       "'Fix price': listMode and delimiter are only on new, old, key and const bindings (@r)"},
      {"delimiter on a user binding",
       [](auto&, auto& s) {
         price_binding(s) = bind("@u", Src::User);
         // A valid user property leaves the delimiter as the one fault of this binding.
         price_binding(s).value = json::Value("id");
         price_binding(s).delimiter = ",";
       },
       "'Fix price': listMode and delimiter are only on new, old, key and const bindings (@u)"},
      {"delimiter of 4 characters",
       [](auto&, auto& s) { price_binding(s).delimiter = "||||"; },
       "'Fix price': the delimiter of @price is 1 to 3 characters"},
      {"empty delimiter",
       [](auto&, auto& s) { price_binding(s).delimiter = ""; },
       "'Fix price': the delimiter of @price is 1 to 3 characters"},
      {"cleared column of a table without its new binding",
       [](auto&, auto& s) {
         // The new binding of Amount does not help: the cleared flag of Price needs a new binding
         // for the same column.
         first_action(s, action("T", Op::Update, table(), {"OrderId"},
                                {bind("OrderId", Src::Key, "OrderId"), bind("Price", Src::Cleared, "Price"),
                                 bind("Amount", Src::New, "Amount")}));
       },
       "'T': the cleared binding of column Price needs a new binding of that column"},
  };
  for (const Refused& c : cases) {
    // Both objects are rebuilt for each row, so one row's change can't reach the next.
    DatasetSchema schema = writeback_orders();
    WritebackSettings settings = valid_settings();
    c.change(schema, settings);
    const auto result = validate_write_actions(schema, settings);
    // Stops at a row that was accepted, because the line below reads an error that would not be
    // there.
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), c.message) << c.what;
  }
}

// The first fault in the order of the checks is the one reported.
TEST(ValidateWriteActions, ReportsTheFirstFaultInCheckOrder) {
  DatasetSchema schema = writeback_orders();
  WritebackSettings s = valid_settings();
  WriteAction later = fix_price();
  later.name = "B";
  later.order = 9;
  // This action has a fault too, but its order of 9 puts it behind the one with order 3.
  later.action_id = "bad";
  s.actions.front().order = 3;
  s.actions.front().keys = {"Nope"};  // fault of the action sorted first
  // Placed in front of the list, so a validator that went by list position would report the bad id
  // instead of the unknown key.
  s.actions.insert(s.actions.begin(), later);
  EXPECT_EQ(validate_write_actions(schema, s).error(), "'Fix price': 'Nope' is not one of the dataset's key fields");

  // The actions keep their faults here, so the message proves that key fields are checked before
  // them.
  s.key_fields = {"Missing"};  // the key fields come before every action
  EXPECT_EQ(validate_write_actions(schema, s).error(), "key field 'Missing' is not a stored field of Orders");
}

// ---------------------------------------------------------------------------------------------
// validate_write_actions: what it stores

TEST(ValidateWriteActions, EmptySettingsPassUnchanged) {
  // No key fields and no actions is a valid state and gains nothing on the way through.
  const auto result = validate_write_actions(writeback_orders(), WritebackSettings{});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, WritebackSettings{});
}

TEST(ValidateWriteActions, NormalisesWhatItStores) {
  // Each name here differs from its stored form by spaces or case, and the Now binding carries a
  // field it has no use for; the stored result has to have all of that put right.
  WriteAction first = action(" Fix price ", Op::Update, procedure(), {"orderid "},
                             {bind(" @id ", Src::Key, " orderid"), bind("@price", Src::New, "PRICE"),
                              bind("@when", Src::Now, "Price"), bind("@apfel", Src::Old, "äpfel")});
  first.order = 5;
  first.action_id = "0123456789abcdef0123456789abcdef";
  // Submitted on purpose: author_ok and disabled_reason must not survive validation, while the
  // members set below them must.
  first.author_ok = true;
  first.disabled_reason = "author left";
  first.enabled = false;
  first.dry_run = true;
  first.author_user_id = 42;
  first.created_at = UtcDateTime::from_unix_seconds(1'700'000'000);
  WriteAction second = action("Add", Op::Insert, procedure("add"), {}, {bind("@p", Src::New, "Price")});
  second.order = 5;  // equal orders keep their submitted order
  WriteAction zeroth = action("Drop", Op::Delete, procedure("drop"), {"OrderId"}, {bind("@id", Src::Key, "OrderId")});
  // Submitted last but sorted first, since its order is below the two fives.
  zeroth.order = 0;

  // Orders 5, 5 and 0 sort to Drop, Fix price, Add, and are then numbered 1, 2 and 3.
  const auto result = validate_write_actions(writeback_orders(), WritebackSettings{{" orderID"}, {first, second, zeroth}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->key_fields, std::vector<std::string>{"OrderId"});
  ASSERT_EQ(result->actions.size(), 3u);
  EXPECT_EQ(result->actions[0].name, "Drop");
  EXPECT_EQ(result->actions[1].name, "Fix price");
  EXPECT_EQ(result->actions[2].name, "Add");
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(result->actions[i].order, i + 1);

  // Starting from the submitted action means that members not mentioned below, such as the id, the
  // flags, the author and the creation time, are expected back unchanged.
  WriteAction expected = first;
  expected.name = "Fix price";
  expected.order = 2;
  expected.keys = {"OrderId"};
  // The Now binding comes back without its field, and äpfel comes back as the stored Äpfel.
  expected.bindings = {bind("@id", Src::Key, "OrderId"), bind("@price", Src::New, "Price"), bind("@when", Src::Now),
                       bind("@apfel", Src::Old, "Äpfel")};
  expected.author_ok.reset();
  expected.disabled_reason.reset();
  EXPECT_EQ(result->actions[1], expected);
}

TEST(ValidateWriteActions, AcceptsTheLimits) {
  DatasetSchema schema = writeback_orders();
  WritebackSettings s = valid_settings();
  s.actions.front().name = std::string(100, 'n');
  // Fills up to the limit of 200 with copies that share one parameter, which would be refused as
  // bound twice; the loop below gives each its own name.
  s.actions.front().bindings.resize(200, bind("@x", Src::Run));
  for (std::size_t i = 0; i < 200; ++i) s.actions.front().bindings[i].parameter = "@p" + std::to_string(i);
  // The loop renamed the first two bindings as well, so the key and the price are put back in
  // full.
  s.actions.front().bindings[0] = bind("@id", Src::Key, "OrderId");
  s.actions.front().bindings[1] = bind("@price", Src::New, "Price");
  s.actions.front().bindings[1].delimiter = "€€€";  // three characters, nine bytes
  s.actions.front().bindings[1].list_mode = ListMode::Delimited;
  // Nineteen more actions bring the list to the limit of 20; each needs its own name to avoid a
  // clash.
  for (int i = 1; i < 20; ++i) {
    WriteAction more = fix_price();
    more.name = "Action " + std::to_string(i);
    s.actions.push_back(more);
  }
  std::string long_unicode;
  // Each é takes two bytes in UTF-8, so a limit counted in bytes would refuse this name.
  for (int i = 0; i < 100; ++i) long_unicode += "é";
  s.actions.back().name = long_unicode;  // 100 characters in 200 bytes
  ASSERT_EQ(s.actions.size(), 20u);
  const auto result = validate_write_actions(schema, s);
  ASSERT_TRUE(result.has_value()) << result.error();
}

TEST(ValidateWriteActions, AcceptsWhatTheRulesAllow) {
  struct Accepted {
    const char* what;
    std::function<void(DatasetSchema&, WritebackSettings&)> change;
  };
  // These rows stand close to refused ones and mark where each refusal ends.
  const Accepted cases[] = {
      {"empty action id stays empty", [](auto&, auto& s) { s.actions.front().action_id.clear(); }},
      {"blank connection counts as not given",
       [](auto&, auto& s) { s.actions.front().target = ProcedureTarget{7, "  ", TargetObject{"p", "procedure"}}; }},
      {"connection alone",
       [](auto&, auto& s) { s.actions.front().target = TextTarget{std::nullopt, "c1", 12, ""}; }},
      {"replay target is not checked", [](auto&, auto& s) { s.actions.front().target = ReplayTarget{}; }},
      {"update by record id on a kept dataset without source or query",
       [](auto&, auto& s) {
         // The action has no keys although the dataset has a key field; the record id binding
         // picks the row, which works because this dataset is kept and has no source or query.
         first_action(s, action("Fix price", Op::Update, procedure(), {},
                                {bind("@r", Src::RecordId), bind("@p", Src::New, "Price")}));
       }},
      {"delete by record id without key fields",
       [](auto&, auto& s) {
         // The same delete without its record id binding is refused, so that binding is what makes
         // up for the missing key fields.
         s.key_fields.clear();
         first_action(s, action("Drop", Op::Delete, procedure(), {}, {bind("@r", Src::RecordId)}));
       }},
      {"same parameter in two actions",
       [](auto&, auto& s) {
         WriteAction second = fix_price();
         second.name = "Other";
         // Parameters must be unique within one action only, so @PRICE here does not clash with
         // @price in the first action.
         second.bindings[1].parameter = "@PRICE";
         s.actions.push_back(second);
       }},
      {"cleared column of a table with a new binding in another ASCII case",
       [](auto&, auto& s) {
         // The match between a cleared column and its new binding ignores ASCII case: price covers
         // Price.
         first_action(s, action("T", Op::Update, table(), {"OrderId"},
                                {bind("OrderId", Src::Key, "OrderId"), bind("Price", Src::Cleared, "Price"),
                                 bind("price", Src::New, "Price")}));
       }},
      {"const with any value",
       [](auto&, auto& s) {
         price_binding(s) = bind("@c", Src::Const);
         price_binding(s).value = json::Value(json::Array{1, "a"});
       }},
      {"user display name",
       [](auto&, auto& s) {
         price_binding(s) = bind("@u", Src::User);
         price_binding(s).value = json::Value("displayName");
       }},
      {"insert binds key fields as new",
       [](auto&, auto& s) {
         // An insert has no keys, but it may write a key field as a new value.
         first_action(s, action("Add", Op::Insert, procedure(), {}, {bind("@id", Src::New, "OrderId")}));
       }},
      {"key field named through Unicode lower case",
       [](auto&, auto& s) {
         // ÄPFEL becomes the stored Äpfel first, and the action's key then equals it exactly. The
         // field of a binding is looked up with Unicode folding, so äpfel is accepted there, where
         // it would be refused as a key.
         s.key_fields = {"ÄPFEL"};
         first_action(s, action("Fix", Op::Update, procedure(), {"Äpfel"}, {bind("@a", Src::Key, "äpfel")}));
       }},
  };
  for (const Accepted& c : cases) {
    DatasetSchema schema = writeback_orders();
    WritebackSettings settings = valid_settings();
    c.change(schema, settings);
    const auto result = validate_write_actions(schema, settings);
    // The error is read only on a refusal, and the loop goes on, so one run shows each row that
    // fails.
    EXPECT_TRUE(result.has_value()) << c.what << ": " << (result ? "" : result.error());
  }
}

// ---------------------------------------------------------------------------------------------
// Helpers

TEST(FindStoredFieldName, FoldsTheNameGivenButNotTheStoredOne) {
  // Letter case is ignored on both sides, but spaces are trimmed only from the name given. The
  // stored " Padded" keeps its space and therefore can't be reached by "padded".
  const std::vector<FieldDef> fields = {
      {1, " Padded", FieldType::Text}, {2, "Name", FieldType::Text}, {3, "NAME", FieldType::Text}};
  EXPECT_EQ(find_stored_field_name(fields, "  name\t"), "Name");  // first match in schema order
  EXPECT_EQ(find_stored_field_name(fields, "padded"), std::nullopt);
  EXPECT_EQ(find_stored_field_name(fields, ""), std::nullopt);
}

TEST(IsHexDigest, TakesExactly32LowercaseHexBytes) {
  const std::string ok = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(is_hex_digest(ok));
  EXPECT_FALSE(is_hex_digest("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(is_hex_digest(ok.substr(1)));
  EXPECT_FALSE(is_hex_digest(ok + "0"));
  // The space replaces the first digit, so the length is still 32 and the character itself is what
  // gets refused. The row with a final g does the same at the other end.
  EXPECT_FALSE(is_hex_digest(" " + ok.substr(1)));
  EXPECT_FALSE(is_hex_digest("0123456789abcdef0123456789abcdeg"));
  EXPECT_FALSE(is_hex_digest(""));
}

TEST(RecordIdsAllowed, OnlyForAKeptDatasetWithoutSource) {
  DatasetSchema s = writeback_orders();
  EXPECT_TRUE(record_ids_allowed(s));
  // The mode is still kept here, so the source alone is enough to rule out record ids.
  s.binding.source = SpreadsheetSource{"a.xlsx"};
  EXPECT_FALSE(record_ids_allowed(s));
  // The source is removed again so that the next check depends on the mode alone.
  s.binding.source.reset();
  s.binding.mode = BindingMode::ReadThrough;
  EXPECT_FALSE(record_ids_allowed(s));
}

TEST(RecordIdsAllowed, NotForAQueryDataset) {
  // A query dataset is kept and has no source, yet its rows come from running its query.
  DatasetSchema s = writeback_orders();
  s.query_definition.emplace();
  s.query_definition->text = "select 1";
  EXPECT_FALSE(record_ids_allowed(s));
  // The dataset's own query also ends direct editing. That differs from a binding whose source is
  // a query, which stays directly editable while a refresh overwrites it.
  EXPECT_FALSE(direct_editing(s));
}

}  // namespace
}  // namespace tabrix::core

namespace tabrix::core {
namespace {

// ---------------------------------------------------------------------------------------------
// Capabilities

DatasetBinding from_source(BindingSource source, bool overwrite = true) {
  // The mode stays at its default, so a read-through case has to set it on the result. Overwriting
  // defaults to true because a query source without it is not directly editable.
  DatasetBinding b;
  b.source = std::move(source);
  b.overwrite_on_refresh = overwrite;
  return b;
}

// For a query source two conditions count: refresh must overwrite the data and the mode must not
// be read-through. A spreadsheet is refused even with overwriting on, and a QVQL source depends on
// its frozen flag.
TEST(DirectEditing, FollowsTheBinding) {
  struct Case {
    const char* what;
    DatasetBinding binding;
    bool direct;
  } cases[] = {
      {"kept, no source", DatasetBinding{}, true},
      {"read through, no source",
       [] {
         DatasetBinding b;
         b.mode = BindingMode::ReadThrough;
         return b;
       }(),
       false},
      {"query, overwritten on refresh", from_source(QuerySource{}), true},
      {"dataset", from_source(DatasetSource{1, 2}), true},
      {"replay", from_source(ReplaySource{3}), true},
      {"query, not overwritten", from_source(QuerySource{}, false), false},
      {"spreadsheet", from_source(SpreadsheetSource{"a.xlsx"}), false},
      {"open QVQL", from_source(QvqlSource{false}), true},
      {"frozen QVQL", from_source(QvqlSource{true}), false},
      {"query read through",
       [] {
         DatasetBinding b = from_source(QuerySource{});
         b.mode = BindingMode::ReadThrough;
         return b;
       }(),
       false},
  };
  for (const Case& c : cases) {
    // A new schema for each row leaves the binding as the one thing that varies.
    DatasetSchema s = writeback_orders();
    s.binding = c.binding;
    EXPECT_EQ(direct_editing(s), c.direct) << c.what;
  }
}

// Together with kNoneRequired this takes the callers' answers out of play, so the result depends
// on the schema, the binding and the actions.
const ActionUsable kAllUsable = [](const WriteAction&) { return true; };
const ParameterRequired kNoneRequired = [](const WriteAction&, const Binding&) { return false; };

TEST(WritebackCapabilities, DirectEditingOffersEveryStoredField) {
  DatasetSchema s = writeback_orders();
  const std::vector<std::string> all = {"OrderId", "Amount", "Price", "Note", "Äpfel"};
  Editability expected;
  expected.direct = true;
  // The first list holds the fields that may be changed, the second those that may be emptied;
  // without key fields both hold every stored field.
  expected.update = UpdateEditability{all, all};
  expected.insert = InsertEditability{all, {}};
  expected.delete_ = true;
  EXPECT_EQ(writeback_capabilities(s, true, kAllUsable, kNoneRequired), expected);

  // Key fields without any action: direct editing needs no actions, but OrderId leaves both update
  // lists. Insert still offers it, since a new row must be given its key.
  s.writeback = WritebackSettings{{"OrderId"}, {}};
  const std::vector<std::string> non_key = {"Amount", "Price", "Note", "Äpfel"};
  expected.key_fields = {"OrderId"};
  expected.update = UpdateEditability{non_key, non_key};
  EXPECT_EQ(writeback_capabilities(s, true, kAllUsable, kNoneRequired), expected);
}

TEST(WritebackCapabilities, ClosedOrFrozenOffersNothing) {
  DatasetSchema s = writeback_orders();
  s.writeback = WritebackSettings{{"OrderId"}, {fix_price()}};
  // The closed flag wins over direct editing and over a usable action. The binding's direct state
  // and the key fields are still reported, with "mode" as the reason.
  Editability closed;
  closed.direct = true;
  closed.key_fields = {"OrderId"};
  closed.reasons = {"mode"};
  EXPECT_EQ(writeback_capabilities(s, false, kAllUsable, kNoneRequired), closed);

  // A frozen QVQL source is not directly editable, and here it also blocks the usable action. The
  // reason is "selection" although the dataset is open.
  s.binding = from_source(QvqlSource{true});
  Editability frozen;
  frozen.key_fields = {"OrderId"};
  frozen.reasons = {"selection"};
  EXPECT_EQ(writeback_capabilities(s, true, kAllUsable, kNoneRequired), frozen);
}

TEST(WritebackCapabilities, WithoutActionsOrKeysNothingIsOffered) {
  DatasetSchema s = writeback_orders();
  // Turning overwriting off ends direct editing, so with no settings at all the missing key fields
  // are the reason given.
  s.binding = from_source(QuerySource{}, false);
  Editability expected;
  expected.reasons = {"noKeyFields"};
  EXPECT_EQ(writeback_capabilities(s, true, kAllUsable, kNoneRequired), expected);
}

TEST(WritebackCapabilities, ActionsDecideWhatIsOffered) {
  DatasetSchema s = writeback_orders();
  // Without direct editing, what is offered has to come from the actions below.
  s.binding = from_source(QuerySource{}, false);

  // The bindings name Note, Price and Amount in that order, yet the offer lists Amount, Price and
  // Note as the schema does. OrderId is left out as a key field, Dropped because it is not stored,
  // and Äpfel because only its old value is bound.
  WriteAction update = action("Update", Op::Update, procedure(), {"OrderId"},
                              {bind("@id", Src::Key, "OrderId"), bind("@note", Src::New, "Note"),
                               bind("@price", Src::New, "Price"), bind("@amount", Src::New, "Amount"),
                               bind("@amount_cleared", Src::Cleared, "Amount"), bind("@id2", Src::New, "OrderId"),
                               bind("@gone", Src::New, "Dropped"), bind("@old", Src::Old, "Äpfel")});
  update.bindings[2].patch = false;  // Price is sent whole, so it may be emptied
  update.bindings[1].patch = true;   // Note only changes
  // The constant has no field and so adds nothing to the insert's list, while the key field
  // OrderId is offered here as it is not for the update.
  WriteAction insert = action("Insert", Op::Insert, procedure(), {},
                              {bind("@note", Src::New, "Note"), bind("@id", Src::New, "OrderId"),
                               bind("@c", Src::Const), bind("@price", Src::New, "Price")});
  insert.action_id = "ffffffffffffffffffffffffffffffff";
  WriteAction disabled_delete = action("Delete", Op::Delete, procedure(), {"OrderId"}, {});
  disabled_delete.enabled = false;
  WriteAction refused = action("Refused", Op::Delete, procedure(), {"OrderId"}, {});
  refused.action_id = "0123456789abcdef0123456789abcdef";
  // Without an id the reason ends right after its colon, and it is still listed.
  WriteAction refused_without_id = refused;
  refused_without_id.action_id.clear();
  // Being disabled, this copy adds no further reason, although the usable callback would refuse it
  // by name.
  WriteAction disabled_refused = refused;
  disabled_refused.enabled = false;
  // Assigned directly, without validation, which would refuse actions that share a name or an id.
  // The disabled delete must stay at index 2, where it is enabled further down.
  s.writeback = WritebackSettings{{"OrderId"}, {update, insert, disabled_delete, refused, refused_without_id,
                                                disabled_refused}};

  const ActionUsable usable = [](const WriteAction& a) { return a.name != "Refused"; };
  // Required parameters are reported by field: @id of the insert is bound to OrderId, so OrderId
  // is what appears in the required list.
  const ParameterRequired required = [](const WriteAction& a, const Binding& b) {
    return a.name == "Insert" && b.parameter == "@id";
  };
  Editability expected;
  expected.key_fields = {"OrderId"};
  // Amount may be emptied through its cleared binding and Price because its patch is false. Note
  // has patch set and no cleared binding, so it can only be changed.
  expected.update = UpdateEditability{{"Amount", "Price", "Note"}, {"Amount", "Price"}};
  expected.insert = InsertEditability{{"OrderId", "Price", "Note"}, {"OrderId"}};
  expected.reasons = {"authorDisabled:0123456789abcdef0123456789abcdef", "authorDisabled:"};
  const Editability offered = writeback_capabilities(s, true, usable, required);
  EXPECT_EQ(offered, expected);
  // Fixes the written key names and their order, including "delete" for the member delete_.
  EXPECT_EQ(json::write_json_text(offered),
            R"({"direct":false,"keyFields":["OrderId"],"update":{"fields":["Amount","Price","Note"],)"
            R"("clearable":["Amount","Price"]},"insert":{"fields":["OrderId","Price","Note"],"required":["OrderId"]},)"
            R"("delete":false,"reasons":["authorDisabled:0123456789abcdef0123456789abcdef","authorDisabled:"]})");

  // A usable delete action offers deletes; a delete that is disabled does not.
  s.writeback->actions[2].enabled = true;
  // The reasons stay as they were: a usable delete does not hide that other actions were refused.
  expected.delete_ = true;
  EXPECT_EQ(writeback_capabilities(s, true, usable, required), expected);

  // Without answers every action counts as usable and no parameter as required.
  const Editability unanswered = writeback_capabilities(s, true, nullptr, nullptr);
  EXPECT_TRUE(unanswered.reasons.empty());
  // Ends the test if no insert is offered, because the next line looks inside it.
  ASSERT_TRUE(unanswered.insert.has_value());
  EXPECT_TRUE(unanswered.insert->required.empty());
}

// ---------------------------------------------------------------------------------------------
// Comparing actions and naming targets

TEST(SameWriteAction, ComparesWhatTheActionDoes) {
  WriteAction base = fix_price();
  // Value and delimiter are set on the base so that rows can change or remove them and be seen to
  // differ.
  base.bindings[1].value = json::Value(1);
  base.bindings[1].delimiter = ",";
  struct Case {
    const char* what;
    std::function<void(WriteAction&)> change;
    bool same;
  } cases[] = {
      {"bookkeeping members",
       [](WriteAction& a) {
         // These members are changed together, so comparing even one of them would make the row
         // fail. They record who, when and whether, not what the action writes.
         a.action_id = "0123456789abcdef0123456789abcdef";
         a.order = 9;
         a.enabled = false;
         a.dry_run = true;
         a.notify_author_on_failure = false;
         a.author_user_id = 3;
         a.created_at = UtcDateTime{};
         a.updated_at = UtcDateTime{};
         a.updated_by = 4;
         a.author_ok = false;
         a.disabled_reason = "x";
       },
       true},
      {"name in another case", [](WriteAction& a) { a.name = "fix price"; }, false},
      {"operation", [](WriteAction& a) { a.operation = Op::Delete; }, false},
      {"target object", [](WriteAction& a) { a.target = procedure("other"); }, false},
      {"target kind with equal members",
       [](WriteAction& a) { a.target = TableTarget{7, std::nullopt, TargetObject{"set_price", "procedure"}}; }, false},
      {"connection given", [](WriteAction& a) { std::get<ProcedureTarget>(a.target).connection_id = "c"; }, false},
      {"keys", [](WriteAction& a) { a.keys.clear(); }, false},
      {"delimiter", [](WriteAction& a) { a.bindings[1].delimiter = ";"; }, false},
      {"value as text", [](WriteAction& a) { a.bindings[1].value = json::Value("1"); }, false},
      {"value as float", [](WriteAction& a) { a.bindings[1].value = json::Value(1.0); }, false},
      {"value absent", [](WriteAction& a) { a.bindings[1].value.reset(); }, false},
      {"patch false against absent", [](WriteAction& a) { a.bindings[1].patch = false; }, false},
      {"binding order", [](WriteAction& a) { std::swap(a.bindings[0], a.bindings[1]); }, false},
  };
  for (const Case& c : cases) {
    WriteAction changed = base;
    c.change(changed);
    // Asked in both directions, so that a comparison that looks at one side only is caught, for
    // example with a value present on one side and absent on the other.
    EXPECT_EQ(same_write_action(base, changed), c.same) << c.what;
    EXPECT_EQ(same_write_action(changed, base), c.same) << c.what;
  }

  WriteAction a = base;
  WriteAction b = base;
  // The order of object members does not count, unlike the order of bindings. Number types do
  // count: 1 and 1.0 are different values in the table above.
  a.bindings[1].value = json::Value(json::Object{{"x", 1}, {"y", "z"}});
  b.bindings[1].value = json::Value(json::Object{{"y", "z"}, {"x", 1}});
  EXPECT_TRUE(same_write_action(a, b)) << "object members in any order";
}

TEST(WriteTargetKindText, NamesTheTarget) {
  // The text id is the largest unsigned 64-bit number, which would come out wrong through a signed
  // or floating-point type. A replay without its middle name loses the dot as well: "replay
  // Refresh".
  const std::pair<WriteTarget, std::string> cases[] = {
      {QvqlTarget{"update x"}, "qvql"},
      {procedure("set_price"), "procedure set_price"},
      {table("Orders"), "table Orders"},
      {TextTarget{std::nullopt, "c", 18446744073709551615u, "h"}, "text 18446744073709551615"},
      {ReplayTarget{4, "Sales", "Refresh"}, "replay Sales.Refresh"},
      {ReplayTarget{4, std::nullopt, "Refresh"}, "replay Refresh"},
  };
  for (const auto& [target, text] : cases) EXPECT_EQ(write_target_kind_text(target), text);
}

}  // namespace
}  // namespace tabrix::core
