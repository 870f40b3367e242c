/*
 * Finds an asset by key and unpacks its Brotli stream into memory, and pairs the shared script
 * hashes with a page's own for its policy. Each lookup decodes afresh and leaves the table
 * unchanged. A missing key and a stream that does not decode whole both give nullopt.
 */
#include "shell/assets/asset_provider.hpp"

#include <memory>

#include <brotli/decode.h>

namespace qvr::shell {
namespace {

constexpr std::size_t kDecodeStep = 4096;

struct BrotliDecoderFree {
  void operator()(BrotliDecoderState* state) const noexcept { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> AssetProvider::find_asset(std::string_view key) const {
  const AssetEntry* entry = table_.assets.find(key);
  if (entry == nullptr) return std::nullopt;
  const std::unique_ptr<BrotliDecoderState, BrotliDecoderFree> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;

  const std::span<const std::uint8_t> stream = entry->data;
  std::vector<std::uint8_t> out;
  out.reserve(stream.size());
  std::size_t read = 0;
  std::uint8_t step[kDecodeStep];
  for (;;) {
    // At most one step of input per turn: a 5000-byte stream offers 4096 bytes first, then 904
    // once those are consumed.
    std::size_t avail_in = std::min(kDecodeStep, stream.size() - read);
    const std::uint8_t* next_in = stream.data() + read;
    std::size_t avail_out = kDecodeStep;
    std::uint8_t* next_out = step;
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    read = static_cast<std::size_t>(next_in - stream.data());
    out.insert(out.end(), step, next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // A complete stream with bytes after it is not the one stream the table stores.
        if (read != stream.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The decoder wants more and none is left, so the stream is cut short; going on would loop
        // forever.
        if (read == stream.size()) return std::nullopt;
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      default:
        return std::nullopt;
    }
  }
}

// An unlisted page still gets the shared script hashes, with an empty list of its own.
PolicyHashList AssetProvider::policy_hashes_for(std::string_view page_key) const noexcept {
  const PageHashes* page = table_.page_hashes.find(page_key);
  return PolicyHashList{table_.script_hashes, page == nullptr ? std::span<const PolicyHash>{} : page->hashes};
}

}  // namespace qvr::shell
