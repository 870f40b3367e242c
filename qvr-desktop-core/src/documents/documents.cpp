/*
 * Reads report files and report folders for the desktop app and keeps the list of recent documents
 * in the settings. A single file is read whole, checked and then noted as recent, in that order. A
 * folder is walked into a FolderWalk, which first plans the files with their sizes and then packs
 * them into one byte string of length-prefixed names and contents. Paths and names kept as text
 * pass through one UTF-8 repair, since file names on disk may hold arbitrary bytes.
 */
#include "qvr-desktop-core/documents/documents.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <utility>

#include "desktop/small_files.hpp"
#include "desktop/state_time.hpp"
#include "qvr-desktop-core/command_error.hpp"
#include "desktop/folder_listing.hpp"
#include "qvr-desktop-core/typed/typed_texts.hpp"
#include "typed/report_file_limits.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace qvr::desktop {
namespace {

namespace fs = std::filesystem;
using qvr::connect::CmdError;

std::string document_text(std::string_view bytes) {
  if (tabrix::core::utf8::is_well_formed(bytes)) return std::string(bytes);
  return tabrix::core::utf8::replace_malformed(bytes);
}

CmdError document_error(std::string_view code, std::string message) {
  return CmdError{std::string(code), std::move(message), std::nullopt, std::nullopt, std::nullopt};
}

// Writes the length as four bytes, lowest first, so 258 becomes 02 01 00 00. The four bytes must
// already be in the block at `at`, and the cast needs a length that fits 32 bits.
void put_block_length(std::string& block, std::size_t at, std::size_t length) {
  const auto n = static_cast<std::uint32_t>(length);
  for (int i = 0; i < 4; ++i) block[at + static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
}

bool ends_in_abf(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  for (char& c : tail) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return tail == ".abf";
}

// The walk lists every file first and the block is read in a second pass, into room taken once
// for the sizes the listing gave: a block grown file by file would be copied and faulted in again
// at each doubling.
struct FolderFile {
  fs::path path;
  std::string name;
  std::size_t size = 0;
};

struct FolderWalk {
  const std::string& path;
  std::vector<FolderFile> files;
  std::size_t planned = 0;  ///< the block's bytes by the sizes listed

  CmdError too_large() const { return document_error("tooLarge", path + " holds more than a report folder should"); }

  std::expected<void, CmdError> plan_file(const fs::directory_entry& entry, std::string name) {
    if (files.size() + 1 > kFolderBlockMaxFiles) return std::unexpected(too_large());
    std::error_code sized;
    const std::uintmax_t size = entry.file_size(sized);
    if (sized) return std::unexpected(command_error_io(sized));
    // The lone size test comes first so that the sum after it cannot wrap round. `planned` stays
    // at or below the limit, which keeps the subtraction from going under zero. The 8 is the two
    // four-byte lengths: name `a/x.txt` with 3 bytes of content takes 7 + 8 + 3 = 18.
    if (size > kFolderBlockMaxBytes || name.size() + 8 + size > kFolderBlockMaxBytes - planned) {
      return std::unexpected(too_large());
    }
    planned += name.size() + 8 + static_cast<std::size_t>(size);
    files.push_back({entry.path(), std::move(name), static_cast<std::size_t>(size)});
    return {};
  }

  std::expected<std::string, CmdError> read_block() const {
    std::string block;
    block.reserve(planned + 1);
    for (const FolderFile& file : files) {
      const std::size_t head = block.size();
      // Checked again on the real block, because files may have grown since planning. Passing it
      // also keeps `content` within the limit for the subtraction below.
      if (file.name.size() + 8 > kFolderBlockMaxBytes - head) return std::unexpected(too_large());
      block.append(4, '\0');
      put_block_length(block, head, file.name.size());
      block.append(file.name);
      block.append(4, '\0');
      const std::size_t content = block.size();
      // Bounded by what is left, so a file that grew since it was listed cannot pass the limit.
      auto read = append_file_bytes(file.path, kFolderBlockMaxBytes - content, block);
      if (!read) {
        if (read.error() == std::errc::file_too_large) return std::unexpected(too_large());
        return std::unexpected(command_error_io(read.error()));
      }
      // Filled in from the bytes really appended, so the length is right even if the file changed
      // size since the listing.
      put_block_length(block, content - 4, block.size() - content);
    }
    return block;
  }
};

}  // namespace

// Gives the last path component without its last extension, after dropping trailing slashes and
// `/.` parts in turn: `/a/b.qvrr/./` gives `b`, `x.tar.gz` gives `x.tar`. A leading dot starts no
// extension, so `.notes` stays whole. A path with no name, such as `/` or `..`, gives an empty
// string.
std::string document_name(std::string_view path) {
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (!path.ends_with("/.")) break;
    path.remove_suffix(2);
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  const std::size_t dot = name.rfind('.');
  return document_text(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
}

void note_recent_document(DesktopState& state, std::string_view path) {
  std::string text = document_text(path);
  std::string name = document_name(path);
  const tabrix::core::UtcDateTime now = state_wall_now(state);
  state.with_settings(
      [&](Settings& settings) { note_recent_file(settings.recent, std::move(text), std::move(name), now); });
  state.save_settings();
}

std::vector<RecentFile> recent_list(const DesktopState& state) {
  const std::vector<RecentFile> recent =
      state.with_settings([](const Settings& settings) { return settings.recent; });
  return existing_recent_files(recent);
}

void recent_forget(DesktopState& state, std::string_view path) {
  // Compared with the path as stored, which note_recent_document has passed through document_text.
  state.with_settings([&](Settings& settings) {
    std::erase_if(settings.recent, [&](const RecentFile& entry) { return entry.path == path; });
  });
  state.save_settings();
}

std::expected<std::string, CmdError> document_read(DesktopState& state, const std::string& path) {
  auto bytes = read_file_bytes(fs::path(path), kReportFileMaxBytes);
  if (!bytes) {
    if (bytes.error() == std::errc::file_too_large) return std::unexpected(report_file_too_large());
    return std::unexpected(command_error_io(bytes.error()));
  }
  // A report refused here is not added to the recent list, nor is one that could not be read.
  if (auto checked = check_report_file_typed_texts(*bytes); !checked) return std::unexpected(std::move(checked.error()));
  note_recent_document(state, path);
  return std::move(*bytes);
}

std::expected<std::string, CmdError> folder_read(const std::string& path) {
  const fs::path root(path);
  std::error_code looked;
  if (!fs::is_directory(root, looked)) return std::unexpected(document_error("notFound", path + " is not a folder"));

  FolderWalk walk{path, {}, 0};
  std::vector<std::pair<fs::path, std::string>> stack{{root, std::string()}};
  std::vector<fs::directory_entry> entries;
  while (!stack.empty()) {
    // Moved out before the pop, because pushing subfolders below may reallocate the stack.
    auto [folder, prefix] = std::move(stack.back());
    stack.pop_back();
    entries.clear();
    std::error_code error;
    fs::directory_iterator listing(folder, error);
    if (error) return std::unexpected(command_error_io(error));
    for (auto at = fs::begin(listing); at != fs::end(listing); at.increment(error)) {
      if (error) break;
      entries.push_back(*at);
    }
    std::stable_sort(entries.begin(), entries.end(), file_name_less);
    for (const fs::directory_entry& entry : entries) {
      std::error_code kind;
      // Links are passed over, so the walk cannot loop through one or leave the folder by it. An
      // entry whose kind can't be read is passed over too.
      if (entry.is_symlink(kind) || kind) continue;
      const std::string name = document_text(entry.path().filename().native());
      if (entry.is_directory(kind)) {
        // Folders starting with a dot are left out, though files starting with one are kept.
        // Subfolders are visited after the files of this folder, last one first.
        if (!name.starts_with('.')) stack.emplace_back(entry.path(), prefix + name + "/");
      } else if (entry.is_regular_file(kind) && !ends_in_abf(name)) {
        if (auto planned = walk.plan_file(entry, prefix + name); !planned) {
          return std::unexpected(std::move(planned.error()));
        }
      }
    }
  }
  return walk.read_block();
}

}  // namespace qvr::desktop
