/*
 * Checks how input that names fields by text becomes typed data keyed by field id. An operation
 * resolves to a target (a record id, a key text or neither) and a set of edits, or to a rejection
 * that says why; an imported row becomes the first version of a record, or a message about its
 * first faulty member. Both ways check a value against its field's type and keep it as given, and
 * for dates the dataset's date-time mode decides whether a zone is allowed. The helpers supply one
 * schema of three fields and one operation for the tests to vary.
 */
#include "tabrix-core/storage/operation.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tabrix-core/json/write.hpp"

namespace tabrix::core {
namespace {

// Field ids are 1 to 3 in this order, and the tests rely on them. With input set, rows are
// addressed by Region and then Amount, and that order also shapes the key text.
DatasetSchema schema(bool input, DateTimeMode mode = DateTimeMode::WallClock) {
  DatasetSchema s;
  s.name = "Sales";
  s.fields = {{1, "Region", FieldType::Text}, {2, "Amount", FieldType::Number}, {3, "Ordered", FieldType::Date}};
  s.next_field_id = 4;
  if (input) s.rows.input = InputKeys{{"Region", "Amount"}, {}};
  s.rows.date_time_mode = mode;
  return s;
}

// By default the operation addresses record 7. Passing nullopt leaves the target to the key, or to
// nothing at all.
Operation op(json::Object fields, std::optional<std::uint64_t> record_id = 7) {
  Operation o;
  o.operation_id = "op-1";
  o.record_id = record_id;
  o.edited_from_version = 3;
  o.fields = std::move(fields);
  return o;
}

TEST(ResolveOperation, TurnsNamedValuesIntoTypedEdits) {
  const auto resolved = resolve_operation(op({{"Ordered", "2024-05-01"}, {"Region", " EU "}, {"Amount", nullptr}}),
                                          schema(false));
  ASSERT_TRUE(resolved) << rejection_text(resolved.error());
  // The edits are keyed by field id, whatever the order in the operation. A null becomes a removal
  // instead of a stored null, and " EU " keeps its spaces.
  EXPECT_EQ(*resolved, (ResolvedOperation{"op-1",
                                          TargetRecordId{7},
                                          3,
                                          {{1, FieldEdit::set(" EU ")}, {2, FieldEdit::removal()},
                                           {3, FieldEdit::set("2024-05-01")}},
                                          false}));
}

TEST(ResolveOperation, ChecksEachValueAgainstItsFieldsType) {
  // Nothing is converted: 12 is no text and "12" is no number, and infinity is refused though it
  // is a double. A date may carry a zone only in Zoned mode and only after a time, so
  // "2024-05-01Z" fails there as well. The mode concerns date fields alone: a text field takes a
  // zoned text like any other.
  struct Case {
    const char* field;
    CellValue value;
    DateTimeMode mode;
    bool kept;
  } cases[] = {
      {"Region", 12, DateTimeMode::WallClock, false},
      {"Region", true, DateTimeMode::WallClock, false},
      {"Amount", "12", DateTimeMode::WallClock, false},
      {"Amount", 12.5, DateTimeMode::WallClock, true},
      {"Amount", std::numeric_limits<double>::infinity(), DateTimeMode::WallClock, false},
      {"Amount", json::Array{1}, DateTimeMode::WallClock, false},
      {"Ordered", "2024-05-01", DateTimeMode::WallClock, true},
      {"Ordered", "2024-05-01T10:30", DateTimeMode::WallClock, true},
      {"Ordered", "01/05/2024", DateTimeMode::WallClock, false},
      {"Ordered", "2024-05-01T10:30:00Z", DateTimeMode::WallClock, false},
      {"Ordered", "2024-05-01T10:30:00+02:00", DateTimeMode::WallClock, false},
      {"Ordered", "2024-05-01T10:30:00Z", DateTimeMode::Zoned, true},
      {"Ordered", "2024-05-01T10:30:00+02:00", DateTimeMode::Zoned, true},
      {"Ordered", "2024-05-01Z", DateTimeMode::Zoned, false},
      {"Region", "2024-05-01T10:30:00Z", DateTimeMode::Zoned, true},
      {"Amount", "2024-05-01T10:30:00Z", DateTimeMode::Zoned, false},
  };
  for (const Case& c : cases) {
    const auto resolved = resolve_operation(op({{c.field, c.value}}), schema(false, c.mode));
    if (c.kept) {
      ASSERT_TRUE(resolved) << c.field << " " << rejection_text(resolved.error());
      ASSERT_EQ(resolved->fields.size(), 1u);
      EXPECT_EQ(resolved->fields.begin()->second, FieldEdit::set(c.value)) << c.field;
    } else {
      ASSERT_FALSE(resolved) << c.field;
      // The rejection names the field, not the value.
      EXPECT_EQ(resolved.error(), Rejection::invalid_value(c.field));
    }
  }
}

TEST(ResolveOperation, SettlesTheTargetOrRefuses) {
  // Built without a record id, because a record id would win over the key.
  auto with_key = [](json::Object fields, json::Object key, bool deletes = false) {
    Operation o = op(std::move(fields), std::nullopt);
    o.key = std::move(key);
    o.delete_record = deletes;
    return o;
  };
  auto without = [](bool deletes) {
    Operation o = op({}, std::nullopt);
    o.delete_record = deletes;
    return o;
  };
  // The key names a field that does not exist, yet no rejection is expected: with a record id
  // present the key is not looked at.
  Operation id_and_key = with_key({}, {{"Nope", 1}});
  id_and_key.record_id = 9;

  // The rows fix which check comes first. Deleting nothing is "not found" in both kinds of
  // dataset, before an input dataset complains about the missing key, and an unknown name among
  // the fields is reported before a key that lacks its fields. The key text follows the schema's
  // key order and trims its parts: Amount 7 and Region " EU " give "EU\x1F" "7".
  struct Case {
    const char* what;
    Operation operation;
    bool input;
    std::expected<OperationTarget, Rejection> target;
  } cases[] = {
      {"a record id, whatever the key", id_and_key, true, TargetRecordId{9}},
      {"a new row", without(false), false, TargetNeither{}},
      {"a new row of an input dataset", without(false), true,
       std::unexpected(Rejection::invalid_key("input rows are addressed by key"))},
      {"a delete of nothing", without(true), false, std::unexpected(Rejection::not_found())},
      {"a delete of nothing in an input dataset", without(true), true, std::unexpected(Rejection::not_found())},
      {"a key to an ordinary dataset", with_key({}, {{"Region", "EU"}}), false,
       std::unexpected(Rejection::invalid_key("only input datasets are addressed by key"))},
      {"a key", with_key({}, {{"Amount", 7}, {"Region", " EU "}}), true, TargetKey{"EU\x1F" "7"}},
      {"a key lacking a key field", with_key({}, {{"Region", "EU"}}), true,
       std::unexpected(Rejection::invalid_key("key field 'Amount' is missing"))},
      {"an unknown field before a bad key", with_key({{"amount", 1}}, {}), true,
       std::unexpected(Rejection::unknown_field("amount"))},
  };
  // The expected value decides the branch: a target must match exactly, an error must be the same
  // rejection.
  for (const Case& c : cases) {
    const auto resolved = resolve_operation(c.operation, schema(c.input));
    if (c.target) {
      ASSERT_TRUE(resolved) << c.what << ": " << rejection_text(resolved.error());
      EXPECT_EQ(resolved->target, *c.target) << c.what;
    } else {
      ASSERT_FALSE(resolved) << c.what;
      EXPECT_EQ(resolved.error(), c.target.error()) << c.what;
    }
  }
}

TEST(ResolveOperation, KeyValuesBecomeEditsOfTheirFields) {
  // Region is given twice, among the fields and in the key. The key must win, or the row would
  // hold a value that disagrees with the key that addresses it.
  Operation o = op({{"Region", "fields say"}, {"Ordered", "2024-05-01"}}, std::nullopt);
  o.key = json::Object{{"Region", " EU "}, {"Amount", 7}};
  const auto resolved = resolve_operation(o, schema(true));
  ASSERT_TRUE(resolved) << rejection_text(resolved.error());
  // The edit keeps " EU " with its spaces; trimming applies to the key text, not to the stored
  // value.
  EXPECT_EQ(resolved->fields, (FieldEdits{{1, FieldEdit::set(" EU ")}, {2, FieldEdit::set(7)},
                                          {3, FieldEdit::set("2024-05-01")}}));

  // The key text of a number key field is its number text; a key value that does not suit its
  // field is refused by the field's name.
  o.key = json::Object{{"Region", "EU"}, {"Amount", "7"}};
  const auto refused = resolve_operation(o, schema(true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Rejection::invalid_value("Amount"));
}

TEST(ResolveOperation, HandsTheCarriedValueBack) {
  // The third argument comes back beside the result, on success and on refusal alike, so what the
  // caller passed in is not lost when the operation is rejected. It may be of different types: a
  // string here, an int below.
  auto ok = resolve_operation(op({}), schema(false), std::string("lease 4"));
  EXPECT_TRUE(ok.result);
  EXPECT_EQ(ok.carried, "lease 4");
  auto refused = resolve_operation(op({{"Nope", 1}}), schema(false), 42);
  EXPECT_FALSE(refused.result);
  EXPECT_EQ(refused.carried, 42);
}

// ---- whole rows brought in by an import ----

TEST(RowToRecord, GivesAFirstVersionOfTheNamedNonNullFields) {
  // Hidden columns ("__" and longer) are skipped; nulls set nothing, like a missing member.
  const json::Object row{{"__rowId", 5}, {"__", "x"}, {"Amount", 12}, {"Region", "a"}, {"Ordered", nullptr}};
  const auto record = row_to_record(row, schema(false), 9);
  ASSERT_TRUE(record) << record.error();
  Record want;
  want.record_id = 9;
  want.version = 1;
  want.fields = {{1, CellValue("a")}, {2, CellValue(12)}};
  // Each field that is set starts at version 1, like the record. Ordered was null and appears in
  // neither map.
  want.field_versions = {{1, 1}, {2, 1}};
  EXPECT_EQ(*record, want);
  // Numbers are kept as read: an integer stays an integer, a fraction a fraction.
  EXPECT_EQ(json::to_compact(record->fields.at(2)), "12");
  EXPECT_EQ(json::to_compact(row_to_record({{"Amount", 0.5}}, schema(false), 1)->fields.at(2)), "0.5");

  // An empty row is no error: it gives a record that has an id and a version but no values.
  const auto empty = row_to_record({}, schema(false), 4);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->fields.empty());
  EXPECT_TRUE(empty->field_versions.empty());
  EXPECT_EQ(empty->version, 1u);
  EXPECT_FALSE(empty->deleted);
  EXPECT_EQ(empty->key, std::nullopt);
}

TEST(RowToRecord, TheFirstFaultyMemberGivesTheMessage) {
  // With no fields defined, even a name the other rows use is unknown.
  DatasetSchema no_fields = schema(false);
  no_fields.fields.clear();
  // A single underscore does not hide a column: "_x" and "_" are looked up like any other name and
  // fail. The number 20240105 is no date either, as a date must be a text.
  const struct {
    json::Object row;
    DatasetSchema schema;
    std::string message;
  } cases[] = {
      {{{"_x", 1}}, schema(false), "unknown field '_x'"},
      {{{"_", 1}}, schema(false), "unknown field '_'"},
      {{{"region", "a"}}, schema(false), "unknown field 'region'"},  // names match byte for byte
      {{{"Region ", "a"}}, schema(false), "unknown field 'Region '"},
      {{{"Region", "a"}}, no_fields, "unknown field 'Region'"},
      {{{"Region", 12}}, schema(false), "'Region' is not a valid Text"},
      {{{"Amount", "12"}}, schema(false), "'Amount' is not a valid Number"},
      {{{"Amount", true}}, schema(false), "'Amount' is not a valid Number"},
      {{{"Region", json::Object{}}}, schema(false), "'Region' is not a valid Text"},
      {{{"Ordered", json::Array{}}}, schema(false), "'Ordered' is not a valid Date"},
      {{{"Ordered", 20240105}}, schema(false), "'Ordered' is not a valid Date"},
      // Members are taken in their order, and the first fault is the one reported.
      {{{"Region", 1}, {"Nope", 1}}, schema(false), "'Region' is not a valid Text"},
      {{{"Nope", 1}, {"Region", 1}}, schema(false), "unknown field 'Nope'"},
      {{{"Region", "a"}, {"Amount", "x"}, {"Ordered", "y"}}, schema(false), "'Amount' is not a valid Number"},
  };
  for (const auto& c : cases) {
    const auto record = row_to_record(c.row, c.schema, 1);
    ASSERT_FALSE(record) << c.message;
    EXPECT_EQ(record.error(), c.message);
  }
}

// A date field takes a text of the date-time shape, checked on bytes and length alone, and in a
// zoned dataset also such a text with a zone designator, always kept exactly as given.
TEST(RowToRecord, DateFieldsTakeTheDateTimeShapesOfTheirMode) {
  // The shape is strict although month and day are not range-checked: a capital T, at least hours
  // and minutes, and a fraction of one to three digits, so ".1" and ".123" pass while "." and
  // ".1234" do not. A zone is a capital Z or an offset with a colon, and here ranges do count:
  // "-23:59" passes, "+24:00" and "+01:60" fail.
  const struct {
    std::string text;
    bool wall_clock;
    bool zoned;
  } cases[] = {
      {"2024-13-45", true, true},  // no range check
      {"2024-01-05T10:00", true, true},
      {"2024-01-05T10:00:00", true, true},
      {"2024-01-05T10:00:00.1", true, true},
      {"2024-01-05T10:00:00.123", true, true},
      {"2024-01-05T10:00:00.1234", false, false},
      {"2024-01-05T10:00:00.", false, false},
      {"2024-01-05 10:00", false, false},
      {"2024-01-05t10:00", false, false},
      {"2024/01/05", false, false},
      {"", false, false},
      {"2024-01-05T10:00:00+01:00", false, true},
      {"2024-01-05T10:00Z", false, true},
      {"2024-01-05T10:00+05:30", false, true},
      {"2024-01-05T10:00:00.123-23:59", false, true},
      {"2024-01-05Z", false, false},
      {"2024-01-05T10:00:00+24:00", false, false},
      {"2024-01-05T10:00:00+01:60", false, false},
      {"2024-01-05T10:00:00z", false, false},
      {"2024-01-05T10:00:00+0100", false, false},
  };
  for (const auto& c : cases) {
    // Each text is tried in both modes, since a text with a zone must be refused in one and kept
    // in the other.
    for (const DateTimeMode mode : {DateTimeMode::WallClock, DateTimeMode::Zoned}) {
      const bool kept = mode == DateTimeMode::Zoned ? c.zoned : c.wall_clock;
      const auto record = row_to_record({{"Ordered", c.text}}, schema(false, mode), 1);
      if (kept) {
        ASSERT_TRUE(record) << c.text << ": " << record.error();
        EXPECT_EQ(record->fields.at(3), CellValue(c.text)) << c.text;
      } else {
        ASSERT_FALSE(record) << c.text;
        EXPECT_EQ(record.error(), "'Ordered' is not a valid Date") << c.text;
      }
    }
  }
}

TEST(RowToRecord, TheFirstFieldOfANameTakesTheValue) {
  DatasetSchema twice = schema(false);
  // The second Region is a number field, which would refuse "a". Success under id 1 therefore
  // shows that the lookup stops at the first field of that name.
  twice.fields.push_back({7, "Region", FieldType::Number});
  const auto record = row_to_record({{"Region", "a"}}, twice, 1);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->fields, (FieldValues{{1, CellValue("a")}}));
}

}  // namespace
}  // namespace tabrix::core
