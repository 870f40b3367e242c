#include "tabrix-core/storage/record.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/scanner.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

constexpr FieldForm kRecordFields[] = {
    field<&Record::record_id>("recordId"),
    field<&Record::version>("version"),
    field<&Record::fields>("fields"),
    field<&Record::field_versions>("fieldVersions"),
    field<&Record::deleted>("deleted").defaulted().skip_if_default(),
    field<&Record::key>("key").skip_if_empty(),
};
constexpr RecordForm kRecord{"struct Record", kRecordFields};

constexpr FieldForm kPostingFields[] = {
    field<&Posting::label>("label"),
    field<&Posting::ids>("ids"),
};
constexpr RecordForm kPosting{"struct Posting", kPostingFields};

constexpr FieldForm kIndexStateFields[] = {
    field<&IndexState::filter_id>("filterId"),
    field<&IndexState::field_id>("fieldId"),
    field<&IndexState::field_ids>("fieldIds").defaulted(),
    field<&IndexState::postings>("postings"),
};
constexpr RecordForm kIndexState{"struct IndexState", kIndexStateFields};

// In the array form the keys must be given (as null for none); only the filter may be left out.
constexpr FieldForm kIndexDeltaEntryFields[] = {
    field<&IndexDeltaEntry::field_id>("fieldId"),
    field<&IndexDeltaEntry::filter_id>("filterId"),
    field<&IndexDeltaEntry::record_id>("recordId"),
    field<&IndexDeltaEntry::old_key>("oldKey").element_needed(),
    field<&IndexDeltaEntry::new_key>("newKey").element_needed(),
    field<&IndexDeltaEntry::label>("label"),
};
constexpr RecordForm kIndexDeltaEntry{"struct IndexDeltaEntry", kIndexDeltaEntryFields};

// The same members, with an absent filter left out rather than written as null.
constexpr FieldForm kIndexDeltaEntryOmittingFilterFields[] = {
    field<&IndexDeltaEntry::field_id>("fieldId"),
    field<&IndexDeltaEntry::filter_id>("filterId").skip_if_empty(),
    field<&IndexDeltaEntry::record_id>("recordId"),
    field<&IndexDeltaEntry::old_key>("oldKey").element_needed(),
    field<&IndexDeltaEntry::new_key>("newKey").element_needed(),
    field<&IndexDeltaEntry::label>("label"),
};
constexpr RecordForm kIndexDeltaEntryOmittingFilter{"struct IndexDeltaEntry", kIndexDeltaEntryOmittingFilterFields};

constexpr FieldForm kDeltaEntryFields[] = {
    field<&DeltaEntry::operation_id>("operationId"),
    field<&DeltaEntry::record>("record"),
};
constexpr RecordForm kDeltaEntry{"struct DeltaEntry", kDeltaEntryFields};

constexpr FieldForm kHistoryEntryFields[] = {
    field<&HistoryEntry::record>("record"),
    field<&HistoryEntry::replaced_by>("replacedBy"),
    field<&HistoryEntry::at>("at"),
    field<&HistoryEntry::who>("who"),
};
constexpr RecordForm kHistoryEntry{"struct HistoryEntry", kHistoryEntryFields};

constexpr std::string_view kRecordIdSetExpecting = "roaring bitmap";

}  // namespace

const json::RecordForm& json_form(std::type_identity<Record>) { return kRecord; }
const json::RecordForm& json_form(std::type_identity<Posting>) { return kPosting; }
const json::RecordForm& json_form(std::type_identity<IndexState>) { return kIndexState; }
const json::RecordForm& json_form(std::type_identity<IndexDeltaEntry>) { return kIndexDeltaEntry; }
const json::RecordForm& json_form(std::type_identity<DeltaEntry>) { return kDeltaEntry; }
const json::RecordForm& json_form(std::type_identity<HistoryEntry>) { return kHistoryEntry; }

void write_index_delta_entry(json::Sink& k, const IndexDeltaEntry& entry, AbsentFilter absent_filter) {
  json::write_form(k, &entry, absent_filter == AbsentFilter::Null ? kIndexDeltaEntry : kIndexDeltaEntryOmittingFilter);
}

