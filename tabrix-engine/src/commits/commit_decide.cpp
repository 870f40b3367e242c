/*
 * Decides the operations of one commit batch in memory, one after another, and writes nothing to
 * the store. A state is first built from the generation's view, and its caller then fills in the
 * stored receipts, the key index and the snapshot source. Each entry is checked for repeats and
 * earlier answers, and otherwise resolved, reconciled with the newest record and tested against
 * the access, key and snapshot rules. An accepted change goes into the shared state, so later
 * entries see its records, keys, ids and snapshot. Refusals become receipts; only failures to load
 * data end the batch with an error.
 */
#include "tabrix-engine/commits/commit_decide.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/storage/index_frame.hpp"
#include "tabrix-core/storage/record_filter.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "views/view_loading.hpp"

#include "record_field.hpp"

namespace tabrix::engine {
namespace {

using core::Receipt;
using core::Record;
using core::Rejection;

template <class T>
using Result = std::expected<T, EngineError>;

// Spelled out as ASCII ranges so that the locale has no say. Slashes and dots are left out, which
// matters because the id becomes part of the receipt's path.
bool id_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Gives "op-1" for both "Op-1" and "op-1". ASCII folding is enough, as ids with other characters
// are refused before this is called.
std::string ascii_folded(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), core::ascii_lower);
  return out;
}

// No version or commit id is set here, and the drain stamps those on applied receipts only, so a
// rejection is returned to the caller but not stored.
Receipt rejected(const std::string& operation_id, Rejection why) {
  Receipt receipt;
  receipt.operation_id = operation_id;
  receipt.status = core::ReceiptStatus::Rejected;
  receipt.rejection = std::move(why);
  return receipt;
}

// The newest version of `record_id`: this batch's own write wins over the generation's.
boost::asio::awaitable<Result<std::optional<Record>>> newest_record(const CommitBatchState& state,
                                                                    std::uint64_t record_id) {
  // A record deleted earlier in the batch is found here too, marked as deleted, which keeps the
  // generation's older live copy from coming back.
  if (const auto written = state.pending.find(record_id); written != state.pending.end())
    co_return std::optional<Record>(written->second);
  co_return co_await find_record(*state.view, record_id);
}

// Version `version` of `record_id` as it was before something replaced it: first among the
// versions this batch replaced, then in the generation's history files, newest file first.
boost::asio::awaitable<Result<std::optional<Record>>> replaced_version(const CommitBatchState& state,
                                                                       std::uint64_t record_id,
                                                                       std::uint64_t version) {
  // The id alone is not enough, since a record changed several times has several replaced
  // versions.
  const auto same = [&](const Record& r) { return r.record_id == record_id && r.version == version; };
  if (const auto hit = std::find_if(state.replaced.begin(), state.replaced.end(), same); hit != state.replaced.end())
    co_return std::optional<Record>(*hit);
  // The test comes before the decrement takes effect in the body, so three files are visited as 2,
  // 1, 0 and an empty list not at all, without the unsigned position wrapping. Files load one at a
  // time, and a hit spares the older ones.
  for (std::size_t position = state.view->manifest->history.size(); position-- > 0;) {
    auto entries = co_await load_history_file(*state.view, position);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    for (const core::HistoryEntry& entry : **entries)
      if (same(entry.record)) co_return std::optional<Record>(entry.record);
  }
  // Not finding the version is an answer, not an error; the caller turns it into a null base.
  co_return std::optional<Record>();
}

// The first write-back key field whose value the update changes, if any.
const core::FieldDef* changed_key_field(const CommitBatchState& state, const Record& before, const Record& after) {
  // A value on one side only is a change, while a field missing on both sides is not. The pointer
  // returned refers into the state's own list of key fields.
  for (const core::FieldDef& field : state.key_fields) {
    const core::CellValue* old_value = field_value(before, field.field_id);
    const core::CellValue* new_value = field_value(after, field.field_id);
    if ((old_value == nullptr) != (new_value == nullptr)) return &field;
    if (old_value != nullptr && *old_value != *new_value) return &field;
  }
  return nullptr;
}

