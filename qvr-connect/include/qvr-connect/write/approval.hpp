#pragma once
// What a write-back run needs to tie a step to its approval and to report a step that cannot be
// built: the fingerprint under which this computer stores the approval of a write action, and
// the connector error of a step whose bindings were refused.
//
// Pure and safe to call from any thread.

#include <cstddef>
#include <string>

#include "qvr-connect/values/connector_error.hpp"
#include "qvr-connect/write/write_statement.hpp"
#include "qvr-connect/write/write_step.hpp"

namespace qvr::connect {

/// The fingerprint of the action that `step` runs: `fingerprint_write_action` of its operation,
/// its target's description (`write_step_target_json`), its keys and its bindings. The step
/// carries the action with its text target resolved (the stored text, hash and parameters), which
/// the action alone does not hold; a change of any of them needs a new approval.
[[nodiscard]] std::string write_action_fingerprint(const WriteStep& step);

/// The error reported for the step at `step_index` (from 0) whose statement could not be built:
/// "Step {n}: {message} ({code})" with n counted from 1, kind `shapeChanged` for
/// `unknownParameter` (the target no longer has a parameter the action binds) and `invalidInput`
/// for every other code; no driver code.
[[nodiscard]] ConnectorError write_step_error(BindingError error, std::size_t step_index);

}  // namespace qvr::connect
