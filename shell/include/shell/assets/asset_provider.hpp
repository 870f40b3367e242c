#pragma once
// How the shell reaches the embedded front end: one provider over one table, for the life of the
// program. The provider keeps no state beyond the table, so any number of threads may call it at
// once; each `find_asset` decodes into a buffer of its own, and nothing is cached.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "shell/assets/asset_table.hpp"

namespace qvr::shell {

/// The policy hashes of one page: the table's global script hashes, then the page's own. Views
/// into the table; nothing is copied.
struct PolicyHashList {
  std::span<const PolicyHash> global;
  std::span<const PolicyHash> page;

  [[nodiscard]] std::size_t size() const noexcept { return global.size() + page.size(); }
  [[nodiscard]] const PolicyHash& operator[](std::size_t i) const noexcept {
    return i < global.size() ? global[i] : page[i - global.size()];
  }
  /// Calls `f` with each hash in order.
  template <class F>
  void for_each(F&& f) const {
    for (const PolicyHash& h : global) f(h);
    for (const PolicyHash& h : page) f(h);
  }
};

class AssetProvider {
 public:
  explicit AssetProvider(FrontendAssetTable table) noexcept : table_(table) {}

  /// Called once when the shell starts; there is nothing to set up.
  void prepare() noexcept {}

  /// The plain bytes of the file under exactly `key`, or nothing: for a key that is not in the
  /// table, and for a stream that does not decode (malformed, or ending early), whose partial
  /// output is dropped. The whole stream is decoded into a new buffer whose first capacity is the
  /// stored length, in steps of 4,096 bytes of input and output.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> find_asset(std::string_view key) const;

  /// Every (key, stored bytes) pair in slot order; the bytes are the compressed ones.
  [[nodiscard]] std::span<const AssetEntry> iterate_assets() const noexcept { return table_.assets.entries; }

  /// All of the table's script hashes, then those of `page_key`'s inline scripts when the page has
  /// an entry; allocates nothing.
  [[nodiscard]] PolicyHashList policy_hashes_for(std::string_view page_key) const noexcept;

  [[nodiscard]] const FrontendAssetTable& table() const noexcept { return table_; }

 private:
  FrontendAssetTable table_;
};

}  // namespace qvr::shell
