/*
 * Reduces a write step to the hash of its operation, target, keys and bindings, and turns a
 * binding failure into a connector error that names the step.
 */
#include "qvr-connect/write/approval.hpp"

#include <fmt/format.h>

#include "write/canonical_json.hpp"

namespace qvr::connect {

std::string write_action_fingerprint(const WriteStep& step) {
  return fingerprint_write_action(step.operation, write_step_target_json(step.target), step.keys, step.bindings);
}

ConnectorError write_step_error(BindingError error, std::size_t step_index) {
  const ConnectorErrorKind kind = error.code == BindingErrorCode::unknownParameter ? ConnectorErrorKind::shapeChanged
                                                                                   : ConnectorErrorKind::invalidInput;
  // `step_index` counts from 0 but the message from 1, so index 0 reads "Step 1".
  return connect_error(kind, fmt::format("Step {}: {} ({})", step_index + 1, std::move(error.message),
                                         binding_error_code_word(error.code)));
}

}  // namespace qvr::connect
