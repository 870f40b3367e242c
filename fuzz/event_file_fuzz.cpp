// Any bytes as a file another running copy of the program left in a library's event folder. The
// reader publishes it only when it reads as a message of a kind that travels, for the library's
// tenant; the text it remembers for the writer is the one the writer would make of the message it
// gets back from the bus, so that text must come back unchanged from itself, or the writer would
// write the message again and every copy would echo it forever.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "fuzz_support.hpp"
#include "sync.hpp"
#include "tabrix-api/ws/server_msg.hpp"
#include "tabrix-core/workspace/bus_msg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace core = tabrix::core;
  using tabrix::fuzz::check;
  const std::string_view text = tabrix::fuzz::as_text(data, size);
  auto msg = core::read_bus_msg(text);
  if (!msg) {
    tabrix::fuzz::check_placed(text, msg.error());
    return 0;
  }
  const auto tenant = qvr::local_api::relayed_tenant(*msg);
  const std::string remembered = core::write_bus_msg(*msg);
  auto back = core::read_bus_msg(remembered);
  check(back.has_value() && *back == *msg);
  check(core::write_bus_msg(*back) == remembered);
  check(qvr::local_api::relayed_tenant(*back) == tenant);
  const bool travels = std::holds_alternative<core::bus::Engine>(*msg) ||
                       std::holds_alternative<core::bus::DatasetEdited>(*msg) ||
                       std::holds_alternative<core::bus::Lock>(*msg) ||
                       std::holds_alternative<core::bus::EditRequested>(*msg) ||
                       std::holds_alternative<core::bus::Presence>(*msg);
  check(tenant.has_value() == travels);
  return 0;
}