// The snapshot rules for a change from `current` to `next`: nothing when they allow it.
boost::asio::awaitable<Result<std::optional<Rejection>>> snapshot_refusal(CommitBatchState& state,
                                                                         const Record* current, const Record& next) {
  // The caller must have checked that the snapshot field is set.
  const core::FieldDef& field = *state.snapshot_field;
  const auto snapshot_text = [&](const Record& record) {
    return core::cell_text(core::text_mode(field.type), field_value(record, field.field_id));
  };
  // Unset means there is no earlier record, which the blank check below tells apart from a record
  // holding an empty value.
  std::optional<std::string> old_value;
  if (current != nullptr) old_value = snapshot_text(*current);
  std::optional<std::string> new_value;
  // A delete has no new value, so it can be refused only for the snapshot the record already
  // belongs to.
  if (!next.deleted) new_value = snapshot_text(next);

  // A record may keep the empty snapshot value it already had, but may not be given one.
  if (new_value && new_value->empty() && (!old_value || !old_value->empty()))
    co_return std::optional<Rejection>(Rejection::snapshot_blank());
  // The blank check applies to every snapshot dataset; the rest only where older snapshots are
  // locked.
  if (!state.lock_older) co_return std::optional<Rejection>();

  // Two levels of optional: the outer one unset means nobody has looked yet, the inner one unset
  // means the generation has no snapshot. The lookup thus runs once per batch, and only if an
  // operation gets this far.
  if (!state.latest_snapshot) {
    std::optional<std::string> latest;
    if (state.latest_snapshot_source) {
      auto taken = co_await state.latest_snapshot_source();
      if (!taken) co_return std::unexpected(std::move(taken.error()));
      latest = std::move(*taken);
    }
    state.latest_snapshot = std::move(latest);
  }
  std::optional<std::string>& latest = *state.latest_snapshot;
  // With "2024-03-31" as the latest, a record in "2024-02-29" can be neither changed nor deleted,
  // and no record can be put into that date. One put into "2024-04-30" passes and becomes the
  // latest, which locks "2024-03-31" for the operations after it. The comparison is by text, and
  // with no latest snapshot nothing is locked.
  if (latest && ((old_value && *old_value != *latest) || (new_value && *new_value < *latest)))
    co_return std::optional<Rejection>(Rejection::snapshot_locked());
  // Later operations of the batch are judged against the snapshot this one opens.
  if (new_value && !new_value->empty() && (!latest || *new_value > *latest)) latest = *new_value;
  co_return std::optional<Rejection>();
}

// Must run only after every check has passed, because nothing here can be undone. The current
// record must not point into the pending map, which is overwritten at the end; the caller passes
// its own copy.
void apply_change(CommitBatchState& state, const CommitEntry& entry, const Record* current, Record next,
                  std::optional<Record> previous) {
  const core::DatasetSchema& schema = *state.view->schema;
  const std::string& operation_id = entry.operation.operation_id;
  // The new record was reconciled with the counter's present value as its id, so the counter moves
  // on only now: after record 41 is added, the next one gets 42. A refused insert uses up no id.
  if (current == nullptr) {
    ++state.next_record_id;
    ++state.record_count;
    if (state.key_index && next.key) (*state.key_index)[*next.key] = next.record_id;
  } else if (next.deleted) {
    // Dropping the key makes a later operation on it in this batch find no record, instead of the
    // deleted one.
    --state.record_count;
    if (state.key_index && next.key) state.key_index->erase(*next.key);
  }

  // The index sees live records only, so a deleted or missing record becomes null on its side: an
  // insert goes from null to the record, a delete from the record to null.
  const Record* old_state = current != nullptr && !current->deleted ? current : nullptr;
  const Record* new_state = next.deleted ? nullptr : &next;
  for (const core::FilterDef& filter : schema.filters)
    if (auto change = core::index_delta_entry(old_state, new_state, next.record_id, filter))
      state.index_deltas.push_back(std::move(*change));

  // The old version is kept twice: as a history entry to be written out, and in the list that lets
  // a later operation of this batch find the version it was edited from.
  if (previous) {
    state.history.push_back(core::HistoryEntry{*previous, operation_id, state.now, entry.actor});
    state.replaced.push_back(std::move(*previous));
  }
  // Deltas keep every step while the pending map keeps the last state, so a record changed twice
  // has two deltas and one pending entry. The copy made here must come before the move below.
  state.deltas.push_back(core::DeltaEntry{operation_id, next});
  state.pending.insert_or_assign(next.record_id, std::move(next));
}

