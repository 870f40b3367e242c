#pragma once
// Replay calls: a dataset bound to a replay query (`core::ReplayBinding`) runs one EXEC statement
// built from the binding, the replay query's declared parameters and, for a read, named values
// that the read's URL carried.
//
// The named values are outside input. Each becomes the QVQL literal of its declared parameter's
// type (`core::parameter_literal`) before the EXEC text is built, so a value can only ever be one
// literal of the call: `x" ; DROP REPLAY [y]; --` for a TEXT parameter is the text literal
// "x"" ; DROP REPLAY [y]; --", not two more statements. A value that is no literal of its type
// refuses the call. A value whose name no declared parameter has is ignored, and so is one for a
// parameter that the binding fixes.
//
// Parameter keys: an argument and a parameter name the same parameter when, trimmed of white
// space, without their leading "@" characters and in full Unicode lower case, they are equal.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-api/error.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/dataset/query_definition.hpp"
#include "tabrix-core/dataset/saved_query.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/time/date_time.hpp"

namespace tabrix::api {

/// One declared parameter of a replay call, in declaration order.
struct ResolvedReplayParam {
  std::string name;                          ///< as declared
  std::string type;                          ///< a QVQL type name
  std::optional<std::string> default_text;   ///< the declared default, if any
  std::optional<core::json::Value> value;    ///< the binding's fixed value, already checked
  bool open = false;                         ///< no fixed argument gives the value
  friend bool operator==(const ResolvedReplayParam&, const ResolvedReplayParam&) = default;
};

/// A binding made runnable: the EXEC text and the parameters it was built from.
struct ResolvedReplayCall {
  std::string text;
  std::vector<ResolvedReplayParam> params;
};

/// The parameter key of an argument or parameter name (see the header comment).
[[nodiscard]] std::string replay_parameter_key(std::string_view name);

/// The stored replay query `id` of `workspace`: 404 "notFound" "replay query {id}" when there is
/// none; every other engine error as `api_error_from_engine` answers it. `state` is borrowed until
/// the coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::ReplayQueryDoc, ApiError>> find_replay_for_run(
    const ApiState& state, std::uint64_t workspace, std::uint64_t id);

/// The EXEC statement of a call: "EXEC <reference>;" or "EXEC <reference> <name> = <literal>, …;".
/// A parameter with a fixed value takes its literal; an open one takes the entry of `given` whose
/// name has its parameter key, made the literal of its type (see the header comment), and is left
/// out without one, so that the replay query's own default applies. `today` resolves relative
/// dates, which are refused without it. Refusals are the sentences of `core::parameter_literal`
/// (for a given value "{parameter}: {sentence}") and of `core::build_exec_statement`.
[[nodiscard]] std::expected<std::string, std::string> replay_call_text(
    std::span<const ResolvedReplayParam> params, std::optional<std::string_view> folder, std::string_view name,
    const std::map<std::string, std::string>& given, const std::optional<core::NaiveDateTime>& today = std::nullopt);

/// Checks `binding`'s arguments against its replay query's parameters and builds the call's text
/// with no given values. Every refusal is 400 "invalid": "replay query {id} does not exist" (the
/// lookup failed, whatever the reason), "[{query}] has no parameter @{arg}", "@{arg} is given
/// twice", "the fixed argument {param} needs a value", "{param}: {sentence}" for a fixed value that
/// is no literal of its type, or the EXEC builder's sentence. `state` is borrowed until the
/// coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<ResolvedReplayCall, ApiError>> resolve_replay_call(
    const ApiState& state, core::ReplayBinding binding, std::uint64_t workspace,
    std::optional<core::NaiveDateTime> today = std::nullopt);

/// The checking half of `resolve_replay_call`, over a replay query already found.
[[nodiscard]] std::expected<ResolvedReplayCall, ApiError> resolve_replay_call_for(
    const core::ReplayQueryDoc& replay, const core::ReplayBinding& binding,
    const std::optional<core::NaiveDateTime>& today = std::nullopt);

}  // namespace tabrix::api
