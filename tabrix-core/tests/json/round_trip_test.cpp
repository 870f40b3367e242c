// Whatever a writer of a form writes, the reader of the same form reads back equal, in the reading
// settings the type's documents are read with: compact text, indented text and a value alike.
// One row per type: its name, a sample that fills every member a writer may leave out, and the
// settings it is read with.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tabrix-core/dataset/append.hpp"
#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/report/delivery.hpp"
#include "tabrix-core/report/link_token_index.hpp"
#include "tabrix-core/storage/reconcile.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/workspace/favorites.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::utc;

struct Row {
  std::string type;
  std::function<testing::AssertionResult()> round_trips;
};

template <class T>
testing::AssertionResult same_after(const T& sample, const std::expected<T, json::Error>& back, const char* how) {
  if (!back) return testing::AssertionFailure() << how << ": " << back.error().to_string();
  if (!(*back == sample)) return testing::AssertionFailure() << how << ": read back " << json::write_json_text(*back);
  return testing::AssertionSuccess();
}

/// `sample` written by each writer and read back by T's reader in `dialect`.
template <class T>
Row row(std::string type, T sample, json::Dialect dialect = json::document_dialect<T>()) {
  return {std::move(type), [sample = std::move(sample), dialect]() -> testing::AssertionResult {
            if (auto r = same_after(sample, json::read_json_text<T>(json::write_json_text(sample), dialect), "compact");
                !r)
              return r;
            if (auto r = same_after(sample, json::read_json_text<T>(json::write_json_pretty(sample), dialect), "pretty");
                !r)
              return r;
            return same_after(sample, json::read_json_value<T>(json::write_json_value(sample), dialect), "value");
          }};
}

Receipt sample_receipt() {
  Receipt r;
  r.operation_id = "op-1";
  r.status = ReceiptStatus::Rejected;
  r.record_id = 7;
  r.version = 3;
  r.applied_fields = {"a"};
  r.dropped_fields = {"b", "c"};
  r.overwrote_fields = {"d"};
  r.base_unavailable = true;
  r.rejection = Rejection::key_field("region");
  r.manifest_version = 12;
  r.commit_id = "c-1";
  return r;
}

AppendResult sample_append_result() {
  AppendResult r;
  r.import = ImportResult{4, "imp-1", 3, 12, 101, 50};
  r.snapshots = {{"2024-05", 3, 1}};
  r.discarded = 2;
  r.type_changes = {{"Amount", FieldType::Text, FieldType::Number}};
  r.new_fields = {"Note"};
  return r;
}

ReloadResult sample_reload_result() {
  ReloadResult r;
  r.import = ImportResult{4, "imp-2", 4, 13, 151, 10};
  r.removed = 1;
  r.added = 2;
  r.dropped = 3;
  r.deleted = 4;
  r.duplicate_keys = 5;
  r.type_changes = {{"When", FieldType::Date, FieldType::Text}};
  r.new_fields = {"Extra"};
  return r;
}

AppendScratch sample_scratch() {
  AppendScratch s;
  s.columns = {{"Amount", true, false, true, false}};
  s.rows = 10;
  s.chunks = {{"appends/u/c0", 1, 10, 512, 1, 10}};
  s.complete = true;
  s.type_changes = {{"Amount", FieldType::Text, FieldType::Number}};
  s.new_fields = {"Note"};
  s.retyped_filters = {2};
  s.published = sample_append_result();
  s.reload_published = sample_reload_result();
  s.reload_since = OffsetDateTime::from_utc(utc(2024, 5, 1, 7, 30, 0, 250'000'000), -3600);
  return s;
}

RowAccessDoc sample_row_access() {
  RowAccessDoc d;
  d.version = 2;
  d.enabled = true;
  d.field_names = {"Region"};
  d.starting_access = {{"Region", StartingAccess::AllValues}};
  d.users = {{42, {{"Region", {"North"}}}}};
  d.groups = {{3, {{"Region", {"*"}}}}};
  d.added_values = {{1, "Region", "north", "NORTH"}};
  d.last_added_value_id = 1;
  d.written = {{"Region", {{"7", {"x"}}}}};
  d.updated_by = 7;
  d.updated_at = utc(2024, 5, 1, 8);
  return d;
}

DeliveryInfo sample_delivery() {
  DeliveryInfo d;
  d.subscription_id = 9;
  d.wait_until = utc(2024, 5, 1, 8);
  DeliveryCopy& c = d.copies[2];
  c.reader_user_id = 5;
  c.parameters.insert("region", "North");
  c.live_results = {{10, "lr-10"}};
  c.files["pdf"] = DeliveryFile{1024, 1, utc(2024, 5, 1, 9), "tok"};
  return d;
}

std::vector<Row> rows() {
  return {
      row("Receipt", sample_receipt()),
      row("Receipt (applied, nothing optional)", Receipt{"op-2", ReceiptStatus::Applied, {}, 0, {}, {}, {}, false,
                                                         std::nullopt, std::nullopt, std::nullopt}),
      row("ScratchColumn", ScratchColumn{"Amount", true, true, false, true}),
      row("AppendedKey", AppendedKey{"k", 1, 2}),
      row("TypeChange", TypeChange{"f", FieldType::Number, FieldType::Date}),
      row("AppendResult", sample_append_result()),
      row("ReloadResult", sample_reload_result()),
      row("AppendScratch", sample_scratch()),
      row("AppendScratch (nothing published)", AppendScratch{}),
      row("Favorite", Favorite{7, 42, 3, utc(2024, 5, 1, 8, 30, 0, 250'000'000)}),
      row("FavoritesDoc", FavoritesDoc{{Favorite{7, 42, 0, utc(2024, 5, 1)}, Favorite{1, 2, 1, utc(2024, 5, 2)}}}),
      row("LinkTokenIndex", LinkTokenIndex{7, 42}),
      row("RowAccessDoc", sample_row_access()),
      row("AddedValue", AddedValue{1, "Region", "north", "NORTH"}),
      row("GuestShare", GuestShare{utc(2024, 5, 1), true, utc(2024, 5, 2), utc(2024, 5, 3), 4}),
      row("LinkRecipient", LinkRecipient{"Board", 3, utc(2024, 5, 1), utc(2024, 5, 2), utc(2024, 5, 3), 1}),
      row("DeliveryInfo", sample_delivery()),
  };
}

TEST(JsonRoundTrip, EveryFormReadsBackWhatItsWritersWrite) {
  for (const Row& r : rows()) EXPECT_TRUE(r.round_trips()) << r.type;
}

}  // namespace
}  // namespace tabrix::core
