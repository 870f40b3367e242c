#include "access/name_lists.hpp"

#include <string_view>
#include <unordered_set>

namespace tabrix::engine {

std::vector<std::string> merge_name_lists(std::span<const std::string> first, std::span<const std::string> second) {
  std::vector<std::string> merged;
  merged.reserve(first.size() + second.size());
  // Views into the inputs, which outlive the call; a list of thousands of names stays linear.
  std::unordered_set<std::string_view> seen;
  for (const std::span<const std::string> list : {first, second}) {
    for (const std::string& name : list) {
      if (seen.insert(name).second) merged.push_back(name);
    }
  }
  return merged;
}

}  // namespace tabrix::engine
