// Any bytes as the desktop's recovery folder: a few files, each named and filled by the input
// (names ending in ".json", ".qvrr", ".json.tmp" or as given). The list offered back must hold
// exactly the records of the files the folder's rules keep, each written again in a form that
// reads back to it; a listed id that is a valid one gives back its copy's bytes, or "io" when the
// copy is missing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/clock.hpp"
#include "qvr-desktop-core/desktop/recovery_copies.hpp"
#include "scratch_folder.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tabrix;
using fuzz::check;

constexpr std::size_t kMaxFiles = 4;
constexpr std::string_view kSuffixes[] = {".json", ".qvrr", ".json.tmp", ""};

// One file name from fuzz bytes: no "/" or NUL in it, never "." or "..".
std::string file_name(std::string_view raw, std::string_view suffix) {
  std::string name(raw);
  std::ranges::replace(name, '/', '_');
  std::ranges::replace(name, '\0', '_');
  name += suffix;
  if (name.empty() || name == "." || name == "..") name = "_";
  return name;
}

bool kept_record_name(std::string_view name) {
  return core::utf8::is_well_formed(name) && name.size() > 5 && name.ends_with(".json");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path data_folder = fuzz::scratch().fresh() / "data";
  const fs::path folder = data_folder / qvr::desktop::kRecoveryFolderName;
  check(fs::create_directories(folder));
  fuzz::InputCursor in(fuzz::as_text(data, size));
  std::map<std::string, std::string> files;
  for (std::size_t n = 0; n < kMaxFiles && !in.empty(); ++n) {
    const std::uint8_t kind = in.byte();
    const std::string name = file_name(in.take(kind >> 3), kSuffixes[kind % std::size(kSuffixes)]);
    const std::uint8_t low = in.byte();
    const std::string_view content = in.take(std::size_t{low} | std::size_t{in.byte()} << 8);
    if (files.contains(name)) continue;
    fuzz::put_file(folder / name, content);
    files.emplace(name, std::string(content));
  }

  std::vector<qvr::desktop::Recovery> expected;
  for (const auto& [name, content] : files) {
    if (!kept_record_name(name)) continue;
    if (auto record = core::json::read_json_text<qvr::desktop::Recovery>(content)) expected.push_back(*record);
  }
  auto state = qvr::desktop::DesktopState::open({data_folder, "http://app.localhost", nullptr});
  std::vector<qvr::desktop::Recovery> listed = qvr::desktop::recovery_list(*state);
  auto by_id = [](const qvr::desktop::Recovery& a, const qvr::desktop::Recovery& b) {
    return std::tie(a.id, a.path, a.saved_at) < std::tie(b.id, b.path, b.saved_at);
  };
  std::ranges::sort(listed, by_id);
  std::ranges::sort(expected, by_id);
  check(listed == expected);

  for (const qvr::desktop::Recovery& record : listed) {
    const std::string written = core::json::write_json_text(record);
    auto again = core::json::read_json_text<qvr::desktop::Recovery>(written);
    check(again.has_value() && *again == record);
    auto copy = qvr::desktop::recovery_read(*state, record.id);
    if (!qvr::desktop::is_recovery_id(record.id)) {
      check(!copy && copy.error().code == "badRequest");
      continue;
    }
    const auto stored = files.find(record.id + ".qvrr");
    if (stored == files.end())
      check(!copy && copy.error().code == "io");
    else
      check(copy.has_value() && *copy == stored->second);
  }
  return 0;
}
