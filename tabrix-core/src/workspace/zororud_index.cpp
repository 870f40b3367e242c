/*
 * Describes the JSON shape of the index of asked questions and of the erasures recorded beside it.
 * ZororudIndex is the outer record, holding entries with their sources and page targets, and
 * erasures with a date and a count. Most fields use the plain field mapping, but an erasure date
 * goes through its own codec, which refuses text that is not a real calendar day.
 */
#include "tabrix-core/workspace/zororud_index.hpp"

#include "tabrix-core/time/date_time.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

// Expects digits and checks nothing; is_calendar_date tests the characters before calling it. An
// empty text gives 0.
unsigned digits(std::string_view text) {
  unsigned n = 0;
  for (char c : text) n = n * 10 + static_cast<unsigned>(c - '0');
  return n;
}

// "YYYY-MM-DD" naming a day the calendar has.
bool is_calendar_date(std::string_view text) {
  // The length test comes first because the indexing that follows relies on ten characters.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  // Right shape is not enough: "2024-02-30" passes the tests above and is refused here, while
  // "2024-02-29" is accepted.
  return NaiveDateTime::from_civil(digits(text.substr(0, 4)), digits(text.substr(5, 2)), digits(text.substr(8, 2)))
      .has_value();
}

constexpr std::string_view kDateExpecting = "a date YYYY-MM-DD";

std::expected<void, json::Error> read_date(json::Source& s, std::string& out) {
  // peek() first: on text it passes the whitespace before the value, which read_string() does not.
  if (s.peek() != json::Token::String) return std::unexpected(s.invalid_type(kDateExpecting));
  auto text = s.read_string();
  if (!text) return std::unexpected(std::move(text.error()));
  // out is assigned only after this check, so on each error path the caller's string keeps its old
  // value.
  if (!is_calendar_date(*text)) return std::unexpected(s.invalid_value(json::found_string(*text), kDateExpecting));
  out = std::string(*text);
  return {};
}

// Writes the string unchecked, so code that fills a date itself must supply the YYYY-MM-DD form;
// otherwise read_date will refuse the result later.
void write_date(json::Sink& k, const std::string& in) { k.string(in); }

constexpr FieldForm kPageTargetFields[] = {
    field<&PageTarget::report_id>("reportId"),
    field<&PageTarget::page_name>("pageName").defaulted(),
};
constexpr RecordForm kPageTarget{"struct PageTarget", kPageTargetFields};

constexpr FieldForm kSourceRefFields[] = {
    field<&SourceRef::kind>("kind"),
    field<&SourceRef::id>("id"),
    field<&SourceRef::name>("name").defaulted(),
};
constexpr RecordForm kSourceRef{"struct SourceRef", kSourceRefFields};

// The six fields marked element_needed are neither defaulted nor skipped when empty, unlike the
// optional keys in most other records. Keep the mark on them when editing this table.
constexpr FieldForm kIndexEntryFields[] = {
    field<&IndexEntry::zororud_id>("zororudId"),
    field<&IndexEntry::user_id>("userId"),
    field<&IndexEntry::created_at>("createdAt"),
    field<&IndexEntry::question>("question"),
    field<&IndexEntry::workflow>("workflow"),
    field<&IndexEntry::type>("type"),
    field<&IndexEntry::outcome>("outcome"),
    field<&IndexEntry::sources>("sources"),
    field<&IndexEntry::filters>("filters"),
    field<&IndexEntry::saved_report_id>("savedReportId").element_needed(),
    field<&IndexEntry::saved_query_id>("savedQueryId").element_needed(),
    field<&IndexEntry::page_target>("pageTarget").element_needed(),
    field<&IndexEntry::added_as_page_index>("addedAsPageIndex").element_needed(),
    field<&IndexEntry::parent_zororud_id>("parentZororudId").element_needed(),
    field<&IndexEntry::rerun_of>("rerunOf").element_needed(),
    field<&IndexEntry::has_error>("hasError"),
};
constexpr RecordForm kIndexEntry{"struct IndexEntry", kIndexEntryFields};

constexpr FieldForm kMonthErasureFields[] = {
    field<&MonthErasure::date>("date").codec<read_date, write_date>(),
    field<&MonthErasure::count>("count"),
};
constexpr RecordForm kMonthErasure{"struct MonthErasure", kMonthErasureFields};

// Both lists are defaulted, but only erasures is also skipped when empty, so an index without
// erasures is written with entries alone.
constexpr FieldForm kZororudIndexFields[] = {
    field<&ZororudIndex::entries>("entries").defaulted(),
    field<&ZororudIndex::erasures>("erasures").defaulted().skip_if_empty(),
};
constexpr RecordForm kZororudIndex{"struct ZororudIndex", kZororudIndexFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<PageTarget>) { return kPageTarget; }
const json::RecordForm& json_form(std::type_identity<SourceRef>) { return kSourceRef; }
const json::RecordForm& json_form(std::type_identity<IndexEntry>) { return kIndexEntry; }
const json::RecordForm& json_form(std::type_identity<MonthErasure>) { return kMonthErasure; }
const json::RecordForm& json_form(std::type_identity<ZororudIndex>) { return kZororudIndex; }

}  // namespace tabrix::core
