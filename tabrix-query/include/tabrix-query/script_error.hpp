#pragma once
// The query engine's error value: what a script run reports to its caller.

#include <cstdint>
#include <string>

namespace tabrix::query {

/// Numbers that the program gives its own conditions.
enum ScriptErrorNumber : std::uint32_t {
  kScriptTimedOut = 50004,       ///< the script ran out of time
  kScriptSourceGone = 50005,     ///< what the script reads is no longer there
  kScriptBadRequest = 50006,     ///< an unusable part of the request
  kScriptRefused = 50007,        ///< any other refusal of the engine
  kScriptCancelled = 50008,      ///< the run was cancelled
};

struct ScriptError {
  std::string message;
  std::uint32_t number = 0;

  /// An error with this message and number and nothing else set.
  static ScriptError make(std::string message, std::uint32_t number) {
    return ScriptError{std::move(message), number};
  }
};

}  // namespace tabrix::query
