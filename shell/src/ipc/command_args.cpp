/*
 * Checks a command's JSON arguments against the kinds its table row declares, and words the errors
 * for those that fail. check_command_args walks the row and hands each entry to check_arg, which
 * picks a reader by type and goes on to check_form for records. These checks keep nothing they
 * decode; they report success or the first error. The typed readers at the end decode one record
 * and return it, with the same error wording. No state is held between calls.
 */
#include "ipc/command_args.hpp"

#include <charconv>

#include <fmt/format.h>
#include <cstdint>
#include <vector>

#include "ipc/arg_read.hpp"
#include "qvr-connect/desktop/connection_writeback.hpp"
#include "qvr-connect/desktop/source_read.hpp"
#include "tabrix-core/desktop/identity.hpp"
#include "tabrix-core/source/source_connection.hpp"
#include "tabrix-core/source/source_query.hpp"
#include "tabrix-core/writeback/change_set.hpp"

namespace qvr::shell {

namespace {

namespace core = tabrix::core;

constexpr std::string_view kChannelPrefix = "qvr-channel:";

// Decodes the whole value and drops it, keeping just the error, so a nested field of the wrong
// type is refused here and not halfway through a command.
template <class T>
std::expected<void, std::string> check_as(std::string_view command, const IpcPayload& payload, std::string_view key) {
  auto read = detail::read_arg<T>(command, payload, key);
  if (!read) return std::unexpected(std::move(read.error()));
  return {};
}

template <class T>
std::expected<void, std::string> check_optional_as(std::string_view command, const IpcPayload& payload,
                                                   std::string_view key) {
  auto read = detail::read_optional_arg<T>(command, payload, key);
  if (!read) return std::unexpected(std::move(read.error()));
  return {};
}

// Chooses the record type by form, for both single objects and arrays. TextParameter is the form
// read as a vector, which is how `parameters` of typed_text_approve is checked.
std::expected<void, std::string> check_form(std::string_view command, const IpcPayload& payload, const ArgSpec& arg) {
  switch (arg.form) {
    case ArgForm::ConnectionSpec: return check_as<core::ConnectionSpec>(command, payload, arg.key);
    case ArgForm::ObjectRef: return check_as<core::ObjectRef>(command, payload, arg.key);
    case ArgForm::SourceQuery: return check_as<core::Query>(command, payload, arg.key);
    case ArgForm::QueryRead: return check_as<qvr::connect::QueryRead>(command, payload, arg.key);
    case ArgForm::ImportJob: return check_as<qvr::connect::ImportJob>(command, payload, arg.key);
    case ArgForm::TextInput: return check_as<qvr::connect::TextInput>(command, payload, arg.key);
    case ArgForm::TextParameter: return check_as<std::vector<core::TextParameter>>(command, payload, arg.key);
    case ArgForm::ChangeSet: return check_as<core::ChangeSet>(command, payload, arg.key);
    case ArgForm::Identity: return check_as<core::Identity>(command, payload, arg.key);
    case ArgForm::BackgroundSettingsChange:
      return check_as<desktop::BackgroundSettingsChange>(command, payload, arg.key);
    // None passes without looking at the payload, so a row's object argument has to name its form
    // to be checked at all.
    case ArgForm::None: break;
  }
  return {};
}

std::expected<void, std::string> check_arg(std::string_view command, const IpcPayload& payload, const ArgSpec& arg) {
  switch (arg.type) {
    case ArgType::Unsigned: return check_as<std::uint64_t>(command, payload, arg.key);
    case ArgType::Integer: return check_as<std::int64_t>(command, payload, arg.key);
    case ArgType::OptionalUnsigned: return check_optional_as<std::uint64_t>(command, payload, arg.key);
    case ArgType::String:
    case ArgType::OptionalString: {
      // A text passes without being copied: an argument may be a password, whose only copy the
      // command itself takes and wipes.
      const core::json::Value* member = detail::payload_member(payload, arg.key);
      // Anything that is not text, a missing member included, falls through to the typed reader,
      // which words the refusal or, for the optional type, accepts missing and null.
      if (member != nullptr && member->if_text()) return {};
      if (arg.type == ArgType::OptionalString) return check_optional_as<std::string>(command, payload, arg.key);
      return check_as<std::string>(command, payload, arg.key);
    }
    case ArgType::Boolean: return check_as<bool>(command, payload, arg.key);
    case ArgType::StringArray: return check_as<std::vector<std::string>>(command, payload, arg.key);
    case ArgType::Object:
    case ArgType::ObjectArray: return check_form(command, payload, arg);
    case ArgType::Channel: {
      auto handle = detail::read_arg<std::string>(command, payload, arg.key);
      if (!handle) return std::unexpected(std::move(handle.error()));
      // The number is parsed just to prove the form: "qvr-channel:7" passes, while a plain "7" is
      // text but still refused with "expected a channel handle".
      if (!parse_channel_handle(*handle)) {
        return std::unexpected(command_arg_error(command, arg.key, "expected a channel handle"));
      }
      return {};
    }
  }
  return {};
}

}  // namespace

namespace detail {

// Null covers three cases alike: a raw byte payload, JSON that is not an object, and an absent
// key. The pointer refers into `payload`, so it must not outlive it.
const core::json::Value* payload_member(const IpcPayload& payload, std::string_view key) {
  const auto* value = std::get_if<core::json::Value>(&payload);
  const auto* object = value == nullptr ? nullptr : value->if_object();
  return object == nullptr ? nullptr : object->find(key);
}

// Takes the connection out of a larger argument without decoding the rest. The argument may be an
// object with a "connection" member or an array with the connection first: {"connection": c} and
// [c, x] both give c.
std::expected<core::Connection, std::string> read_whole_connection(const IpcCall& call, std::string_view key) {
  const core::json::Value* argument = payload_member(call.payload, key);
  const core::json::Value* member = nullptr;
  if (argument != nullptr && argument->if_object() != nullptr) {
    member = argument->if_object()->find("connection");
  } else if (argument != nullptr && argument->if_array() != nullptr && !argument->if_array()->empty()) {
    member = &argument->if_array()->front();
  }
  // An absent argument, an empty array and an object without "connection" all end here, and the
  // text names the outer `key`.
  if (member == nullptr) return std::unexpected(command_arg_missing(call.name, key));
  auto read = core::json::read_json_value<core::Connection>(*member, core::json::document_dialect<core::Connection>());
  if (!read) return std::unexpected(command_arg_error(call.name, key, read.error().to_string()));
  return std::move(*read);
}

}  // namespace detail

std::expected<void, std::string> check_command_args(const CommandRow& row, const IpcPayload& payload) {
  // This comes before the raw body test, so a row without arguments accepts raw bytes; it also
  // makes `front()` below valid.
  if (row.args.empty()) return {};
  if (std::holds_alternative<RawBody>(payload)) {
    return std::unexpected(command_arg_error(row.name, row.args.front().key, detail::kRawBodyReason));
  }
  for (const ArgSpec& arg : row.args) {
    // The row's order decides which error is seen: if connection_describe lacks both arguments,
    // the text names `connection`, not `object`.
    if (auto checked = check_arg(row.name, payload, arg); !checked) return checked;
  }
  return {};
}

// Keeps one spelling per channel number: "qvr-channel:0" gives 0 and "qvr-channel:12" gives 12,
// but "qvr-channel:" and "qvr-channel:07" give none.
std::optional<std::uint64_t> parse_channel_handle(std::string_view handle) noexcept {
  if (!handle.starts_with(kChannelPrefix)) return std::nullopt;
  const std::string_view digits = handle.substr(kChannelPrefix.size());
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars stops at the first character that is no digit, so "12x" reads as 12 without an
  // error and only the end pointer reveals the rest. A sign fails as no number, and
  // 18446744073709551616, one above the 64-bit range, fails as out of range.
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::string command_arg_error(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string command_arg_missing(std::string_view command, std::string_view key) {
  // The command and key appear twice in the result, since the reason names them and
  // command_arg_error wraps it in text that names them again.
  return command_arg_error(command, key, fmt::format("command {} missing required key {}", command, key));
}

namespace {

// Works on already parsed arguments, where payload_member works on a call's payload; the null of a
// missing key goes on to read_arg_member.
const core::json::Value* arg_of(const core::json::Value& args, std::string_view key) {
  const auto* object = args.if_object();
  return object == nullptr ? nullptr : object->find(key);
}

}  // namespace

// Here and in the three readers below, the command and key are literals that only feed the lookup
// and the error text. They must stay equal to the row in the command table, or the two checks
// would disagree.
std::expected<desktop::BackgroundSettingsChange, std::string> read_background_settings_change_arg(
    const core::json::Value& args) {
  return detail::read_arg_member<desktop::BackgroundSettingsChange>("background_settings_set", arg_of(args, "change"),
                                                                    "change");
}

std::expected<core::Identity, std::string> read_identity_arg(const core::json::Value& args) {
  return detail::read_arg_member<core::Identity>("identity_set", arg_of(args, "identity"), "identity");
}

std::expected<connect::ImportJob, std::string> read_import_job_arg(const core::json::Value& args) {
  return detail::read_arg_member<connect::ImportJob>("import_run", arg_of(args, "job"), "job");
}

std::expected<connect::QueryRead, std::string> read_query_read_arg(const core::json::Value& args) {
  return detail::read_arg_member<connect::QueryRead>("query_read", arg_of(args, "read"), "read");
}

}  // namespace qvr::shell