void append_index_delta_lines(std::string& out, std::span<const IndexDeltaEntry> entries,
                              AbsentFilter absent_filter) {
  json::CompactSink k(out);
  for (const IndexDeltaEntry& e : entries) {
    write_index_delta_entry(k, e, absent_filter);
    out += '\n';
  }
}

std::expected<void, json::Error> read_json(json::Source& s, RecordIdSet& out) {
  std::string bytes;
  switch (s.peek()) {
    case json::Token::Array: {
      std::vector<std::uint8_t> elements;
      if (auto r = json::read_json(s, elements); !r) return r;
      bytes.assign(elements.begin(), elements.end());
      break;
    }
    case json::Token::String: {
      auto text = s.read_string();
      if (!text) return std::unexpected(std::move(text).error());
      bytes.assign(*text);
      break;
    }
    default:
      return std::unexpected(s.invalid_type(kRecordIdSetExpecting));
  }
  auto set = RecordIdSet::deserialize(bytes);
  if (!set) return std::unexpected(s.data_error(std::move(set).error()));
  out = std::move(*set);
  return {};
}

void write_json(json::Sink& k, const RecordIdSet& in) {
  k.begin_array();
  for (char byte : in.serialize()) k.number(std::uint64_t{static_cast<unsigned char>(byte)});
  k.end_array();
}

