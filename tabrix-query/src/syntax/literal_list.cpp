/*
 * Keeps the elements of an array of plain literals in packed form and turns them back into
 * expressions on demand. Each entry is a 64-bit payload, a start relative to the list's base, and
 * a length that shares its 32 bits with the kind; the bytes of all texts lie in one string. The
 * builder packs elements as they arrive and moves to a list of ordinary expressions at the first
 * one that does not fit.
 */
#include "syntax/literal_list.hpp"

#include <bit>
#include <limits>

namespace tabrix::query {

// False means the element cannot be packed and the list is unchanged: each refusal comes before
// anything is stored. The builder relies on this when it unpacks the earlier elements.
bool LiteralList::append(const Expr& e) {
  if (e.start < base_ || e.end < e.start) return false;
  const std::uint64_t start = e.start - base_;
  const std::uint64_t length = e.end - e.start;
  if (start > std::numeric_limits<std::uint32_t>::max() || length > kMaxLength) return false;

  std::uint64_t payload = 0;
  Kind kind = Kind::Number;
  if (const auto* n = std::get_if<expr::Number>(&e.node)) {
    payload = std::bit_cast<std::uint64_t>(n->value);
  } else if (const auto* t = std::get_if<expr::Text>(&e.node)) {
    if (texts_.size() > std::numeric_limits<std::uint32_t>::max() - t->value.size()) return false;
    kind = Kind::Text;
    // The low half is the text's offset in `texts_` and the high half its byte length: "abc" added
    // after 5 bytes is stored as offset 5, length 3.
    payload = texts_.size() | (static_cast<std::uint64_t>(t->value.size()) << 32);
    texts_ += t->value;
  } else if (const auto* b = std::get_if<expr::Boolean>(&e.node)) {
    kind = b->value ? Kind::True : Kind::False;
  } else if (const auto* c = std::get_if<expr::Call>(&e.node)) {
    if (c->name != "BLANK" || !c->args.empty()) return false;
    kind = Kind::Null;
  } else if (const auto* u = std::get_if<expr::Unary>(&e.node)) {
    const auto* n = std::get_if<expr::Number>(&u->arg->node);
    // Only a minus directly in front of its number is packed, because `element` rebuilds the
    // operand one unit after the start; "- 5" would come back with the wrong position.
    if (u->op != "-" || n == nullptr || u->arg->start != e.start + 1 || u->arg->end != e.end) return false;
    kind = Kind::Negated;
    payload = std::bit_cast<std::uint64_t>(n->value);
  } else {
    return false;
  }
  entries_.push_back(Entry{payload, static_cast<std::uint32_t>(start),
                           static_cast<std::uint32_t>(length) | (static_cast<std::uint32_t>(kind) << kKindShift)});
  return true;
}

LiteralList::Kind LiteralList::kind(std::size_t i) const noexcept {
  return static_cast<Kind>(entries_[i].length_and_kind >> kKindShift);
}

// For a negated entry this is the operand, without the sign: -5 gives 5, and the kind holds the
// minus.
double LiteralList::number(std::size_t i) const noexcept { return std::bit_cast<double>(entries_[i].payload); }

std::string_view LiteralList::text(std::size_t i) const noexcept {
  const std::uint64_t payload = entries_[i].payload;
  return std::string_view(texts_).substr(payload & 0xFFFFFFFFu, payload >> 32);
}

std::uint64_t LiteralList::end(std::size_t i) const noexcept {
  return start(i) + (entries_[i].length_and_kind & kMaxLength);
}

Expr LiteralList::element(std::size_t i) const {
  const std::uint64_t s = start(i), e = end(i);
  switch (kind(i)) {
    case Kind::Number:
      return Expr(expr::Number{number(i)}, s, e);
    case Kind::Negated:
      return Expr(expr::Unary{"-", box(Expr(expr::Number{number(i)}, s + 1, e))}, s, e);
    case Kind::Text:
      return Expr(expr::Text{std::string(text(i))}, s, e);
    case Kind::True:
      return Expr(expr::Boolean{true}, s, e);
    case Kind::False:
      return Expr(expr::Boolean{false}, s, e);
    case Kind::Null:
      break;
  }
  return Expr(expr::Call{"BLANK", {}}, s, e);
}

// Compares kinds and values and ignores positions; for booleans and blanks the kind is the whole
// value.
bool LiteralList::same_values(const LiteralList& other) const {
  if (size() != other.size()) return false;
  for (std::size_t i = 0; i < size(); ++i) {
    const Kind k = kind(i);
    if (k != other.kind(i)) return false;
    if ((k == Kind::Number || k == Kind::Negated) && number(i) != other.number(i)) return false;
    if (k == Kind::Text && text(i) != other.text(i)) return false;
  }
  return true;
}

// The elements are in `literals_` or in `items_`, never split between them. For 1, 2, x the third
// is refused, so 1 and 2 are unpacked in order and x follows; `spilled_` then keeps a new packed
// list from being started.
void ArrayElements::add(Expr e) {
  if (!spilled_) {
    if (!literals_) literals_ = std::make_shared<LiteralList>(e.start);
    if (literals_->append(e)) return;
    spilled_ = true;
    items_.reserve(literals_->size() + 1);
    for (std::size_t i = 0; i < literals_->size(); ++i) items_.push_back(literals_->element(i));
    literals_.reset();
  }
  items_.push_back(std::move(e));
}

expr::Array ArrayElements::finish() && {
  if (literals_) return expr::Array{{}, std::move(literals_)};
  return expr::Array{std::move(items_)};
}

expr::Array array_of(std::vector<Expr> items) {
  ArrayElements elements;
  for (Expr& e : items) elements.add(std::move(e));
  return std::move(elements).finish();
}

// The result refers to the array's own items or to `held`, so both must outlive its use, and
// calling again with the same `held` may overwrite an earlier result.
const std::vector<Expr>& array_elements(const expr::Array& array, std::vector<Expr>& held) {
  if (!array.literals) return array.items;
  held.clear();
  held.reserve(array.literals->size());
  for (std::size_t i = 0; i < array.literals->size(); ++i) held.push_back(array.literals->element(i));
  return held;
}

}  // namespace tabrix::query