// Every step after the repeats: the receipt of the operation, with the state changed when the
// operation applies.
boost::asio::awaitable<Result<Receipt>> decide_fresh(CommitBatchState& state, const CommitEntry& entry) {
  const core::Operation& operation = entry.operation;
  const core::DatasetSchema& schema = *state.view->schema;

  // An operation that names no generation is not held to one.
  if (operation.dataset_generation && *operation.dataset_generation != state.generation)
    co_return rejected(operation.operation_id, Rejection::generation());

  // An operation that does not fit the schema costs only its own receipt; the batch goes on.
  auto resolved = core::resolve_operation(operation, schema);
  if (!resolved) co_return rejected(operation.operation_id, std::move(resolved.error()));

  // Stays unset when the operation addresses no record, its key is unknown, or the dataset has no
  // key index. Reconciling then gets no current record.
  std::optional<std::uint64_t> addressed;
  if (const auto* by_id = std::get_if<core::TargetRecordId>(&resolved->target)) {
    addressed = by_id->record_id;
  } else if (const auto* by_key = std::get_if<core::TargetKey>(&resolved->target); by_key && state.key_index) {
    if (const auto hit = state.key_index->find(by_key->key); hit != state.key_index->end()) addressed = hit->second;
  }
  std::optional<Record> current;
  if (addressed) {
    auto found = co_await newest_record(state, *addressed);
    if (!found) co_return std::unexpected(std::move(found.error()));
    current = std::move(*found);
  }

  // No edit base (a new record, or no version named): every sent value counts as a change.
  const Record empty_base;
  // The base is what the sender's values are compared with, and it has distinct meanings: the
  // empty record when no version applies, the current record when it was edited directly, an older
  // version, or null when that version cannot be found.
  const Record* base = &empty_base;
  std::optional<Record> older;
  const std::uint64_t edited_from = resolved->edited_from_version;
  if (current && edited_from != 0) {
    // With the record at version 5, an edit made from 5 uses the current record as it is, while
    // one made from 3 has to look up version 3.
    if (current->version == edited_from) {
      base = &*current;
    } else {
      auto found = co_await replaced_version(state, current->record_id, edited_from);
      if (!found) co_return std::unexpected(std::move(found.error()));
      older = std::move(*found);
      base = older ? &*older : nullptr;
    }
  }

  const Record* current_ptr = current ? &*current : nullptr;
  core::Reconciled outcome =
      core::reconcile_operation(schema.fields, current_ptr, base, *resolved, state.next_record_id);

  // Both the record as it was and as it would become must pass, so a restricted sender can neither
  // touch a row outside the filter nor move one out of it. Checked before the reconciled receipt
  // is returned, so a row outside the filter gets this refusal whatever reconciling decided.
  if (entry.row_access) {
    const bool current_passes =
        current_ptr == nullptr || core::filter_matches(*entry.row_access, schema.fields, *current_ptr);
    const bool next_passes = !outcome.record || outcome.record->deleted ||
                             core::filter_matches(*entry.row_access, schema.fields, *outcome.record);
    if (!current_passes || !next_passes) co_return rejected(operation.operation_id, Rejection::row_access());
  }

  // Without a record there is nothing to apply: the receipt stands as reconciled and the state
  // stays untouched.
  if (!outcome.record) co_return std::move(outcome.receipt);

  // Inserts and deletes are exempt, as only an update can change a key that is already in place.
  if (entry.keys_fixed && current_ptr != nullptr && !outcome.record->deleted)
    if (const core::FieldDef* changed = changed_key_field(state, *current_ptr, *outcome.record))
      co_return rejected(operation.operation_id, Rejection::key_field(changed->name));

  // Kept as the last check because it can advance the latest snapshot; an operation refused after
  // it would leave a snapshot open that no record belongs to.
  if (state.snapshot_field) {
    auto refusal = co_await snapshot_refusal(state, current_ptr, *outcome.record);
    if (!refusal) co_return std::unexpected(std::move(refusal.error()));
    if (*refusal) co_return rejected(operation.operation_id, std::move(**refusal));
  }

  apply_change(state, entry, current_ptr, std::move(*outcome.record), std::move(outcome.previous));
  co_return std::move(outcome.receipt);
}

}  // namespace

