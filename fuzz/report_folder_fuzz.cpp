// Any bytes as a report the desktop opens from disk, picked by the first byte:
//   - even: the bytes are one report file, opened as the web view opens it. An accepted file is
//     handed over byte for byte and noted first among the recent files, which are saved; only a
//     packed file ("PK") may be refused, and a refusal notes nothing.
//   - odd: the bytes describe a small unpacked report folder (a few files, folders and symbolic
//     links), which is written and read as one block. The block's records must be exactly the
//     tree's files that the walk keeps (not behind a link, not in a folder named ".…", not named
//     "….abf"), each once, with its content; a tree past none of the limits is never refused.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "qvr-desktop-core/documents/documents.hpp"
#include "qvr-desktop-core/settings/settings.hpp"
#include "scratch_folder.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tabrix;
using fuzz::check;

constexpr std::size_t kMaxEntries = 6;

std::string shown_text(std::string_view bytes) {
  return core::utf8::is_well_formed(bytes) ? std::string(bytes) : core::utf8::replace_malformed(bytes);
}

bool ends_in_abf(std::string name) {
  if (name.size() < 4) return false;
  std::transform(name.end() - 4, name.end(), name.end() - 4,
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return name.ends_with(".abf");
}

void check_document_file(std::string_view bytes) {
  const fs::path data = fuzz::scratch().fresh() / "data";
  const fs::path file = fuzz::scratch().path() / "docs" / "Sales.2024.qvrr";
  fuzz::put_file(file, bytes);
  check(fs::create_directory(data));
  auto state = qvr::desktop::DesktopState::open({data, "http://app.localhost", nullptr});
  auto read = qvr::desktop::document_read(*state, file.string());
  const auto recent = state->settings().recent;
  if (!read) {
    check(bytes.starts_with("PK") && !read.error().code.empty() && read.error().code != "io");
    check(recent.empty() && !fs::exists(data / "settings.json"));
    return;
  }
  check(*read == bytes);
  check(!recent.empty() && recent.front().path == file.string() && recent.front().name == "Sales.2024");
  check(qvr::desktop::read_settings_file(data / "settings.json").settings.recent == recent);
}

// A path below the folder from fuzz bytes: a NUL or "/" splits components, "." and ".." become
// "_", and empty components vanish.
std::vector<std::string> components_of(std::string_view raw) {
  std::vector<std::string> parts{std::string()};
  for (const char c : raw) {
    if (c == '/' || c == '\0') {
      if (!parts.back().empty()) parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  if (parts.back().empty()) parts.pop_back();
  for (std::string& part : parts)
    if (part == "." || part == "..") part = "_";
  return parts;
}

// Whether the walk reaches and keeps `parts` as a file: no folder on the way is hidden.
std::optional<std::string> kept_name(const std::vector<std::string>& parts) {
  std::string name;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string shown = shown_text(parts[i]);
    if (i + 1 < parts.size()) {
      if (shown.starts_with('.')) return std::nullopt;
      name += shown + "/";
    } else {
      if (ends_in_abf(shown)) return std::nullopt;
      name += shown;
    }
  }
  return name;
}

std::uint32_t block_length(std::string_view block, std::size_t at) {
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < 4; ++i) n |= std::uint32_t{static_cast<std::uint8_t>(block[at + i])} << (8 * i);
  return n;
}

void check_folder(std::string_view bytes) {
  const fs::path root = fuzz::scratch().fresh() / "Report";
  check(fs::create_directory(root));
  fuzz::InputCursor in(bytes);
  // Every regular file written, by its components. Nothing is written through a link, so that
  // each file lies at the one path it was written at.
  std::vector<std::pair<std::vector<std::string>, std::string>> files;
  for (std::size_t n = 0; n < kMaxEntries && !in.empty(); ++n) {
    const std::uint8_t kind = in.byte();
    const std::vector<std::string> parts = components_of(in.take(in.byte() % 24));
    const std::string_view content = in.take(in.byte());
    if (parts.empty()) continue;
    fs::path path = root;
    bool through_link = false;
    for (const std::string& part : parts) {
      through_link = through_link || fs::is_symlink(path);
      path /= part;
    }
    std::error_code ec;
    if (through_link) continue;
    fs::create_directories(path.parent_path(), ec);
    if (ec || fs::symlink_status(path, ec).type() != fs::file_type::not_found) continue;
    switch (kind % 4) {
      case 0:
      case 1: {
        fuzz::put_file(path, content);
        files.emplace_back(parts, std::string(content));
        break;
      }
      case 2:  // a link to whatever was written first, file or folder, or to nothing
        fs::create_symlink(files.empty() ? fs::path("missing") : root / files.front().first.front(), path, ec);
        break;
      case 3:
        fs::create_directory(path, ec);
        break;
    }
  }

  std::multimap<std::string, std::string> expected;
  for (const auto& [parts, content] : files)
    if (auto name = kept_name(parts)) expected.emplace(*name, content);

  auto block = qvr::desktop::folder_read(root.string());
  check(block.has_value());
  std::multimap<std::string, std::string> got;
  std::string_view rest = *block;
  while (!rest.empty()) {
    check(rest.size() >= 4);
    const std::uint32_t name_length = block_length(rest, 0);
    check(rest.size() >= 8 + std::size_t{name_length});
    const std::string name(rest.substr(4, name_length));
    const std::uint32_t content_length = block_length(rest, 4 + name_length);
    rest.remove_prefix(8 + std::size_t{name_length});
    check(rest.size() >= content_length);
    got.emplace(name, std::string(rest.substr(0, content_length)));
    rest.remove_prefix(content_length);
  }
  // Equal names (two spellings that are no UTF-8) may come in either order.
  auto sorted = [](const std::multimap<std::string, std::string>& m) {
    std::vector<std::pair<std::string, std::string>> v(m.begin(), m.end());
    std::sort(v.begin(), v.end());
    return v;
  };
  check(sorted(got) == sorted(expected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes = fuzz::as_text(data + 1, size - 1);
  if (data[0] % 2 == 0)
    check_document_file(bytes);
  else
    check_folder(bytes);
  return 0;
}