namespace {

// Takes `"name":` at the cursor when it stands there as it is.
bool take_member_name(json::Scanner& s, std::string_view name) {
  const std::string_view text = s.text();
  const std::size_t at = s.cursor();
  if (text.size() - at < name.size() + 2 || text[at] != '"' || text.compare(at + 1, name.size(), name) != 0 ||
      text[at + 1 + name.size()] != '"')
    return false;
  s.skip(name.size() + 2);
  return s.member_colon().has_value();
}

// A whole number of at most `max` written in plain digits, as the whole-number readers take it.
bool take_unsigned(json::Scanner& s, std::uint64_t max, std::uint64_t& out) {
  if (s.peek() < '0' || s.peek() > '9') return false;
  json::Number number;
  if (!s.read_short_integer(number)) {
    auto other = s.read_number();
    if (!other) return false;
    number = *other;
  }
  if (number.kind != json::Number::Kind::Unsigned || number.u > max) return false;
  out = number.u;
  return true;
}

// A map key: a whole number below 2^32 in plain digits (no sign, no leading zero) above `after`
// unless it is the first, then its colon.
bool take_map_key(json::Scanner& s, bool first, std::uint32_t after, std::uint32_t& out) {
  const std::string_view text = s.text();
  std::size_t at = s.cursor() + 1;  // past the quote
  const std::size_t begin = at;
  std::uint64_t value = 0;
  while (at < text.size() && at - begin < 10 && static_cast<unsigned char>(text[at] - '0') < 10)
    value = value * 10 + static_cast<std::uint64_t>(text[at++] - '0');
  const std::size_t digits = at - begin;
  if (digits == 0 || (text[begin] == '0' && digits > 1) || value > std::numeric_limits<std::uint32_t>::max() ||
      at >= text.size() || text[at] != '"')
    return false;
  if (!first && value <= after) return false;
  out = static_cast<std::uint32_t>(value);
  s.skip(at + 1 - s.cursor());
  return s.member_colon().has_value();
}

constexpr std::uint64_t kMostUnsigned = std::numeric_limits<std::uint64_t>::max();

bool take_version(json::Scanner& s, std::uint64_t& out) { return take_unsigned(s, kMostUnsigned, out); }
bool take_cell(json::Scanner& s, json::Value& out) { return json::read_value_into(s, out).has_value(); }

// One of a record's maps, its keys checked and each value read by `take_entry(key)`.
template <class TakeEntry>
bool walk_field_map(json::Scanner& s, TakeEntry&& take_entry) {
  if (s.peek() != '{' || !s.enter()) return false;
  std::uint32_t last = 0;
  std::uint32_t key = 0;
  auto more = s.first_member();
  for (bool first = true; more && *more; first = false, more = s.next_member()) {
    if (!take_map_key(s, first, last, key) || !take_entry(key)) return false;
    last = key;
  }
  if (!more) return false;
  s.leave();
  return true;
}

// One of a record's maps, its entries gathered a few at a time and taken by the map at once: a
// record's map is mostly a handful of entries in one block of exactly their number.
template <class Map, class ReadValue>
bool take_field_map(json::Scanner& s, Map& out, ReadValue&& read_value) {
  out.clear();
  constexpr std::size_t kHeld = 16;
  std::array<typename Map::value_type, kHeld> held;
  std::size_t count = 0;
  const bool taken = walk_field_map(s, [&](std::uint32_t key) {
    if (count == kHeld) {  // a wide record's map grows as a vector does
      out.append_ascending(held.begin(), held.end());
      count = 0;
    }
    auto& entry = held[count];
    entry.first = key;
    if (!read_value(s, entry.second)) return false;
    ++count;
    return true;
  });
  if (!taken) return false;
  if (out.empty()) out.reserve(count);
  out.append_ascending(held.begin(), held.begin() + count);
  return true;
}

// The parts of a record that the two readers of the writer's form keep differently: a whole
// record keeps them all, a scan of chosen fields the chosen cells alone.
bool take_fields(json::Scanner& s, Record& out) { return take_field_map(s, out.fields, take_cell); }
bool take_field_versions(json::Scanner& s, Record& out) { return take_field_map(s, out.field_versions, take_version); }
void set_key(Record& out, const std::string_view* key) {
  if (key == nullptr) out.key.reset();
  else out.key.emplace(*key);
}

bool take_fields(json::Scanner& s, RecordFieldScan& out) {
  std::fill(out.present.begin(), out.present.end(), std::uint8_t{0});
  std::size_t next = 0;  // the first chosen field not yet passed
  return walk_field_map(s, [&](std::uint32_t key) {
    while (next < out.fields.size() && out.fields[next] < key) ++next;
    if (next < out.fields.size() && out.fields[next] == key) {
      out.present[next] = 1;
      return take_cell(s, out.cells[next++]);
    }
    // Read as a whole record reads it, so that a cell it refuses is refused here too.
    return take_cell(s, out.skipped);
  });
}
bool take_field_versions(json::Scanner& s, RecordFieldScan&) {
  std::uint64_t version = 0;
  return walk_field_map(s, [&](std::uint32_t) { return take_version(s, version); });
}
void set_key(RecordFieldScan&, const std::string_view*) {}

// The record at the cursor in the writer's form, up to its closing brace.
template <class Out>
bool take_written_record(json::Scanner& s, Out& out) {
  if (s.peek() != '{' || !s.enter()) return false;
  auto more = s.first_member();
  if (!more || !*more || !take_member_name(s, "recordId") || !take_version(s, out.record_id)) return false;
  if (more = s.next_member(); !more || !*more || !take_member_name(s, "version") || !take_version(s, out.version))
    return false;
  if (more = s.next_member(); !more || !*more || !take_member_name(s, "fields") || !take_fields(s, out)) return false;
  if (more = s.next_member(); !more || !*more || !take_member_name(s, "fieldVersions") || !take_field_versions(s, out))
    return false;
  out.deleted = false;
  more = s.next_member();
  if (more && *more && take_member_name(s, "deleted")) {
    const int c = s.peek();
    if (c == 't' ? !s.read_literal("true") : c != 'f' || !s.read_literal("false")) return false;
    out.deleted = c == 't';
    more = s.next_member();
  }
  if (more && *more && take_member_name(s, "key")) {
    if (s.peek() != '"') return false;
    const std::string_view key = s.string_or_fault();
    if (key.data() == nullptr) return false;
    set_key(out, &key);
    more = s.next_member();
  } else {
    set_key(out, nullptr);
  }
  if (!more || *more) return false;
  s.leave();
  return true;
}

// The writer's compact form of a record read with plain byte tests, for a scan of chosen fields:
// the marks, every map key checked, the chosen cells built and the others only checked. A text or a
// number beyond the plain forms goes to the scanner at its place, which reads it as a whole
// record's reading does. Anything else (white space, a member out of the writer's order, a cell
// that is a list or an object, whose nesting only the scanner counts) ends the quick reading
// with false: "not read here", for the scanner's reading of the whole text to answer. What it takes
// the scanner takes too, with the same marks and cells.
class QuickFieldScan {
 public:
  QuickFieldScan(std::string_view text, RecordFieldScan& out) noexcept
      : text_(text), p_(text.data()), end_(text.data() + text.size()), out_(out) {}

