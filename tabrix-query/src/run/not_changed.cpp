/*
 * Translates a host's reason code into a phrase by searching a small fixed table, and returns an
 * owned string either way.
 */
#include "run/not_changed.hpp"

#include <array>
#include <utility>

namespace tabrix::query {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kReasonWords{{
    {"deleted", "deleted by someone else while the batch ran"},
    {"notFound", "no longer there"},
    {"rowAccess", "outside the rows you can access"},
    {"forbidden", "you can't change this dataset"},
    {"generation", "the dataset was replaced while the batch ran"},
    {"snapshotBlank", "a snapshot row needs its snapshot date"},
}};

}  // namespace

std::string not_changed_reason_text(std::string_view reason) {
  // Codes compare exactly: a host that writes another case means another code.
  const std::string_view code = reason.substr(0, reason.find(':'));
  // Without a colon, find gives npos and the code is the whole reason. "rowAccess:7" matches
  // rowAccess; "RowAccess:7" matches nothing and is returned whole, suffix included.
  for (const auto& [known, words] : kReasonWords) {
    if (code == known) return std::string(words);
  }
  return std::string(reason);
}

}  // namespace tabrix::query
