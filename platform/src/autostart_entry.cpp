/*
 * Registers a program to start with the desktop session by writing an entry file below a config
 * folder, tells whether that entry names a given executable, and removes it. Writing applies two
 * layers of escaping to the path, and reading undoes them in the opposite order, so the two sides
 * must change together. The file is the only state: the check parses it anew on each call.
 */
#include "platform/autostart_entry.hpp"

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "platform/atomic_replace.hpp"
#include "platform/file_system.hpp"
#include "platform/regular_file.hpp"

namespace qvr::platform {

namespace {

constexpr std::string_view kGroup = "[Desktop Entry]";
// Far past any entry; a larger file is nobody's entry and is not read whole.
constexpr std::uintmax_t kMaxEntryBytes = 1 << 20;

std::string failure(std::string_view what, const std::filesystem::path& path, const std::error_code& error) {
  return std::string(what) + " " + path.string() + ": " + error.message();
}

// The carriage return is dropped at the end only, so that lines ending in "\r\n" compare like
// plain ones. The result points into the caller's text.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

/// A string value's escapes undone; an unknown escape is kept as written.
std::string unescaped_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash that ends the value has nothing to escape and stays as it is.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char next = value[++i];
    switch (next) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += next; break;
    }
  }
  return out;
}

/// The first argument of an Exec value whose string escapes are undone, field codes kept.
std::optional<std::string> first_argument(std::string_view exec) {
  // Gives nothing when the value is blank, when an opening quote is never closed, or when a
  // percent sign is not doubled. What follows the first argument is not looked at.
  std::size_t i = 0;
  while (i < exec.size() && (exec[i] == ' ' || exec[i] == '\t')) ++i;
  if (i == exec.size()) return std::nullopt;
  std::string raw;
  if (exec[i] == '"') {
    for (++i;; ++i) {
      if (i == exec.size()) return std::nullopt;
      const char c = exec[i];
      if (c == '"') break;
      if (c == '\\' && i + 1 < exec.size()) {
        const char next = exec[i + 1];
        // Inside quotes a backslash goes only before these four characters; before any other it is
        // part of the text.
        if (next == '"' || next == '`' || next == '$' || next == '\\') {
          raw += next;
          ++i;
          continue;
        }
      }
      raw += c;
    }
  } else {
    while (i < exec.size() && exec[i] != ' ' && exec[i] != '\t') raw += exec[i++];
  }
  // The program itself carries no field code: only "%%", a percent sign.
  std::string program;
  for (std::size_t k = 0; k < raw.size(); ++k) {
    if (raw[k] != '%') {
      program += raw[k];
      continue;
    }
    // So "100%%" gives "100%", while "%f" or a percent sign at the end gives no program at all.
    if (k + 1 == raw.size() || raw[k + 1] != '%') return std::nullopt;
    program += '%';
    ++k;
  }
  return program;
}

}  // namespace

std::filesystem::path autostart_entry_path(const std::filesystem::path& config_folder) {
  return config_folder / "autostart" / std::string(kAutostartEntryName);
}

// Quotes first, then escapes the quoted text as a string value, which is why a backslash in the
// path ends up as four. For /opt/a$b the first pass gives "/opt/a\$b" and the second "/opt/a\\$b";
// a percent sign is doubled so that it is not taken for a field code. Newlines must be escaped, or
// they would end the Exec line early.
std::string quoted_exec_argument(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';
  }
  quoted += '"';
  std::string value;
  for (const char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c; break;
    }
  }
  return value;
}

std::string autostart_entry_text(const std::filesystem::path& executable) {
  return std::string(kGroup) + "\nType=Application\nName=Quorvia\nExec=" + quoted_exec_argument(executable.string()) +
         " --autostart\n";
}

// The first Exec line in the group decides: if its value does not parse, the result is empty and
// later lines are not tried. Another group's header ends the search until the group's own header
// comes again, so an Exec elsewhere does not count.
std::optional<std::string> desktop_entry_program(std::string_view entry) {
  bool in_group = false;
  while (!entry.empty()) {
    const std::size_t end = entry.find('\n');
    // Without a final newline, end is npos and substr takes all that is left, so the last line is
    // still read.
    const std::string_view line = trimmed(entry.substr(0, end));
    entry.remove_prefix(end == std::string_view::npos ? entry.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_group = line == kGroup;
      continue;
    }
    if (!in_group) continue;
    const std::size_t equals = line.find('=');
    // The whole key must match, so "TryExec" is passed over, while spaces around the equals sign
    // do no harm.
    if (equals == std::string_view::npos || trimmed(line.substr(0, equals)) != "Exec") continue;
    return first_argument(unescaped_value(trimmed(line.substr(equals + 1))));
  }
  return std::nullopt;
}

// Compares the program as text with the path given, without resolving links, and ignores the
// arguments after it. An entry that is absent, too large or naming another program is false; other
// read failures are errors, so a caller can tell "no" from "unknown".
std::expected<bool, std::string> autostart_registered(const std::filesystem::path& config_folder,
                                                      const std::filesystem::path& executable) {
  const std::filesystem::path path = autostart_entry_path(config_folder);
  auto read = read_regular_file(file_system_or_real(nullptr), path, kMaxEntryBytes);
  // A file where a folder of the path should be leaves no entry there either.
  if (!read && (read.error() == ENOENT || read.error() == ENOTDIR)) return false;
  // Too large to be the entry this program writes.
  if (!read && read.error() == EFBIG) return false;
  if (!read) return std::unexpected(failure("could not read", path, {read.error(), std::system_category()}));
  const std::string& text = *read;
  const std::optional<std::string> program = desktop_entry_program(text);
  return program.has_value() && *program == executable.string();
}

std::expected<void, std::string> register_autostart(const std::filesystem::path& config_folder,
                                                    const std::filesystem::path& executable, FileSystem* file_system) {
  FileSystem& files = file_system_or_real(file_system);
  const std::filesystem::path path = autostart_entry_path(config_folder);
  std::filesystem::path unmade;
  // The folders must exist first, since the temporary file is created in the same folder as the
  // entry.
  if (const int err = make_durable_folders(files, path.parent_path(), unmade, 0700))
    return std::unexpected(failure("could not make", unmade, {err, std::system_category()}));
  // Not a ".desktop" name: a session reading the folder meanwhile never takes it for an entry.
  std::filesystem::path temp = path;
  temp += ".tmp";
  AtomicReplaceOptions options;
  options.file_system = &files;
  auto replaced = atomic_replace(path, temp, autostart_entry_text(executable), options);
  // The failing path may be the temporary file, the entry or its folder, so the message takes it
  // from the error.
  if (!replaced) return std::unexpected(failure("could not write", replaced.error().path, replaced.error().error));
  return {};
}

std::expected<void, std::string> unregister_autostart(const std::filesystem::path& config_folder,
                                                      FileSystem* file_system) {
  FileSystem& files = file_system_or_real(file_system);
  const std::filesystem::path path = autostart_entry_path(config_folder);
  if (const int err = unlink_durably(files, path))
    return std::unexpected(failure("could not remove", path, {err, std::system_category()}));
  return {};
}

}  // namespace qvr::platform