  bool read() {
    if (!take("{\"recordId\":") || !take_whole(out_.record_id) || !take(",\"version\":") || !take_whole(out_.version) ||
        !take(",\"fields\":{"))
      return false;
    std::fill(out_.present.begin(), out_.present.end(), std::uint8_t{0});
    std::size_t next = 0;  // the first chosen field not yet passed
    const bool fields = take_map([&](std::uint32_t key) {
      while (next < out_.fields.size() && out_.fields[next] < key) ++next;
      if (next < out_.fields.size() && out_.fields[next] == key) {
        out_.present[next] = 1;
        return take_cell(&out_.cells[next++]);
      }
      return take_cell(nullptr);
    });
    if (!fields) return false;
    // What follows the cells (the versions, the marks, the key) reads as it read last time when it
    // is the same text: a chunk's records mostly share it.
    const std::string_view tail(p_, static_cast<std::size_t>(end_ - p_));
    if (!out_.last_tail.empty() && tail == out_.last_tail) {
      out_.deleted = out_.last_tail_deleted;
      return true;
    }
    if (!take_tail()) return false;
    out_.last_tail.assign(tail);
    out_.last_tail_deleted = out_.deleted;
    return true;
  }

 private:
  bool take_tail() {
    if (!take(",\"fieldVersions\":{")) return false;
    std::uint64_t version = 0;
    if (!take_map([&](std::uint32_t) { return take_whole(version); })) return false;
    out_.deleted = false;
    if (take(",\"deleted\":")) {
      if (take("true")) {
        out_.deleted = true;
      } else if (!take("false")) {
        return false;
      }
    }
    if (take(",\"key\":") && (p_ == end_ || *p_ != '"' || !take_text(nullptr))) return false;
    if (!take("}")) return false;
    for (; p_ < end_; ++p_) {
      if (*p_ != ' ' && *p_ != '\t' && *p_ != '\n' && *p_ != '\r') return false;
    }
    return true;
  }

  static bool digit(char c) noexcept { return static_cast<unsigned char>(c - '0') < 10; }

  // The words are the writer's own, their lengths known here, so that each test is a few loads.
  template <std::size_t N>
  bool take(const char (&word)[N]) noexcept {
    constexpr std::size_t n = N - 1;
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  // A whole number of at most 19 digits without a leading zero, as the scanner's short integers.
  bool take_whole(std::uint64_t& out) noexcept {
    const char* q = p_;
    std::uint64_t value = 0;
    while (q < end_ && q - p_ < 20 && digit(*q)) value = value * 10 + static_cast<std::uint64_t>(*q++ - '0');
    const std::ptrdiff_t digits = q - p_;
    if (digits == 0 || digits > 19 || (*p_ == '0' && digits > 1)) return false;
    if (q < end_ && (*q == '.' || *q == 'e' || *q == 'E')) return false;
    out = value;
    p_ = q;
    return true;
  }

  // One of the record's maps, up to its closing brace: keys as `take_map_key` takes them.
  template <class TakeEntry>
  bool take_map(TakeEntry&& take_entry) {
    if (take("}")) return true;
    std::uint32_t last = 0;
    for (bool first = true;; first = false) {
      if (p_ == end_ || *p_ != '"') return false;
      const char* q = p_ + 1;
      std::uint64_t key = 0;
      while (q < end_ && q - p_ <= 10 && digit(*q)) key = key * 10 + static_cast<std::uint64_t>(*q++ - '0');
      const std::ptrdiff_t digits = q - p_ - 1;
      if (digits == 0 || digits > 10 || (p_[1] == '0' && digits > 1) || key > std::numeric_limits<std::uint32_t>::max() ||
          end_ - q < 2 || q[0] != '"' || q[1] != ':')
        return false;
      if (!first && key <= last) return false;
      last = static_cast<std::uint32_t>(key);
      p_ = q + 2;
      if (!take_entry(last)) return false;
      if (take("}")) return true;
      if (!take(",")) return false;
    }
  }

  // A cell: built over `*out`, or only checked without `out`.
  bool take_cell(json::Value* out) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': return take_text(out);
      case 't': return take_literal("true", out, true);
      case 'f': return take_literal("false", out, false);
      case 'n': return take_literal("null", out, nullptr);
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': return out ? take_number(*out) : pass_number();
      default: return false;
    }
  }

