#pragma once
// The server's cache of finished profile answers: the same profile request within
// `kProfileFreshFor` is answered without reading the rows again. An answer is kept under
// everything that decides it (`ProfileKey`): a new manifest version, another table filter, other
// columns or another caller's access are other keys, so callers who may see different rows or
// columns never share an entry. The API state owns one for the life of the server; a workspace
// deleted on the bus takes its entries with it (`forget_tenant_profiles`).
//
// Times are the API state's monotonic clock, handed in by the caller. At most
// `kMaxProfileEntries` entries are held: an insertion first drops the stale ones, then the oldest
// until there is room.
//
// Safe to use from any number of threads: one mutex, held for one lookup, insertion or removal.
// The stored answers are shared immutably; each hit hands out another reference.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "access/authorize.hpp"
#include "tabrix-core/json/value.hpp"

namespace tabrix::api {

inline constexpr std::chrono::seconds kProfileFreshFor{600};
inline constexpr std::size_t kMaxProfileEntries = 512;

/// What a profile answer depends on.
struct ProfileKey {
  std::uint64_t workspace = 0;
  std::uint64_t dataset = 0;
  std::uint64_t manifest_version = 0;
  /// The caller's row restriction on the dataset.
  ItemAccess rows;
  /// Trimmed; empty when there is none.
  std::string table_filter;
  /// The requested names as written, sorted and without repeats.
  std::vector<std::string> fields;
  /// The example columns' own names, sorted and without repeats.
  std::vector<std::string> examples;
  /// The columns the caller's query view withholds as personal data, and those it hides, each
  /// sorted.
  std::vector<std::string> personal_columns;
  std::vector<std::string> hidden_columns;
  friend bool operator==(const ProfileKey&, const ProfileKey&) = default;
};

class ProfileCache {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using Answer = std::shared_ptr<const core::json::Value>;

  /// The answer kept under `key` when it is younger than `kProfileFreshFor` in whole seconds at
  /// `now` (one stored at a later instant than `now` counts as fresh); else none, an old entry
  /// staying in place.
  [[nodiscard]] Answer cached_profile(const ProfileKey& key, time_point now) const;
  /// Drops every entry `kProfileFreshFor` old or older, then the oldest ones while more than
  /// `kMaxProfileEntries` - 1 remain, then keeps `answer` under `key` stored at `now` (replacing
  /// an entry of the same key).
  void cache_profile(ProfileKey key, Answer answer, time_point now);
  /// Drops every entry of workspace `workspace`.
  void forget_tenant_profiles(std::uint64_t workspace);
  [[nodiscard]] std::size_t size() const;

 private:
  struct Entry {
    ProfileKey key;
    time_point stored;
    Answer answer;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  ///< in insertion order, the oldest first
};

}  // namespace tabrix::api
