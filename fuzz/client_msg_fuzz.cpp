// Any bytes as the text of one WebSocket frame from a client. Every refusal is placed in the bytes,
// at a line and column that exist (the hub hands its text back to the client); an accepted message
// comes back equal from the text its own form writes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "ws/client_msg.hpp"
#include "tabrix-core/json/form.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tabrix;
  const std::string_view text = fuzz::as_text(data, size);
  auto read = api::ws::read_client_msg(text);
  if (!read) {
    fuzz::check_placed(text, read.error());
    return 0;
  }
  auto again = api::ws::read_client_msg(core::json::write_json_text(*read));
  fuzz::check(again.has_value() && *again == *read);
  return 0;
}
