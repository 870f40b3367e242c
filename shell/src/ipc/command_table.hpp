#pragma once
// The program's 58 IPC commands as data: each row's name, its body, which either runs at once on
// the calling thread (26) or as a task of the runtime (32), whether its payload is a file's raw
// bytes, the values the shell supplies to it and its front-end arguments in decoding order, each
// with its JSON type. The rows are sorted by name (byte order), which `find_command` relies on;
// they live beside the bodies (commands/command_table.cpp).
//
// Pure and immutable; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "ipc/frame.hpp"

namespace qvr::shell {

enum class CommandMode : std::uint8_t { Sync, Async };

/// The JSON type of a front-end argument.
enum class ArgType : std::uint8_t {
  Unsigned,          ///< a JSON integer from 0 to 2^64-1
  Integer,           ///< a JSON integer in the signed 64-bit range
  OptionalUnsigned,  ///< an unsigned integer, or missing or null for none
  String,
  OptionalString,    ///< a string, or missing or null for none
  Boolean,
  StringArray,       ///< an array of strings
  Object,            ///< a record read by its JSON form, named by `ArgSpec::form`
  ObjectArray,       ///< an array of such records
  Channel,           ///< the page's channel handle, "qvr-channel:{n}"
};

/// The records the object arguments are read as.
enum class ArgForm : std::uint8_t {
  None,
  ConnectionSpec,
  ObjectRef,
  SourceQuery,
  QueryRead,
  ImportJob,
  TextInput,
  TextParameter,
  ChangeSet,
  Identity,
  BackgroundSettingsChange,
};

struct ArgSpec {
  std::string_view key;
  ArgType type = ArgType::String;
  ArgForm form = ArgForm::None;
};

/// The values the shell supplies, as bits.
enum ShellSupplies : std::uint8_t {
  kSuppliesNothing = 0,
  kSuppliesHandle = 1,
  kSuppliesApp = 2,
  kSuppliesWindow = 4,
};

namespace detail {
using SyncBody = BodyResult (*)(const App& app, IpcCall& call);
using AsyncBody = boost::asio::awaitable<BodyResult> (*)(std::shared_ptr<const App> app, IpcCall& call);
}  // namespace detail

/// A command's body: run at once on the calling thread, or as a task of the runtime. Its kind is
/// the command's mode, so that a row cannot name one mode and bind a body of the other.
struct CommandBody {
  constexpr CommandBody(detail::SyncBody body) : sync(body) {}    // NOLINT: a row names its body as it is
  constexpr CommandBody(detail::AsyncBody body) : async(body) {}  // NOLINT
  detail::SyncBody sync = nullptr;
  detail::AsyncBody async = nullptr;
};

struct CommandRow {
  std::string_view name;
  CommandBody body;
  /// The payload is a file's raw bytes; the other arguments come from headers.
  bool raw_body = false;
  /// `ShellSupplies` bits.
  std::uint8_t supplies = kSuppliesNothing;
  std::span<const ArgSpec> args;
  [[nodiscard]] constexpr CommandMode mode() const noexcept {
    return body.sync != nullptr ? CommandMode::Sync : CommandMode::Async;
  }
};

/// How many rows the table has.
inline constexpr std::size_t kCommandCount = 58;

/// Every row, sorted by name.
[[nodiscard]] std::span<const CommandRow> command_table() noexcept;

/// The row named exactly `name` (same length, same bytes), or nullptr. Allocates nothing.
[[nodiscard]] const CommandRow* find_command(std::string_view name) noexcept;

}  // namespace qvr::shell
