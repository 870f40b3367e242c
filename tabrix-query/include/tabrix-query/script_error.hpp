#pragma once
// The query engine's error value: what a script run or a parse reports to its caller.

#include <cstdint>
#include <string>

namespace tabrix::query {

/// Numbers that the program gives its own conditions.
enum ScriptErrorNumber : std::uint32_t {
  kScriptSyntax = 102,           ///< the text does not parse
  kScriptSyntaxAtKeyword = 156,  ///< the text does not parse, and a reserved word stands there
  kScriptUnknownName = 207,      ///< no such column or variable
  kScriptMissingObject = 208,    ///< no such dataset or replay query, or a name that fits several
  kScriptUnsupported = 50001,    ///< a statement or construct that QVQL does not have
  kScriptOtherDialect = 50002,   ///< a construct that QVQL writes otherwise; the message says how
  kScriptAskRefused = 50003,     ///< not allowed in a run for an asked question
  kScriptTimedOut = 50004,       ///< the script ran out of time
  kScriptSourceGone = 50005,     ///< what the script reads is no longer there
  kScriptBadRequest = 50006,     ///< an unusable part of the request
  kScriptRefused = 50007,        ///< any other refusal of the engine
  kScriptCancelled = 50008,      ///< the run was cancelled
};

struct ScriptError {
  std::string message;
  std::uint32_t number = 0;
  /// Where in the script the fault lies, as UTF-16 offsets from the start of the whole script
  /// (`end` just past it); both 0 when the error has no place in the text.
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  /// An error with this message and number and nothing else set.
  static ScriptError make(std::string message, std::uint32_t number) {
    return ScriptError{std::move(message), number};
  }

  /// An error with this message and number over the UTF-16 span [start, end).
  static ScriptError at(std::string message, std::uint32_t number, std::uint64_t start,
                        std::uint64_t end) {
    return ScriptError{std::move(message), number, start, end};
  }

  friend bool operator==(const ScriptError&, const ScriptError&) = default;
};

}  // namespace tabrix::query
