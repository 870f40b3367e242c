// The records a client sends to define a dataset and to change its rows policy: what an absent
// member means, where null stands for nothing and where it is refused, the array form, and the
// policy members that share the rows-policy object with the record's own.

#include "tabrix-core/dataset/dataset_input.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/json/form.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::expect_reads;

// Members not set here keep their defaults, so comparing with this record also checks what absent
// members turn into.
DatasetInput named(std::string name, std::vector<FieldInput> fields = {}) {
  DatasetInput d;
  d.name = std::move(name);
  d.fields = std::move(fields);
  return d;
}

DatasetInput everything_given() {
  // The spaces around the name are part of the expected value, and those around the folder below
  // as well: reading does not trim.
  DatasetInput d = named("  Sales ", {{"Region", FieldType::Text}, {"Amount", FieldType::Number}});
  d.folder = " Finance ";
  d.input = true;
  d.key_fields = {"Region"};
  d.source_dataset_name = "Orders";
  // The optional needs a value before its members are set through `->`, which is undefined on an
  // empty optional. The query definition below follows the same order.
  d.binding = DatasetBinding{};
  d.binding->mode = BindingMode::Kept;
  d.binding->home = BindingHome::Local;
  d.query_definition = QueryDefinition{};
  d.query_definition->text = "SELECT 1";
  // The result set is not assigned, and the matching text sends `"resultSet":0`, so the two are
  // equal only while the default stays 0.
  d.query_definition->owner_user_id = 7;
  return d;
}

TEST(DatasetInputRead, AbsentMembersAndNull) {
  using Case = test::ReadCase<DatasetInput>;
  // A nullptr error marks a text that must read as the record after it; refusals give the message
  // and leave the record out. Null stands for absence in folder, binding and queryDefinition, but
  // is refused for input, keyFields and sourceDatasetName, although those may be left out. A
  // required member that is absent is noticed at the closing brace: `{"name":"Sales"}` is 16
  // characters long and the refusal is at column 16.
  const Case cases[] = {
      {R"({"name":"Sales","fields":[]})", nullptr, named("Sales")},
      {R"({"name":"Sales","folder":null,"binding":null,"queryDefinition":null,"fields":[]})", nullptr, named("Sales")},
      {R"({"fields":[],"other":{"name":1},"name":"Sales"})", nullptr, named("Sales")},
      // Texts are kept as sent; the save trims and checks them.
      {R"({"name":"  Sales ","folder":" Finance ","input":true,"fields":[{"name":"Region","type":"text"},)"
       R"({"name":"Amount","type":"number"}],"keyFields":["Region"],"sourceDatasetName":"Orders",)"
       R"("binding":{"mode":"kept","home":"local"},"queryDefinition":{"text":"SELECT 1","resultSet":0,"ownerUserId":7}})",
       nullptr, everything_given()},
      {R"({"name":"Sales","fields":[{"type":"date","name":"When"}]})", nullptr,
       named("Sales", {{"When", FieldType::Date}})},
      {R"({"name":"Sales"})", "missing field `fields` at line 1 column 16"},
      {R"({})", "missing field `name` at line 1 column 2"},
      {R"({"Name":"Sales","fields":[]})", "missing field `name` at line 1 column 28"},
      {R"({"name":"Sales","input":null,"fields":[]})", "invalid type: null, expected a boolean at line 1 column 28"},
      {R"({"name":"Sales","keyFields":null,"fields":[]})", "invalid type: null, expected a sequence at line 1 column 32"},
      {R"({"name":"Sales","sourceDatasetName":null,"fields":[]})",
       "invalid type: null, expected a string at line 1 column 40"},
      {R"({"name":"Sales","name":"Sales","fields":[]})", "duplicate field `name` at line 1 column 22"},
      {R"({"name":"Sales","fields":[{"name":"Flag","type":"boolean"}]})",
       "unknown variant `boolean`, expected one of `text`, `number`, `date` at line 1 column 57"},
      {R"({"name":"Sales","fields":[{"name":"Flag","type":"Text"}]})",
       "unknown variant `Text`, expected one of `text`, `number`, `date` at line 1 column 54"},
      {R"({"name":"Sales","fields":[{"name":"Flag"}]})", "missing field `type` at line 1 column 41"},
      {R"({"name":"Sales","fields":[],"binding":{"mode":"kept"}})", "missing field `home` at line 1 column 53"},
      {"null", "invalid type: null, expected struct DatasetInput at line 1 column 4"},
      {R"("Sales")", "invalid type: string \"Sales\", expected struct DatasetInput at line 1 column 7"},
  };
  expect_reads<DatasetInput>(cases);
}

