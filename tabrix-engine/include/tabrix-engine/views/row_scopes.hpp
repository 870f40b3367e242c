#pragma once
// Narrowing a scoped read by the generation's field indexes: before a read of a generation that is
// limited to the rows a reader may see (`core::RowFilter`, built by row access and sharing), decide
// whether the stored indexes name the allowed rows exactly. If they do, the read visits only those
// record ids and skips the per-row test; if not, it tests every row with `core::filter_matches`.
// Both ways give the same rows: that is the contract every function here keeps.
//
// An index is used only while the generation's schema (the view's) still has the filter it was
// written for, over exactly its fields, with every field's current type. Index keys are cell texts
// in the filter's value type; the per-row test prints cells in the field's type. An index whose
// filter is gone, or whose fields now have another type, would let rows past the test or miss rows
// it accepts, so it is passed over and the rows are tested one by one.
//
// One read owns one `IndexMemo` and passes it to every call of that read; the calls of one read run
// one after another, never at once. Nothing here writes to the store.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tabrix-core/dataset/row_filter.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/storage/record_id_set.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/views/views.hpp"

namespace tabrix::engine {

/// The indexes one read has looked up, by the exact list of field ids asked for (order counts),
/// with the lists that have no usable index remembered as such. A generation and its index files
/// never change once written, so an entry holds for the whole read. A value owned by one read: not
/// safe to use from two threads at once. The indexes are shared read-only with the engine's index
/// cache.
class IndexMemo {
 public:
  /// Whether `field_ids` was looked up already.
  [[nodiscard]] bool contains(const std::vector<std::uint32_t>& field_ids) const;
  /// What the lookup of `field_ids` gave (null for no usable index); null when never looked up.
  [[nodiscard]] std::shared_ptr<const core::IndexState> find(const std::vector<std::uint32_t>& field_ids) const;
  /// Remembers `index` (null for none) for `field_ids`, keeping what an earlier call put there.
  void remember(std::vector<std::uint32_t> field_ids, std::shared_ptr<const core::IndexState> index);
  /// The number of lists remembered.
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

 private:
  /// Covers the list's length, then its ids in order.
  struct IdListHash {
    std::size_t operator()(const std::vector<std::uint32_t>& ids) const noexcept;
  };
  std::unordered_map<std::vector<std::uint32_t>, std::shared_ptr<const core::IndexState>, IdListHash> entries_;
};

/// `scope` with every value-rule entry whose allowed list is exactly ["*"] left out, at any depth
/// of `AllOf`. Row access writes ["*"] for a field that starts with all values and that the
/// reader's entry does not name: it places no limit, yet `core::filter_matches` and the indexes
/// read it as the text "*". Every read that applies a reader's filter (planning with
/// `scope_candidates` and testing rows) goes through this first; a rule left with no entry lets
/// every row by, as the reader may see every row under it.
[[nodiscard]] core::RowFilter without_all_values_entries(const core::RowFilter& scope);

/// The union of the postings of `keys` in `index`; a key the index lacks adds nothing.
[[nodiscard]] core::RecordIdSet postings_of(const core::IndexState& index, std::span<const std::string> keys);

/// Narrows `candidates` to `answer`: their intersection, or `answer` itself when nothing narrowed
/// the read yet.
void narrow_candidates(std::optional<core::RecordIdSet>& candidates, core::RecordIdSet answer);

/// How a scoped read goes. Never both: `All` gives neither (keep every row), a scope the indexes
/// answer gives `narrowed` only, any other gives `check_rows` only.
struct ScopeCandidates {
  /// Exactly the ids of the live records the scope lets by; read only these, without row tests.
  std::optional<core::RecordIdSet> narrowed;
  /// Read every row and keep those `core::filter_matches` accepts.
  bool check_rows = false;
};

/// Whether `index` may stand in for the per-row test under `schema`: the schema has a filter with
/// the index's filter id over exactly the index's fields (`core::filter_key`), and the filter's value
/// type for each of them is that field's current type.
[[nodiscard]] bool index_fits_schema(const core::DatasetSchema& schema, const core::IndexState& index);

/// The index over exactly `field_ids` (one id: the index on that field alone, never a combination
/// listing it; several: the combination in that order): the one the view's generation keeps for
/// the schema's filter on those fields (`core::find_filter`), with its later index-delta files
/// applied; null, without any read, when the schema has no such filter or the generation no index
/// of it, and null when the index does not fit the schema (`index_fits_schema`). The memo answers a
/// list seen before without any lookup; a loading error (`load_index_cached`'s) is returned and
/// nothing is remembered, so a later call tries again.
///
/// `view` and `memo` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<const core::IndexState>, EngineError>>
index_for_fields(const GenerationView& view, IndexMemo& memo, std::vector<std::uint32_t> field_ids);

/// The ids of the records that match `rule` (every named field holds one of its allowed texts),
/// from one-field indexes; nothing when some field of the rule has no usable index, or when the
/// rule names no field. A field the schema lacks gives the empty set: no row matches it. Fields are
/// taken in name order and the first one without an index ends the walk.
///
/// `view`, `memo` and `rule` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<core::RecordIdSet>, EngineError>>
value_map_row_ids(const GenerationView& view, IndexMemo& memo, const core::ValueRule& rule);

/// The ids of the records `scope` lets by, from indexes; nothing when the indexes cannot answer
/// (`AllRows`, an empty `AllOf`, or a part with no usable index, after which nothing more is
/// looked up). `NoRows` and scopes naming fields the schema lacks give the empty set without any
/// index read. `ValueRules` unite their maps' sets, `AllOf` intersects its children's. A `KeySet`
/// is answered by the index over its fields in their order: keys with one member per field and an
/// empty one are left out (no row with an empty part passes), and a key with an empty member and
/// more members than fields (a separator inside a cell text) leaves the set to row tests. Nesting
/// has no fixed limit.
///
/// `view`, `memo` and `scope` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<core::RecordIdSet>, EngineError>>
scope_row_ids(const GenerationView& view, IndexMemo& memo, const core::RowFilter& scope);

/// The entry point of a scoped read: neither for `AllRows` (no index touched), else `narrowed` with
/// `scope_row_ids`'s set, or `check_rows` when it has none; planned over
/// `without_all_values_entries(scope)`, which is also the filter the rows are to be tested with.
/// Errors are those of index loading.
///
/// `view`, `memo` and `scope` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<ScopeCandidates, EngineError>> scope_candidates(
    const GenerationView& view, IndexMemo& memo, const core::RowFilter& scope);

}  // namespace tabrix::engine
