// Any bytes as a commit request body. A refusal of text that is not JSON is placed in the bytes;
// an accepted body must come back equal from the text its writer makes of it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "tabrix-api/commit_body.hpp"
#include "tabrix-core/json/write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tabrix;
  const std::string_view bytes = fuzz::as_text(data, size);
  auto read = api::deserialize_commit_body(bytes);
  if (!read) {
    fuzz::check(!read.error().message.empty());
    if (read.error().category != core::json::Error::Category::Data) fuzz::check(read.error().line >= 1);
    return 0;
  }
  auto again = api::deserialize_commit_body(core::json::write_json_text(*read));
  fuzz::check(again.has_value() && *again == *read);
  return 0;
}