TEST(DatasetInputRead, ArrayFormStopsAfterTheFields) {
  using Case = test::ReadCase<DatasetInput>;
  // The order is name, folder, input, fields, keyFields, sourceDatasetName, binding,
  // queryDefinition, and a text may stop once the fields are given. The length in a refusal is the
  // index of the first required value not found, not the number of values sent: `["Sales"]` holds
  // one, but folder and input fall back to defaults, so the reader stops at index 3 and reports
  // length 3. A ninth value is refused where it starts, at column 40.
  const Case cases[] = {
      {R"(["Sales",null,false,[]])", nullptr, named("Sales")},
      {R"(["Sales",null,false,[["When","date"]]])", nullptr, named("Sales", {{"When", FieldType::Date}})},
      {R"(["  Sales "," Finance ",true,[["Region","text"],["Amount","number"]],["Region"],"Orders",)"
       R"(["kept","local"],["SELECT 1",0,7]])",
       nullptr, everything_given()},
      {R"(["Sales"])", "invalid length 3, expected struct DatasetInput with 8 elements at line 1 column 9"},
      {R"(["Sales",null,false])", "invalid length 3, expected struct DatasetInput with 8 elements at line 1 column 20"},
      {R"([])", "invalid length 0, expected struct DatasetInput with 8 elements at line 1 column 2"},
      {R"(["Sales",null,false,[],[],"",null,null,1])", "trailing characters at line 1 column 40"},
      {R"(["Sales",null,false,[["When"]]])",
       "invalid length 1, expected struct FieldInput with 2 elements at line 1 column 29"},
  };
  expect_reads<DatasetInput>(cases);
}

// Only the mode differs from a default record, so the matching case shows that a policy member
// reaches the nested policy while the other members stay at their defaults.
RowsPolicyInput zoned() {
  RowsPolicyInput r;
  r.policy.date_time_mode = DateTimeMode::Zoned;
  return r;
}

RowsPolicyInput every_member() {
  RowsPolicyInput r;
  r.time_zone = "Europe/Oslo";
  r.on_collision = CollisionMode::Overwrite;
  // These members sit one level down in the record, under `policy`, while in the text they stand
  // next to timeZone and onCollision.
  r.policy.input = InputKeys{{"Region"}, "Orders"};
  r.policy.snapshot = SnapshotSettings{};
  r.policy.snapshot->field = "Day";
  r.policy.date_time_mode = DateTimeMode::Zoned;
  return r;
}

TEST(RowsPolicyInputRead, PolicyMembersStandBesideTheRecordsOwn) {
  using Case = test::ReadCase<RowsPolicyInput>;
  // Where a refusal is reported depends on whose member it is. The record's own are refused on the
  // spot: the second "timeZone" ends at column 28. Policy members are refused at the outer closing
  // brace: the second "input" ends at column 21 but is reported at 27, and "Zoned" ends at 23 but
  // is reported at 24. The record has no array form, so even `[]` is refused, at column 0, just
  // before the bracket.
  const Case cases[] = {
      {R"({})", nullptr, RowsPolicyInput{}},
      {R"({"dateTimeMode":"zoned"})", nullptr, zoned()},
      {R"({"timeZone":null,"onCollision":null,"input":null,"snapshot":null,"x":[1]})", nullptr, RowsPolicyInput{}},
      {R"({"dateTimeMode":"zoned","snapshot":{"field":"Day"},"onCollision":"overwrite",)"
       R"("input":{"keyFields":["Region"],"sourceDatasetName":"Orders"},"timeZone":"Europe/Oslo"})",
       nullptr, every_member()},
      // A policy member given twice is refused although it is not one of the record's own.
      {R"({"input":null,"input":null})", "duplicate field `input` at line 1 column 27"},
      {R"({"timeZone":"UTC","timeZone":"UTC"})", "duplicate field `timeZone` at line 1 column 28"},
      {R"({"onCollision":"skip"})", "unknown variant `skip`, expected `add` or `overwrite` at line 1 column 21"},
      {R"({"dateTimeMode":"Zoned"})", "unknown variant `Zoned`, expected `wallClock` or `zoned` at line 1 column 24"},
      {R"({"dateTimeMode":null})", "invalid type: null, expected string or map at line 1 column 21"},
      {R"({"input":{"keyFields":["Region"]}})", "missing field `sourceDatasetName` at line 1 column 34"},
      {R"([])", "invalid type: sequence, expected struct RowsPolicyInput at line 1 column 0"},
      {R"(["UTC","add"])", "invalid type: sequence, expected struct RowsPolicyInput at line 1 column 0"},
  };
  expect_reads<RowsPolicyInput>(cases);
}

}  // namespace
}  // namespace tabrix::core
