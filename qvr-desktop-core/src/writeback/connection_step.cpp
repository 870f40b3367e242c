/*
 * Runs the actions of one save that write through one connection, as a single write run on a
 * database session. run_connection_step picks the rows, has prepare_step resolve and approve-test
 * the statements, opens the session and starts the run under a deadline. Before the commit,
 * AuditBeforeCommit posts an audit entry per recorded outcome; if the post is refused, so is the
 * commit. What follows depends on how far the run came: the audit is posted late, left as it
 * stands, or corrected by further entries, and the receipts are made to agree with the outcome. A
 * passed dry run is finally switched off in the dataset's settings.
 */
#include "writeback/connection_step.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <span>
#include <unordered_map>
#include <utility>

#include "platform/deadline.hpp"
#include "qvr-connect/api/api_paths.hpp"
#include "qvr-connect/write/write_run.hpp"
#include "approvals/writeback_store.hpp"
#include "qvr-desktop-core/connections/connection_secrets.hpp"
#include "connections/library_connections.hpp"
#include "approvals/approval_records.hpp"
#include "writeback/local_api_send.hpp"
#include "writeback/pending_actions.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/trace.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"
#include "tabrix-core/dataset/writeback.hpp"
#include "tabrix-engine/engine.hpp"

namespace qvr::desktop {

namespace asio = boost::asio;
namespace core = tabrix::core;
namespace json = tabrix::core::json;
namespace trace = tabrix::core::trace;
namespace connect = qvr::connect;

namespace {

constexpr std::string_view kWritebackTarget = "qvr_desktop_core::writeback";
// The names stand in the order in which warn() passes its values: the run first, then the error
// text. Changing one without the other would mislabel the log fields.
constexpr std::string_view kRunErrorFields[] = {"run", "error"};
constexpr trace::EventDef kPendingNotRecorded{trace::Level::Warn, kWritebackTarget,
                                              "the actions waiting for approval were not recorded", kRunErrorFields,
                                              __FILE__, __LINE__};
constexpr trace::EventDef kAuditNotWritten{trace::Level::Warn, kWritebackTarget,
                                           "the write-back audit of an external step was not written",
                                           kRunErrorFields, __FILE__, __LINE__};
constexpr trace::EventDef kDryRunNotTurnedOff{trace::Level::Warn, kWritebackTarget,
                                              "an action's dry run could not be turned off", kRunErrorFields, __FILE__,
                                              __LINE__};

constexpr std::string_view kAuditRefused = "The write-back audit could not be written.";
constexpr std::string_view kTimedOut = "The write run took longer than its time limit and was rolled back.";

void warn(const trace::EventDef& def, std::uint64_t run, std::string_view error) {
  trace::emit_if_enabled(def, run, error);
}

core::UtcDateTime wall_now(const platform::Clock& clock) {
  return core::UtcDateTime::from_sys_time(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now()));
}

// What the step stops with before it writes: every row skipped, under the first action's name.
StepResult stopped_step(std::span<const core::ChangeRow> rows, std::string_view first_action, std::string error) {
  StepResult out;
  out.receipts = stopped_step_receipts(rows, kRunStoppedMessage, first_action);
  out.error = std::move(error);
  return out;
}

// Quotes the names and joins them with "and" throughout: three pending actions give 'A' and 'B'
// and 'C'.
std::string pending_names(const std::vector<connect::PendingAction>& pending) {
  std::string out;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (i > 0) out += " and ";
    out += fmt::format("'{}'", pending[i].action_name);
  }
  return out;
}

// The copies of the run's record the sink receives while a statement writes.
class ProgressCopies final : public connect::RunProgress {
 public:
  // `name_` is read from `base_`, because the argument has already been moved from. This needs
  // `base_` to be declared first, since members are initialised in the order of their declaration.
  ProgressCopies(core::WritebackProgress base, const WritebackProgressSink& sink)
      : base_(std::move(base)), name_(base_.step_name), sink_(sink) {}

