#pragma once
// What a reload rule's window would drop from a dataset's current rows: the distinct values of
// the window's date field that lie before its cutoff, and how many rows hold them. Nothing is
// written; the preview only reads the dataset's current version.
//
// A value is the field's key text, as its index keys it (`core::cell_text` in the field type's
// text mode), so a preview from the index and one from the rows name the same values. A value is
// before the cutoff as `core::older_than_drop_before` tests it, reading a value's zone suffix as
// an offset only when the dataset keeps zoned date-times.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tabrix-core/dataset/reload.hpp"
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
/// each key with at least one record. Nothing when the field has no index of its own (a
/// combination index never serves). `utc` reads zone suffixes as offsets.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<ReloadPreview>, EngineError>>
reload_preview_from_index(const GenerationView& view, const core::FieldDef& field,
                          const core::ResolvedWindow& window, bool utc);

/// The same from the version's rows, one chunk at a time, the delta records taking the place of
/// the chunk records they supersede and deleted records left out.
[[nodiscard]] boost::asio::awaitable<std::expected<ReloadPreview, EngineError>> reload_preview_from_rows(
    const GenerationView& view, const core::FieldDef& field, const core::ResolvedWindow& window, bool utc);

/// The preview of dataset (tenant, dataset)'s current version (the one `pins.current` names, also
/// for a read-through dataset), for `window` over the field the window names: the index when
/// there is one, else the rows. A window field that the schema lacks gives
/// an empty preview without reading any rows; one that is not a date field is BindingProblem
/// "reloadField". Errors of opening the view and reading files as they are.
///
/// `engine` is shared with the view for the duration of the call.
[[nodiscard]] boost::asio::awaitable<std::expected<ReloadPreview, EngineError>> reload_preview(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset, const core::DatasetSchema& schema,
    const core::ResolvedWindow& window);

}  // namespace tabrix::engine