  template <std::size_t N, class Scalar>
  bool take_literal(const char (&word)[N], json::Value* out, Scalar scalar) {
    if (!take(word)) return false;
    if (out) replace(*out, scalar);
    return true;
  }

  // Makes `scalar` in the cell's place: a move assignment, with its case for every kind, is more
  // than the compiler inlines here.
  template <class Scalar>
  static void replace(json::Value& cell, Scalar scalar) {
    std::destroy_at(&cell);
    std::construct_at(&cell, scalar);
  }

  // Printable ASCII with neither quote nor backslash is the text as it is; any other byte leaves
  // the text to the scanner, which checks and decodes it.
  bool take_text(json::Value* out) {
    const char* q = p_ + 1;
    while (q < end_ && *q >= 0x20 && *q < 0x7F && *q != '"' && *q != '\\') ++q;
    if (q < end_ && *q == '"') {
      if (out) replace(*out, std::string_view(p_ + 1, static_cast<std::size_t>(q - p_ - 1)));
      p_ = q + 1;
      return true;
    }
    json::Scanner& s = scanner_here();
    const std::string_view text = s.string_or_fault();
    if (text.data() == nullptr) return false;
    if (out) replace(*out, text);
    p_ = text_.data() + s.cursor();
    return true;
  }

  // A number as the scanner converts it: a short integer, or a short decimal fraction divided once
  // by its power of ten; any other number is the scanner's to read.
  bool take_number(json::Value& out) {
    static constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15};
    const bool negative = *p_ == '-';
    const char* const first = p_ + (negative ? 1 : 0);
    const char* q = first;
    std::uint64_t mantissa = 0;
    while (q < end_ && q - first < 20 && digit(*q)) mantissa = mantissa * 10 + static_cast<std::uint64_t>(*q++ - '0');
    const std::ptrdiff_t whole = q - first;
    if (whole > 0 && whole <= 19 && (*first != '0' || whole == 1)) {
      if (q == end_ || (*q != '.' && *q != 'e' && *q != 'E')) {
        constexpr std::uint64_t kMinSignedMagnitude = std::uint64_t{1} << 63;
        if (!negative) {
          replace(out, mantissa);
          p_ = q;
          return true;
        }
        if (mantissa != 0 && mantissa <= kMinSignedMagnitude) {
          replace(out, static_cast<std::int64_t>(0 - mantissa));
          p_ = q;
          return true;
        }
      } else if (*q == '.' && whole <= 15) {
        const char* const point = q++;
        while (q < end_ && q - first <= 16 && digit(*q)) mantissa = mantissa * 10 + static_cast<std::uint64_t>(*q++ - '0');
        const std::ptrdiff_t fraction = q - point - 1;
        if (fraction > 0 && whole + fraction <= 15 && (q == end_ || (!digit(*q) && *q != 'e' && *q != 'E'))) {
          const double magnitude = static_cast<double>(mantissa) / kPowers[fraction];
          replace(out, negative ? -magnitude : magnitude);
          p_ = q;
          return true;
        }
      }
    }
    json::Scanner& s = scanner_here();
    auto number = s.read_number();
    if (!number) return false;
    out = json::number_value(*number);
    p_ = text_.data() + s.cursor();
    return true;
  }

  // A number checked against the grammar alone where no conversion can fail: no exponent and at
  // most 300 digits before the point, so never beyond a double's range.
  bool pass_number() {
    const char* q = p_ + (*p_ == '-' ? 1 : 0);
    const char* const first = q;
    while (q < end_ && q - first <= 300 && digit(*q)) ++q;
    const std::ptrdiff_t whole = q - first;
    bool plain = whole > 0 && whole <= 300 && (*first != '0' || whole == 1);
    if (plain && q < end_ && *q == '.') {
      const char* const point = q++;
      while (q < end_ && digit(*q)) ++q;
      plain = q - point > 1;
    }
    if (plain && (q == end_ || (*q != 'e' && *q != 'E'))) {
      p_ = q;
      return true;
    }
    json::Scanner& s = scanner_here();
    if (!s.read_number()) return false;
    p_ = text_.data() + s.cursor();
    return true;
  }

  // The scanner, its cursor brought to where this reading is.
  json::Scanner& scanner_here() {
    if (!scanner_) scanner_.emplace(text_);
    scanner_->skip(static_cast<std::size_t>(p_ - text_.data()) - scanner_->cursor());
    return *scanner_;
  }

  std::string_view text_;
  const char* p_;
  const char* end_;
  RecordFieldScan& out_;
  std::optional<json::Scanner> scanner_;
};

}  // namespace