  void rows_done(std::size_t, std::uint64_t rows) override {
    // Passes on only multiples of kProgressCopyRows, so a long statement doesn't flood the sink.
    // If that were 500, rows 500 and 1000 would send a copy and 501 would not; 0 is a multiple too
    // and is ruled out separately.
    if (rows == 0 || rows % kProgressCopyRows != 0) return;
    // Starts from the untouched base each time, so the suffix replaces the last one: "Load (500
    // rows)" is followed by "Load (1000 rows)" and not by both counts in a row.
    core::WritebackProgress copy = base_;
    copy.step_name = fmt::format("{} ({} rows)", name_, rows);
    sink_(copy);
  }

 private:
  core::WritebackProgress base_;
  std::string name_;
  const WritebackProgressSink& sink_;
};

// Who the audit entries of this step name, and where they go.
struct AuditFrame {
  const WritebackRunContext& context;
  const std::vector<core::WriteAction>& actions;
  std::span<const core::ChangeRow> rows;
  std::string connection_name;
  bool dry_run = false;
};

// The two lists run in parallel: the receipt and the entry at one index describe the same outcome.
// Whoever turns outcomes into failures has to treat both lists, or the user and the audit are told
// different things.
struct StepAudit {
  std::vector<StepReceipt> receipts;
  std::vector<core::WritebackAuditEntry> entries;
};

// One receipt and one audit entry per outcome the write recorded, action by action.
StepAudit audit_of(const AuditFrame& frame, const connect::WriteRunState& state, const core::UtcDateTime& at) {
  std::unordered_map<std::uint32_t, const core::ChangeRow*> by_index;
  by_index.reserve(frame.rows.size());
  // Pointers into the frame's rows, so the map must not outlive them. With a repeated row index,
  // emplace keeps the first row.
  for (const core::ChangeRow& row : frame.rows) by_index.emplace(row.row_index, &row);
  StepAudit out;
  // Guards the index into both lists: a position that exists in only one of them is not visited.
  const std::size_t positions = std::min(state.outcomes.size(), frame.actions.size());
  for (std::size_t i = 0; i < positions; ++i) {
    const core::WriteAction& action = frame.actions[i];
    const std::string target = fmt::format("{} ({})", core::write_target_kind_text(action.target), frame.connection_name);
    for (const connect::RowOutcome& outcome : state.outcomes[i]) {
      const core::WritebackReceipt receipt{outcome.row, outcome.kind, outcome.affected, outcome.message};
      out.receipts.push_back(StepReceipt{receipt, action.name});
      core::WritebackAuditEntry entry;
      entry.run_id = frame.context.run_id;
      entry.at = at;
      entry.invoker_user_id = frame.context.invoker_user_id;
      entry.author_user_id = action.author_user_id;
      entry.action_id = action.action_id;
      entry.action_name = action.name;
      entry.operation = action.operation;
      entry.target = target;
      entry.row_index = outcome.row;
      // An outcome whose index matches no row still gets its entry, just without key and values,
      // so that it isn't lost from the audit.
      if (const auto found = by_index.find(outcome.row); found != by_index.end()) {
        entry.key = found->second->key;
        entry.old = found->second->old;
        entry.new_ = found->second->new_;
        entry.cleared = found->second->cleared;
      }
      entry.outcome = outcome.kind;
      entry.affected = outcome.affected;
      entry.message = outcome.message;
      entry.dry_run = frame.dry_run;
      out.entries.push_back(std::move(entry));
    }
  }
  return out;
}

// One post of the audit: its body and how many entries it carries.
struct AuditChunk {
  std::string body;
  std::size_t entries = 0;
};

