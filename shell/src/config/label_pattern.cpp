#include "shell/config/label_pattern.hpp"

namespace qvr::shell {

LabelPattern LabelPattern::compile(std::string_view pattern) {
  LabelPattern compiled;
  compiled.text_ = pattern;
  for (std::size_t start = 0;;) {
    const std::size_t star = pattern.find('*', start);
    compiled.literals_.emplace_back(pattern.substr(start, star - start));
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
  return compiled;
}

bool LabelPattern::matches(std::string_view text) const noexcept {
  if (literals_.size() == 1) return text == literals_.front();
  const std::string& head = literals_.front();
  const std::string& tail = literals_.back();
  if (text.size() < head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail)) return false;
  // With only `*` as a wildcard the leftmost place of each inner literal is always a good one: a
  // later place leaves less room for the rest and admits nothing the leftmost does not.
  std::string_view rest = text.substr(head.size(), text.size() - head.size() - tail.size());
  for (std::size_t i = 1; i + 1 < literals_.size(); ++i) {
    const std::size_t at = rest.find(literals_[i]);
    if (at == std::string_view::npos) return false;
    rest.remove_prefix(at + literals_[i].size());
  }
  return true;
}

}  // namespace qvr::shell
