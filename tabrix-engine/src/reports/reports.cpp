/*
 * Stores a report as numbered pairs of objects, a definition and a manifest, plus one pointer
 * document that names the current number. A save creates the pair first and moves the pointer
 * last, on condition that the pointer still has the version the caller read, so a save that stops
 * halfway leaves objects that were never current. Readers that take the current report or its
 * history start from the pointer and accept just the numbers it has reached. The cleanup applies
 * the same test to decide which pairs to delete.
 */
#include "tabrix-engine/reports/reports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>
#include <utility>

#include "tabrix-core/json/form.hpp"
#include "tabrix-store/object_path.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::engine {

// Named rather than anonymous: the sources of the library compile in batches.
namespace report_pointer_document {

// The pointer as stored. "skipped" is left out when empty, so a pointer that never stepped over a
// number reads {"manifest":N} as before, and builds that know only "manifest" ignore the rest.
struct StoredPointer {
  std::uint64_t manifest = 0;
  // Numbers below manifest that were never current. They stay listed for good, since each save
  // carries the earlier ones over.
  std::vector<std::uint64_t> skipped;
};

constexpr core::json::FieldForm kStoredPointerFields[] = {
    core::json::field<&StoredPointer::manifest>("manifest"),
    core::json::field<&StoredPointer::skipped>("skipped").defaulted().skip_if_empty(),
};
constexpr core::json::RecordForm kStoredPointer{"struct Pointer", kStoredPointerFields};

const core::json::RecordForm& json_form(std::type_identity<StoredPointer>) { return kStoredPointer; }

}  // namespace report_pointer_document

using report_pointer_document::StoredPointer;

// With manifest 7 and skipped {5, 6}, the numbers 4 and 7 are reached, while 0, 5, 6 and 8 are
// not.
bool PointerRead::reached(std::uint64_t number) const {
  return number >= 1 && number <= manifest && std::find(skipped.begin(), skipped.end(), number) == skipped.end();
}

