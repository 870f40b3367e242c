#pragma once
// A dataset's pins: which version readers get, and which older versions must stay stored because
// a share, a saved report version or a live-result run still points at them. One document per
// dataset, changed only by conditional updates.
//
// Members are declared in the order of the stored document.
//
// JSON form ("pins.json"): {"current":5,"nextVersion":6,"nextGeneration":2} with, between them,
// "latest" when present and each of "shares", "saved", "runs" and "awaiting" when not empty. Maps
// keyed by numbers are written with the decimal digits as keys, in numeric order. On reading only
// "current" is required; "nextVersion" defaults to 2 and "nextGeneration" to 1, the maps to empty
// (null is refused for them), and "latest" null reads as absent. Unknown keys are skipped, a key
// given twice is refused, and the array of the values in declaration order is read too.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tabrix::core {

namespace json {
struct RecordForm;
}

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

const json::RecordForm& json_form(std::type_identity<Pins>);

}  // namespace tabrix::core