// The length is counted in bytes, which equals characters for the ids that pass.
bool valid_operation_id(std::string_view id) noexcept {
  return !id.empty() && id.size() <= kMaxOperationIdLength && std::all_of(id.begin(), id.end(), id_char);
}

CommitBatchState new_commit_batch_state(std::shared_ptr<const GenerationView> view, std::uint64_t current_version,
                                        core::UtcDateTime now) {
  CommitBatchState state;
  const core::DatasetSchema& schema = *view->schema;
  const core::DatasetManifest& manifest = *view->manifest;
  state.generation = manifest.generation;
  state.current_version = current_version;
  state.now = now;
  state.next_record_id = manifest.next_record_id;
  // Held as signed, so the subtraction for a delete cannot wrap; the drain raises a negative count
  // to zero before storing it.
  state.record_count = static_cast<std::int64_t>(manifest.record_count);
  // An empty index only marks the dataset as keyed. The batch's caller replaces it with the
  // generation's keys before deciding anything.
  if (schema.rows.input) state.key_index.emplace();
  if (schema.rows.snapshot) {
    // If the schema has no field of that name, the snapshot field stays unset and the snapshot
    // rules are not applied.
    if (const core::FieldDef* field = core::find_field(schema, schema.rows.snapshot->field)) {
      state.snapshot_field = *field;
      state.lock_older = schema.rows.snapshot->lock_older;
    }
  }
  if (schema.writeback)
    for (const std::string& name : schema.writeback->key_fields)
      if (const core::FieldDef* field = core::find_field(schema, name)) state.key_fields.push_back(*field);
  state.view = std::move(view);
  return state;
}

// Every successful return has added exactly one receipt, so receipt i answers entry i, and the
// index noted for a repeat relies on that. After an error the noted id has no receipt behind it,
// so the state must be dropped.
boost::asio::awaitable<std::expected<void, EngineError>> decide_operation(CommitBatchState& state,
                                                                         const CommitEntry& entry) {
  const std::string& id = entry.operation.operation_id;
  if (!valid_operation_id(id)) {
    state.receipts.push_back(rejected(id, Rejection::invalid_value("operationId")));
    co_return std::expected<void, EngineError>();
  }
  // Exact repeats must be caught before the folded check below, which would otherwise reject them
  // as clashing with themselves.
  if (const auto earlier = state.seen.find(id); earlier != state.seen.end()) {
    Receipt copy = state.receipts[earlier->second];
    state.receipts.push_back(std::move(copy));
    co_return std::expected<void, EngineError>();
  }
  // Entered before deciding, so that a later repeat copies whatever this entry's receipt becomes.
  state.seen.emplace(id, state.receipts.size());

  // On a store that folds case this id shares its receipt document with the earlier one.
  if (!state.seen_folded.insert(ascii_folded(id)).second) {
    state.receipts.push_back(rejected(id, Rejection::invalid_value("operationId")));
    co_return std::expected<void, EngineError>();
  }
  if (const auto stored = state.stored_receipts.find(id); stored != state.stored_receipts.end()) {
    const StoredReceipt& found = stored->second;
    // The document at this id's path was written for another id, such as "Op-1" when looking for
    // "op-1", so it can neither answer this operation nor make room for it.
    if (found.receipt.operation_id != id) {
      state.receipts.push_back(rejected(id, Rejection::invalid_value("operationId")));
      co_return std::expected<void, EngineError>();
    }
    const core::DatasetManifest* published = found.published ? &*found.published : nullptr;
    // A receipt that still counts is returned as stored, and the operation is not applied again.
    // One that does not count falls through to a fresh decision.
    if (receipt_counts(found.receipt, id, state.current_version, published)) {
      state.receipts.push_back(found.receipt);
      co_return std::expected<void, EngineError>();
    }
  }

  auto receipt = co_await decide_fresh(state, entry);
  if (!receipt) co_return std::unexpected(std::move(receipt.error()));
  state.receipts.push_back(std::move(*receipt));
  co_return std::expected<void, EngineError>();
}

}  // namespace tabrix::engine
