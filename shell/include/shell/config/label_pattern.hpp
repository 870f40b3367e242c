#pragma once
// The patterns of the command-permission table: window and web-view labels, the URLs of remote
// pages and the URLs that the opener accepts. In a pattern `*` stands for any run of characters
// (the empty run and "/" included); every other character stands for itself, compared byte for
// byte, so case counts. A pattern must cover the whole text.
//
// A pattern is compiled once, where the table is built, and matched on every call; matching
// allocates nothing. Values are immutable after `compile`: any number of threads may match at once.

#include <string>
#include <string_view>
#include <vector>

namespace qvr::shell {

class LabelPattern {
 public:
  /// Every text compiles: a pattern has no syntax that could be wrong.
  [[nodiscard]] static LabelPattern compile(std::string_view pattern);

  /// Whether the pattern covers the whole of `text`.
  [[nodiscard]] bool matches(std::string_view text) const noexcept;

  /// The pattern as it was written.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }

  friend bool operator==(const LabelPattern& a, const LabelPattern& b) noexcept { return a.text_ == b.text_; }

 private:
  std::string text_;
  // The literal runs between the stars: one more than there are stars.
  std::vector<std::string> literals_;
};

}  // namespace qvr::shell