// Returns the number really used, which can be higher than the one asked for. Suppose the pointer
// stands at 4, version is 5, and dead saves left objects for 5 and 6. Creating 5 fails, the
// pointer proves unmoved, the listing gives 6 as highest, and the pair is created as 7. The
// pointer then becomes manifest 7 with 5 and 6 added to skipped.
boost::asio::awaitable<std::expected<std::uint64_t, EngineError>> commit_encoded_report_version(
    const store::DocumentStore& store, std::uint64_t version, EncodeManifestAt manifest_at,
    std::string definition_bytes, std::uint64_t tenant, std::uint64_t report,
    std::optional<store::ObjectVersion> expected_pointer) {
  // Every lost race, whichever write it hit, reads the same to the caller: it reads again.
  const auto raced = [&] {
    return std::unexpected(EngineError::version_conflict(
        fmt::format("report {} version {} was saved by someone else", report, version)));
  };
  // Whether the pointer still stands where the caller read it, so that nobody has saved since.
  const auto pointer_unmoved = [&]() -> boost::asio::awaitable<std::expected<bool, EngineError>> {
    // Without an expected pointer there is no earlier state to compare with, so a taken number on
    // a first save is reported as a lost race at once.
    if (!expected_pointer || version == 0) co_return false;
    auto pointer = co_await read_report_pointer(store, tenant, report);
    if (!pointer) co_return std::unexpected(std::move(pointer.error()));
    // Both tests are needed: the store version shows that the pointer was not rewritten, and the
    // number shows that the caller asked for the one right after it.
    co_return *pointer && (*pointer)->manifest == version - 1 && (*pointer)->version == *expected_pointer;
  };

  std::uint64_t number = version;
  for (std::uint64_t tries = 1;; ++tries) {
    // The definition goes first, so a manifest implies that its definition was written;
    // load_report_at_version relies on this when it calls a missing definition corrupt. The bytes
    // are not moved, because a later try needs them again.
    auto taken = co_await store.create_object(report_version_path(tenant, report, number), definition_bytes);
    // The manifest is encoded anew for each try because its number may have changed. If just this
    // create finds its path taken, the definition written above stays behind as a leftover.
    if (taken) taken = co_await store.create_object(report_manifest_path(tenant, report, number), manifest_at(number));
    if (taken) break;
    if (!taken.error().is_already_exists()) co_return std::unexpected(EngineError::from_store(std::move(taken.error())));
    // Tested after a failed create, so at most kReportVersionTries numbers are tried.
    if (tries == kReportVersionTries) co_return raced();
    auto unmoved = co_await pointer_unmoved();
    if (!unmoved) co_return std::unexpected(std::move(unmoved.error()));
    if (!*unmoved) co_return raced();
    // Dead saves may have left any run of numbers taken; stepping one at a time would let enough
    // of them make the report unsaveable.
    auto listed = co_await list_report_version_objects(store, tenant, report);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    // The map is ordered, so its last key is the highest number. Taking the larger of the two
    // keeps the search moving upwards even if the listing does not show the object just collided
    // with.
    const std::uint64_t highest = listed->empty() ? number : std::max(number, listed->rbegin()->first);
    // Adding one to the largest value would wrap to 0.
    if (highest == std::numeric_limits<std::uint64_t>::max()) co_return raced();
    number = highest + 1;
  }

  // The numbers between the standing pointer and this one were never current; the new pointer
  // says so, or the history would show them (a dead save's documents, or a loser's).
  StoredPointer moved{number, {}};
  if (expected_pointer) {
    auto standing = co_await read_report_pointer(store, tenant, report);
    if (!standing) co_return std::unexpected(std::move(standing.error()));
    // The skipped list must come from the very pointer being replaced; building on a newer one
    // would mix two histories.
    if (!*standing || (*standing)->version != *expected_pointer) co_return raced();
    moved.skipped = std::move((*standing)->skipped);
    // The range excludes both ends: standing at 4 and saving 7 adds 5 and 6, while the usual step
    // from 4 to 5 adds nothing.
    for (std::uint64_t passed = (*standing)->manifest + 1; passed < number; ++passed) moved.skipped.push_back(passed);
  }
  // The pointer can still move after the read above, so the write itself carries the expected
  // version, and a conflict here is one more lost race. This write is what makes the new number
  // current.
  auto pointer = co_await store::save_json(store, report_current_path(tenant, report), moved, expected_pointer);
  if (!pointer) {
    if (pointer.error().is_conflict()) co_return raced();
    co_return std::unexpected(EngineError::from_store(std::move(pointer.error())));
  }
  co_return number;
}

namespace {

// The number a version or manifest file name stands for: exactly 20 decimal digits and ".json".
std::optional<std::uint64_t> listed_version_number(std::string_view name) {
  constexpr std::size_t kDigits = 20;
  // For example "00000000000000000012.json" gives 12. The length test turns away shorter or longer
  // names before the digits are parsed.
  if (name.size() != kDigits + 5 || !name.ends_with(".json")) return std::nullopt;
  std::uint64_t number = 0;
  const char* end = name.data() + kDigits;
  // Twenty digits can exceed 64 bits, which from_chars reports as an error; a stray character
  // among them makes it stop before the end.
  const auto [stop, error] = std::from_chars(name.data(), end, number);
  if (error != std::errc() || stop != end) return std::nullopt;
  return number;
}

}  // namespace

