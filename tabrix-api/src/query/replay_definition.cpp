/*
 * Accepts a script text only if it parses to a single CREATE REPLAY, and pairs that statement with
 * display texts for its parameters. Defaults are cut from the caller's text rather than rebuilt
 * from the tree, so they keep the user's spelling.
 */
#include "query/replay_definition.hpp"

#include <utility>
#include <variant>

#include "query/utf16_positions.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-query/syntax/parser.hpp"

namespace tabrix::api {

std::expected<ReplayDefinition, query::ScriptError> parse_replay_definition(std::string_view text) {
  auto statements = query::parse_script_text(text);
  if (!statements) return std::unexpected(std::move(statements.error()));
  // The size test comes first, so front() is never called on an empty list.
  auto* create = statements->size() == 1 ? std::get_if<query::stmt::CreateReplay>(&statements->front().node) : nullptr;
  if (create == nullptr)
    return std::unexpected(query::ScriptError::make(std::string(kReplayDefinitionRefusal), query::kScriptBadRequest));

  // The statement is moved out here, so the loop below must read definition.statement, not
  // `create`.
  ReplayDefinition definition{std::move(*create), {}};
  definition.params.reserve(definition.statement.params.size());
  for (const query::Param& param : definition.statement.params) {
    std::string_view name = param.name;
    while (!name.empty() && name.front() == '@') name.remove_prefix(1);
    ReplayParamText shown{"@" + std::string(name), query::type_name_text(param.type), std::nullopt};
    // Positions count UTF-16 units, not bytes: "é" is one unit but two UTF-8 bytes.
    if (param.default_value)
      shown.default_text = std::string(core::trim_white_space(
          slice_by_utf16_positions(text, param.default_value->start, param.default_value->end)));
    definition.params.push_back(std::move(shown));
  }
  return definition;
}

}  // namespace tabrix::api
