/*
 * Turns a replay binding into one EXEC statement. The binding's arguments are first checked
 * against the declared parameters; each declared parameter is then marked fixed or open, and the
 * list goes through the same text builder that also accepts given values. Both sides of each name
 * comparison pass through replay_parameter_key, so case, outer white space and leading "@"
 * characters make no difference. Resolving a binding runs the builder with no given values, so a
 * call whose text cannot be built is refused there. Loading the stored replay query is the one
 * step that suspends.
 */
#include "query/replay_calls.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "engine_errors.hpp"
#include "tabrix-core/dataset/queries.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/queries/queries.hpp"

namespace tabrix::api {
namespace {

namespace json = core::json;

// The result is a view into the caller's text and must not outlive it. White space goes before the
// "@" characters and is not trimmed again: " @@Day " gives "Day", but "@ Day" gives " Day", which
// is a different key.
std::string_view without_ats(std::string_view name) {
  name = core::trim_white_space(name);
  while (!name.empty() && name.front() == '@') name.remove_prefix(1);
  return name;
}

// A URL gives every value as text. Under NUMBER and BOOLEAN a text that spells one becomes that
// value; anything else stays a text, which the literal then refuses ("\"abc\" is not a number")
// rather than letting it through.
json::Value given_value(std::string_view type, const std::string& text) {
  // The prefix test also takes in list types such as "NUMBER LIST".
  const std::string upper = core::upper_case(core::trim_white_space(type));
  const std::string_view trimmed = core::trim_white_space(text);
  if (upper.starts_with("NUMBER")) {
    // The parser accepts other JSON values too, so the kind is checked as well: "12" becomes the
    // number 12, while "true" parses but is no number and falls through to the text below.
    if (auto number = json::parse_value(trimmed); number && number->is_number()) return std::move(*number);
  } else if (upper.starts_with("BOOLEAN")) {
    if (core::equal_ignoring_ascii_case(trimmed, "true")) return json::Value(true);
    if (core::equal_ignoring_ascii_case(trimmed, "false")) return json::Value(false);
  }
  // This is the untrimmed text, so a TEXT value keeps its outer spaces: " a " stays three
  // characters.
  return json::Value(text);
}

// `key` must already be a parameter key, because only the declared side is converted here: a raw
// "@Day" would match nothing. If two parameters share a key, the first declared wins. The pointer
// leads into `params` and lasts only as long as that storage.
const ResolvedReplayParam* find_param(std::span<const ResolvedReplayParam> params, const std::string& key) {
  for (const ResolvedReplayParam& p : params)
    if (replay_parameter_key(p.name) == key) return &p;
  return nullptr;
}

}  // namespace

std::string replay_parameter_key(std::string_view name) { return core::lower_case(without_ats(name)); }

boost::asio::awaitable<std::expected<core::ReplayQueryDoc, ApiError>> find_replay_for_run(const ApiState& state,
                                                                                       std::uint64_t workspace,
                                                                                       std::uint64_t id) {
  auto loaded = co_await engine::load_replay_query(state.engine->store(), workspace, id);
  if (loaded) co_return std::move(*loaded);
  if (loaded.error().kind == engine::EngineError::Kind::NotFound)
    co_return std::unexpected(ApiError{404, "notFound", fmt::format("replay query {}", id), std::nullopt});
  co_return std::unexpected(api_error_from_engine(std::move(loaded.error())));
}

std::expected<std::string, std::string> replay_call_text(std::span<const ResolvedReplayParam> params,
                                                         std::optional<std::string_view> folder,
                                                         std::string_view name,
                                                         const std::map<std::string, std::string>& given,
                                                         const std::optional<core::NaiveDateTime>& today) {
  std::vector<core::ReplayArg> args;
  args.reserve(params.size());
  // Open parameters are handed over too, as Input arguments, because the builder looks up their
  // literals by declared name. Fixed ones carry their value, and their literal is left to the
  // builder.
  for (const ResolvedReplayParam& p : params)
    args.push_back(core::ReplayArg{p.open ? core::ReplayArgKind::Input : core::ReplayArgKind::Fixed, p.name, p.type,
                                   p.default_text, p.value, false});

  // The builder puts input texts in as they are: each given value goes in as its literal, keyed by
  // the declared name the builder looks for.
  std::map<std::string, std::string> literals;
  // The map runs in order of the raw names, so two spellings of one key both arrive here. With
  // "@Day" and "day", "@" sorts first and the literal of "day" replaces the earlier one; a bad
  // value under either spelling still refuses the call.
  for (const auto& [given_name, text] : given) {
    const ResolvedReplayParam* p = find_param(params, replay_parameter_key(given_name));
    // Skipping comes before the literal is made, so a malformed value for an unknown or fixed
    // parameter cannot refuse the call.
    if (p == nullptr || !p->open) continue;
    auto literal = core::parameter_literal(p->type, given_value(p->type, text), today);
    if (!literal) return std::unexpected(fmt::format("{}: {}", p->name, literal.error()));
    literals.insert_or_assign(p->name, std::move(*literal));
  }
  return core::build_exec_statement(args, folder, name, literals, today);
}

std::expected<ResolvedReplayCall, ApiError> resolve_replay_call_for(const core::ReplayQueryDoc& replay,
                                                                  const core::ReplayBinding& binding,
                                                                  const std::optional<core::NaiveDateTime>& today) {
  // Holds keys, not raw names, so "@Day" and "day" count as the same argument given twice.
  std::set<std::string> seen;
  for (const core::ReplayArg& arg : binding.args) {
    std::string key = replay_parameter_key(arg.name);
    const bool declared = std::any_of(replay.params.begin(), replay.params.end(),
                                      [&](const core::ReplayParamDoc& p) { return replay_parameter_key(p.name) == key; });
    if (!declared)
      return std::unexpected(invalid_error(fmt::format("[{}] has no parameter @{}", replay.name, without_ats(arg.name))));
    // The key is moved away here, so the declaration check that reads it has to come first. An
    // undeclared name given twice is therefore reported as undeclared.
    if (!seen.insert(std::move(key)).second)
      return std::unexpected(invalid_error(fmt::format("@{} is given twice", without_ats(arg.name))));
  }

  ResolvedReplayCall call;
  call.params.reserve(replay.params.size());
  for (const core::ReplayParamDoc& param : replay.params) {
    const std::string key = replay_parameter_key(param.name);
    const core::ReplayArg* arg = nullptr;
    // At most one argument can match, since repeated keys were refused above; the loop needs no
    // early exit.
    for (const core::ReplayArg& a : binding.args)
      if (replay_parameter_key(a.name) == key) arg = &a;
    // Starts out open. An Input argument leaves it that way, exactly as no argument does; only a
    // Fixed one changes it.
    ResolvedReplayParam resolved{param.name, param.type, param.default_value, std::nullopt, true};
    if (arg != nullptr && arg->kind == core::ReplayArgKind::Fixed) {
      if (!arg->value) return std::unexpected(invalid_error(fmt::format("the fixed argument {} needs a value", param.name)));
      // The literal is made only to check the value and is then dropped. The value is stored as it
      // came, so a relative date is resolved again, against the `today` of the moment, whenever
      // the call text is built.
      if (auto literal = core::parameter_literal(param.type, *arg->value, today); !literal)
        return std::unexpected(invalid_error(fmt::format("{}: {}", param.name, literal.error())));
      resolved.value = *arg->value;
      resolved.open = false;
    }
    call.params.push_back(std::move(resolved));
  }

  // With nothing given, open parameters stay out of the text: a fixed Top of 5 beside an open
  // Region yields a call that names Top alone.
  auto text = replay_call_text(call.params, replay.folder, replay.name, {}, today);
  if (!text) return std::unexpected(invalid_error(std::move(text.error())));
  call.text = std::move(*text);
  return call;
}

boost::asio::awaitable<std::expected<ResolvedReplayCall, ApiError>> resolve_replay_call(
    const ApiState& state, core::ReplayBinding binding, std::uint64_t workspace,
    std::optional<core::NaiveDateTime> today) {
  // The binding and `today` are held by value in the coroutine, so they survive this suspension;
  // `state` is a reference and must stay alive by the caller's doing.
  auto replay = co_await find_replay_for_run(state, workspace, binding.replay_query_id);
  // A replay query deleted after the binding was saved makes the binding invalid, not missing.
  if (!replay)
    co_return std::unexpected(invalid_error(fmt::format("replay query {} does not exist", binding.replay_query_id)));
  co_return resolve_replay_call_for(*replay, binding, today);
}

}  // namespace tabrix::api
