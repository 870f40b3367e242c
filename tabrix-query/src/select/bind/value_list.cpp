/*
 * Packs formula values into entries of a 64-bit payload and a word holding kind and text length,
 * with the bytes of all texts in one shared string. The readers decode what push_back wrote and
 * need an index below the number of values pushed.
 */
#include "tabrix-query/select/bind/value_list.hpp"

#include <bit>

namespace tabrix::query {

using formula::FormulaValue;

void ValueList::push_back(const FormulaValue& v) {
  Entry e;
  std::uint64_t length = 0;
  switch (v.kind()) {
    case formula::ValueKind::Blank:
      break;
    case formula::ValueKind::Number:
      e.payload = std::bit_cast<std::uint64_t>(v.as_number());
      break;
    case formula::ValueKind::Boolean:
      e.payload = v.as_boolean() ? 1 : 0;
      break;
    case formula::ValueKind::Text:
      // Taken before the append, so it is where this text starts: pushing "cde" after "ab" stores
      // offset 2 and length 3.
      e.payload = texts_.size();
      length = v.as_text().size();
      texts_ += v.as_text();
      break;
  }
  e.length_and_kind = length | (static_cast<std::uint64_t>(v.kind()) << kKindShift);
  entries_.push_back(e);
}

double ValueList::number(std::size_t i) const noexcept { return std::bit_cast<double>(entries_[i].payload); }

std::string_view ValueList::text(std::size_t i) const noexcept {
  const Entry& e = entries_[i];
  // The mask drops the kind bits. The view points into texts_, so a later push_back may invalidate
  // it.
  return std::string_view(texts_).substr(e.payload, e.length_and_kind & ((std::uint64_t{1} << kKindShift) - 1));
}

FormulaValue ValueList::value(std::size_t i) const {
  FormulaValue out;
  read(i, out);
  return out;
}

void ValueList::read(std::size_t i, FormulaValue& out) const {
  switch (kind(i)) {
    case formula::ValueKind::Blank:
      out.v.emplace<std::monostate>();
      return;
    case formula::ValueKind::Number:
      out.v.emplace<double>(number(i));
      return;
    case formula::ValueKind::Boolean:
      out.v.emplace<bool>(boolean(i));
      return;
    case formula::ValueKind::Text:
      // Assigning to a string already held can reuse its buffer when one value is read into
      // repeatedly.
      if (auto* held = std::get_if<std::string>(&out.v)) {
        held->assign(text(i));
      } else {
        out.v.emplace<std::string>(text(i));
      }
      return;
  }
}

}  // namespace tabrix::query
