#pragma once
// Who reads, how deep inside live reads, through which share and at which pinned version: the
// context every engine read entry takes as an argument and hands on to the reads it starts. It is
// passed explicitly, never kept per task or per thread, so two requests can never see each
// other's settings.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::engine {

/// The person on whose behalf live queries run. Created empty for a request and filled once the
/// caller is known; every copy of a scope made from the request's shares the one cell, so the
/// reads it already started see the reader too. Safe to use from several threads.
class ReaderCell {
 public:
  /// The reader, or null while the cell is empty.
  [[nodiscard]] std::shared_ptr<const core::Principal> get() const;
  /// Fills the cell unless it holds a reader already (a filled cell never changes); returns
  /// whether `reader` was taken.
  bool set_once(std::shared_ptr<const core::Principal> reader);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const core::Principal> reader_;
};

/// Reads of one dataset see one version, whatever the pins say.
struct ReadVersionPin {
  std::uint64_t dataset_id = 0;
  std::uint64_t version = 0;
  friend bool operator==(const ReadVersionPin&, const ReadVersionPin&) = default;
};

/// Named texts that a request's read of one dataset carries (a dataset read route's URL values),
/// for the live query of that dataset to use. They apply to reads of `dataset_id` only.
struct ReadParameters {
  std::uint64_t dataset_id = 0;
  /// Name to text, in byte order of the names; never null in a scope that carries parameters.
  std::shared_ptr<const std::map<std::string, std::string>> values;
};

/// The context of one read. A copy is cheap; the reader cell is shared between copies, the rest
/// is each copy's own.
struct ReadScope {
  /// Null for background work that reads on nobody's behalf: live datasets then read as empty.
  std::shared_ptr<ReaderCell> reader;
  /// Live queries that enclose this read (0 outside any).
  std::uint32_t live_depth = 0;
  /// The share through which reads of read-through datasets resolve their live results.
  std::optional<std::uint64_t> share_key;
  std::optional<ReadVersionPin> read_version_pin;
  /// Kept by every scope made from this one, nested live scopes included.
  std::optional<ReadParameters> read_parameters;

  /// A request's scope: an empty reader cell, depth 0, no share, no pin and no parameters.
  [[nodiscard]] static ReadScope for_request();
  /// The scope a live query runs in: the same reader, share and pin, one level deeper.
  [[nodiscard]] ReadScope nested_live() const;
  /// Work done on behalf of `reader` (on nobody's when null) from inside this scope: a cell of its
  /// own, so filling it never reaches this scope's readers, at this scope's depth — background
  /// work does not count as a level of nesting, nor does it start again at 0.
  [[nodiscard]] ReadScope with_reader(std::shared_ptr<const core::Principal> reader) const;
  /// This scope resolving live results through `share`; none hides the share this scope had.
  [[nodiscard]] ReadScope with_share_key(std::optional<std::uint64_t> share) const;
  /// This scope with every read of `dataset` seeing `version`; unchanged without a version.
  [[nodiscard]] ReadScope with_read_version(std::uint64_t dataset, std::optional<std::uint64_t> version) const;
  /// This scope carrying `values` for reads of `dataset`, in place of any parameters it had.
  [[nodiscard]] ReadScope with_read_parameters(std::uint64_t dataset,
                                               std::shared_ptr<const std::map<std::string, std::string>> values) const;
  /// The parameters this scope carries for reads of `dataset`; null when it carries none for it.
  [[nodiscard]] std::shared_ptr<const std::map<std::string, std::string>> read_parameters_for(
      std::uint64_t dataset) const;
};

}  // namespace tabrix::engine
