#pragma once
// What a write action through a connection on this computer will run, and how it is shown to the
// person who approves it. `resolve_write_spec` turns the action into the connector's step, with a
// typed text looked up among the connection's approved texts and compared with the hash the action
// was saved with; `build_pending_action` describes a step that is not approved yet: the statement
// as it will run, one line per parameter saying where its value comes from, a summary and the
// fingerprint an approval is recorded under.
//
// The fingerprint is the connector's (`write_action_fingerprint` of the step: operation, target
// description, keys and bindings), the same the connection step tests approvals with, so an
// approval given for what was shown matches what runs, and any change of those parts needs a new
// approval. A text action saved with an empty hash accepts the text as it is now; its fingerprint
// still holds the statement, so once the text changes the action waits for approval again.
//
// Pure functions, safe from any thread.

#include <cstdint>
#include <expected>
#include <string>

#include "qvr-connect/write/write_step.hpp"
#include "qvr-connect/desktop/command_result.hpp"
#include "qvr-connect/desktop/connection_writeback.hpp"
#include "tabrix-core/source/source_connection.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/writeback/write_action.hpp"

namespace qvr::desktop {

/// A write action made ready to run through a connection: its id and the connector's step (the
/// action's name, operation, keys and bindings, and its target with a typed text resolved).
struct WriteSpec {
  std::string action_id;
  qvr::connect::WriteStep step;
  friend bool operator==(const WriteSpec&, const WriteSpec&) = default;
};

/// The `WriteSpec` of `action` against the connection's write-back state. A table or procedure keeps its
/// object name as written. A typed text must be approved here (`find_approved_text`: its refusal
/// as it is), a write text ("invalidText" "'{}' is a read text; a write action needs a write
/// text."), and, when the action carries a hash, that very text ("textChanged" "The text '{}'
/// changed since the action was saved; save the action again."). Replay and query-language actions
/// are "notLocal" "Not an action on a connection.".
[[nodiscard]] std::expected<WriteSpec, qvr::connect::CmdError> resolve_write_spec(
    const tabrix::core::WriteAction& action, const qvr::connect::ConnectionWriteback& state);

/// The hash an approval of the resolved names (64 lower-case hexadecimal digits).
[[nodiscard]] std::string write_spec_fingerprint(const WriteSpec& resolved);

/// The resolved as it waits for approval here, seen at `seen_at` (both times). The statement as
/// `source` would run it: a table's generated statement, "EXEC {name} {argument = <source>, …}"
/// for a procedure, a text with its bindings fitted; one that cannot be built is shown as "(can't
/// be built: {reason})" with no parameter lines. Parameter lines name each placeholder (":" on
/// Oracle, "@" elsewhere) and its binding's source, or, without placeholders, each binding.
/// `object` is the table's or procedure's name as written, or the action's name for a text.
[[nodiscard]] qvr::connect::PendingAction build_pending_action(const tabrix::core::WriteAction& action,
                                                               const WriteSpec& resolved,
                                                               tabrix::core::SourceType source,
                                                               std::uint64_t owner, std::uint64_t dataset_id,
                                                               const tabrix::core::UtcDateTime& seen_at);

}  // namespace qvr::desktop
