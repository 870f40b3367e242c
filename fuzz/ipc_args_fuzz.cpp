// Any bytes as one IPC call's arguments: the first byte picks the command, the rest is its JSON
// payload (or, when it does not parse, a raw body). A refusal names one of the command's own keys
// and the command in the argument readers' wording, a raw body fails the first argument, and
// arguments that pass hold every required key with a value of its type; a channel handle that
// reads names itself again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz_support.hpp"
#include "ipc/command_args.hpp"
#include "ipc/command_table.hpp"
#include "tabrix-core/json/parse.hpp"

namespace fuzz = tabrix::fuzz;
namespace json = tabrix::core::json;

namespace {

using qvr::shell::ArgSpec;
using qvr::shell::ArgType;
using qvr::shell::CommandRow;

bool names_a_key_of(const CommandRow& row, std::string_view error) {
  for (const ArgSpec& arg : row.args) {
    if (error.starts_with(fmt::format("invalid args `{}` for command `{}`: ", arg.key, row.name))) return true;
  }
  return false;
}

void check_passed(const CommandRow& row, const json::Value& payload) {
  const json::Object* object = payload.if_object();
  for (const ArgSpec& arg : row.args) {
    const json::Value* member = object == nullptr ? nullptr : object->find(arg.key);
    const bool optional = arg.type == ArgType::OptionalUnsigned || arg.type == ArgType::OptionalString;
    if (optional && (member == nullptr || member->is_null())) continue;
    fuzz::check(member != nullptr);
    switch (arg.type) {
      case ArgType::Unsigned:
      case ArgType::OptionalUnsigned: fuzz::check(member->if_unsigned() != nullptr); break;
      case ArgType::Integer: fuzz::check(member->if_unsigned() != nullptr || member->if_signed() != nullptr); break;
      case ArgType::String:
      case ArgType::OptionalString: fuzz::check(member->if_text().has_value()); break;
      case ArgType::Boolean: fuzz::check(member->if_bool() != nullptr); break;
      case ArgType::StringArray: fuzz::check(member->if_array() != nullptr); break;
      case ArgType::Channel: fuzz::check(qvr::shell::parse_channel_handle(*member->if_text()).has_value()); break;
      default: break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto rows = qvr::shell::command_table();
  const CommandRow& row = rows[data[0] % rows.size()];
  const std::string_view text = fuzz::as_text(data + 1, size - 1);

  if (const auto id = qvr::shell::parse_channel_handle(text)) fuzz::check(text == fmt::format("qvr-channel:{}", *id));

  auto parsed = json::parse_value(text);
  const qvr::shell::IpcPayload payload =
      parsed ? qvr::shell::IpcPayload(std::move(*parsed)) : qvr::shell::IpcPayload(qvr::shell::RawBody{std::string(text)});
  const auto checked = qvr::shell::check_command_args(row, payload);
  if (row.args.empty()) {
    fuzz::check(checked.has_value());
    return 0;
  }
  if (std::holds_alternative<qvr::shell::RawBody>(payload)) {
    fuzz::check(!checked &&
                checked.error().starts_with(fmt::format("invalid args `{}` for command `{}`: ", row.args.front().key, row.name)));
    return 0;
  }
  if (!checked) {
    fuzz::check(names_a_key_of(row, checked.error()));
    return 0;
  }
  check_passed(row, std::get<json::Value>(payload));
  return 0;
}
