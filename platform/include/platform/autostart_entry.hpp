#pragma once
// Starting the program when the user signs in, as a freedesktop session does it: a desktop entry
// "com.quorvia.desktop.desktop" in the folder "autostart" of the user's configuration folder
// ($XDG_CONFIG_HOME, else ~/.config: the caller finds it and passes it in). The entry's Exec line
// runs this executable with "--autostart", the path quoted and escaped by the desktop-entry rules
// so that any path, spaces, quotes, dollars, backslashes and percent signs included, comes back
// as one argument. The program counts as registered when the entry exists and its Exec line's
// program is this executable; registering writes the entry whole through the atomic replace (a
// session starting at that moment never reads half a file), unregistering removes it; either is
// on disk, the autostart folder's entry for it synced, once the call returns, so that a power loss
// right after never brings back the choice the user just changed. The writes go through the
// `FileSystem` given (the machine's own when none is).
//
// Blocking (small file reads and writes); safe from any thread, two writers of one folder at once
// included (the atomic replace locks its temporary file).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qvr::platform {

class FileSystem;

/// The entry's file name.
inline constexpr std::string_view kAutostartEntryName = "com.quorvia.desktop.desktop";

/// `config_folder`/autostart/com.quorvia.desktop.desktop.
[[nodiscard]] std::filesystem::path autostart_entry_path(const std::filesystem::path& config_folder);

/// The entry's bytes: "[Desktop Entry]", "Type=Application", "Name=Quorvia" and
/// `Exec="{executable}" --autostart`, one a line, each ending in "\n".
[[nodiscard]] std::string autostart_entry_text(const std::filesystem::path& executable);

/// `text` as one double-quoted argument of an Exec value, then escaped as a desktop entry's
/// string value: inside the quotes '"', '`', '$' and '\' get a backslash and '%' is doubled; then
/// every '\' is doubled and a newline, tab or carriage return becomes "\n", "\t", "\r".
[[nodiscard]] std::string quoted_exec_argument(std::string_view text);

/// The program (the first argument) of the Exec value of the "[Desktop Entry]" group of `entry`,
/// read back by the same rules; none when the group has no Exec key or its first argument does not
/// read (an unclosed quote, a lone '%').
[[nodiscard]] std::optional<std::string> desktop_entry_program(std::string_view entry);

/// Whether the entry exists and names `executable` as its program. The text says why it could not
/// be told (the file there but unreadable; the folder not one).
[[nodiscard]] std::expected<bool, std::string> autostart_registered(const std::filesystem::path& config_folder,
                                                                    const std::filesystem::path& executable);

/// Writes the entry for `executable`, making the autostart folder (0700 when it is new) as
/// needed; the text names what failed.
[[nodiscard]] std::expected<void, std::string> register_autostart(const std::filesystem::path& config_folder,
                                                                  const std::filesystem::path& executable,
                                                                  FileSystem* file_system = nullptr);

/// Removes the entry; nothing there counts as done.
[[nodiscard]] std::expected<void, std::string> unregister_autostart(const std::filesystem::path& config_folder,
                                                                    FileSystem* file_system = nullptr);

}  // namespace qvr::platform
