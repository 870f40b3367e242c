/*
 * Decides which snapshots a retention policy keeps, checks such a policy before it is used, and
 * gives the snapshot settings their JSON forms. check_retention refuses contradictory or empty
 * rules, and retention_keeps then judges one snapshot at a time by the date at the start of its
 * text. Both turn periods into dates with span_cutoff, and both read month days as either a number
 * or the word "last".
 */
#include "tabrix-core/dataset/snapshot.hpp"

#include <algorithm>

#include "time/civil.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/dataset/schema.hpp"

namespace tabrix::core {
namespace {

constexpr std::string_view kLast = "last";

std::expected<void, std::string> refuse(std::string_view message) { return std::unexpected(std::string(message)); }

// Accepts 31 although some months are shorter; in those months it simply matches no date. "last"
// is the way to name a month's final day whatever its length.
bool valid_month_day(const MonthDay& d) {
  if (const auto* n = std::get_if<std::uint32_t>(&d)) return *n >= 1 && *n <= 31;
  return std::get<std::string>(d) == kLast;
}

bool month_day_matches(const MonthDay& d, const NaiveDateTime& date) {
  if (const auto* n = std::get_if<std::uint32_t>(&d)) return *n == date.day();
  return std::get<std::string>(d) == kLast && date.day() == civil::days_in_month(date.year(), date.month());
}

using json::field;
using json::FieldForm;
using json::RecordForm;

// Untagged means that the JSON value itself tells the alternatives apart: a number is a day and a
// string is text. The form takes any string, so it is valid_month_day that limits it to "last".
constexpr json::VariantForm kMonthDayVariants[] = {
    json::newtype_variant<std::uint32_t>(),
    json::newtype_variant<std::string>(),
};
constexpr json::UnionForm kMonthDay =
    json::union_form<MonthDay>("MonthDay", json::UnionStyle::Untagged, {}, kMonthDayVariants);

constexpr FieldForm kThenKeepFields[] = {
    field<&ThenKeep::weekdays>("weekdays").skip_if_empty(),
    field<&ThenKeep::month_days>("monthDays").skip_if_empty(),
};
constexpr RecordForm kThenKeep{"struct ThenKeep", kThenKeepFields};

constexpr FieldForm kSnapshotRetentionFields[] = {
    field<&SnapshotRetention::keep_all>("keepAll"),
    field<&SnapshotRetention::then_keep>("thenKeep"),
    field<&SnapshotRetention::drop_older_than>("dropOlderThan"),
};
constexpr RecordForm kSnapshotRetention{"struct SnapshotRetention", kSnapshotRetentionFields};

constexpr FieldForm kSnapshotSettingsFields[] = {
    field<&SnapshotSettings::field>("field").defaulted(),
    field<&SnapshotSettings::stamped>("stamped").defaulted(),
    field<&SnapshotSettings::lock_older>("lockOlder").defaulted(),
    field<&SnapshotSettings::retention>("retention").skip_if_empty(),
};
constexpr RecordForm kSnapshotSettings{"struct SnapshotSettings", kSnapshotSettingsFields};

}  // namespace

const json::UnionForm& json_form(std::type_identity<MonthDay>) { return kMonthDay; }
const json::RecordForm& json_form(std::type_identity<ThenKeep>) { return kThenKeep; }
const json::RecordForm& json_form(std::type_identity<SnapshotRetention>) { return kSnapshotRetention; }
const json::RecordForm& json_form(std::type_identity<SnapshotSettings>) { return kSnapshotSettings; }

// Absent rules pass, so a policy with nothing set is valid. The first broken rule decides the
// message.
std::expected<void, std::string> check_retention(const SnapshotRetention& policy) {
  constexpr std::string_view kPeriod = "a retention period needs a count of at least 1";
  if (policy.keep_all && policy.keep_all->count < 1) return refuse(kPeriod);
  if (policy.drop_older_than && policy.drop_older_than->count < 1) return refuse(kPeriod);
  if (const auto& then = policy.then_keep) {
    const bool weekdays = then->weekdays && !then->weekdays->empty();
    const bool month_days = then->month_days && !then->month_days->empty();
    // Tests whether the other list is present, not whether it is filled: weekdays {1} beside an
    // empty monthDays list falls through to the refusal. This matters because retention_keeps
    // looks at weekdays first and would ignore the other list.
    if (weekdays && !then->month_days) {
      if (std::any_of(then->weekdays->begin(), then->weekdays->end(), [](std::uint8_t d) { return d > 6; }))
        return refuse("weekdays are 0 (Sunday) to 6 (Saturday)");
    } else if (month_days && !then->weekdays) {
      if (!std::all_of(then->month_days->begin(), then->month_days->end(), valid_month_day))
        return refuse("month days are 1 to 31, or \"last\"");
    } else {
      return refuse("thenKeep needs exactly one of weekdays or monthDays, with at least one day");
    }
  }
  // The periods are compared by the dates they reach back to from one fixed day, not by their
  // counts, so the verdict does not depend on when the check runs. Equal cutoffs are refused, as
  // they leave thenKeep no dates to choose from.
  if (policy.keep_all && policy.drop_older_than) {
    const NaiveDateTime reference = *NaiveDateTime::from_civil(2001, 1, 1);
    if (!(span_cutoff(*policy.drop_older_than, reference) < span_cutoff(*policy.keep_all, reference)))
      return refuse("dropOlderThan must be longer than keepAll");
  }
  return {};
}

// The rules apply in order: drop, keep all, then the chosen days. With cutoffs of 2024-01-01 for
// dropping and 2024-03-01 for keeping all, and month day "last", 2023-12-31 goes, 2024-03-05
// stays, 2024-02-29 stays and 2024-02-28 goes. A date equal to a cutoff counts as inside the
// period.
bool retention_keeps(const SnapshotRetention& policy, std::string_view snapshot, const NaiveDateTime& today) noexcept {
  // Text that does not start with a readable date is kept, so a snapshot whose age is unknown is
  // not dropped.
  if (snapshot.size() < 10) return true;
  const auto read = civil::read_ymd(snapshot.substr(0, 10));
  if (!read) return true;
  const NaiveDateTime date = *read;
  if (policy.drop_older_than && date < span_cutoff(*policy.drop_older_than, today)) return false;
  if (policy.keep_all && !(date < span_cutoff(*policy.keep_all, today))) return true;
  if (!policy.then_keep) return true;
  if (const auto& weekdays = policy.then_keep->weekdays) {
    const unsigned wd = civil::weekday(date.days());
    return std::find(weekdays->begin(), weekdays->end(), wd) != weekdays->end();
  }
  if (const auto& month_days = policy.then_keep->month_days)
    return std::any_of(month_days->begin(), month_days->end(),
                       [&](const MonthDay& d) { return month_day_matches(d, date); });
  return false;
}

// Compares the name exactly, without trimming or folding case. Null means either no snapshot
// settings or no field of that name; otherwise the pointer is into schema.fields and lasts only
// while that list is unchanged.
const FieldDef* snapshot_field_entry(const DatasetSchema& schema) noexcept {
  if (!schema.rows.snapshot) return nullptr;
  const std::string& name = schema.rows.snapshot->field;
  for (const FieldDef& f : schema.fields)
    if (f.name == name) return &f;
  return nullptr;
}

}  // namespace tabrix::core
