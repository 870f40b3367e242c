/*
 * Stores JSON values in a small raw buffer each: scalars and short texts lie inside it, while long
 * texts and container items live in heap blocks the value owns. A kind byte says which form is
 * held, and copying, releasing and comparing all switch on it. Arrays and objects are thin layers
 * over `Block`, one allocation with a header followed by the items. An object is a plain list of
 * members searched from the front, so lookups take linear time and members keep their insertion
 * order until `swap_remove` moves one.
 */
#include "tabrix-core/json/value.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

namespace tabrix::core::json {
namespace detail {

// The result is the tag the caller must keep: the length itself for a text held inline (3 for
// `abc`), or `kLongText` for one on the heap. The inline capacity must therefore stay below
// `kLongText`, or the two could not be told apart.
unsigned char store_text(unsigned char* raw, std::size_t inline_capacity, std::string_view s) {
  if (s.size() <= inline_capacity) {
    // An empty view may hold a null pointer, which `memcpy` must not be given even for zero bytes.
    if (!s.empty()) std::memcpy(raw, s.data(), s.size());
    return static_cast<unsigned char>(s.size());
  }
  const std::size_t size = s.size();
  char* block = static_cast<char*>(::operator new(sizeof size + size));
  std::memcpy(block, &size, sizeof size);
  std::memcpy(block + sizeof size, s.data(), size);
  // The buffer holds only the block's address. The length sits at the front of the block, with the
  // characters right behind it.
  std::memcpy(raw, &block, sizeof block);
  return kLongText;
}

void free_text(unsigned char* raw, unsigned char tag) noexcept {
  if (tag != kLongText) return;
  char* block;
  std::memcpy(&block, raw, sizeof block);
  ::operator delete(block);
}

}  // namespace detail

namespace detail {

template <class T>
Block<T>::Block(const Block& o) {
  // Room is made for the exact size, so the appends never grow the block, and an empty source
  // allocates nothing.
  reserve(o.size());
  for (std::size_t i = 0; i < o.size(); ++i) append(o.data()[i]);
}

template <class T>
Block<T>& Block<T>::operator=(const Block& o) {
  // The copy is finished before the old items go, so an allocation failure leaves this block as it
  // was.
  if (this != &o) *this = Block(o);
  return *this;
}

template <class T>
Block<T>& Block<T>::operator=(Block&& o) noexcept {
  if (this != &o) {
    clear();
    // A null head is the empty state, so `o` stays usable and does not free the items again.
    head_ = std::exchange(o.head_, nullptr);
  }
  return *this;
}

template <class T>
void Block<T>::reserve(std::size_t n) {
  if (n == 0 || (head_ != nullptr && head_->capacity >= n)) return;
  if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("json container too large");
  // The items start right behind the header, so its size must keep them aligned.
  static_assert(sizeof(BlockHeader) % alignof(T) == 0);
  auto* grown = static_cast<BlockHeader*>(::operator new(sizeof(BlockHeader) + n * sizeof(T)));
  grown->size = 0;
  grown->capacity = static_cast<std::uint32_t>(n);
  T* to = std::launder(reinterpret_cast<T*>(grown + 1));
  for (std::size_t i = 0; i < size(); ++i) ::new (static_cast<void*>(to + i)) T(std::move(data()[i]));
  // The old size must be read before `clear` drops the old block, which by then holds only
  // moved-from items.
  grown->size = static_cast<std::uint32_t>(size());
  clear();
  head_ = grown;
}

// The item comes by value, so it stays intact even if it was copied from this very block and
// growth moves everything. Growth invalidates earlier pointers and references to items.
template <class T>
T& Block<T>::append(T item) {
  // Capacities reached by appending alone run 4, 8, 16 and so on.
  if (head_ == nullptr || head_->size == head_->capacity) reserve(std::max<std::size_t>(4, size() * 2));
  T* slot = ::new (static_cast<void*>(data() + head_->size)) T(std::move(item));
  ++head_->size;
  return *slot;
}

// The block must hold at least one item.
template <class T>
void Block<T>::pop_back() noexcept {
  std::destroy_at(data() + head_->size - 1);
  --head_->size;
}

// The memory is given up along with the items, so a reserved capacity does not survive.
template <class T>
void Block<T>::clear() noexcept {
  if (head_ == nullptr) return;
  std::destroy_n(data(), head_->size);
  ::operator delete(std::exchange(head_, nullptr));
}

// The member templates are defined in this source file, so each item type in use needs its
// instantiation here.
template class Block<Value>;
template class Block<Member>;

}  // namespace detail

// --- Array

Array::Array(std::initializer_list<Value> elements) {
  items_.reserve(elements.size());
  for (const Value& v : elements) items_.append(v);
}

void Array::reserve(std::size_t n) { items_.reserve(n); }
void Array::push_back(Value v) { items_.append(std::move(v)); }
void Array::clear() noexcept { items_.clear(); }

bool operator==(const Array& a, const Array& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// --- Object

Object::Object(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  // A name listed twice keeps its first place and takes the last value.
  for (const Member& m : members) insert(m.name, m.value);
}

Member* Object::find_member(std::string_view name) noexcept {
  return std::find_if(begin(), end(), [&](const Member& m) { return m.name.view() == name; });
}

Value* Object::find(std::string_view name) {
  Member* found = find_member(name);
  return found == end() ? nullptr : &found->value;
}

const Value* Object::find(std::string_view name) const { return const_cast<Object*>(this)->find(name); }

// An absent member and one that is not text both give no value.
std::optional<std::string_view> Object::find_text(std::string_view name) const {
  const Value* v = find(name);
  return v == nullptr ? std::nullopt : v->if_text();
}

Value& Object::insert(Name name, Value value) {
  if (Value* present = find(name.view())) {
    *present = std::move(value);
    return *present;
  }
  return push_back_unchecked(std::move(name), std::move(value));
}

// Without a search, a repeated name is stored twice, and `find` then sees only the first.
Value& Object::push_back_unchecked(Name name, Value value) {
  return members_.append(Member{std::move(name), std::move(value)}).value;
}

bool Object::erase(std::string_view name) {
  Member* it = find_member(name);
  if (it == end()) return false;
  // Later members move down one place, which keeps their order and leaves a moved-from member at
  // the end for `pop_back`.
  std::move(it + 1, end(), it);
  members_.pop_back();
  return true;
}

bool Object::swap_remove(std::string_view name) {
  Member* it = find_member(name);
  if (it == end()) return false;
  // The last member fills the gap: removing a from a, b, c, d gives d, b, c. The test avoids
  // moving a member onto itself.
  if (Member* last = end() - 1; it != last) *it = std::move(*last);
  members_.pop_back();
  return true;
}

void Object::reserve(std::size_t n) { members_.reserve(n); }

// Order does not matter. Equal sizes and one search per member of `a` are enough as long as names
// are unique within each object.
bool operator==(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  for (const Member& m : a) {
    const Value* other = b.find(m.name.view());
    if (other == nullptr || !(*other == m.value)) return false;
  }
  return true;
}

// --- Value

Value::Value(const Value& o) {
  switch (o.kind()) {
    case Kind::Text: raw_[kTextTag] = detail::store_text(raw_, kTextTag, *o.if_text()); break;
    case Kind::Array: ::new (static_cast<void*>(raw_)) json::Array(*o.if_array()); break;
    case Kind::Object: ::new (static_cast<void*>(raw_)) json::Object(*o.if_object()); break;
    // Scalars own nothing, so the whole buffer is copied, kind byte included. The other cases set
    // that byte after their content is built.
    default: std::memcpy(raw_, o.raw_, sizeof raw_); return;
  }
  raw_[kKindByte] = o.raw_[kKindByte];
}

Value& Value::operator=(const Value& o) {
  // Copying first also covers a source nested inside this value, such as an element of its own
  // array.
  if (this != &o) *this = Value(o);
  return *this;
}

// The kind byte is left as it was, so the buffer must be refilled or abandoned afterwards: a
// second release would free a long text twice.
void Value::release() noexcept {
  switch (kind()) {
    case Kind::Text: detail::free_text(raw_, raw_[kTextTag]); break;
    case Kind::Array: std::destroy_at(get<json::Array>(Kind::Array)); break;
    case Kind::Object: std::destroy_at(get<json::Object>(Kind::Object)); break;
    default: break;
  }
}

bool operator==(const Value& a, const Value& b) {
  // Numbers of different kinds are unequal even when their amounts agree: unsigned 1 is not float
  // 1.0.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return *a.if_bool() == *b.if_bool();
    case Value::Kind::Unsigned: return *a.if_unsigned() == *b.if_unsigned();
    case Value::Kind::Signed: return *a.if_signed() == *b.if_signed();
    case Value::Kind::Float: return *a.if_float() == *b.if_float();
    case Value::Kind::Text: return *a.if_text() == *b.if_text();
    case Value::Kind::Array: return *a.if_array() == *b.if_array();
    case Value::Kind::Object: return *a.if_object() == *b.if_object();
  }
  return false;
}

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
std::optional<double> Value::as_f64() const noexcept {
  switch (kind()) {
    case Kind::Unsigned: return static_cast<double>(*if_unsigned());
    case Kind::Signed: return static_cast<double>(*if_signed());
    case Kind::Float: return *if_float();
    default: return std::nullopt;
  }
}

}  // namespace tabrix::core::json
