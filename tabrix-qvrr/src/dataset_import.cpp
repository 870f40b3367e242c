#include "dataset_import.hpp"
#include "tabrix-qvrr/manifest_entries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/writeback/writeback_audit.hpp"
#include "tabrix-engine/catalog/desktop_connections.hpp"
#include "tabrix-engine/datasets/dataset_binding.hpp"
#include "tabrix-engine/datasets/dataset_settings.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/datasets/rows_policy.hpp"
#include "tabrix-engine/datasets/writeback_audit.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "bindings.hpp"
#include "tabrix-qvrr/carried_connection.hpp"
#include "members.hpp"

namespace tabrix::qvrr {
namespace {

namespace asio = boost::asio;
namespace json = core::json;
using engine::EngineError;

// The file's connection ids may be taken by the library's own connections to other servers; the
// copies go under these suffixes, and connection ids are at most this long.
constexpr int kFirstConnectionSuffix = 2;
constexpr int kLastConnectionSuffix = 99;
constexpr std::size_t kMaxConnectionId = 128;

void add_note(PackageImport& import, std::string note) { import.notes.push_back(std::move(note)); }

// Whether connection `id` of the library came with the file being imported.
bool came_with_file(const PackageImport& import, std::string_view id) {
  const auto listed = [id](const std::vector<std::string>& ids) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  return listed(import.carried_connections) || listed(import.added_connections);
}

// "{id}-{n}", the id cut at its end so that the whole stays a valid connection id.
std::string candidate_id(std::string_view id, int n) {
  const std::string suffix = fmt::format("-{}", n);
  return std::string(id.substr(0, std::min(id.size(), kMaxConnectionId - suffix.size()))) + suffix;
}

// Where the file's connection went: the id the binding names, and whether that connection came
// from a file (this one or an earlier import) rather than being the library's own.
struct ConnectionUsed {
  std::string id;
  bool from_file = false;
  bool added = false;  ///< this import stored it
};

enum class Claim : std::uint8_t { Taken, Used, Refused };

struct ClaimResult {
  Claim claim = Claim::Taken;
  bool added = false;
  std::optional<EngineError> refusal{};  ///< with `Refused`: why the connection could not be stored
};

// Takes connection `id` for the file's connection when it already reads from the same server, or
// stores it there when the id is free. A create lost to another writer is judged again on what
// that writer stored; a record kept under another letter case reads as absent and leaves the id
// taken. Reading errors are the caller's.
asio::awaitable<std::expected<ClaimResult, EngineError>> claim_connection(PackageImport& import, std::string id,
                                                                          const core::Connection& record) {
  auto stored = co_await engine::load_desktop_connection(import.engine.store(), import.tenant, id);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (*stored) co_return ClaimResult{same_connection_server((*stored)->connection.settings, record.settings) ? Claim::Used
                                                                                                  : Claim::Taken};
  auto saved = co_await engine::save_desktop_connection(import.engine, import.tenant, id, record, std::nullopt);
  if (saved) co_return ClaimResult{Claim::Used, true};
  if (saved.error().kind != EngineError::Kind::VersionConflict)
    co_return ClaimResult{Claim::Refused, false, std::move(saved.error())};
  auto again = co_await engine::load_desktop_connection(import.engine.store(), import.tenant, id);
  if (!again) co_return std::unexpected(std::move(again.error()));
  const bool same = *again && same_connection_server((*again)->connection.settings, record.settings);
  co_return ClaimResult{same ? Claim::Used : Claim::Taken};
}

// Carries the file's connection `file_id` into the library (see the header). Nothing when it was
// not carried; the note saying why is added.
asio::awaitable<std::expected<std::optional<ConnectionUsed>, EngineError>> carry_connection(
    PackageImport& import, const std::string& file_id, const core::PortableConnection& carried,
    std::string_view unique_name) {
  const auto not_carried = [&](const EngineError& why) {
    add_note(import, fmt::format("{}: its connection was not carried over ({})", unique_name, why.to_string()));
  };
  if (!engine::is_valid_connection_id(file_id)) {
    not_carried(EngineError::invalid("a connection id is 1-128 of [A-Za-z0-9_-]"));
    co_return std::nullopt;
  }
  const CarriedConnection checked = carried_connection_record(file_id, carried, import.tenant);
  const core::Connection& record = checked.record;

  // The library's own connection of that id is the user's, whatever it was made from, unless it
  // came with this very file: stored by the caller just before, or by this import for an earlier
  // dataset.
  auto own = co_await engine::load_desktop_connection(import.engine.store(), import.tenant, file_id);
  if (!own) co_return std::unexpected(std::move(own.error()));
  std::optional<ConnectionUsed> used;
  if (*own) {
    if (same_connection_server((*own)->connection.settings, record.settings))
      co_return ConnectionUsed{file_id, came_with_file(import, file_id), false};
  } else {
    auto claimed = co_await claim_connection(import, file_id, record);
    if (!claimed) co_return std::unexpected(std::move(claimed.error()));
    if (claimed->claim == Claim::Refused) {
      not_carried(*claimed->refusal);
      co_return std::nullopt;
    }
    if (claimed->claim == Claim::Used) used = ConnectionUsed{file_id, true, claimed->added};
  }
  for (int n = kFirstConnectionSuffix; !used && n <= kLastConnectionSuffix; ++n) {
    std::string id = candidate_id(file_id, n);
    auto claimed = co_await claim_connection(import, id, record);
    if (!claimed) co_return std::unexpected(std::move(claimed.error()));
    if (claimed->claim == Claim::Refused) {
      not_carried(*claimed->refusal);
      co_return std::nullopt;
    }
    if (claimed->claim == Claim::Used) used = ConnectionUsed{std::move(id), true, claimed->added};
  }
  if (!used) {
    not_carried(EngineError::invalid(fmt::format("connections {0}-{1} to {0}-{2} are all taken", file_id,
                                                 kFirstConnectionSuffix, kLastConnectionSuffix)));
    co_return std::nullopt;
  }
  if (used->id != file_id)
    add_note(import, fmt::format("{}: this library's connection {} reads from another server, so the file's was "
                                 "added as {}",
                                 unique_name, file_id, used->id));
  if (used->added) {
    import.added_connections.push_back(used->id);
    CarriedConnection stored = checked;
    stored.record.connection_id = used->id;
    for (std::string& note : carried_connection_notes(stored, unique_name)) add_note(import, std::move(note));
  }
  co_return used;
}

// The file's local connection with its embedded settings, when its binding reads a query that way.
const core::LocalConnection* embedded_local_connection(const core::DatasetBinding& binding) {
  const auto* query = binding.source ? std::get_if<core::QuerySource>(&*binding.source) : nullptr;
  const auto* local = query ? std::get_if<core::LocalConnection>(&query->connection) : nullptr;
  return local != nullptr && !local->connection_id.empty() && local->connection ? local : nullptr;
}

core::LocalConnection* local_connection(core::DatasetBinding& binding) {
  auto* query = binding.source ? std::get_if<core::QuerySource>(&*binding.source) : nullptr;
  return query ? std::get_if<core::LocalConnection>(&query->connection) : nullptr;
}

// A binding whose connection was not carried must not read through the library's connection of
// that id, which may reach another server: it keeps its rows and loses what needs the source.
void drop_source(core::DatasetBinding& binding) {
  binding.source.reset();
  binding.reload = core::ReplaceRule{};
  binding.refresh_schedule.reset();
  binding.refresh_on_open = false;
  binding.overwrite_on_refresh = false;
  binding.mode = core::BindingMode::Kept;
}

asio::awaitable<void> carry_refresh_state(PackageImport& import, const DocumentRefresh& refresh,
                                          const core::DatasetBinding& binding, std::uint64_t dataset_id,
                                          std::string_view unique_name) {
  const bool incremental = std::holds_alternative<core::IncrementalRule>(binding.reload);
  engine::RefreshStateEdit edit = [refresh, incremental](core::RefreshState& state) {
    state.last_run_at = refresh.last_run_at;
    state.last_status = refresh.last_status;
    if (incremental && refresh.reload_since_at) state.reload_since_at = refresh.reload_since_at;
  };
  auto updated = co_await engine::update_refresh_state(import.engine, import.tenant, dataset_id, std::move(edit));
  if (!updated)
    add_note(import, fmt::format("{}: when it last refreshed was not carried over ({})", unique_name,
                                 updated.error().to_string()));
}

// The rows come with the file for a dataset kept in the document, and for a copy of another
// dataset; a read-through document dataset had none to give.
bool carries_rows(const ReportFileDataset& dataset) {
  return !dataset.rows.empty() && dataset_rows_in_file(dataset.schema.binding, false);
}

// Whether a field keeps the file's typed values: a number or date field whose values all fit.
std::vector<std::pair<std::string, bool>> field_flags(const ReportFileDataset& dataset) {
  std::vector<std::pair<std::string, bool>> flags;
  for (FieldTypePair& f : schema_field_map(dataset))
    flags.emplace_back(std::move(f.name), f.type != core::FieldType::Text);
  return flags;
}

const bool* field_flag(const std::vector<std::pair<std::string, bool>>& flags, std::string_view name) {
  for (const auto& [field, keep] : flags)
    if (field == name) return &keep;
  return nullptr;
}

asio::awaitable<std::expected<void, EngineError>> write_rows(PackageImport& import, const ReportFileDataset& dataset,
                                                             engine::PendingImport& pending) {
  const auto flags = field_flags(dataset);
  for (const json::Value& row : dataset.rows) {
    json::Object cells;
    if (const json::Object* members = row.if_object()) {
      for (const json::Member& m : *members)
        if (const bool* keep = field_flag(flags, m.name.view()))
          cells.push_back_unchecked(m.name, cell_value_for_field(m.value, *keep));
    }
    auto written = co_await engine::write_import_chunks(import.engine, pending, cells, std::nullopt);
    if (!written) co_return written;
  }
  co_return std::expected<void, EngineError>{};
}

}  // namespace

asio::awaitable<std::expected<void, EngineError>> carry_source_settings(PackageImport& import,
                                                                       const ReportFileDataset& dataset,
                                                                       core::DatasetBinding import_binding,
                                                                       std::uint64_t dataset_id,
                                                                       std::string_view unique_name) {
  core::DatasetBinding binding = std::move(import_binding);
  const core::LocalConnection* file_connection = embedded_local_connection(dataset.schema.binding);
  if (core::LocalConnection* bound = local_connection(binding); file_connection && bound) {
    auto used = co_await carry_connection(import, file_connection->connection_id, *file_connection->connection,
                                          unique_name);
    if (!used) co_return std::unexpected(std::move(used.error()));
    if (!*used) {
      drop_source(binding);
    } else {
      bound->connection_id = (*used)->id;
      bound->connection.reset();
      // Nothing connects unattended to a server the file chose until the user has used it here.
      if ((*used)->from_file) {
        if (binding.refresh_schedule || binding.refresh_on_open)
          add_note(import, fmt::format("{}: it refreshes only when you ask until you set its schedule again, "
                                       "because its connection came with the file",
                                       unique_name));
        binding.refresh_schedule.reset();
        binding.refresh_on_open = false;
      }
    }
  }

  core::DatasetBinding plain;
  plain.home = import.home;
  plain.workspace_id = import.tenant;
  plain.dataset_id = dataset_id;
  if (binding != plain) {
    auto set = co_await engine::set_dataset_binding(import.engine, import.tenant, dataset_id, binding);
    if (!set)
      add_note(import,
               fmt::format("{}: its binding was not carried over ({})", unique_name, set.error().to_string()));
  }

  const DocumentRefresh& refresh = dataset.refresh;
  if (binding.source && !refresh.is_default())
    co_await carry_refresh_state(import, refresh, binding, dataset_id, unique_name);
  co_return std::expected<void, EngineError>{};
}

asio::awaitable<std::expected<void, EngineError>> import_dataset_rows(PackageImport& import,
                                                                     const ReportFileDataset& dataset,
                                                                     std::size_t position,
                                                                     std::uint64_t dataset_id) {
  if (!carries_rows(dataset)) co_return std::expected<void, EngineError>{};
  std::string import_id = fmt::format("qvrr-{}-{}", qvr::platform::unix_millis(import.engine.clock().wall_now()), position);
  auto started = co_await engine::import_into_dataset_async(import.engine, import.tenant, dataset_id,
                                                            std::move(import_id), import.actor);
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto* pending = std::get_if<engine::PendingImport>(&*started);
  if (pending == nullptr) co_return std::expected<void, EngineError>{};
  auto written = co_await write_rows(import, dataset, *pending);
  if (!written) {
    co_await engine::abort_import(import.engine, std::move(*pending));
    co_return written;
  }
  auto published = co_await engine::publish_import(import.engine, std::move(*pending));
  if (!published) co_return std::unexpected(std::move(published.error()));
  co_return std::expected<void, EngineError>{};
}

asio::awaitable<void> carry_dataset_settings(PackageImport& import, const ReportFileDataset& dataset,
                                             std::uint64_t dataset_id, std::string_view unique_name) {
  const core::DatasetSchema& schema = dataset.schema;
  const auto carry = [&](engine::CarriedSettings block) -> asio::awaitable<void> {
    auto note = co_await engine::carry_over_settings(import.engine, import.tenant, dataset_id,
                                                     std::string(unique_name), schema, block);
    if (note) add_note(import, std::move(*note));
  };
  co_await carry(engine::CarriedSettings::Display);

  if (schema.rows.snapshot || schema.rows.date_time_mode != core::RowsPolicy{}.date_time_mode) {
    core::RowsPolicyInput input;
    input.policy = schema.rows;
    // Borrowed for this call alone: the import holds the engine for longer than that.
    std::shared_ptr<engine::Engine> engine(std::shared_ptr<engine::Engine>{}, &import.engine);
    auto set = co_await engine::set_rows_policy(engine, import.tenant, dataset_id, std::move(input), import.actor);
    if (!set)
      add_note(import, fmt::format("{}: its snapshot settings were not carried over ({})", unique_name,
                                   set.error().to_string()));
  }

  co_await carry(engine::CarriedSettings::Ask);
  co_await carry(engine::CarriedSettings::Writeback);
}

asio::awaitable<void> carry_writeback_history(PackageImport& import, const ReportFileDataset& dataset,
                                              std::uint64_t dataset_id, std::string_view unique_name) {
  if (dataset.writeback_audit.empty()) co_return;
  const auto not_carried = [&](std::string_view why) {
    add_note(import, fmt::format("{}: its write-back history was not carried over ({})", unique_name, why));
  };
  std::vector<core::WritebackAuditEntry> entries;
  entries.reserve(dataset.writeback_audit.size());
  for (const json::Value& value : dataset.writeback_audit) {
    auto entry = json::read_json_value<core::WritebackAuditEntry>(value);
    if (!entry) {
      not_carried(entry.error().to_string());
      co_return;
    }
    entries.push_back(std::move(*entry));
  }
  auto appended = co_await engine::append_writeback_audit(import.engine, import.tenant, dataset_id, std::move(entries));
  if (!appended) not_carried(appended.error().to_string());
}

}  // namespace tabrix::qvrr
