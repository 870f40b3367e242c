// Any bytes as a commit request body. A refusal is placed in the bytes, at a line and column that
// exist; an accepted body must come back equal from the text its writer makes of it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "bodies/commit_body.hpp"
#include "tabrix-core/json/write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tabrix;
  const std::string_view bytes = fuzz::as_text(data, size);
  auto read = api::deserialize_commit_body(bytes);
  if (!read) {
    fuzz::check_placed(bytes, read.error());
    return 0;
  }
  auto again = api::deserialize_commit_body(core::json::write_json_text(*read));
  fuzz::check(again.has_value() && *again == *read);
  return 0;
}
