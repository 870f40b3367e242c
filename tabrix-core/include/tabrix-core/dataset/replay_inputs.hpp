#pragma once
// A reader's inputs to a replay dataset, resolved to the texts its replay call takes: the values a
// read's URL carries, as `InputValue` objects keyed by the binding's input names, become plain
// texts once, against the reader's date, before the read runs. Relative dates are worked out here
// (the call that reads them has no date of its own); the call then makes each text the literal of
// its parameter's type.
//
// Pure; safe to call from any thread.

#include <expected>
#include <map>
#include <string>

#include "tabrix-core/dataset/query_definition.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/time/date_time.hpp"

namespace tabrix::core {

/// The text of one input value for an argument of QVQL type `type`: a date or a relative date
/// (under DATE or DATETIME, or an `InputValue` typed "date" or "datetime") by `resolve_bound`
/// against `today`, written with a time of day under DATETIME; a number as JSON writes it; a
/// boolean "TRUE" or "FALSE"; a text as it is. Refusals: those of reading the `InputValue` and of
/// `resolve_bound`, "a fixed input needs a value", "a list is no input value" and "a {kind} input
/// has no value here" (kinds "null" and "lastRun").
[[nodiscard]] std::expected<std::string, std::string> resolve_input_text(const json::Value& input,
                                                                         std::string_view type,
                                                                         const NaiveDateTime& today);

/// The inputs of `binding` given by `inputs` (member name to `InputValue`), by the arguments'
/// names in name order. Each member, in the object's order, names the first argument of `binding`
/// that `same_parameter_name` matches (trimmed, leading "@"s skipped, ASCII case ignored), whose
/// kind must be "input", else "[{binding.name}] has no input {member}"; its value is
/// `resolve_input_text` for the argument's type, else "{argument}: {reason}". A member naming an
/// argument again replaces its text. The first refusal is the result.
[[nodiscard]] std::expected<std::map<std::string, std::string>, std::string> resolve_replay_inputs(
    const ReplayBinding& binding, const json::Object& inputs, const NaiveDateTime& today);

}  // namespace tabrix::core
