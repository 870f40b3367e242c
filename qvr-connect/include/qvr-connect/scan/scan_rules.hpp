#pragma once
// The injection scanner's rules: each pattern's detector is code that finds its pattern by `id`;
// the pattern's severity, word lists and thresholds are data, one JSON document built into the
// program. The built-in text is the only rules document the program reads: it is read once, on the
// first call of `scan_rules`, and never changes afterwards, so a change of rules is a new build
// (and a new `version`, which saved query texts keep as the rules they were judged under).
//
// Reading is strict: a member given twice, a list holding anything but strings, `null` for a text
// or a list, a `version` outside 0 to 4294967295, a threshold that is negative or not a whole
// number, and any text after the document fail the whole document; nothing is read in part.
//
// `scan_rules` is safe to call from any thread: the first call reads under the process's one-time
// initialiser, callers that arrive meanwhile wait, and every later call reads the same immutable
// value without a lock.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tabrix-core/json/error.hpp"
#include "tabrix-core/json/form.hpp"

namespace qvr::connect {

/// One pattern of the rules; every member may be absent from the document (texts and lists read as
/// empty, the optional members as none).
struct Pattern {
  std::string id;
  std::string severity;
  /// The severity of a detector's milder case; "review" when none.
  std::optional<std::string> review_severity;
  std::string description;
  std::vector<std::string> keywords;
  std::vector<std::string> words;
  std::vector<std::string> prefixes;
  /// Runs of items: a word, a symbol, or "*" for any run of tokens.
  std::vector<std::vector<std::string>> sequences;
  std::vector<std::string> schemas;
  std::vector<std::string> object_keywords;
  std::vector<std::string> clause_keywords;
  std::vector<std::string> char_functions;
  std::vector<std::string> cast_functions;
  std::optional<std::uint64_t> min_hex_text;
  std::optional<std::uint64_t> min_char_run;
  std::vector<std::string> concat_words;
  std::vector<std::string> concat_operators;
  friend bool operator==(const Pattern&, const Pattern&) = default;
};

/// A rules document.
struct Rules {
  std::uint32_t version = 0;
  std::vector<Pattern> patterns;
  friend bool operator==(const Rules&, const Rules&) = default;
};

const tabrix::core::json::RecordForm& json_form(std::type_identity<Pattern>);
const tabrix::core::json::RecordForm& json_form(std::type_identity<Rules>);

/// Reads a rules document: one JSON object (or the array form of the members in order) and then
/// only white space.
[[nodiscard]] std::expected<Rules, tabrix::core::json::Error> read_scan_rules(std::string_view text);

/// The built-in rules, read on first use. A build whose built-in text does not read stops on that
/// first call with "the injection rules are built in: " and the reader's error.
[[nodiscard]] const Rules& scan_rules();

/// The first pattern of `rules` whose `id` is `id`, byte for byte; when there is none, a pattern
/// with that id, the severity "review" and nothing else, so a detector whose pattern is missing
/// still reports for review.
[[nodiscard]] Pattern pattern_for(const Rules& rules, std::string_view id);

}  // namespace qvr::connect
