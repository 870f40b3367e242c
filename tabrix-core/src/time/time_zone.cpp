#include "tabrix-core/time/time_zone.hpp"

#include <date/tz.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "time/posix_tz_rule.hpp"

namespace tabrix::core {
namespace {

// A zone of the database with the rule its file gives for the time after its table.
struct ZoneEntry {
  const date::time_zone* zone = nullptr;
  std::optional<PosixTzRule> footer;
  /// The file's last transition: `footer` governs the instants after it.
  std::int64_t footer_after = std::numeric_limits<std::int64_t>::min();
};

const ZoneEntry& as_entry(const void* zone) noexcept { return *static_cast<const ZoneEntry*>(zone); }

// No zone's offset reaches a day, so a wall-clock time further than this from the footer's first
// instant maps through one side only.
constexpr std::int64_t kFooterMargin = 2 * 86'400;

// Zone files are a few kilobytes; anything far larger is not one.
constexpr std::size_t kZoneFileLimit = 1 << 20;

// The wall clock read as if it were a UTC instant, in whole seconds; the fraction is kept aside.
std::int64_t wall_seconds(const NaiveDateTime& t) noexcept {
  return t.days() * 86'400 + static_cast<std::int64_t>(t.second_of_day());
}

// `t` moved by `seconds`, as an instant; nothing outside the supported years.
std::optional<UtcDateTime> shifted(const NaiveDateTime& t, std::int64_t seconds) noexcept {
  auto moved = t.add_seconds(seconds);
  if (!moved) return std::nullopt;
  return UtcDateTime(*moved);
}

// A zone name that, appended to the zoneinfo folder, stays inside it: relative path components of
// the characters zone names use, none of them "." or "..".
bool is_plain_zone_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > 255) return false;
  std::size_t begin = 0;
  while (begin <= name.size()) {
    const std::size_t end = std::min(name.find('/', begin), name.size());
    const std::string_view part = name.substr(begin, end - begin);
    if (part.empty() || part == "." || part == "..") return false;
    for (const char c : part) {
      const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || c == '+' || c == '.';
      if (!allowed) return false;
    }
    begin = end + 1;
  }
  return true;
}

// The folder date/tz reads its zone files from, chosen as it chooses it.
const std::string& zoneinfo_folder() {
  static const std::string folder = [] {
    struct stat info {};
    if (::stat("/usr/share/zoneinfo/uclibc", &info) == 0 && S_ISDIR(info.st_mode))
      return std::string("/usr/share/zoneinfo/uclibc");
    return std::string("/usr/share/zoneinfo");
  }();
  return folder;
}

std::optional<std::string> read_zone_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kZoneFileLimit) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The entry of `zone`, made on first use. A file whose footer cannot be read or holds no rule
// leaves the zone as date/tz reads it: its last offset holds.
ZoneEntry make_entry(const date::time_zone* zone) {
  ZoneEntry entry;
  entry.zone = zone;
  if (!is_plain_zone_name(zone->name())) return entry;
  const auto bytes = read_zone_file(zoneinfo_folder() + "/" + zone->name());
  if (!bytes) return entry;
  const auto footer = read_tzif_footer(*bytes);
  if (!footer) return entry;
  entry.footer = PosixTzRule::parse(footer->rule);
  if (footer->last_transition) entry.footer_after = *footer->last_transition;
  return entry;
}

// Entries live as long as the process, so that every `TimeZone` value stays valid wherever it is
// kept; there are as many as the database has zones at most.
const ZoneEntry* entry_for(const date::time_zone* zone) {
  static std::mutex mutex;
  static auto* entries = new std::unordered_map<const date::time_zone*, std::unique_ptr<const ZoneEntry>>();
  const std::lock_guard lock(mutex);
  auto& slot = (*entries)[zone];
  if (!slot) slot = std::make_unique<const ZoneEntry>(make_entry(zone));
  return slot.get();
}

}  // namespace

std::optional<TimeZone> TimeZone::find(std::string_view name) noexcept {
  // The file "localtime" is the machine's own zone, which nothing here may depend on.
  if (name.empty() || name == "localtime") return std::nullopt;
  try {
    return TimeZone(entry_for(date::locate_zone(name)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TimeZone TimeZone::find_or_utc(std::string_view name) noexcept {
  auto zone = find(name);
  return zone ? *zone : TimeZone();
}

std::string_view TimeZone::name() const noexcept {
  return zone_ == nullptr ? std::string_view("UTC") : std::string_view(as_entry(zone_).zone->name());
}

std::int32_t TimeZone::offset_at(const UtcDateTime& instant) const noexcept {
  if (zone_ == nullptr) return 0;
  const ZoneEntry& entry = as_entry(zone_);
  const std::int64_t at = wall_seconds(instant.wall());
  if (entry.footer && at > entry.footer_after) return entry.footer->offset_at(at);
  try {
    const date::sys_seconds when{std::chrono::seconds{at}};
    return static_cast<std::int32_t>(entry.zone->get_info(when).offset.count());
  } catch (const std::exception&) {
    return 0;
  }
}

std::optional<NaiveDateTime> TimeZone::wall_clock(const UtcDateTime& instant) const noexcept {
  return instant.wall().add_seconds(offset_at(instant));
}

LocalTimeMapping TimeZone::map_local(const NaiveDateTime& local) const noexcept {
  LocalTimeMapping out;
  if (zone_ == nullptr) {
    out.kind = LocalTimeMapping::Kind::Unique;
    out.earlier = out.later = UtcDateTime(local);
    return out;
  }
  const ZoneEntry& entry = as_entry(zone_);
  const std::int64_t wall = wall_seconds(local);

  // The offsets under which the clocks read `local`: the table's answers for the instants up to
  // its last transition, the footer's for those after it. Near that transition both may count.
  std::int32_t offsets[4];
  int count = 0;
  auto add = [&](std::int32_t offset) {
    if (std::find(offsets, offsets + count, offset) == offsets + count) offsets[count++] = offset;
  };
  const bool footer_only = entry.footer && wall - kFooterMargin > entry.footer_after;
  if (!footer_only) {
    date::local_info info;
    try {
      info = entry.zone->get_info(date::local_seconds{std::chrono::seconds{wall}});
    } catch (const std::exception&) {
      return out;
    }
    auto add_from_table = [&](const date::sys_info& side) {
      const auto offset = static_cast<std::int32_t>(side.offset.count());
      if (!entry.footer || wall - offset <= entry.footer_after) add(offset);
    };
    if (info.result != date::local_info::nonexistent) add_from_table(info.first);
    if (info.result == date::local_info::ambiguous) add_from_table(info.second);
  }
  if (entry.footer && wall + kFooterMargin > entry.footer_after) {
    const PosixTzRule::LocalOffsets rule = entry.footer->local_offsets(wall);
    for (int i = 0; i < rule.count; ++i)
      if (wall - rule.offsets[i] > entry.footer_after) add(rule.offsets[i]);
  }

  if (count == 0) return out;
  std::optional<UtcDateTime> earliest;
  std::optional<UtcDateTime> latest;
  for (int i = 0; i < count; ++i) {
    const auto at = shifted(local, -offsets[i]);
    if (!at) return out;
    if (!earliest || *at < *earliest) earliest = at;
    if (!latest || *at > *latest) latest = at;
  }
  out.kind = count == 1 ? LocalTimeMapping::Kind::Unique : LocalTimeMapping::Kind::Ambiguous;
  out.earlier = *earliest;
  out.later = *latest;
  return out;
}

}  // namespace tabrix::core
