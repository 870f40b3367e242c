/*
 * Carries the record edits of a script to a dataset as one batch and sums up the result. Each edit
 * becomes a core::Operation with its own id, and the batch is either only decided, for a dry run,
 * or committed. Both paths return receipts, which are first searched for a stale-generation
 * rejection, failing the whole batch, and then counted into a ChangeOutcome. Engine errors pass
 * through query_error_from_engine on the way out.
 */
#include "tabrix-engine/queries/sql_changes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>
#include <variant>

#include "platform/random.hpp"
#include "tabrix-core/storage/rejection.hpp"
#include "tabrix-engine/commits/commit_queue.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/queries/query_errors.hpp"

namespace tabrix::engine {
namespace {

core::json::Value sql_cell_value(const formula::FormulaValue& value) {
  return std::visit(
      [](const auto& v) -> core::json::Value {
        using V = std::decay_t<decltype(v)>;
        // Decided at compile time, so Value(v) is never instantiated for monostate; an empty cell
        // becomes a default-constructed JSON value.
        if constexpr (std::is_same_v<V, std::monostate>)
          return core::json::Value();
        else
          return core::json::Value(v);
      },
      value.v);
}

core::json::Object sql_edit_fields(const std::vector<query::EditField>& fields) {
  core::json::Object out;
  for (const auto& [name, value] : fields) out.insert(name, sql_cell_value(value));
  return out;
}

// The ids depend only on the prefix and the position when a prefix is given, so the same batch
// sent again gets the same ids. Prefix "p" gives p, p-1, p-2; without one, token "t" gives
// workbench-t-0, workbench-t-1, and so on.
std::string sql_operation_id(const std::optional<std::string>& prefix, const std::string& token, std::size_t n) {
  if (!prefix) return fmt::format("workbench-{}-{}", token, n);
  if (n == 0) return *prefix;
  return fmt::format("{}-{}", *prefix, n);
}

core::Operation sql_change_operation(const query::RecordEdit& change) {
  core::Operation op;
  if (const auto* insert = std::get_if<query::record_edit::Insert>(&change)) {
    op.fields = sql_edit_fields(insert->fields);
  } else if (const auto* update = std::get_if<query::record_edit::Update>(&change)) {
    op.record_id = update->record;
    // Updates and deletes carry the version and generation they were planned against. An insert
    // sets neither here; its generation may be filled in by sql_change_operations.
    op.edited_from_version = update->version;
    op.dataset_generation = update->generation;
    op.fields = sql_edit_fields(update->fields);
  } else {
    const auto& remove = std::get<query::record_edit::Delete>(change);
    op.record_id = remove.record;
    op.edited_from_version = remove.version;
    op.dataset_generation = remove.generation;
    op.delete_record = true;
  }
  return op;
}

// The generation of the first record a change addresses; none for inserts alone.
std::optional<std::uint32_t> sql_planned_generation(std::span<const query::RecordEdit> changes) {
  for (const query::RecordEdit& change : changes) {
    if (const auto* update = std::get_if<query::record_edit::Update>(&change)) return update->generation;
    if (const auto* remove = std::get_if<query::record_edit::Delete>(&change)) return remove->generation;
  }
  return std::nullopt;
}

// The batch's refusal when the commit path refused an operation for naming a generation no longer
// current: every operation names the same generation, so the commit that refused one refused all
// it held.
std::optional<query::ScriptError> sql_generation_refusal(std::span<const core::Receipt> receipts,
                                                        std::span<const query::RecordEdit> changes,
                                                        std::uint64_t dataset) {
  // Only a generation rejection fails the batch. Rejections for other reasons stay in the receipts
  // and are counted by sql_commit_outcome.
  const bool replaced = std::ranges::any_of(receipts, [](const core::Receipt& receipt) {
    return receipt.status == core::ReceiptStatus::Rejected && receipt.rejection == core::Rejection::generation();
  });
  if (!replaced) return std::nullopt;
  // The 0 appears in the message only when the changes hold nothing but inserts, which name no
  // generation.
  return query_error_from_engine(EngineError::gone(fmt::format("dataset {} generation {} is no longer current",
                                                               dataset, sql_planned_generation(changes).value_or(0))));
}

}  // namespace

// Builds one operation per change, in the same order, so an operation's position is also the
// number in its id.
std::vector<core::Operation> sql_change_operations(std::span<const query::RecordEdit> changes, std::uint64_t dataset,
                                                   const std::optional<std::string>& prefix, const std::string& token) {
  const std::optional<std::uint32_t> planned = sql_planned_generation(changes);
  std::vector<core::Operation> out;
  out.reserve(changes.size());
  for (std::size_t n = 0; n < changes.size(); ++n) {
    core::Operation op = sql_change_operation(changes[n]);
    op.operation_id = sql_operation_id(prefix, token, n);
    op.dataset_id = dataset;
    // An insert takes the generation of the first update or delete, even one that comes after it:
    // an insert followed by an update at generation 4 also names 4. A batch of inserts alone
    // leaves it unset.
    if (!op.dataset_generation) op.dataset_generation = planned;
    out.push_back(std::move(op));
  }
  return out;
}

// Counts receipts by status. Three applied, one no-op and two rejected for the same reason give
// changed 3, unchanged 1 and a single not_changed entry with count 2.
query::ChangeOutcome sql_commit_outcome(std::span<const core::Receipt> receipts, std::string batch_id,
                                        std::uint64_t version) {
  query::ChangeOutcome out;
  // std::string's ordering is byte order, which is the order the script shows the reasons in.
  std::map<std::string, std::uint64_t> rejected;
  for (const core::Receipt& receipt : receipts) {
    switch (receipt.status) {
      case core::ReceiptStatus::Applied: ++out.changed; break;
      case core::ReceiptStatus::NoOp: ++out.unchanged; break;
      case core::ReceiptStatus::Rejected: ++rejected[core::rejection_text(receipt.rejection)]; break;
    }
  }
  out.not_changed.assign(rejected.begin(), rejected.end());
  out.commit = std::move(batch_id);
  out.version = version;
  return out;
}

boost::asio::awaitable<std::expected<query::ChangeOutcome, query::QueryError>> commit_sql_changes(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset,
    std::vector<query::RecordEdit> changes, std::optional<std::string> prefix, CommitContext context) {
  // Drawn even when a prefix is given, though the ids then do not use it.
  const std::string token = qvr::platform::random_uuid_hex(engine->random());
  // The changes are read, not consumed, because the refusal checks below need them again for the
  // generation in their message.
  std::vector<core::Operation> operations = sql_change_operations(changes, dataset, prefix, token);
  // The batch id has no position number. With a prefix it equals the first operation's id.
  std::string batch_id = prefix ? *prefix : fmt::format("workbench-{}", token);

  // A dry run returns before commit_dataset is reached, but goes through the same refusal check
  // and summary, so its outcome has the same form as a real one. Its version comes with the
  // decision.
  if (context.dry_run) {
    auto decided = co_await decide_dataset_commit(engine, tenant, dataset, std::move(operations),
                                                  std::move(context.row_access), context.actor, context.keys_fixed);
    if (!decided) co_return std::unexpected(query_error_from_engine(std::move(decided.error())));
    if (auto refused = sql_generation_refusal(decided->receipts, changes, dataset))
      co_return std::unexpected(std::move(*refused));
    co_return sql_commit_outcome(decided->receipts, std::move(batch_id), decided->version);
  }

  // The engine pointer is passed on without a move, since the manifest lookup at the end still
  // needs it.
  auto receipts = co_await commit_dataset(engine, tenant, dataset, std::move(operations),
                                          std::move(context.row_access), context.actor, context.keys_fixed,
                                          context.storage, KeepWhole::Yes);
  if (!receipts) co_return std::unexpected(query_error_from_engine(std::move(receipts.error())));
  // Has to come before the summary, which would otherwise report a replaced dataset as ordinary
  // rejected rows in a successful outcome.
  if (auto refused = sql_generation_refusal(*receipts, changes, dataset)) co_return std::unexpected(std::move(*refused));

  if (const auto version = newest_applied_version(*receipts))
    co_return sql_commit_outcome(*receipts, std::move(batch_id), *version);
  // Nothing applied, so no version is this change's own: the current one is the run's from now on.
  auto after = co_await current_manifest(*engine, tenant, dataset, std::nullopt);
  // A failure here is returned as an error although the commit itself went through without
  // applying anything.
  if (!after) co_return std::unexpected(query_error_from_engine(std::move(after.error())));
  co_return sql_commit_outcome(*receipts, std::move(batch_id), after->version);
}

}  // namespace tabrix::engine
