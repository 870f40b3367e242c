// The session file's plaintext: the jar's records in the stored cookie form, whose domain and
// expiry are externally tagged unions ({"HostOnly": host}, "NotPresent"; {"AtUtc": time},
// "SessionEnd") and whose path is a [text, from-attribute] pair.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "cloud/cloud_session.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"

namespace qvr::shell::cloud {
namespace {

namespace json = tabrix::core::json;
using platform::CookieDomainKind;
using tabrix::core::UtcDateTime;

// Empty tags for the alternatives that carry no data. Each is its own type, so the variant can
// tell them apart without any text.
struct NoDomain {};
struct EmptyDomain {};
struct SessionEnd {};

// In the order of `CookieDomainKind` after the two named kinds: host-only, suffix.
struct StoredDomain : std::variant<std::string, std::string, NoDomain, EmptyDomain> {
  using variant::variant;
};
// The inherited constructors let a bare `UtcDateTime` or `SessionEnd` convert to this type, which
// `stored` relies on for both of its cases.
struct StoredExpiry : std::variant<UtcDateTime, SessionEnd> {
  using variant::variant;
};

// One element of the file's array, for example {"raw_cookie": "a=1", "path": ["/x", true],
// "domain": {"HostOnly": "h"}, "expires": "SessionEnd"}.
struct StoredCookie {
  std::string raw_cookie;
  // The flag is the record's `path_from_attribute`; `stored` and `held` must keep it second, after
  // the path's text.
  std::pair<std::string, bool> path;
  StoredDomain domain;
  StoredExpiry expires;
};

// Kept in the order of `StoredDomain`'s alternatives. The first two both hold a string, so their
// type cannot tell them apart and only the position does; `stored_domain` and `held_domain` count
// on the same numbering.
constexpr json::VariantForm kDomainVariants[] = {
    json::newtype_variant<std::string>("HostOnly", "HostOnly"),
    json::newtype_variant<std::string>("Suffix", "Suffix"),
    json::unit_variant("NotPresent", "NotPresent"),
    json::unit_variant("Empty", "Empty"),
};
constexpr json::UnionForm kDomain =
    json::union_form<StoredDomain>("CookieDomain", json::UnionStyle::External, {}, kDomainVariants);

constexpr json::VariantForm kExpiryVariants[] = {
    json::newtype_variant<UtcDateTime>("AtUtc", "AtUtc"),
    json::unit_variant("SessionEnd", "SessionEnd"),
};
constexpr json::UnionForm kExpiry =
    json::union_form<StoredExpiry>("CookieExpiration", json::UnionStyle::External, {}, kExpiryVariants);

// Found by argument-dependent lookup from the generic reader and writer.
const json::UnionForm& json_form(std::type_identity<StoredDomain>) { return kDomain; }
const json::UnionForm& json_form(std::type_identity<StoredExpiry>) { return kExpiry; }

// The quoted names are the keys in the file: changing one changes the stored format, while a C++
// member can be renamed freely.
constexpr json::FieldForm kStoredCookieFields[] = {
    json::field<&StoredCookie::raw_cookie>("raw_cookie"),
    json::field<&StoredCookie::path>("path"),
    json::field<&StoredCookie::domain>("domain"),
    json::field<&StoredCookie::expires>("expires"),
};
constexpr json::RecordForm kStoredCookie{"struct Cookie", kStoredCookieFields};
const json::RecordForm& json_form(std::type_identity<StoredCookie>) { return kStoredCookie; }

StoredDomain stored_domain(const platform::CookieDomain& domain) {
  switch (domain.kind) {
    // The index is spelled out because two alternatives are strings: a plain string would be
    // ambiguous and not compile.
    case CookieDomainKind::hostOnly: return StoredDomain(std::in_place_index<0>, domain.host);
    case CookieDomainKind::suffix: return StoredDomain(std::in_place_index<1>, domain.host);
    case CookieDomainKind::notPresent: return NoDomain{};
    case CookieDomainKind::empty: return EmptyDomain{};
  }
  // Reached only by a kind outside the four enumerators, which is then stored as "NotPresent".
  return NoDomain{};
}

// The inverse of `stored_domain`, by index rather than by type. A new alternative needs its own
// case here, or the default would turn it into `empty`.
platform::CookieDomain held_domain(const StoredDomain& domain) {
  switch (domain.index()) {
    case 0: return {CookieDomainKind::hostOnly, std::get<0>(domain)};
    case 1: return {CookieDomainKind::suffix, std::get<1>(domain)};
    case 2: return {CookieDomainKind::notPresent, {}};
    default: return {CookieDomainKind::empty, {}};
  }
}

// Cookie dates are kept within the years a count of nanoseconds reaches, so an instant from the
// file outside them (written by no save of ours) is moved to the nearest end, keeping its meaning.
platform::Clock::wall_time_point wall_time(const UtcDateTime& time) {
  using platform::Clock;
  if (auto sys = time.to_sys_time()) return std::chrono::time_point_cast<Clock::wall_time_point::duration>(*sys);
  // The sign of the seconds picks the end: a date in the year 3000 becomes the latest instant and
  // stays in the future, one in the year 1000 becomes the earliest and stays expired.
  return time.unix_seconds() < 0 ? Clock::wall_time_point::min() : Clock::wall_time_point::max();
}

StoredCookie stored(const platform::CookieRecord& record) {
  // A record without an expiry keeps this value and is written as "SessionEnd".
  StoredExpiry expires = SessionEnd{};
  if (record.expires)
    expires = UtcDateTime::from_sys_time(std::chrono::time_point_cast<std::chrono::nanoseconds>(*record.expires));
  return StoredCookie{record.raw_cookie, {record.path, record.path_from_attribute}, stored_domain(record.domain),
                      std::move(expires)};
}

// Takes the cookie's texts by move, so the caller must not read them afterwards.
platform::CookieRecord held(StoredCookie&& cookie) {
  platform::CookieRecord record;
  record.raw_cookie = std::move(cookie.raw_cookie);
  record.path = std::move(cookie.path.first);
  record.path_from_attribute = cookie.path.second;
  record.domain = held_domain(cookie.domain);
  // For "SessionEnd" the record's expiry stays unset, which `stored` turns back into "SessionEnd".
  if (const auto* at = std::get_if<UtcDateTime>(&cookie.expires)) record.expires = wall_time(*at);
  return record;
}

}  // namespace

std::string cloud_session_plaintext(const std::vector<platform::CookieRecord>& records) {
  std::vector<StoredCookie> out;
  out.reserve(records.size());
  for (const platform::CookieRecord& record : records) out.push_back(stored(record));
  std::string text = json::write_json_pretty(out);
  text.push_back('\n');
  return text;
}

// All or nothing: a text that does not read as a whole gives nullopt, while an empty array gives
// an empty vector, so callers can tell a bad file from an empty jar.
std::optional<std::vector<platform::CookieRecord>> read_cloud_session_plaintext(std::string_view text) {
  auto read = json::read_json_text<std::vector<StoredCookie>>(text);
  if (!read) return std::nullopt;
  std::vector<platform::CookieRecord> records;
  records.reserve(read->size());
  for (StoredCookie& cookie : *read) records.push_back(held(std::move(cookie)));
  return records;
}

}  // namespace qvr::shell::cloud
