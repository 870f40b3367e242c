#include "qvr-desktop-core/documents/document_add.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "approvals/approval_records.hpp"
#include "approvals/text_rules.hpp"
#include "approvals/writeback_store.hpp"
#include "desktop/state_time.hpp"
#include "platform/sha256.hpp"
#include "qvr-desktop-core/command_error.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-engine/catalog/desktop_connections.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-qvrr/carried_connection.hpp"
#include "tabrix-qvrr/package_import.hpp"
#include "tabrix-qvrr/reader.hpp"

namespace qvr::desktop {
namespace {

namespace asio = boost::asio;
namespace json = tabrix::core::json;
using json::field;

constexpr json::FieldForm kDocumentAddResultFields[] = {
    field<&DocumentAddResult::report_id>("reportId"),
    field<&DocumentAddResult::datasets>("datasets"),
    field<&DocumentAddResult::notes>("notes"),
};
constexpr json::RecordForm kDocumentAddResult{"struct DocumentAddResult", kDocumentAddResultFields};

namespace core = tabrix::core;
namespace engine = tabrix::engine;
namespace qvrr = tabrix::qvrr;
using connect::CmdError;

CmdError add_error(std::string code, std::string message) {
  return CmdError{std::move(code), std::move(message), std::nullopt, std::nullopt, std::nullopt};
}

// The parts of a dataset that the preparation reads and rewrites; none when it does not take part.
struct TypedRead {
  core::LocalConnection* connection = nullptr;
  core::QueryText* text = nullptr;
};

std::optional<TypedRead> typed_read(core::DatasetSchema& schema) {
  core::DatasetBinding& binding = schema.binding;
  auto* query = binding.source ? std::get_if<core::QuerySource>(&*binding.source) : nullptr;
  auto* local = query ? std::get_if<core::LocalConnection>(&query->connection) : nullptr;
  if (local == nullptr || !query->query.text || !query->query.text->inline_statement) return std::nullopt;
  return TypedRead{local, &*query->query.text};
}

// "{base}", "{base} (2)", … : the first that no stored text has in any ASCII case.
std::string unique_text_name(const connect::ConnectionWriteback& state, const std::string& base) {
  std::string candidate = base;
  const auto taken = [&state](std::string_view name) {
    return std::ranges::any_of(state.texts, [name](const connect::LocalText& t) {
      return core::equal_ignoring_ascii_case(t.name, name);
    });
  };
  // Each stored text takes at most one candidate, so one is free within their number plus one.
  for (std::uint64_t n = 2; taken(candidate); ++n) candidate = fmt::format("{} ({})", base, n);
  return candidate;
}

struct StoredText {
  std::uint64_t id = 0;
  std::string name;
};

// The change of one attempt: the reusable stored text, else a new typed read text.
std::expected<StoredText, CmdError> find_or_save_text(connect::ConnectionWriteback& state, core::SourceType kind,
                                                      const core::QueryText& text, std::string_view dataset,
                                                      const core::UtcDateTime& now) {
  const std::string& statement = *text.inline_statement;
  const std::string hash = platform::sha256_hex(statement);
  for (const connect::LocalText& stored : state.texts) {
    if (stored.kind != "read" || stored.text_hash != hash) continue;
    if (stored.typed || find_approved_text(state, stored.id)) return StoredText{stored.id, stored.name};
  }
  const std::string_view trimmed = core::trim_white_space(text.name);
  const std::string base = trimmed.empty() ? std::string(dataset) : std::string(trimmed);
  connect::TextInput input{0, unique_text_name(state, base), "read", statement, text.parameters, true};
  auto saved = save_query_text(state, kind, input, now);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return StoredText{saved->id, saved->name};
}

// Lists `ids` of `workspace` on the carried list, off the coroutine's thread.
asio::awaitable<void> note_carried(DesktopState& state, engine::Engine& engine, std::uint64_t workspace,
                                   std::vector<std::string> ids) {
  if (ids.empty()) co_return;
  CarriedConnections& carried = state.carried_connections();
  auto noting = engine.blocking_pool().run([&carried, workspace, ids = std::move(ids)] {
    for (const std::string& id : ids) carried.note(workspace, id);
  });
  // A pool that cannot take the job leaves the list as it was; the intake's own rule still holds.
  (void)co_await std::move(noting);
}

struct Preparation {
  DesktopState& state;
  engine::Engine& engine;
  std::uint64_t workspace = 0;
  std::vector<std::string> stored_connections;
};

/// One dataset taking part: where its text is, its name and the notes it gives.
struct TypedDataset {
  TypedRead read;
  std::string name;
  std::vector<std::string> notes;
};

void note_failure(TypedDataset& dataset, const CmdError& error) {
  dataset.notes.push_back(fmt::format("{}: its typed query couldn't be saved on the library's connection ({})",
                                      dataset.name, error.message));
}

// Step 1 of one dataset: the database kind of the library's connection, stored from the file's
// record when the library lacks it.
asio::awaitable<std::expected<core::SourceType, CmdError>> library_connection_kind(Preparation& prep,
                                                                                   TypedDataset& dataset) {
  const core::LocalConnection& local = *dataset.read.connection;
  auto loading = engine::load_desktop_connection(prep.engine.store(), prep.workspace, local.connection_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(command_error_from_engine(std::move(loaded.error())));
  if (*loaded && !local.connection) co_return (*loaded)->connection.settings.source_type;
  if (!local.connection)
    co_return std::unexpected(add_error("connectionNotFound", "the document doesn't carry its connection"));
  const qvrr::CarriedConnection carried =
      qvrr::carried_connection_record(local.connection_id, *local.connection, prep.workspace);
  if (*loaded) {
    // The intake then carries the file's connection under another id, which the stored text
    // would not belong to: the dataset keeps its statement instead.
    if (!qvrr::same_connection_server((*loaded)->connection.settings, carried.record.settings))
      co_return std::unexpected(add_error(
          "connectionNotFound",
          fmt::format("this library's connection {} reads from another server", local.connection_id)));
    co_return (*loaded)->connection.settings.source_type;
  }
  auto saving =
      engine::save_desktop_connection(prep.engine, prep.workspace, local.connection_id, carried.record, std::nullopt);
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(command_error_from_engine(std::move(saved.error())));
  prep.stored_connections.push_back(local.connection_id);
  for (std::string& note : qvrr::carried_connection_notes(carried, dataset.name))
    dataset.notes.push_back(std::move(note));
  co_return carried.record.settings.source_type;
}

// Step 2 of one dataset: an update of its connection's approvals of its own (six attempts), so
// that an update that fails is this dataset's failure alone, and a later dataset reads what an
// earlier one stored.
asio::awaitable<void> store_typed_text(Preparation& prep, TypedDataset& dataset, core::SourceType kind) {
  const core::UtcDateTime now = state_wall_now(prep.state);
  auto change = [&dataset, kind, &now](connect::ConnectionWriteback& state) {
    return find_or_save_text(state, kind, *dataset.read.text, dataset.name, now);
  };
  auto updating =
      update_connection_writeback_with(prep.engine, prep.workspace, dataset.read.connection->connection_id, std::move(change));
  auto updated = co_await std::move(updating);
  if (!updated) {
    note_failure(dataset, updated.error());
    co_return;
  }
  // Pointing at the stored text alone: the statement lives in the approvals, not in the library.
  *dataset.read.text = core::QueryText{updated->result.id, updated->result.name, std::nullopt, {}, {}, {}};
}

}  // namespace

std::optional<std::uint64_t> parse_workspace_number(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

asio::awaitable<std::expected<DocumentAddResult, CmdError>> document_add_to_library(DesktopState& state,
                                                                                             CommandRequest request) {
  auto header = required_header(request, kWorkspaceHeader);
  if (!header) co_return std::unexpected(std::move(header.error()));
  const std::optional<std::uint64_t> workspace = parse_workspace_number(*header);
  if (!workspace) co_return std::unexpected(bad_request("bad workspace"));
  auto bytes = take_raw_body(request);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));

