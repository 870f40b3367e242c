/*
 * Keeps the per-user and per-month indexes of question records in line with the records
 * themselves. update_zororud_index loads one index, reads the record again, turns it into an entry
 * with parse_question_record and puts, replaces or removes that entry, writing only when something
 * changed. Parsing is lenient: a member of an unexpected kind counts as absent, and only a
 * non-zero id, a non-zero user and a readable time are required. Creation times are tried as
 * strict RFC 3339 first and then as a date-time without offset.
 */
#include "tabrix-engine/live/zororuds.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/time/date_time.hpp"
#include "tabrix-engine/updates/document_update.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

// Gives nothing both when the member is absent and when its value does not read as an id.
std::optional<std::uint64_t> record_id_member(const core::json::Object& record, std::string_view name) {
  const core::json::Value* value = record.find(name);
  return value == nullptr ? std::nullopt : read_record_id(*value);
}

// A member read as plain text: a JSON string's text; anything else, absence included, is empty.
std::string plain_text_member(const core::json::Object& record, std::string_view name) {
  const core::json::Value* value = record.find(name);
  const std::optional<std::string_view> text = value == nullptr ? std::nullopt : value->if_text();
  return text ? std::string(*text) : std::string();
}

// What a cursor over a date-time text without offset reads; every step gives false once the
// text stops fitting.
class NaiveDateTimeCursor {
 public:
  // Holds only a view, so the text must outlive the cursor.
  explicit NaiveDateTimeCursor(std::string_view text) : rest_(text) {}

