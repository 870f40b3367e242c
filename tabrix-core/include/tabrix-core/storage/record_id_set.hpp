#pragma once
// A set of record ids: the ids of the records that share one key of a field index. Held as a
// compressed bitmap in the 64-bit Roaring layout (ids grouped by their high 32 bits, each group a
// 32-bit Roaring bitmap of the low 32 bits), and stored as the 64-bit portable Roaring
// serialization: a 64-bit little-endian count of groups, then for each group in ascending order its
// high 32 bits (32-bit little-endian) and the group's bitmap in the standard portable format. The
// empty set is eight zero bytes.
//
// Bytes read from storage are checked completely before any of them is trusted: every count,
// offset and container is walked and compared with the rest, so that a corrupt set is refused
// with a text rather than read as a different set.
//
// A RecordIdSet is a value: copies are deep and independent. Distinct objects may be used from
// different threads; one object is not safe to change from two threads at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tabrix::core {

class RecordIdSet {
 public:
  RecordIdSet() noexcept;
  RecordIdSet(std::initializer_list<std::uint64_t> ids);
  RecordIdSet(const RecordIdSet& other);
  RecordIdSet(RecordIdSet&& other) noexcept;
  RecordIdSet& operator=(const RecordIdSet& other);
  RecordIdSet& operator=(RecordIdSet&& other) noexcept;
  ~RecordIdSet();

  /// Adds `id`; false when it was already present (the set is then unchanged).
  bool insert(std::uint64_t id);
  /// Adds every id of `ids` (any order, repeats allowed). Ids in ascending order go in a group at a
  /// time, far cheaper than one `insert` each.
  void insert_many(std::span<const std::uint64_t> ids);
  /// Removes `id`; false when it was absent (the set is then unchanged).
  bool erase(std::uint64_t id);
  [[nodiscard]] bool contains(std::uint64_t id) const noexcept;
  [[nodiscard]] bool empty() const noexcept;
  /// The number of ids.
  [[nodiscard]] std::uint64_t size() const noexcept;
  /// The number of ids from `lo` to `hi`, both included; 0 when `lo` > `hi`. Costs a few rank
  /// lookups per group the range touches, never a walk over the ids.
  [[nodiscard]] std::uint64_t count_in_range(std::uint64_t lo, std::uint64_t hi) const noexcept;
  /// Every id, ascending.
  [[nodiscard]] std::vector<std::uint64_t> ids() const;
  /// The ids from `lo` to `hi`, both included, ascending; none when `lo` > `hi`. Walks only the
  /// groups and ids the range holds.
  [[nodiscard]] std::vector<std::uint64_t> ids_in_range(std::uint64_t lo, std::uint64_t hi) const;

  /// Adds every id of `other` (the union), group by group rather than id by id.
  RecordIdSet& operator|=(const RecordIdSet& other);
  /// Keeps only the ids that `other` also holds (the intersection).
  RecordIdSet& operator&=(const RecordIdSet& other);

  /// The 64-bit portable serialization. Equal sets give equal bytes, those of the same ids inserted
  /// one by one, whatever bytes or operations made the set: empty groups are never written, and a
  /// container is an array up to 4096 values and a bitset above, never runs.
  [[nodiscard]] std::string serialize() const;
  /// Appends the serialization to `out`.
  void serialize_to(std::string& out) const;
  /// The byte size of `serialize()`. Cheap for a set built id by id; a set holding runs (read from
  /// bytes that have them) is sized by a copy without them, as `serialize()` writes it.
  [[nodiscard]] std::size_t serialized_size() const;
  /// The byte size of the portable serialization of the containers as held, runs as runs: what a
  /// loaded set weighs in memory, which for a set read with runs is far less than `serialized_size()`.
  [[nodiscard]] std::size_t held_serialized_size() const noexcept;

  /// Appends what `serialize()` gives for the set of `ids`, which must be strictly ascending,
  /// without making the set.
  static void serialize_ascending_to(std::span<const std::uint64_t> ids, std::string& out);

  /// Reads `bytes`, which must hold exactly one serialized set and nothing after it. Refuses, with
  /// a text naming the fault, bytes that end early, a cookie that is neither of the format's two,
  /// group or container keys out of order, more containers than a 32-bit bitmap can have, offsets
  /// that do not match the containers, array values out of order or repeated, runs that overlap,
  /// touch or pass 65535, cardinalities that differ from the contents, and trailing bytes. Memory
  /// taken is bounded by the size of `bytes`: run containers are held as runs.
  [[nodiscard]] static std::expected<RecordIdSet, std::string> deserialize(std::string_view bytes);

  /// Nothing when `deserialize` would read `bytes`, else the text it would refuse them with; no set
  /// is made and nothing is allocated, so that bytes kept for a later read can be trusted now.
  [[nodiscard]] static std::expected<void, std::string> check_serialized(std::string_view bytes);

  friend bool operator==(const RecordIdSet& a, const RecordIdSet& b) noexcept;

 private:
  struct Groups;
  std::unique_ptr<Groups> groups_;  ///< null while the set is empty
};

}  // namespace tabrix::core
