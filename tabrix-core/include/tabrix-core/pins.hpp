#pragma once
// A dataset's pins: which version readers get, and which older versions must stay stored because
// a share, a saved report version or a live-result run still points at them. One document per
// dataset, changed only by conditional updates.
//
// Members are declared in the order of the stored document.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tabrix::core {

struct Pins {
  std::uint64_t current = 0;  ///< the version that readers get
  std::optional<std::uint64_t> latest;  ///< a further version kept beside the current one
  /// Report id of a share → the version holding its live result.
  std::map<std::uint64_t, std::uint64_t> shares;
  /// Saved-version id → the versions that saved version keeps.
  std::map<std::uint64_t, std::vector<std::uint64_t>> saved;
  /// Run key → the version holding that run's result. Pins nothing.
  std::map<std::string, std::uint64_t> runs;
  /// Run key → the saved versions waiting for that run. Pins nothing.
  std::map<std::string, std::vector<std::uint64_t>> awaiting;
  std::uint64_t next_version = 2;     ///< the lowest version a new manifest may take
  std::uint32_t next_generation = 1;  ///< the lowest number a new storage generation may take
  friend bool operator==(const Pins&, const Pins&) = default;
};

}  // namespace tabrix::core
