#include "tabrix-core/json/value.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

namespace tabrix::core::json {
namespace detail {

unsigned char store_text(unsigned char* raw, std::size_t inline_capacity, std::string_view s) {
  if (s.size() <= inline_capacity) {
    if (!s.empty()) std::memcpy(raw, s.data(), s.size());
    return static_cast<unsigned char>(s.size());
  }
  const std::size_t size = s.size();
  char* block = static_cast<char*>(::operator new(sizeof size + size));
  std::memcpy(block, &size, sizeof size);
  std::memcpy(block + sizeof size, s.data(), size);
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

namespace {

using detail::BlockHeader;

// The storage of Array and Object: a header and then `capacity` slots of T, the first `size` alive.
template <class T>
struct Blocks {
  static_assert(alignof(T) <= alignof(BlockHeader) * 2 && sizeof(BlockHeader) % alignof(T) == 0);

  static T* items(BlockHeader* b) noexcept { return std::launder(reinterpret_cast<T*>(b + 1)); }

  static BlockHeader* allocate(std::size_t capacity) {
    if (capacity > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("json container too large");
    auto* b = static_cast<BlockHeader*>(::operator new(sizeof(BlockHeader) + capacity * sizeof(T)));
    b->size = 0;
    b->capacity = static_cast<std::uint32_t>(capacity);
    return b;
  }

  static void release(BlockHeader* b) noexcept {
    if (b == nullptr) return;
    std::destroy_n(items(b), b->size);
    ::operator delete(b);
  }

  static BlockHeader* copy(const BlockHeader* from) {
    if (from == nullptr || from->size == 0) return nullptr;
    BlockHeader* b = allocate(from->size);
    const T* source = items(const_cast<BlockHeader*>(from));
    try {
      for (; b->size < from->size; ++b->size) ::new (static_cast<void*>(items(b) + b->size)) T(source[b->size]);
    } catch (...) {
      release(b);
      throw;
    }
    return b;
  }

  // Gives `b` room for `n` items, moving them to a new block when it has less.
  static void reserve(BlockHeader*& b, std::size_t n) {
    if (n == 0 || (b != nullptr && b->capacity >= n)) return;
    BlockHeader* grown = allocate(n);
    if (b != nullptr) {
      T* old = items(b);
      T* now = items(grown);
      for (std::uint32_t i = 0; i < b->size; ++i) ::new (static_cast<void*>(now + i)) T(std::move(old[i]));
      grown->size = b->size;
      release(b);
    }
    b = grown;
  }

  static T& append(BlockHeader*& b, T item) {
    const std::size_t size = b == nullptr ? 0 : b->size;
    if (b == nullptr || b->size == b->capacity) reserve(b, std::max<std::size_t>(4, size * 2));
    T* slot = ::new (static_cast<void*>(items(b) + b->size)) T(std::move(item));
    ++b->size;
    return *slot;
  }
};

using Elements = Blocks<Value>;
using Members = Blocks<Member>;

}  // namespace

// --- Array

Array::Array(std::initializer_list<Value> elements) {
  Elements::reserve(block_, elements.size());
  for (const Value& v : elements) push_back(v);
}

Array::Array(const Array& o) : block_(Elements::copy(o.block_)) {}

Array& Array::operator=(const Array& o) {
  if (this != &o) {
    BlockHeader* b = Elements::copy(o.block_);
    Elements::release(block_);
    block_ = b;
  }
  return *this;
}

Array& Array::operator=(Array&& o) noexcept {
  if (this != &o) {
    Elements::release(block_);
    block_ = std::exchange(o.block_, nullptr);
  }
  return *this;
}

Array::~Array() { Elements::release(block_); }

void Array::reserve(std::size_t n) { Elements::reserve(block_, n); }
void Array::push_back(Value v) { Elements::append(block_, std::move(v)); }

void Array::clear() noexcept {
  Elements::release(block_);
  block_ = nullptr;
}

bool operator==(const Array& a, const Array& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// --- Object

Object::Object(std::initializer_list<Member> members) {
  Members::reserve(block_, members.size());
  for (const Member& m : members) insert(m.name, m.value);
}

Object::Object(const Object& o) : block_(Members::copy(o.block_)) {}

Object& Object::operator=(const Object& o) {
  if (this != &o) {
    BlockHeader* b = Members::copy(o.block_);
    Members::release(block_);
    block_ = b;
  }
  return *this;
}

Object& Object::operator=(Object&& o) noexcept {
  if (this != &o) {
    Members::release(block_);
    block_ = std::exchange(o.block_, nullptr);
  }
  return *this;
}

Object::~Object() { Members::release(block_); }

Value* Object::find(std::string_view name) {
  for (Member& m : *this)
    if (m.name.view() == name) return &m.value;
  return nullptr;
}

const Value* Object::find(std::string_view name) const { return const_cast<Object*>(this)->find(name); }

Value& Object::insert(Name name, Value value) {
  if (Value* present = find(name.view())) {
    *present = std::move(value);
    return *present;
  }
  return push_back_unchecked(std::move(name), std::move(value));
}

Value& Object::push_back_unchecked(Name name, Value value) {
  return Members::append(block_, Member{std::move(name), std::move(value)}).value;
}

bool Object::erase(std::string_view name) {
  Member* it = std::find_if(begin(), end(), [&](const Member& m) { return m.name.view() == name; });
  if (it == end()) return false;
  std::move(it + 1, end(), it);
  std::destroy_at(end() - 1);
  --block_->size;
  return true;
}

void Object::reserve(std::size_t n) { Members::reserve(block_, n); }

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
    default: std::memcpy(raw_, o.raw_, sizeof raw_); return;
  }
  raw_[kKindByte] = o.raw_[kKindByte];
}

Value& Value::operator=(const Value& o) {
  if (this != &o) *this = Value(o);
  return *this;
}

void Value::take(Value& o) noexcept {
  switch (o.kind()) {
    case Kind::Array: set<json::Array>(Kind::Array, std::move(*o.if_array())); break;
    case Kind::Object: set<json::Object>(Kind::Object, std::move(*o.if_object())); break;
    default: std::memcpy(raw_, o.raw_, sizeof raw_); break;  // a long text's pointer changes hands
  }
  o.raw_[kKindByte] = static_cast<unsigned char>(Kind::Null);
}

void Value::destroy() noexcept {
  switch (kind()) {
    case Kind::Text: detail::free_text(raw_, raw_[kTextTag]); break;
    case Kind::Array: std::destroy_at(get<json::Array>(Kind::Array)); break;
    case Kind::Object: std::destroy_at(get<json::Object>(Kind::Object)); break;
    default: break;
  }
}

bool operator==(const Value& a, const Value& b) {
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

std::optional<double> Value::as_f64() const noexcept {
  switch (kind()) {
    case Kind::Unsigned: return static_cast<double>(*if_unsigned());
    case Kind::Signed: return static_cast<double>(*if_signed());
    case Kind::Float: return *if_float();
    default: return std::nullopt;
  }
}

}  // namespace tabrix::core::json