// The entries in order, as the posts that carry them: at most `kAuditChunkEntries` each, and each
// below the route's body limit unless one entry alone is not.
std::vector<AuditChunk> audit_chunks(std::span<const core::WritebackAuditEntry> entries) {
  constexpr std::string_view kOpen = R"({"entries":[)";
  constexpr std::string_view kClose = "]}";
  std::vector<AuditChunk> chunks;
  AuditChunk chunk;
  for (const core::WritebackAuditEntry& entry : entries) {
    const std::string text = json::write_json_text(entry);
    // The 1 is the comma and kClose the two closing characters, so the sum is the finished size.
    // With a limit of 100 bytes, a body of 60 and an entry of 36 make 99 and fit, while an entry
    // of 37 makes 100 and opens a new post. An empty chunk skips the size test; otherwise an
    // oversized entry would never be placed.
    const bool full = chunk.entries == kAuditChunkEntries ||
                      (chunk.entries > 0 && chunk.body.size() + 1 + text.size() + kClose.size() >= kAuditPostMaxBytes);
    if (full) {
      chunk.body += kClose;
      chunks.push_back(std::move(chunk));
      chunk = AuditChunk{};
    }
    if (chunk.entries == 0) {
      chunk.body = kOpen;
    } else {
      chunk.body += ',';
    }
    chunk.body += text;
    ++chunk.entries;
  }
  // The last chunk is closed here, as the loop closes one only when another entry needs room. No
  // entries give no chunks, and post_audit then succeeds without a request.
  if (chunk.entries > 0) {
    chunk.body += kClose;
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

// How a post of the audit ended: the first refusal's message, if any, and how many entries the
// dataset took before it.
struct AuditPosted {
  std::optional<std::string> refused;
  std::size_t accepted = 0;
};

// Posts the entries to the dataset's audit, chunk after chunk, up to the first refusal.
asio::awaitable<AuditPosted> post_audit(const WritebackRunContext& context,
                                        std::span<const core::WritebackAuditEntry> entries) {
  const std::string path = connect::api_paths::dataset_writeback_audit(context.dataset_id, context.owner);
  AuditPosted out;
  for (AuditChunk& chunk : audit_chunks(entries)) {
    platform::HttpRequest request = connect::local_api_request(context.local_api, "POST", path);
    request.header("content-type", "application/json");
    request.text_body(std::move(chunk.body));
    auto sending = send_local_api_request(std::move(request), context.local_api);
    auto sent = co_await std::move(sending);
    if (!sent) {
      out.refused = std::move(sent.error().message);
      co_return out;
    }
    // Counts entries, not posts, because the caller takes a prefix of the list by this number. If
    // chunks held 200 and the third of 450 entries' posts were refused, 400 would have been
    // accepted.
    out.accepted += chunk.entries;
  }
  co_return out;
}

// Entries saying that the rows they name were not written after all, with `failure` as the reason.
void fail_entries(std::span<core::WritebackAuditEntry> entries, const std::string& failure) {
  for (core::WritebackAuditEntry& entry : entries) {
    entry.outcome = core::WriteOutcome::Error;
    entry.affected = 0;
    entry.message = failure;
  }
}

// Posts the entries and logs a refusal: for what follows an outcome already decided.
asio::awaitable<void> post_audit_or_warn(const WritebackRunContext& context,
                                         std::span<const core::WritebackAuditEntry> entries) {
  // A refusal is only logged here. The caller's result is settled by then, and a failed post must
  // not turn it into another one.
  auto posting = post_audit(context, entries);
  const AuditPosted posted = co_await std::move(posting);
  if (posted.refused) warn(kAuditNotWritten, context.run_id, *posted.refused);
}

// Puts the step's audit on record before the transaction ends; refuses (and so rolls the write
// back) when it cannot.
class AuditBeforeCommit final : public connect::BeforeCommit {
 public:
  explicit AuditBeforeCommit(const AuditFrame& frame) : frame_(frame) {}

  asio::awaitable<std::expected<void, connect::ConnectorError>> before_commit(
      const connect::WriteRunRecord& record) override {
    // Set before the first await, so that even a post cut off by the deadline leaves a trace:
    // asked but not posted.
    asked_ = true;
    audit_ = audit_of(frame_, record.snapshot(), wall_now(*frame_.context.clock));
    auto posting = post_audit(frame_.context, audit_.entries);
    const AuditPosted posted = co_await std::move(posting);
    if (posted.refused) {
      warn(kAuditNotWritten, frame_.context.run_id, *posted.refused);
      // The chunks taken before the refusal would otherwise stand as rows written.
      if (posted.accepted > 0) {
        // Only the accepted prefix is corrected, as the dataset holds no entry for the rest. It is
        // a copy, so `audit_` keeps the outcomes as recorded, and the step later rewrites the
        // receipts itself.
        std::vector<core::WritebackAuditEntry> undone(audit_.entries.begin(),
                                                      audit_.entries.begin() + static_cast<std::ptrdiff_t>(posted.accepted));
        const std::string failure(kAuditRefused);
        fail_entries(undone, failure);
        auto correcting = post_audit_or_warn(frame_.context, undone);
        co_await std::move(correcting);
      }
      co_return std::unexpected(connect::connect_error(connect::ConnectorErrorKind::unknown, std::string(kAuditRefused)));
    }
    // Reached only when all chunks were accepted. From here on a failed commit contradicts entries
    // already on record, which is what the step uses this flag for.
    posted_ = true;
    co_return std::expected<void, connect::ConnectorError>{};
  }

  [[nodiscard]] bool asked() const noexcept { return asked_; }
  [[nodiscard]] bool posted() const noexcept { return posted_; }
  [[nodiscard]] StepAudit& audit() noexcept { return audit_; }

 private:
  const AuditFrame& frame_;
  bool asked_ = false;
  bool posted_ = false;
  StepAudit audit_;
};

// Rows of a write that was rolled back: no "ok" may stand for a row nothing was written for.
void fail_receipts(std::vector<StepReceipt>& receipts, const std::string& failure) {
  for (StepReceipt& receipt : receipts) {
    receipt.receipt.outcome = core::WriteOutcome::Error;
    receipt.receipt.affected = 0;
    receipt.receipt.message = failure;
  }
}

// After a commit failed past a posted audit: one more entry per row saying so, and those rows'
// receipts in place of the ones that said ok.
asio::awaitable<void> record_failed_end(const AuditFrame& frame, StepAudit& audit, const std::string& failure) {
  fail_entries(audit.entries, failure);
  fail_receipts(audit.receipts, failure);
  auto posting = post_audit_or_warn(frame.context, audit.entries);
  co_await std::move(posting);
}

// The action a failed write names: the one at the failing position, else the last one begun, else
// the first.
std::size_t failing_action(const std::optional<std::size_t>& position, const connect::WriteRunState& state,
                           std::size_t action_count) {
  if (position) return *position < action_count ? *position : 0;
  for (std::size_t i = std::min(state.step_started.size(), action_count); i > 0; --i) {
    if (state.step_started[i - 1] != 0) return i - 1;
  }
  return 0;
}

// Sets `dryRun` false for the step's actions in the dataset's stored settings. A manifest that
// cannot be read or holds no settings leaves them alone without a word.
asio::awaitable<void> turn_dry_run_off(const WritebackRunContext& context,
                                       const std::vector<core::WriteAction>& actions) {
  const std::string manifest_path = connect::api_paths::dataset_manifest(context.dataset_id, context.owner);
  auto reading = send_local_api_request(connect::local_api_request(context.local_api, "GET", manifest_path),
                                        context.local_api);
  auto manifest = co_await std::move(reading);
  if (!manifest) co_return;
  // Each lookup passes a null on to the next one, so a manifest of another shape at any level ends
  // in the single test below.
  const json::Object* answer = manifest->if_object();
  const json::Value* schema = answer != nullptr ? answer->find("schema") : nullptr;
  const json::Object* schema_object = schema != nullptr ? schema->if_object() : nullptr;
  const json::Value* stored = schema_object != nullptr ? schema_object->find("writeback") : nullptr;
  if (stored == nullptr) co_return;
  auto settings = json::read_json_value<core::WritebackSettings>(*stored);
  if (!settings) co_return;
  // The request sends the complete settings, so the flag is changed in the stored copy and not in
  // the step's actions; sending those alone would leave out the dataset's other actions. The match
  // is by action id.
  for (core::WriteAction& saved : settings->actions) {
    for (const core::WriteAction& action : actions) {
      if (saved.action_id == action.action_id) saved.dry_run = false;
    }
  }
  platform::HttpRequest request = connect::local_api_request(
      context.local_api, "PUT", connect::api_paths::dataset_writeback(context.dataset_id, context.owner));
  request.header("content-type", "application/json");
  request.text_body(json::write_json_text(*settings));
  auto saving = send_local_api_request(std::move(request), context.local_api);
  auto saved = co_await std::move(saving);
  if (!saved) warn(kDryRunNotTurnedOff, context.run_id, saved.error().message);
}

// What was read to run the step: the connection and the statements it will write with.
struct PreparedStep {
  LibraryConnection connection;
  std::vector<connect::WriteStep> steps;
};

// Rows, connection, approvals, statements and the approval test: the statements when every action
// is approved here, else the step's failure (pending actions recorded on the way).
asio::awaitable<std::expected<PreparedStep, std::string>> prepare_step(const std::string& connection_id,
                                                                       const std::vector<core::WriteAction>& actions,
                                                                       const WritebackRunContext& context) {
  using Result = std::expected<PreparedStep, std::string>;
  // An empty id can't be looked up in this library, so the step ends with its own explanation
  // before the store is asked.
  if (connection_id.empty()) {
    co_return Result(std::unexpect,
                     fmt::format("'{}' writes to a workspace data source, which runs on the website; on this computer "
                                 "an action writes through a connection here.",
                                 actions.empty() ? std::string() : actions.front().name));
  }
  const tabrix::store::DocumentStore& store = context.engine->store();
  auto finding = load_library_connection(store, context.owner, connection_id);
  auto found = co_await std::move(finding);
  if (!found) co_return Result(std::unexpect, std::move(found.error().message));
  // Uses the scope in which the connection was found, the same one the pending actions are
  // recorded under below.
  auto loading = load_connection_writeback(store, found->scope, connection_id);
  auto state = co_await std::move(loading);
  if (!state) co_return Result(std::unexpect, std::move(state.error().message));

  PreparedStep out{std::move(*found), {}};
  const core::Connection& connection = out.connection.stored.connection;
  const core::UtcDateTime seen_at = wall_now(*context.clock);
  std::vector<connect::PendingAction> pending;
  // Goes on after an action that isn't approved, so one failed save records and names all that are
  // waiting. An action that can't be resolved ends the step at once, and pending ones found before
  // it are not recorded.
  for (const core::WriteAction& action : actions) {
    std::expected<WriteSpec, connect::CmdError> resolved = resolve_write_spec(action, *state);
    if (!resolved) co_return Result(std::unexpect, std::move(resolved.error().message));
    if (!is_action_approved(*state, resolved->action_id, write_spec_fingerprint(*resolved))) {
      pending.push_back(build_pending_action(action, *resolved, connection.settings.source_type, context.owner,
                                             context.dataset_id, seen_at));
    }
    // Keeps the steps in the order of the actions; receipts, audit and the failing action's name
    // all rely on sharing the index. The step is moved out last because the fingerprint and the
    // pending action above still read it.
    out.steps.push_back(std::move(resolved->step));
  }
  if (pending.empty()) co_return out;

  // Captures a copy of the list, since the message below still needs the names after the update
  // has used the edit.
  WritebackChange record = [pending](connect::ConnectionWriteback& s) -> std::expected<void, connect::CmdError> {
    for (const connect::PendingAction& action : pending) upsert_pending_action(s, action);
    return {};
  };
  auto updating = update_connection_writeback(*context.engine, out.connection.scope, connection_id, std::move(record));
  auto recorded = co_await std::move(updating);
  // A failed recording is logged and nothing more: the step is refused either way, and the user
  // needs the reason about the approval.
  if (!recorded) warn(kPendingNotRecorded, context.run_id, recorded.error().message);
  co_return Result(std::unexpect, fmt::format("{} isn't approved on this computer for {}. Open the connection, approve "
                                              "it, and save again.",
                                              pending_names(pending), connection.name));
}

// The session on the connection, its secret read and wiped again on every path.
asio::awaitable<std::expected<std::unique_ptr<connect::SourceSession>, connect::ConnectorError>> open_session(
    const core::Connection& connection, const WritebackRunContext& context) {
  std::optional<platform::SecretBytes> secret;
  // Only a password credential has a secret to fetch; for other kinds `bytes` stays empty. The
  // read goes to the engine's blocking pool, so it doesn't hold up the thread that runs this
  // coroutine.
  if (std::holds_alternative<core::PasswordCredential>(connection.credential)) {
    auto reading = read_connection_secret_off_thread(context.engine->blocking_pool(), context.credentials,
                                                     connection.connection_id, context.account_number);
    secret = co_await std::move(reading);
  }
  std::optional<std::span<const std::uint8_t>> bytes;
  // A view into `secret`, not a copy. The secret must therefore stay until the session is opened,
  // and is dropped right after that await.
  if (secret) bytes.emplace(reinterpret_cast<const std::uint8_t*>(secret->view().data()), secret->size());
  auto opening = connect::connect_source(bytes, connection, true, context.connect);
  auto opened = co_await std::move(opening);
  secret.reset();
  co_return opened;
}

}  // namespace

asio::awaitable<StepResult> run_connection_step(std::string connection_id, std::vector<core::WriteAction> actions,
                                                const WritebackRunContext& context, core::WritebackProgress& progress,
                                                const WritebackProgressSink& sink) {
  // Keeps the rows whose kind some action of this step handles. With update actions alone, a save
  // of one insert and two updates keeps the two updates, and the insert gets no receipt from this
  // step.
  std::vector<core::ChangeRow> rows;
  for (const core::ChangeRow& row : context.rows) {
    const bool written = std::any_of(actions.begin(), actions.end(),
                                     [&](const core::WriteAction& a) { return a.operation == row.kind; });
    if (written) rows.push_back(row);
  }
  const std::string first_action = actions.empty() ? std::string() : actions.front().name;

  auto preparing = prepare_step(connection_id, actions, context);
  std::expected<PreparedStep, std::string> prepared = co_await std::move(preparing);
  if (!prepared) co_return stopped_step(rows, first_action, std::move(prepared.error()));
  const core::Connection& connection = prepared->connection.stored.connection;

  std::expected<std::unique_ptr<connect::SourceSession>, connect::ConnectorError> session;
  {
    auto opening = open_session(connection, context);
    session = co_await std::move(opening);
  }
  if (!session) {
    co_return stopped_step(rows, first_action, fmt::format("{} ({})", session.error().message, connection.name));
  }

  // One action marked as a dry run makes the whole step one, because its statements share a single
  // run.
  const bool dry_run =
      std::any_of(actions.begin(), actions.end(), [](const core::WriteAction& a) { return a.dry_run; });
  // Has to come before ProgressCopies is built below: it takes a copy of `progress`, and the sink
  // would otherwise be told of a real write.
  if (dry_run) progress.dry_run = true;

  connect::WritePlan plan;
  plan.dry_run = dry_run;
  if (!connection.settings.time_zone.empty()) plan.time_zone = connection.settings.time_zone;
  plan.context.user_id = context.invoker_user_id;
  plan.context.user_email = context.invoker_email;
  plan.context.user_display_name = context.invoker_name;
  plan.context.run_number = context.run_id;
  // The cast to seconds drops the fraction, which %S would otherwise print: a clock at
  // 12:30:05.987 gives "12:30:05Z" at the end.
  plan.context.time_stamp = fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                                        std::chrono::time_point_cast<std::chrono::seconds>(context.clock->wall_now()));
  // Counted before the next line moves the steps away; afterwards the vector can't be relied on
  // for its size.
  const std::size_t statements = prepared->steps.size();
  plan.steps = std::move(prepared->steps);

  const AuditFrame frame{context, actions, rows, connection.name, dry_run};
  AuditBeforeCommit audit(frame);
  // Shared with the run and readable without it, so the outcomes are still at hand when the
  // deadline abandons the run and no result comes back.
  auto record = std::make_shared<connect::WriteRunRecord>(statements);
  // A failure of the write: the position it names, if any, and its text.
  std::optional<std::pair<std::optional<std::size_t>, std::string>> failure;
  bool end_failed = false;
  bool timed_out = false;
  // Both limits are tested before any statement is started. Neither failure names a position, so
  // the message falls back on the action failing_action picks.
  if (statements > kMaxStepStatements) {
    failure.emplace(std::nullopt, fmt::format("A write run has at most {} steps.", kMaxStepStatements));
  } else if (rows.size() > kMaxStepRows) {
    failure.emplace(std::nullopt, fmt::format("A save writes at most {} rows.", kMaxStepRows));
  } else {
    ProgressCopies copies(progress, sink);
    const std::span<const core::ChangeRow> written(rows);
    // The deadline only reads the clock it waits on.
    platform::Clock& clock = const_cast<platform::Clock&>(*context.clock);
    // The limit is raised to at least one second: 0 becomes 1 second, while 30 seconds stay 30.
    const platform::Clock::time_point deadline =
        clock.now() + std::max<platform::Clock::duration>(context.step_time_limit, std::chrono::seconds(1));
    auto writing = connect::run_write_steps(**session, connection.settings.source_type, written, copies, plan, record,
                                            &audit);
    auto limited = platform::with_deadline(clock, deadline, std::move(writing));
    std::optional<connect::WriteRunResult> ended = co_await std::move(limited);
    // No result means that the limit passed first. If the record shows a commit all the same, no
    // failure is set and the step goes on as a success; reporting a timeout then would invite the
    // user to save the same rows twice.
    if (!ended) {
      // The commit is not cut short once it began, so the limit may pass while it succeeds.
      if (record->snapshot().committed == 0) {
        timed_out = true;
        failure.emplace(std::nullopt, std::string(kTimedOut));
        end_failed = audit.posted();
      }
    } else if (const auto* at_step = std::get_if<connect::WriteRunStepFailed>(&ended->outcome)) {
      // Only this kind of failure knows its statement; the position lets the message name that
      // action rather than the last one begun.
      failure.emplace(std::size_t{at_step->step}, at_step->error.message);
    } else if (const auto* failed = std::get_if<connect::WriteRunFailed>(&ended->outcome)) {
      failure.emplace(std::nullopt, failed->error.message);
      // An audit already posted says the rows were written, so a failure after it needs correcting
      // entries. With nothing posted there is nothing to correct.
      end_failed = audit.posted();
    }
  }
  // The arrow reaches through the expected to the unique_ptr, so this destroys the session. It
  // ends here so that it isn't held open during the audit requests that may follow.
  session->reset();

  connect::WriteRunState state = record->snapshot();
  if (timed_out) {
    // The statement abandoned at the limit fails as its cancelled call did ("could not be
    // reached"); its row is told what really happened.
    const std::size_t running = failing_action(std::nullopt, state, actions.size());
    if (running < state.outcomes.size()) {
      // Only outcomes already marked as errors get the new text; rows that the same statement had
      // finished keep theirs.
      for (connect::RowOutcome& outcome : state.outcomes[running]) {
        if (outcome.kind == core::WriteOutcome::Error) outcome.message = std::string(kTimedOut);
      }
    }
  }
  StepAudit written_audit;
  // Once the hook was asked, its own audit is used, since that is what was posted. After a failed
  // end, entries and receipts are both corrected. If the post itself was refused, before_commit
  // has dealt with the accepted entries and only the receipts are left. Without a failure both
  // stand as they are.
  if (audit.asked()) {
    written_audit = std::move(audit.audit());
    if (end_failed) {
      // `failure` is set whenever `end_failed` is true, as both places that assign the flag fill
      // it first; a new one has to do the same.
      auto recording = record_failed_end(frame, written_audit, failure->second);
      co_await std::move(recording);
    } else if (!audit.posted() && failure) {
      fail_receipts(written_audit.receipts, failure->second);
    }
  } else {
    // The run ended without reaching the hook, so the audit is built from the record and posted
    // now. Nothing waits for it any more, which is why a refusal is only logged.
    written_audit = audit_of(frame, state, wall_now(*context.clock));
    if (!written_audit.entries.empty()) {
      auto posting = post_audit_or_warn(context, written_audit.entries);
      co_await std::move(posting);
    }
  }

  StepResult out;
  out.receipts = std::move(written_audit.receipts);
  if (failure) {
    const core::WriteAction* named =
        actions.empty() ? nullptr : &actions[failing_action(failure->first, state, actions.size())];
    const std::string name = named != nullptr ? named->name : std::string();
    progress.failed_action_name = name;
    // The failure's text stands between two fixed parts and must be a full sentence. For an action
    // "Add" on "Stock" that timed out: "Add — The write run took longer than its time limit and
    // was rolled back. Nothing on Stock was changed."
    out.error = fmt::format("{} — {} Nothing on {} was changed.", name, failure->second, connection.name);
    co_return out;
  }
  // Reached only without a failure, so a dry run that failed stays switched on. The step counts as
  // passed even if the settings couldn't be saved, which turn_dry_run_off at most logs.
  if (dry_run) {
    auto turning = turn_dry_run_off(context, actions);
    co_await std::move(turning);
    out.dry_run_passed = true;
  }
  co_return out;
}

}  // namespace qvr::desktop
