/*
 * Works out which values of a window's date field, and how many rows with them, a reload would
 * drop as older than the cutoff. reload_preview checks the field, builds a view of the current
 * version and tries reload_preview_from_index first, which tests one key per distinct value. An
 * empty optional from there means that the index cannot answer, and reload_preview_from_rows then
 * tests row by row. Both feed a Tally, which turns values and row counts into the sorted answer.
 */
#include "tabrix-engine/imports/reload_preview.hpp"

#include <map>
#include <utility>

#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-engine/views/row_scopes.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/imports/incremental_reload.hpp"
#include "views/view_loading.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

constexpr core::json::FieldForm kReloadPreviewFields[] = {
    core::json::field<&ReloadPreview::drop_before>("dropBefore"),
    core::json::field<&ReloadPreview::remove>("remove"),
    core::json::field<&ReloadPreview::removed_rows>("removedRows"),
};
constexpr core::json::RecordForm kReloadPreview{"struct ReloadPreview", kReloadPreviewFields};

/// Values before the cutoff with their row counts, ordered as the answer lists them.
class Tally {
 public:
  explicit Tally(const core::ResolvedWindow& window) : window_(window) {}

  // Calls with the same key add up, so one path can pass a whole posting's size and the other 1
  // per row. Zero is turned away first because operator[] would otherwise create an entry and list
  // a value that no row holds.
  void add(const std::string& key, std::uint64_t rows) {
    if (rows == 0) return;
    counts_[key] += rows;
  }

  // Adding 2024-01-01 with 3 rows, 2024-01-02 with 2 and 2024-01-01 with 1 more gives two values
  // in remove and 6 in removed_rows. A window without a cutoff gives an empty drop_before.
  [[nodiscard]] ReloadPreview finish() && {
    ReloadPreview out;
    out.drop_before = window_.drop_before.value_or("");
    out.remove.reserve(counts_.size());
    for (auto& [value, rows] : counts_) {
      out.remove.push_back(value);
      out.removed_rows += rows;
    }
    return out;
  }

 private:
  // Borrowed, so the window must outlive the tally.
  const core::ResolvedWindow& window_;
  std::map<std::string, std::uint64_t> counts_;
};

}  // namespace

const core::json::RecordForm& json_form(std::type_identity<ReloadPreview>) { return kReloadPreview; }

asio::awaitable<std::expected<std::optional<ReloadPreview>, EngineError>> reload_preview_from_index(
    const GenerationView& view, const core::FieldDef& field, const core::ResolvedWindow& window, bool utc) {
  IndexMemo memo;
  std::vector<std::uint32_t> field_ids{field.field_id};
  auto index = co_await index_for_fields(view, memo, std::move(field_ids));
  if (!index) co_return std::unexpected(std::move(index.error()));
  // Having no index for the field is not an error; the empty optional sends the caller to the
  // rows.
  if (*index == nullptr) co_return std::optional<ReloadPreview>{};
  // Every key is tested: keys sort by their bytes, which is not date order for years written with
  // a sign or with other than four digits, so no key range can be skipped safely.
  Tally tally(window);
  for (const auto& [key, posting] : (*index)->postings) {
    const std::optional<KeptDateTest> test = test_kept_date_key(window, key, utc);
    // One key that cannot be judged voids the whole answer, since a count without its rows would
    // be too low.
    if (!test) co_return std::optional<ReloadPreview>{};
    if (test->older) tally.add(key, posting.ids.size());
  }
  co_return std::optional<ReloadPreview>(std::move(tally).finish());
}

asio::awaitable<std::expected<ReloadPreview, EngineError>> reload_preview_from_rows(
    const GenerationView& view, const core::FieldDef& field, const core::ResolvedWindow& window, bool utc) {
  Tally tally(window);
  const core::TextMode mode = core::text_mode(field.type);
  RecordBatchStep step = [&](std::vector<core::Record> records) -> std::expected<void, EngineError> {
    for (const core::Record& record : records) {
      const auto found = record.fields.find(field.field_id);
      // A row without the field is tested through a null pointer rather than skipped.
      const core::CellValue* value = found == record.fields.end() ? nullptr : &found->second;
      if (test_kept_date(window, value, utc).older) tally.add(core::cell_text(mode, value), 1);
    }
    return {};
  };
  // The step writes into the tally in this coroutine's frame, so the tally is finished only after
  // the walk has ended.
  auto walked = co_await for_each_record_batch(view, false, std::move(step));
  if (!walked) co_return std::unexpected(std::move(walked.error()));
  co_return std::move(tally).finish();
}

asio::awaitable<std::expected<ReloadPreview, EngineError>> reload_preview(std::shared_ptr<Engine> engine,
                                                                          std::uint64_t tenant,
                                                                          std::uint64_t dataset,
                                                                          const core::DatasetSchema& schema,
                                                                          const core::ResolvedWindow& window) {
  const core::FieldDef* field = core::find_field(schema, window.field);
  // A field the schema lacks drops nothing: the answer carries just the cutoff, and storage is not
  // read.
  if (field == nullptr) co_return Tally(window).finish();
  if (field->type != core::FieldType::Date) co_return std::unexpected(EngineError::binding_problem("reloadField"));
  const bool utc = schema.rows.date_time_mode == core::DateTimeMode::Zoned;
  // The current version itself: a read-through dataset's live results are not what a reload of
  // its kept rows would drop.
  auto manifest = co_await current_manifest(*engine, tenant, dataset, std::nullopt);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  // The view shares ownership of its schema, so the caller's borrowed one is copied.
  auto shared_schema = std::make_shared<const core::DatasetSchema>(schema);
  auto view = co_await view_for_generation(std::move(engine), std::move(shared_schema), tenant, dataset,
                                           std::move(*manifest));
  if (!view) co_return std::unexpected(std::move(view.error()));
  auto from_index = co_await reload_preview_from_index(**view, *field, window, utc);
  if (!from_index) co_return std::unexpected(std::move(from_index.error()));
  // Three outcomes are told apart here: an error has already returned, a filled optional is the
  // answer, and an empty one falls through to the rows.
  if (*from_index) co_return std::move(**from_index);
  co_return co_await reload_preview_from_rows(**view, *field, window, utc);
}

}  // namespace tabrix::engine
