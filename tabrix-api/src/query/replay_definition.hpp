#pragma once
// The text a Workbench user saves as a replay query: exactly one CREATE [OR ALTER] REPLAY
// statement, whose parameters the saved record lists as the user wrote them.
//
// Anything beside that one statement is refused, not dropped: a text of "CREATE REPLAY … END;
// DROP REPLAY [x]" would otherwise save a query whose stored text does not say what was run.
//
// Pure and safe to call from any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-query/script_error.hpp"
#include "tabrix-query/syntax/tree.hpp"

namespace tabrix::api {

/// "a replay query's text must be one CREATE REPLAY statement" (50006, at 0..0).
inline constexpr std::string_view kReplayDefinitionRefusal = "a replay query's text must be one CREATE REPLAY statement";

/// One declared parameter as the saved record shows it.
struct ReplayParamText {
  std::string name;  ///< "@" and the declared name without its own leading "@" characters
  std::string type;  ///< "TEXT", "NUMBER", "DATE" or "BOOLEAN", then " LIST" for a list
  /// The default as written between its start and end, trimmed of white space; none without one.
  std::optional<std::string> default_text;
  friend bool operator==(const ReplayParamText&, const ReplayParamText&) = default;
};

/// The CREATE REPLAY statement of a definition text, with its parameters' texts in declaration
/// order (one per `statement.params` entry).
struct ReplayDefinition {
  query::stmt::CreateReplay statement;
  std::vector<ReplayParamText> params;
};

/// Parses `text` as one batch (`parse_script_text`): its parse error unchanged; no statement, a
/// first statement other than CREATE REPLAY, or any statement after it: `kReplayDefinitionRefusal`.
[[nodiscard]] std::expected<ReplayDefinition, query::ScriptError> parse_replay_definition(std::string_view text);

}  // namespace tabrix::api