bool read_written_record(std::string_view text, Record& out) {
  json::Scanner s(text);
  return take_written_record(s, out) && s.finish().has_value();
}

RecordFieldScan::RecordFieldScan(std::vector<std::uint32_t> chosen)
    : fields(std::move(chosen)), cells(fields.size()), present(fields.size()) {}

bool read_written_fields(std::string_view text, RecordFieldScan& out) {
  if (QuickFieldScan(text, out).read()) return true;
  json::Scanner s(text);
  return take_written_record(s, out) && s.finish().has_value();
}

bool read_written_delta_entry(std::string_view text, DeltaEntry& out) {
  json::Scanner s(text);
  if (s.peek() != '{' || !s.enter()) return false;
  auto more = s.first_member();
  if (!more || !*more || !take_member_name(s, "operationId") || s.peek() != '"') return false;
  const std::string_view operation = s.string_or_fault();
  if (operation.data() == nullptr) return false;
  out.operation_id.assign(operation);
  if (more = s.next_member(); !more || !*more || !take_member_name(s, "record") || !take_written_record(s, out.record))
    return false;
  if (more = s.next_member(); !more || *more) return false;
  s.leave();
  return s.finish().has_value();
}

std::expected<Record, json::Error> read_record_json(std::string_view text) {
  return json::read_json_text<Record>(text);
}

void write_record_json(const Record& record, std::string& out) {
  json::CompactSink k(out);
  json::write_json(k, record);
}

std::expected<IndexState, json::Error> read_index_state_json(std::string_view text) {
  return json::read_json_text<IndexState>(text);
}

void apply_index_delta(IndexState& state, const IndexDeltaEntry& entry) {
  const bool belongs = state.field_ids.size() < 2
                           ? !entry.filter_id && entry.field_id == state.field_id
                           : entry.filter_id && *entry.filter_id == state.filter_id;
  if (!belongs) return;
  if (entry.old_key) {
    if (auto it = state.postings.find(*entry.old_key); it != state.postings.end()) {
      it->second.ids.erase(entry.record_id);
      if (it->second.ids.empty()) state.postings.erase(it);
    }
  }
  if (entry.new_key) {
    auto [it, inserted] = state.postings.try_emplace(*entry.new_key);
    if (inserted) it->second.label = entry.label;
    it->second.ids.insert(entry.record_id);
  }
}

}  // namespace tabrix::core