// Groups what the store lists by number, in ascending order. A number appears even if just one of
// its two objects exists, which is how halfway saves come to light. Names of any other form are
// passed over.
boost::asio::awaitable<std::expected<std::map<std::uint64_t, ListedReportVersion>, EngineError>>
list_report_version_objects(const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t report) {
  // Listings give object paths; the report's folder is compared in that form.
  const std::string folder = store::ObjectPath::from_text(report_dir_path(tenant, report)).as_str() + "/";
  auto listed = co_await store.list_objects(report_dir_path(tenant, report));
  if (!listed) co_return std::unexpected(EngineError::from_store(std::move(listed.error())));
  std::map<std::uint64_t, ListedReportVersion> numbers;
  for (store::ObjectEntry& entry : *listed) {
    // The folder ends in a slash, so a sibling whose name merely begins with the same text does
    // not match.
    if (!entry.path.starts_with(folder)) continue;
    std::string_view rest = std::string_view(entry.path).substr(folder.size());
    if (rest.starts_with("versions/")) {
      rest.remove_prefix(9);
    } else if (rest.starts_with("manifests/")) {
      rest.remove_prefix(10);
    } else {
      continue;
    }
    const std::optional<std::uint64_t> number = listed_version_number(rest);
    if (!number) continue;
    ListedReportVersion& found = numbers[*number];
    // The first object sets the time and later ones can only raise it, so the age of a pair is
    // that of its youngest object.
    if (found.paths.empty() || found.newest < entry.last_modified) found.newest = entry.last_modified;
    found.paths.push_back(std::move(entry.path));
  }
  co_return numbers;
}

// Deletes objects of numbers that were never current and returns how many numbers, not objects,
// were dropped. A pointer that cannot be read sets its report aside while the others are still
// handled, and the first such error is returned at the end in place of the count. A failed listing
// or deletion ends the run at once.
boost::asio::awaitable<std::expected<std::uint64_t, EngineError>> remove_report_leftovers(
    const store::DocumentStore& store, std::uint64_t tenant, std::chrono::system_clock::time_point now,
    std::chrono::nanoseconds grace) {
  auto folders = co_await store.list_subdirectories(tenant_reports_path(tenant));
  if (!folders) co_return std::unexpected(EngineError::from_store(std::move(folders.error())));
  std::optional<EngineError> failed;
  std::uint64_t removed = 0;
  for (const store::ObjectPath& folder : *folders) {
    const std::string_view name = folder.filename();
    std::uint64_t report = 0;
    const auto [stop, error] = std::from_chars(name.data(), name.data() + name.size(), report);
    // Comparing with the printed number rejects names such as "007", which parse to 7 but are not
    // its plain decimal form.
    if (error != std::errc() || stop != name.data() + name.size() || std::to_string(report) != name) continue;
    // Listed before the pointer is read: a number that becomes current in between is then known
    // as reached.
    auto listed = co_await list_report_version_objects(store, tenant, report);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    auto pointer = co_await read_report_pointer(store, tenant, report);
    if (!pointer) {
      if (!failed) failed = std::move(pointer.error());
      continue;
    }
    // Without a pointer nothing tells which numbers were current, and a first save may still be
    // under way, so the folder is left alone.
    if (!*pointer) continue;
    std::vector<store::ObjectPath> leftovers;
    for (auto& [number, objects] : *listed) {
      if ((*pointer)->reached(number)) continue;
      // A number above the pointer may belong to a save that has yet to move it, so it is kept
      // until its youngest object is as old as the grace period. Numbers the pointer has passed
      // over get no such delay: with manifest 7 and skipped {5, 6}, 5 and 6 go at any age and 8
      // only after the grace.
      if (number > (*pointer)->manifest && now - objects.newest < grace) continue;
      ++removed;
      for (const std::string& path : objects.paths) {
        auto object = store::ObjectPath::parse(path);
        if (object) leftovers.push_back(std::move(*object));
      }
    }
    if (leftovers.empty()) continue;
    auto deleted = co_await store.delete_objects(std::move(leftovers));
    if (!deleted) co_return std::unexpected(EngineError::from_store(std::move(deleted.error())));
  }
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return removed;
}