  void skip_white_space() {
    const std::string_view trimmed = core::trim_white_space(rest_);
    // Text that is all white space is handled apart, because the subtraction below needs a trimmed
    // view that points into rest_.
    if (trimmed.empty()) {
      rest_ = {};
      return;
    }
    // The trim works on both ends, but only its start is used: "  T07 " becomes "T07 ", with the
    // space at the end left for a later step.
    rest_.remove_prefix(static_cast<std::size_t>(trimmed.data() - rest_.data()));
  }
  // On a mismatch nothing is consumed.
  bool literal(char c) {
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }
  // White space may stand before each separator, never after one.
  bool separator(char c) {
    skip_white_space();
    return literal(c);
  }
  // Takes as many digits as it may, up to max_digits, and leaves the rest: with limits 1 and 2,
  // "123" reads as 12 and leaves "3", on which the next separator then fails. Digits stay consumed
  // even when there are too few, so a false result means giving up on the text. The callers ask
  // for at most four digits, far from overflowing out.
  bool number(std::size_t min_digits, std::size_t max_digits, unsigned& out) {
    std::size_t n = 0;
    out = 0;
    for (; n < max_digits && n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9'; ++n)
      out = out * 10 + static_cast<unsigned>(rest_[n] - '0');
    rest_.remove_prefix(n);
    return n >= min_digits;
  }
  // "." and one or more digits, of which those past nanoseconds are dropped; nothing is 0.
  bool fraction(std::uint32_t& nanos) {
    nanos = 0;
    if (!literal('.')) return true;
    std::size_t n = 0;
    // n goes on counting past nine digits so that all of them are consumed, while only the first
    // nine add to the value.
    for (; n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9'; ++n)
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(rest_[n] - '0');
    // Scales short fractions up to nanoseconds: ".5" gives 5, then eight multiplications by ten
    // make it 500000000. With nine or more digits the loop does nothing.
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
    rest_.remove_prefix(n);
    // A "." with no digit after it is refused.
    return n > 0;
  }
  [[nodiscard]] bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Year-month-day "T" hours:minutes:seconds with an optional fraction, taken as UTC; white space
// may stand before each "-", before the "T", before each ":" and at the end.
std::optional<core::UtcDateTime> read_created_at_without_offset(std::string_view text) {
  NaiveDateTimeCursor at(text);
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
  // The chain stops at the first step that does not fit. The year needs exactly four digits and
  // the other parts one or two, so "2024-3-5T7:08:09" reads, while "2024- 3-5T7:08:09" does not,
  // as a number cannot start with a space.
  const bool read = at.number(4, 4, year) && at.separator('-') && at.number(1, 2, month) && at.separator('-') &&
                    at.number(1, 2, day) && at.separator('T') && at.number(1, 2, hour) && at.separator(':') &&
                    at.number(1, 2, minute) && at.separator(':') && at.number(1, 2, second) && at.fraction(nanos);
  if (!read) return std::nullopt;
  at.skip_white_space();
  // Anything left over, such as a "Z" or an offset, makes the text unreadable here.
  if (!at.at_end()) return std::nullopt;
  // Up to here only the number of digits was checked; from_civil decides whether they form a real
  // date and time.
  auto wall = core::NaiveDateTime::from_civil(year, month, day, hour, minute, second, nanos);
  if (!wall) return std::nullopt;
  return core::UtcDateTime(*wall);
}

// RFC 3339 as written: YYYY-MM-DD, "T", "t" or a space, HH:MM:SS, an optional fraction, then "Z",
// "z" or ±HH:MM, and nothing else. The core reader takes a wider form, so the shape is checked
// first and the values are left to it.
bool has_rfc3339_shape(std::string_view text) {
  // Checks the length before indexing, so a text that is too short simply fails to match.
  const auto digits = [&text](std::size_t from, std::size_t count) {
    if (text.size() < from + count) return false;
    for (std::size_t i = from; i < from + count; ++i)
      if (text[i] < '0' || text[i] > '9') return false;
    return true;
  };
  const auto at = [&text](std::size_t i, std::string_view choices) {
    return i < text.size() && choices.find(text[i]) != std::string_view::npos;
  };
  // Fixed positions: in "2024-03-05T07:08:09" the separators stand at 4, 7, 10, 13 and 16, and the
  // seconds end at 18, so the zone or fraction starts at 19.
  if (!(digits(0, 4) && at(4, "-") && digits(5, 2) && at(7, "-") && digits(8, 2) && at(10, "Tt ") && digits(11, 2) &&
        at(13, ":") && digits(14, 2) && at(16, ":") && digits(17, 2)))
    return false;
  std::size_t zone = 19;
  if (at(zone, ".")) {
    // Moves the zone past the fraction: for "2024-03-05T07:08:09.25Z" end goes from 20 to 22,
    // where the "Z" stands. No digits after the "." refuses the text.
    std::size_t end = zone + 1;
    while (digits(end, 1)) ++end;
    if (end == zone + 1) return false;
    zone = end;
  }
  // The size comparison is what refuses trailing text; a numeric offset such as "+02:00" takes
  // exactly six characters.
  if (at(zone, "Zz")) return text.size() == zone + 1;
  return at(zone, "+-") && digits(zone + 1, 2) && at(zone + 3, ":") && digits(zone + 4, 2) && text.size() == zone + 6;
}

std::optional<core::UtcDateTime> read_created_at(const core::json::Value* value) {
  const std::optional<std::string_view> text = value == nullptr ? std::nullopt : value->if_text();
  if (!text) return std::nullopt;
  // A text with this shape ends in a zone, which the reader without offset does not accept. So if
  // the core reader refuses its values, the fall-through gives nothing rather than a time with its
  // offset ignored.
  if (has_rfc3339_shape(*text)) {
    if (auto at = core::parse_rfc3339_utc(*text)) return *at;
  }
  return read_created_at_without_offset(*text);
}

std::optional<core::PageTarget> read_page_target(const core::json::Value* value) {
  const core::json::Object* target = value == nullptr ? nullptr : value->if_object();
  if (target == nullptr) return std::nullopt;
  const std::optional<std::uint64_t> report = record_id_member(*target, "reportId");
  // A target without a non-zero report id is dropped whole, while a missing page name only leaves
  // an empty text.
  if (!report || *report == 0) return std::nullopt;
  return core::PageTarget{*report, plain_text_member(*target, "pageName")};
}

// Keeps the order of the elements and leaves out those that `read` gives nothing for, so one bad
// element does not cost the rest. A value that is absent or not an array gives an empty list.
template <class T, class Read>
std::vector<T> read_list(const core::json::Value* value, Read read) {
  std::vector<T> out;
  const core::json::Array* list = value == nullptr ? nullptr : value->if_array();
  if (list == nullptr) return out;
  for (const core::json::Value& element : *list)
    if (auto item = read(element)) out.push_back(std::move(*item));
  return out;
}

// A filter without an operator counts as equality. The comparison is exact, so "EQ" is not one of
// these.
bool is_equality_op(std::string_view op) {
  return op.empty() || op == "=" || op == "eq" || op == "in" || op == "is" || op == "equals";
}

// `text` without White_Space at its end.
std::string_view trim_end(std::string_view text) {
  const std::string_view trimmed = core::trim_white_space(text);
  if (trimmed.empty()) return {};
  // Counts from the start of text to the end of the trimmed view, so white space at the front is
  // kept.
  return text.substr(0, static_cast<std::size_t>(trimmed.data() + trimmed.size() - text.data()));
}

// Decides whether an entry has a place in the index that key names. The month is compared as text,
// so the key must hold it the way month_log_path writes it, such as "2024-03".
bool belongs(const core::IndexEntry& entry, const ZororudIndexKey& key) {
  if (const auto* user = std::get_if<ZororudIndexKey::ByUser>(&key.key)) return entry.user_id == user->user;
  return month_log_path(entry.created_at) == std::get<ZororudIndexKey::ByMonth>(key.key).month;
}

// Newest first; among equal times the larger id first.
bool newer_first(const core::IndexEntry& a, const core::IndexEntry& b) {
  // The id breaks ties, so entries with equal times have a definite order and rebuilding the same
  // index gives the same sequence.
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  return a.zororud_id > b.zororud_id;
}

// A question record as the index reads it. Records were written by many versions, so each member
// takes whatever it finds and keeps only what reads as its kind: a member of another kind reads as
// its absence, and only the id, the user and the time decide whether an entry can be made.
struct QuestionRecord {
  // Optional so that an absent id can be told from a present one; parse_question_record refuses
  // both an absent id and 0.
  std::optional<std::uint64_t> zororud_id;
  std::optional<std::uint64_t> user_id;
  std::optional<core::UtcDateTime> created_at;
  std::vector<core::SourceRef> sources;
  std::vector<std::string> filters;
  std::optional<core::PageTarget> page_target;
  std::string question;
  std::string workflow;
  std::string type;
  std::string outcome;
  // This and the other optional ids below go into the entry as read, without the check against 0
  // that the record's own id gets.
  std::optional<std::uint64_t> saved_report_id;
  std::optional<std::uint64_t> saved_query_id;
  std::optional<std::uint64_t> added_as_page_index;
  std::optional<std::uint64_t> parent_zororud_id;
  std::optional<std::uint64_t> rerun_of;
  // Joined with failed into the entry's single has_error.
  bool has_error = false;
  /// Whether `status` is exactly "failed".
  bool failed = false;
};

// Reads a member's value whole, whatever its kind, and keeps what `Take` makes of it.
template <class M, M (*Take)(const core::json::Value&)>
std::expected<void, core::json::Error> read_question_member(core::json::Source& s, M& out) {
  // Reading into a generic value first consumes the member completely, whatever its kind, so a
  // surprising kind is left to Take and does not fail the record. Only an error from reading the
  // JSON itself is passed on.
  core::json::Value found;
  if (auto read = core::json::read_json(s, found); !read) return read;
  out = Take(found);
  return {};
}

template <class M>
void write_question_member(core::json::Sink& k, const M& in) {
  using core::json::write_json;
  // The using-declaration makes the json overloads visible for standard types such as std::string,
  // whose own namespace would not lead to them.
  write_json(k, in);
}

// Only the flag is kept, so any status other than "failed" is written as null, which
// question_failed reads back as false.
void write_question_status(core::json::Sink& k, const bool& failed) {
  if (failed) {
    k.string("failed");
  } else {
    k.null();
  }
}

std::string question_text(const core::json::Value& value) {
  const std::optional<std::string_view> text = value.if_text();
  return text ? std::string(*text) : std::string();
}
// The wrappers from here on give the readers above the one signature that question_member accepts
// as its Take argument, a function from a JSON value to the member's type.
std::optional<core::UtcDateTime> question_created_at(const core::json::Value& value) { return read_created_at(&value); }
std::vector<core::SourceRef> question_sources(const core::json::Value& value) {
  return read_list<core::SourceRef>(&value, read_source_ref);
}
std::vector<std::string> question_filters(const core::json::Value& value) {
  return read_list<std::string>(&value, read_filter_text);
}
std::optional<core::PageTarget> question_page_target(const core::json::Value& value) { return read_page_target(&value); }
// Only a JSON true counts; the text "true" or the number 1 reads as false.
bool question_flag(const core::json::Value& value) { return value.if_bool() != nullptr && *value.if_bool(); }
bool question_failed(const core::json::Value& value) {
  // A value that is not text gives an empty optional, which does not equal "failed".
  return value.if_text() == std::optional<std::string_view>("failed");
}

// Ties the member P to a JSON key, reading with Take and writing the member as it stands. The
// defaulted form lets a record without the key still read.
template <auto P, class M, M (*Take)(const core::json::Value&)>
constexpr core::json::FieldForm question_member(std::string_view key) {
  return core::json::field<P>(key).defaulted().template codec<read_question_member<M, Take>, write_question_member<M>>();
}

template <auto P>
constexpr core::json::FieldForm question_id(std::string_view key) {
  return question_member<P, std::optional<std::uint64_t>, read_record_id>(key);
}

template <auto P>
constexpr core::json::FieldForm question_text_member(std::string_view key) {
  return question_member<P, std::string, question_text>(key);
}

// Maps JSON keys to members. A new member needs a line here to be read, and a line in
// parse_question_record to reach the index. `status` has a writer of its own because its member is
// a bool while the JSON holds a text.
constexpr core::json::FieldForm kQuestionRecordFields[] = {
    question_id<&QuestionRecord::zororud_id>("zororudId"),
    question_id<&QuestionRecord::user_id>("userId"),
    question_member<&QuestionRecord::created_at, std::optional<core::UtcDateTime>, question_created_at>("createdAt"),
    question_member<&QuestionRecord::sources, std::vector<core::SourceRef>, question_sources>("sources"),
    question_member<&QuestionRecord::filters, std::vector<std::string>, question_filters>("filters"),
    question_member<&QuestionRecord::page_target, std::optional<core::PageTarget>, question_page_target>("pageTarget"),
    question_text_member<&QuestionRecord::question>("question"),
    question_text_member<&QuestionRecord::workflow>("workflow"),
    question_text_member<&QuestionRecord::type>("type"),
    question_text_member<&QuestionRecord::outcome>("outcome"),
    question_id<&QuestionRecord::saved_report_id>("savedReportId"),
    question_id<&QuestionRecord::saved_query_id>("savedQueryId"),
    question_id<&QuestionRecord::added_as_page_index>("addedAsPageIndex"),
    question_id<&QuestionRecord::parent_zororud_id>("parentZororudId"),
    question_id<&QuestionRecord::rerun_of>("rerunOf"),
    question_member<&QuestionRecord::has_error, bool, question_flag>("hasError"),
    core::json::field<&QuestionRecord::failed>("status")
        .defaulted()
        .codec<read_question_member<bool, question_failed>, write_question_status>(),
};
constexpr core::json::RecordForm kQuestionRecord{"struct QuestionRecord", kQuestionRecordFields, false};

// Argument-dependent lookup finds this overload through the type argument of std::type_identity,
// so it has to stay in a namespace associated with QuestionRecord.
const core::json::RecordForm& json_form(std::type_identity<QuestionRecord>) { return kQuestionRecord; }

}  // namespace




std::string zororud_index_path(std::uint64_t tenant, const ZororudIndexKey& key) {
  if (const auto* user = std::get_if<ZororudIndexKey::ByUser>(&key.key)) {
    return questions_user_path(tenant, user->user);
  }
  return questions_month_path(tenant, std::get<ZororudIndexKey::ByMonth>(key.key).month);
}

// Year and month of the UTC time, padded so that March 2024 gives "2024-03". It serves as the
// month's key in belongs, so changing the format would detach entries from existing month indexes.
std::string month_log_path(const core::UtcDateTime& at) {
  return fmt::format("{:04}-{:02}", at.wall().year(), at.wall().month());
}

// Accepts a number or a decimal text with white space around it, so 7 and " 7 " both give 7. A
// negative number, or a value of another kind, gives nothing. Zero is let through; callers that
// need a real id check for it themselves.
std::optional<std::uint64_t> read_record_id(const core::json::Value& value) {
  if (const auto* u = value.if_unsigned()) return *u;
  if (const auto* i = value.if_signed(); i != nullptr && *i >= 0) return static_cast<std::uint64_t>(*i);
  if (const auto text = value.if_text()) return core::parse_unsigned_decimal(core::trim_white_space(*text));
  return std::nullopt;
}

std::optional<core::SourceRef> read_source_ref(const core::json::Value& value) {
  const core::json::Object* source = value.if_object();
  if (source == nullptr) return std::nullopt;
  const std::optional<std::uint64_t> id = record_id_member(*source, "id");
  // The id is the one member a source must have. A kind that is missing or not text becomes
  // "dataset", and such a name becomes empty.
  if (!id) return std::nullopt;
  const core::json::Value* kind = source->find("kind");
  const std::optional<std::string_view> kind_text = kind == nullptr ? std::nullopt : kind->if_text();
  return core::SourceRef{kind_text ? std::string(*kind_text) : std::string("dataset"), *id,
                         plain_text_member(*source, "name")};
}

// A text is taken as already readable and returned unchanged. An object is put together from its
// field, operator and values, and anything else gives nothing, so read_list leaves it out.
std::optional<std::string> read_filter_text(const core::json::Value& value) {
  if (const auto text = value.if_text()) return std::string(*text);
  const core::json::Object* filter = value.if_object();
  if (filter == nullptr) return std::nullopt;
  const std::string field = plain_text_member(*filter, "field");
  const std::string op = plain_text_member(*filter, "op");
  std::string values;
  const core::json::Value* listed = filter->find("values");
  if (const core::json::Array* list = listed == nullptr ? nullptr : listed->if_array()) {
    for (const core::json::Value& v : *list) {
      if (!values.empty()) values += ", ";
      const auto text = v.if_text();
      // Texts go in without quotes, while other values appear as their JSON, so 5 stays 5.
      values += text ? std::string(*text) : core::json::write_json_text(v);
    }
  }
  // Equality drops the operator: field "Region", operator "in" and values "North" and "South" give
  // "Region: North, South". Other operators are shown, as in "Price > 5".
  if (is_equality_op(op)) return fmt::format("{}: {}", field, values);
  // Without values the pattern ends in a space, which the trim removes.
  return std::string(trim_end(fmt::format("{} {} {}", field, op, values)));
}

// Gives either a complete entry or the reason why none can be made. update_zororud_index treats
// any such reason as having no entry.
std::expected<core::IndexEntry, std::string> parse_question_record(const core::json::Value& record) {
  if (record.if_object() == nullptr) return std::unexpected("an zororud is a JSON object");
  auto read = core::json::read_json_value<QuestionRecord>(record);
  // Every member reads whatever it finds, so an object always reads.
  if (!read) return std::unexpected(std::move(read.error().message));
  // An id of 0 counts as missing, and so does one that could not be read.
  if (!read->zororud_id || *read->zororud_id == 0) return std::unexpected("zororudId is missing");
  if (!read->user_id || *read->user_id == 0) return std::unexpected("userId is missing");
  if (!read->created_at) return std::unexpected("createdAt is missing or not a date-time");

  core::IndexEntry entry;
  entry.zororud_id = *read->zororud_id;
  entry.user_id = *read->user_id;
  entry.created_at = *read->created_at;
  entry.sources = std::move(read->sources);
  entry.filters = std::move(read->filters);
  entry.page_target = std::move(read->page_target);
  entry.question = std::move(read->question);
  entry.workflow = std::move(read->workflow);
  entry.type = std::move(read->type);
  entry.outcome = std::move(read->outcome);
  entry.saved_report_id = read->saved_report_id;
  entry.saved_query_id = read->saved_query_id;
  entry.added_as_page_index = read->added_as_page_index;
  entry.parent_zororud_id = read->parent_zororud_id;
  entry.rerun_of = read->rerun_of;
  // Either sign of trouble marks the entry: an explicit hasError or a status of "failed".
  entry.has_error = read->has_error || read->failed;
  return entry;
}

asio::awaitable<store::StoreResult<std::optional<core::json::Value>>> read_question_record(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t question) {
  std::string path = question_record_path(tenant, question);
  auto got = co_await store::get_json<core::json::Value>(store, std::move(path));
  if (!got) co_return std::unexpected(std::move(got.error()));
  // A missing record is an empty result, kept apart from a store error: the first removes the
  // index entry, the second stops the update.
  if (!*got) co_return std::nullopt;
  co_return std::move((*got)->document);
}

// Works from the stored record rather than from an entry handed in, so the same call serves a
// question that is new, changed or deleted, and repeating it with the record unchanged changes
// nothing more.
asio::awaitable<std::expected<void, EngineError>> update_zororud_index(Engine& engine, std::uint64_t tenant,
                                                                      std::uint64_t question, ZororudIndexKey key) {
  // The record is read after the index on every attempt: a write over the version read then
  // carries a record at least as new as any writer that changed the index before it.
  auto bring_in_line = [&](core::ZororudIndex& index) -> asio::awaitable<std::expected<DocumentChange, EngineError>> {
    auto record = co_await read_question_record(engine.store(), tenant, question);
    if (!record) co_return std::unexpected(EngineError::from_store(std::move(record.error())));
    std::optional<core::IndexEntry> entry;
    if (*record) {
      auto parsed = parse_question_record(**record);
      // A record that does not parse, or belongs under another user or month, leaves entry empty,
      // so an entry it had in this index is taken out below.
      if (parsed && belongs(*parsed, key)) entry = std::move(*parsed);
    }
    // The copy allows a comparison at the end, so an index that came out the same is not written
    // again.
    const core::ZororudIndex before = index;
    // Removes every entry with this id, so the push below cannot leave a duplicate.
    std::erase_if(index.entries, [&](const core::IndexEntry& e) { return e.zororud_id == question; });
    if (entry) {
      index.entries.push_back(std::move(*entry));
      std::stable_sort(index.entries.begin(), index.entries.end(), newer_first);
    }
    // An absent index reads as the empty one, so it stays absent when nothing goes in it.
    co_return index == before ? DocumentChange::Keep : DocumentChange::Write;
  };
  std::string path = zororud_index_path(tenant, key);
  // The label copies the path before the path is moved into the update call below.
  UpdateRetries retries(static_cast<int>(kZororudIndexAttempts), fmt::format("Ask history index {}", path));
  // Points at the engine's own generator, so the engine must outlive the retries.
  retries.contention_pause = &engine.random();
  auto updated = co_await update_json_document<core::ZororudIndex>(engine.store(), std::move(path),
                                                                   std::move(retries), bring_in_line);
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return std::expected<void, EngineError>{};
}

}  // namespace tabrix::engine
