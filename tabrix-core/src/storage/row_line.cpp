#include "tabrix-core/storage/row_line.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "tabrix-core/dataset/names.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/scanner.hpp"
#include "tabrix-core/storage/operation.hpp"

namespace tabrix::core {
namespace {

// FNV-1a over the name's bytes: field names are short, and the table is rebuilt by no other
// process, so a hash that is quick on a few bytes beats a stronger one.
std::uint64_t row_name_hash(std::string_view name) noexcept {
  std::uint64_t h = 14695981039346656037ull;
  for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

// A record reserves room for this many fields at most before its row is read: rows of wide
// schemas may name few of them.
constexpr std::size_t kRowLineRoom = 16;

// Reads the string at the cursor and gives it when it holds no escape; a view without data for a
// string with an escape or one that does not read. An escape always takes more bytes of the text
// than it decodes to, so the text is plain exactly when the quotes are all it adds.
std::string_view plain_string(json::Scanner& s) {
  const std::size_t began = s.cursor();
  const std::string_view text = s.string_or_fault();
  if (text.data() == nullptr || s.cursor() - began != text.size() + 2) return {};
  return text;
}

}  // namespace

RowLineReader::RowLineReader(const DatasetSchema& schema) : mode_(schema.rows.date_time_mode) {
  fields_.reserve(schema.fields.size());
  table_.assign(std::bit_ceil(std::max<std::size_t>(2 * schema.fields.size(), 8)), -1);
  table_mask_ = table_.size() - 1;
  for (const FieldDef& field : schema.fields) {
    // `find_field` gives the first field of a name: a later one of the same name is never read.
    if (find(field.name) >= 0) continue;
    std::size_t at = row_name_hash(field.name) & table_mask_;
    while (table_[at] >= 0) at = (at + 1) & table_mask_;
    table_[at] = static_cast<std::int32_t>(fields_.size());
    fields_.push_back(Field{field.name, field.field_id, field.type});
  }
  room_ = std::min(fields_.size(), kRowLineRoom);
}

int RowLineReader::find(std::string_view name) const noexcept {
  for (std::size_t at = row_name_hash(name) & table_mask_;; at = (at + 1) & table_mask_) {
    const std::int32_t slot = table_[at];
    if (slot < 0) return -1;
    if (fields_[static_cast<std::size_t>(slot)].name == name) return slot;
  }
}

std::optional<Record> RowLineReader::read(std::string_view line, std::uint64_t record_id) const {
  Record out;
  if (!read_into(line, record_id, out)) return std::nullopt;
  return out;
}

bool RowLineReader::read_into(std::string_view line, std::uint64_t record_id, Record& out) const {
  json::Scanner s(line);
  if (s.peek() != '{' || !s.enter()) return false;
  out.record_id = record_id;
  out.version = 1;
  out.deleted = false;
  out.key.reset();
  out.fields.clear();
  out.field_versions.clear();
  out.fields.reserve(room_);
  out.field_versions.reserve(room_);
  // The fields met so far, one bit per slot: a name given twice takes the first place and the
  // later value in the general way, which this reader does not repeat.
  constexpr std::size_t kWordBits = 64;
  std::uint64_t few[4] = {};
  std::vector<std::uint64_t> many;
  std::uint64_t* seen = few;
  if (fields_.size() > std::size(few) * kWordBits) {
    many.assign((fields_.size() + kWordBits - 1) / kWordBits, 0);
    seen = many.data();
  }

  bool any_field = false;
  auto more = s.first_member();
  const bool members = more && *more;
  while (true) {
    if (!more) return false;
    if (!*more) break;
    const std::string_view name = plain_string(s);
    if (name.data() == nullptr || !s.member_colon()) return false;
    const bool hidden = is_hidden_column_name(name);
    int slot = -1;
    if (!hidden) {
      any_field = true;
      slot = find(name);
      if (slot < 0) return false;
      std::uint64_t& word = seen[static_cast<std::size_t>(slot) / kWordBits];
      const std::uint64_t bit = std::uint64_t{1} << (static_cast<std::size_t>(slot) % kWordBits);
      if ((word & bit) != 0) return false;
      word |= bit;
    }
    // A field's value, made once and moved into the record when it suits the field.
    auto keep = [&](CellValue value) {
      const Field& field = fields_[static_cast<std::size_t>(slot)];
      if (!value_suits_field(value, field.type, mode_)) return false;
      out.fields.insert_or_assign(field.field_id, std::move(value));
      out.field_versions.insert_or_assign(field.field_id, 1);
      return true;
    };
    switch (s.peek()) {
      case '"': {
        const std::string_view text = plain_string(s);
        if (text.data() == nullptr || (!hidden && !keep(CellValue(text)))) return false;
        break;
      }
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        auto number = s.read_number();
        if (!number || (!hidden && !keep(json::number_value(*number)))) return false;
        break;
      }
      case 't':
        if (!s.read_literal("true") || (!hidden && !keep(CellValue(true)))) return false;
        break;
      case 'f':
        if (!s.read_literal("false") || (!hidden && !keep(CellValue(false)))) return false;
        break;
      case 'n':  // null sets nothing
        if (!s.read_literal("null")) return false;
        break;
      default:  // an array, an object, or no value at all
        return false;
    }
    more = s.next_member();
  }
  s.leave();
  // A line of hidden members alone is no row (the records export's cursor line is one), which
  // the general way tells.
  if (members && !any_field) return false;
  return s.finish().has_value();
}

}  // namespace tabrix::core
