#include "tabrix-core/storage/operation.hpp"

#include <gtest/gtest.h>

namespace tabrix::core {
namespace {

DatasetSchema schema(bool input, DateTimeMode mode = DateTimeMode::WallClock) {
  DatasetSchema s;
  s.name = "Sales";
  s.fields = {{1, "Region", FieldType::Text}, {2, "Amount", FieldType::Number}, {3, "Ordered", FieldType::Date}};
  s.next_field_id = 4;
  if (input) s.rows.input = InputKeys{{"Region", "Amount"}, {}};
  s.rows.date_time_mode = mode;
  return s;
}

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
  EXPECT_EQ(*resolved, (ResolvedOperation{"op-1",
                                          TargetRecordId{7},
                                          3,
                                          {{1, FieldEdit::set(" EU ")}, {2, FieldEdit::removal()},
                                           {3, FieldEdit::set("2024-05-01")}},
                                          false}));
}

TEST(ResolveOperation, ChecksEachValueAgainstItsFieldsType) {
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
      EXPECT_EQ(resolved.error(), Rejection::invalid_value(c.field));
    }
  }
}

TEST(ResolveOperation, SettlesTheTargetOrRefuses) {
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
  Operation id_and_key = with_key({}, {{"Nope", 1}});
  id_and_key.record_id = 9;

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
  Operation o = op({{"Region", "fields say"}, {"Ordered", "2024-05-01"}}, std::nullopt);
  o.key = json::Object{{"Region", " EU "}, {"Amount", 7}};
  const auto resolved = resolve_operation(o, schema(true));
  ASSERT_TRUE(resolved) << rejection_text(resolved.error());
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
  auto ok = resolve_operation(op({}), schema(false), std::string("lease 4"));
  EXPECT_TRUE(ok.result);
  EXPECT_EQ(ok.carried, "lease 4");
  auto refused = resolve_operation(op({{"Nope", 1}}), schema(false), 42);
  EXPECT_FALSE(refused.result);
  EXPECT_EQ(refused.carried, 42);
}

}  // namespace
}  // namespace tabrix::core