  auto membership = state.find_workspace_membership(*workspace);
  if (!membership) co_return std::unexpected(std::move(membership.error()));
  if (membership->role < core::AccountRole::Editor)
    co_return std::unexpected(add_error("permissionDenied", std::string(kViewerCannotAddReports)));
  const std::vector<std::uint64_t> open = state.host().list_open_libraries();
  if (std::ranges::find(open, *workspace) == open.end())
    co_return std::unexpected(add_error("notOpen", "Open the library first."));

  auto opened = qvrr::open_report_file(*bytes);
  if (!opened) co_return std::unexpected(command_error_from_report_file(std::move(opened.error())));
  std::string().swap(*bytes);
  qvrr::ReportFile file = std::move(*opened);
  // The user id the local API gives the same person (desktop_api_principal).
  const std::uint64_t account = state.desktop_access_state().account_number;
  const std::uint64_t actor = account == 0 ? 1 : account;

  const std::shared_ptr<engine::Engine> held = state.host().engine();
  Preparation prep{state, *held, *workspace, {}};
  std::vector<std::string> notes;
  for (qvrr::ReportFileDataset& file_dataset : file.datasets) {
    const std::optional<TypedRead> read = typed_read(file_dataset.schema);
    if (!read) continue;
    TypedDataset d{*read, file_dataset.schema.name, {}};
    auto finding = library_connection_kind(prep, d);
    auto kind = co_await std::move(finding);
    if (kind) {
      auto storing = store_typed_text(prep, d, *kind);
      co_await std::move(storing);
    } else {
      note_failure(d, kind.error());
    }
    for (std::string& note : d.notes) notes.push_back(std::move(note));
  }

  // Named first: g++ 12 destroys a temporary handed to a coroutine's parameter twice.
  std::vector<std::string> stored = prep.stored_connections;
  auto noting = note_carried(state, *held, *workspace, std::move(stored));
  co_await std::move(noting);

  std::vector<std::string> carried = prep.stored_connections;
  auto importing = qvrr::import_report_package(*held, *workspace, actor, std::nullopt, file, std::move(carried));
  auto imported = co_await std::move(importing);
  if (!imported)
    co_return std::unexpected(command_error_from_report_file(qvrr::ReportFileError{std::move(imported.error())}));
  std::vector<std::string> added = std::move(imported->added_connections);
  auto noting_added = note_carried(state, *held, *workspace, std::move(added));
  co_await std::move(noting_added);

  DocumentAddResult result;
  result.report_id = imported->report_id;
  result.datasets.reserve(imported->datasets.size());
  for (qvrr::ImportedDataset& d : imported->datasets) result.datasets.emplace_back(std::move(d.name), d.dataset_id);
  result.notes = std::move(notes);
  for (std::string& note : imported->notes) result.notes.push_back(std::move(note));
  co_return result;
}

const json::RecordForm& json_form(std::type_identity<DocumentAddResult>) { return kDocumentAddResult; }

}  // namespace qvr::desktop
