#pragma once
// What a reload rule's window would drop from a dataset's current rows: the distinct values of
// the window's date field that lie before its cutoff, and how many rows hold them. Nothing is
// written; the preview only reads the dataset's current version.
//
// A value is the field's key text, as its index keys it (`core::cell_text` in the field type's
// text mode), so a preview from the index and one from the rows name the same values. Whether a
// row goes is asked of the reload itself (`test_kept_date`, on the value as stored, in the
// dataset's date-time mode), never of the key text: the key brings a zoned value to UTC, while a
// wall-clock dataset reads it as written. The index answers only where the reload's index path
// would (`test_kept_date_key`), and only an index that fits the schema (`index_for_fields`).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tabrix-core/source/reload.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/views/views.hpp"

namespace tabrix::engine {

/// The answer of a preview. JSON form: {"dropBefore":"2024-01-01","remove":[...],"removedRows":3},
/// always all three members in that order.
struct ReloadPreview {
  std::string drop_before;          ///< the resolved cutoff; empty when the window has none
  std::vector<std::string> remove;  ///< the values before the cutoff, ascending by their bytes
  std::uint64_t removed_rows = 0;   ///< the rows that hold them
  friend bool operator==(const ReloadPreview&, const ReloadPreview&) = default;
};

const core::json::RecordForm& json_form(std::type_identity<ReloadPreview>);

/// The values of `field` before `window`'s cutoff from the field's index in the view's version:
/// each key with at least one record. Nothing, for the caller to read the rows instead, when the
/// field has no index of its own that fits the view's schema (`index_for_fields`: a combination
/// never serves, nor an index of a filter since dropped or of another type than the field's), or
/// when some key cannot stand for its rows (`test_kept_date_key`). `utc`: the zoned date-time mode.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<ReloadPreview>, EngineError>>
reload_preview_from_index(const GenerationView& view, const core::FieldDef& field,
                          const core::ResolvedWindow& window, bool utc);

/// The same from the version's rows, one chunk at a time, the delta records taking the place of
/// the chunk records they supersede and deleted records left out; each row's stored value is
/// tested (`test_kept_date`) and counted under its key text.
[[nodiscard]] boost::asio::awaitable<std::expected<ReloadPreview, EngineError>> reload_preview_from_rows(
    const GenerationView& view, const core::FieldDef& field, const core::ResolvedWindow& window, bool utc);

/// The preview of dataset (tenant, dataset)'s current version (the one `pins.current` names, also
/// for a read-through dataset), for `window` over the field the window names: the index when
/// it answers, else the rows. A window field that the schema lacks gives
/// an empty preview without reading any rows; one that is not a date field is BindingProblem
/// "reloadField". Errors of opening the view and reading files as they are.
///
/// `engine` is shared with the view for the duration of the call.
[[nodiscard]] boost::asio::awaitable<std::expected<ReloadPreview, EngineError>> reload_preview(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset, const core::DatasetSchema& schema,
    const core::ResolvedWindow& window);

}  // namespace tabrix::engine