// An error means the read failed, while an empty optional means that no pointer is stored. The
// version returned with the document is what a later save must pass as its expected pointer.
boost::asio::awaitable<std::expected<std::optional<PointerRead>, EngineError>> read_report_pointer(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t report) {
  auto read = co_await store::get_json<StoredPointer>(store, report_current_path(tenant, report));
  if (!read) co_return std::unexpected(EngineError::from_store(std::move(read.error())));
  if (!*read) co_return std::nullopt;
  co_return PointerRead{(*read)->document.manifest, std::move((*read)->version), std::move((*read)->document.skipped)};
}

boost::asio::awaitable<std::expected<ReportManifest, EngineError>> read_report_manifest(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t report, std::uint64_t version) {
  auto read = co_await store::get_json<ReportManifest>(store, report_manifest_path(tenant, report, version));
  if (!read) co_return std::unexpected(EngineError::from_store(std::move(read.error())));
  if (!*read) co_return std::unexpected(EngineError::not_found(fmt::format("report {} version {}", report, version)));
  co_return std::move((*read)->document);
}

// Does not consult the pointer, so the caller must already know that the number was reached;
// load_reached_report_version makes that check first.
boost::asio::awaitable<std::expected<ReportVersion, EngineError>> load_report_at_version(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t report, std::uint64_t version) {
  auto manifest = co_await read_report_manifest(store, tenant, report, version);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  auto definition = co_await store::get_json<core::json::Value>(store, report_version_path(tenant, report, version));
  if (!definition) co_return std::unexpected(EngineError::from_store(std::move(definition.error())));
  if (!*definition)
    co_return std::unexpected(
        EngineError::corrupt(fmt::format("report {} manifest {} names a missing definition", report, version)));
  co_return ReportVersion{std::move(*manifest), std::move((*definition)->document)};
}

boost::asio::awaitable<std::expected<ReportVersion, EngineError>> load_reached_report_version(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t report, std::uint64_t version) {
  auto pointer = co_await read_report_pointer(store, tenant, report);
  if (!pointer) co_return std::unexpected(std::move(pointer.error()));
  if (!*pointer || !(*pointer)->reached(version))
    co_return std::unexpected(EngineError::not_found(fmt::format("report {} version {}", report, version)));
  co_return co_await load_report_at_version(store, tenant, report, version);
}

// Walks down from the current number, newest first. Skipped numbers do not use up the limit:
// manifest 7 with skipped {5, 6} and a limit of 2 gives 7 and 4. Versions marked as deleted are
// listed too, and a reached version whose manifest is missing fails the whole call.
boost::asio::awaitable<std::expected<std::vector<ReportManifest>, EngineError>> list_report_versions(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t report, std::uint64_t limit) {
  auto pointer = co_await read_report_pointer(store, tenant, report);
  if (!pointer) co_return std::unexpected(std::move(pointer.error()));
  if (!*pointer) co_return std::unexpected(EngineError::not_found(fmt::format("report {}", report)));
  std::vector<ReportManifest> listed;
  for (std::uint64_t version = (*pointer)->manifest; version > 0 && listed.size() < limit; --version) {
    if (!(*pointer)->reached(version)) continue;
    auto manifest = co_await read_report_manifest(store, tenant, report, version);
    if (!manifest) co_return std::unexpected(std::move(manifest.error()));
    listed.push_back(std::move(*manifest));
  }
  co_return listed;
}

boost::asio::awaitable<std::expected<ReportVersion, EngineError>> load_current_report(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t report) {
  auto pointer = co_await read_report_pointer(store, tenant, report);
  if (!pointer) co_return std::unexpected(std::move(pointer.error()));
  if (!*pointer) co_return std::unexpected(EngineError::not_found(fmt::format("report {}", report)));
  auto loaded = co_await load_report_at_version(store, tenant, report, (*pointer)->manifest);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // A deleted report still has a pointer and a current version; the flag in that version's
  // manifest makes it read as not found here. Loading by version number does not look at the flag.
  if (loaded->manifest.deleted) co_return std::unexpected(EngineError::not_found(fmt::format("report {}", report)));
  co_return std::move(*loaded);
}

}  // namespace tabrix::engine
