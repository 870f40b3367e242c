#pragma once
// The one JSON value of the system: cell values, report definitions, error details and every
// free-form member of a stored document are held in it.
//
// A value is 16 bytes. Texts of up to 14 bytes (member names up to 15) live inside it; longer ones,
// arrays and objects are one heap block each, sized to what they hold when read, so that a parsed
// document takes a few times its text and not tens of times.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tabrix::core::json {

class Value;
struct Member;

namespace detail {

// A text held in a node's bytes: up to `kInline` bytes in place with their size in the tag byte,
// longer ones behind a pointer at the node's start to a block of their size and bytes.
inline constexpr unsigned char kLongText = 0xFF;

inline std::string_view view_text(const unsigned char* raw, unsigned char tag) noexcept {
  if (tag != kLongText) return {reinterpret_cast<const char*>(raw), tag};
  const char* block;
  std::memcpy(&block, raw, sizeof block);
  std::size_t size;
  std::memcpy(&size, block, sizeof size);
  return {block + sizeof size, size};
}
// Stores `s` in `raw` (nothing held before) and gives the tag.
unsigned char store_text(unsigned char* raw, std::size_t inline_capacity, std::string_view s);
void free_text(unsigned char* raw, unsigned char tag) noexcept;

// The heap block of an array or an object: its size and capacity, then its elements.
struct BlockHeader {
  std::uint32_t size;
  std::uint32_t capacity;
};

// The elements of an array or the members of an object in one heap block, none while empty. A copy
// copies the elements into a block of exactly their number; a move takes the block.
template <class T>
class Block {
 public:
  Block() noexcept = default;
  Block(const Block& o);
  Block(Block&& o) noexcept : head_(std::exchange(o.head_, nullptr)) {}
  Block& operator=(const Block& o);
  Block& operator=(Block&& o) noexcept;
  ~Block() {
    if (head_ != nullptr) clear();  // most blocks dropped are empty: no call for those
  }

  [[nodiscard]] std::size_t size() const noexcept { return head_ == nullptr ? 0 : head_->size; }
  [[nodiscard]] T* data() const noexcept {
    return head_ == nullptr ? nullptr : std::launder(reinterpret_cast<T*>(head_ + 1));
  }
  // Gives room for `n` items in all, moving them to a new block when there is less.
  void reserve(std::size_t n);
  T& append(T item);
  // Destroys the last item.
  void pop_back() noexcept;
  void clear() noexcept;

 private:
  BlockHeader* head_ = nullptr;
};

}  // namespace detail

/// A member name: a text that holds up to 15 bytes in place. Reads as a std::string_view.
class Name {
 public:
  Name() noexcept { raw_[15] = 0; }
  Name(std::string_view s) { raw_[15] = detail::store_text(raw_, 15, s); }
  Name(const char* s) : Name(std::string_view(s)) {}
  Name(const std::string& s) : Name(std::string_view(s)) {}
  Name(const Name& o) : Name(o.view()) {}
  Name(Name&& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof raw_);
    o.raw_[15] = 0;
  }
  Name& operator=(const Name& o) {
    if (this != &o) *this = Name(o);
    return *this;
  }
  Name& operator=(Name&& o) noexcept {
    if (this != &o) {
      detail::free_text(raw_, raw_[15]);
      std::memcpy(raw_, o.raw_, sizeof raw_);
      o.raw_[15] = 0;
    }
    return *this;
  }
  ~Name() { detail::free_text(raw_, raw_[15]); }

  [[nodiscard]] std::string_view view() const noexcept { return detail::view_text(raw_, raw_[15]); }
  operator std::string_view() const noexcept { return view(); }
  [[nodiscard]] std::string str() const { return std::string(view()); }
  [[nodiscard]] std::size_t size() const noexcept { return view().size(); }
  [[nodiscard]] bool empty() const noexcept { return view().empty(); }

  friend bool operator==(const Name& a, std::string_view b) noexcept { return a.view() == b; }
  template <class T>
    requires std::same_as<T, Name>
  friend bool operator==(const Name& a, const T& b) noexcept {
    return a.view() == b.view();
  }
  friend auto operator<=>(const Name& a, std::string_view b) noexcept { return a.view() <=> b; }

 private:
  alignas(8) unsigned char raw_[16];
};

/// A JSON array: its elements in order, in one heap block (none while empty).
class Array {
 public:
  using value_type = Value;
  using iterator = Value*;
  using const_iterator = const Value*;

  Array() noexcept = default;
  Array(std::initializer_list<Value> elements);

  [[nodiscard]] std::size_t size() const noexcept { return items_.size(); }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  [[nodiscard]] Value* data() noexcept;
  [[nodiscard]] const Value* data() const noexcept;
  iterator begin() noexcept { return data(); }
  iterator end() noexcept;
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept;
  Value& operator[](std::size_t i) noexcept;
  const Value& operator[](std::size_t i) const noexcept;
  Value& front() noexcept { return (*this)[0]; }
  const Value& front() const noexcept { return (*this)[0]; }
  Value& back() noexcept { return (*this)[size() - 1]; }
  const Value& back() const noexcept { return (*this)[size() - 1]; }

  /// Makes room for `n` elements in all; a reader that knows the count allocates once.
  void reserve(std::size_t n);
  void push_back(Value v);
  template <class... A>
  Value& emplace_back(A&&... args);
  void clear() noexcept;

  friend bool operator==(const Array& a, const Array& b);

 private:
  detail::Block<Value> items_;
};

/// An object's members in the order in which they were inserted (the order of the text it was read
/// from, or of the code that built it). Names are unique: inserting a present name replaces the
/// value in place. Lookup is a linear scan, which beats hashing for the small objects that documents
/// and cells hold. Members live in one heap block (none while empty).
class Object {
 public:
  using iterator = Member*;
  using const_iterator = const Member*;

  Object() noexcept = default;
  Object(std::initializer_list<Member> members);

  /// The member's value, or nullptr when the object has no member of that name.
  [[nodiscard]] Value* find(std::string_view name);
  [[nodiscard]] const Value* find(std::string_view name) const;
  /// The text of member `name`; nothing when there is no such member or it holds no text.
  [[nodiscard]] std::optional<std::string_view> find_text(std::string_view name) const;

  /// Sets `name` to `value`: a present member keeps its place, a new one goes last.
  Value& insert(Name name, Value value);

  /// Appends without looking for the name; the caller guarantees that it is absent.
  Value& push_back_unchecked(Name name, Value value);

  /// Removes the member and returns whether it was present; the others keep their order.
  bool erase(std::string_view name);

  /// Removes the member and returns whether it was present; the last member moves into its place
  /// and the others stay where they are. Cheaper than `erase`, where a form asks for this order.
  bool swap_remove(std::string_view name);

  [[nodiscard]] std::size_t size() const noexcept { return members_.size(); }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  void reserve(std::size_t n);
  iterator begin() noexcept;
  iterator end() noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;

  /// Objects are equal when they hold the same names with equal values, in whatever order.
  friend bool operator==(const Object& a, const Object& b);

 private:
  // The member of that name, or end().
  [[nodiscard]] Member* find_member(std::string_view name) noexcept;

  detail::Block<Member> members_;
};

/// A JSON value. Whole numbers are held as integers: non-negative ones always as `Unsigned`, negative
/// ones as `Signed` (so 1 built from an int and 1 read from text are the same value); other numbers
/// as `Float`.
class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, Text, Array, Object };

  Value() noexcept { raw_[kKindByte] = static_cast<unsigned char>(Kind::Null); }
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b) noexcept { set<bool>(Kind::Bool, b); }
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) noexcept {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        set<std::int64_t>(Kind::Signed, static_cast<std::int64_t>(i));
        return;
      }
    }
    set<std::uint64_t>(Kind::Unsigned, static_cast<std::uint64_t>(i));
  }
  Value(double d) noexcept { set<double>(Kind::Float, d); }
  Value(std::string_view s) {
    raw_[kTextTag] = detail::store_text(raw_, kTextTag, s);
    raw_[kKindByte] = static_cast<unsigned char>(Kind::Text);
  }
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(json::Array a) noexcept { set<json::Array>(Kind::Array, std::move(a)); }
  Value(json::Object o) noexcept { set<json::Object>(Kind::Object, std::move(o)); }

  Value(const Value& o);
  Value(Value&& o) noexcept { take(o); }
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      destroy();
      take(o);
    }
    return *this;
  }
  ~Value() { destroy(); }

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(raw_[kKindByte]); }
  [[nodiscard]] bool is_null() const noexcept { return kind() == Kind::Null; }
  [[nodiscard]] bool is_number() const noexcept {
    return kind() == Kind::Unsigned || kind() == Kind::Signed || kind() == Kind::Float;
  }

  // Each accessor gives nullptr (a text: nothing) when the value is of another kind. A text's view
  // lives as long as the value, unchanged.
  [[nodiscard]] const bool* if_bool() const noexcept { return get<bool>(Kind::Bool); }
  [[nodiscard]] const std::uint64_t* if_unsigned() const noexcept { return get<std::uint64_t>(Kind::Unsigned); }
  [[nodiscard]] const std::int64_t* if_signed() const noexcept { return get<std::int64_t>(Kind::Signed); }
  [[nodiscard]] const double* if_float() const noexcept { return get<double>(Kind::Float); }
  [[nodiscard]] std::optional<std::string_view> if_text() const noexcept {
    if (kind() != Kind::Text) return std::nullopt;
    return detail::view_text(raw_, raw_[kTextTag]);
  }
  [[nodiscard]] const json::Array* if_array() const noexcept { return get<json::Array>(Kind::Array); }
  [[nodiscard]] json::Array* if_array() noexcept { return get<json::Array>(Kind::Array); }
  [[nodiscard]] const json::Object* if_object() const noexcept { return get<json::Object>(Kind::Object); }
  [[nodiscard]] json::Object* if_object() noexcept { return get<json::Object>(Kind::Object); }

  /// Any number as a 64-bit float (integers beyond 2^53 round to the nearest float); nothing for
  /// other kinds.
  [[nodiscard]] std::optional<double> as_f64() const noexcept;

  friend bool operator==(const Value& a, const Value& b);

 private:
  // Bytes 0-13: the payload (a number, a pointer, or a short text); 14: a text's tag; 15: the kind.
  static constexpr std::size_t kTextTag = 14;
  static constexpr std::size_t kKindByte = 15;

  template <class T, class A>
  void set(Kind k, A&& a) noexcept {
    static_assert(sizeof(T) <= kTextTag);
    ::new (static_cast<void*>(raw_)) T(std::forward<A>(a));
    raw_[kKindByte] = static_cast<unsigned char>(k);
  }
  template <class T>
  const T* get(Kind k) const noexcept {
    return kind() == k ? std::launder(reinterpret_cast<const T*>(raw_)) : nullptr;
  }
  template <class T>
  T* get(Kind k) noexcept {
    return kind() == k ? std::launder(reinterpret_cast<T*>(raw_)) : nullptr;
  }
  // Moves `o`'s content here (nothing held before) and leaves `o` null.
  void take(Value& o) noexcept;
  // Inline, as the test that most values (numbers, short texts, nulls) hold no block: every
  // overwritten or dropped value of every record read comes here.
  void destroy() noexcept {
    if (kind() >= Kind::Array || (kind() == Kind::Text && raw_[kTextTag] == detail::kLongText)) release();
  }
  // Frees the block of a long text, an array or an object.
  void release() noexcept;

  alignas(8) unsigned char raw_[16];
};

struct Member {
  Name name;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

static_assert(sizeof(Value) == 16 && sizeof(Member) == 32);

namespace detail {
extern template class Block<Value>;
extern template class Block<Member>;
}  // namespace detail

// Inline: every move of a value (into a map's entry, out of a reader's result) comes here.
inline void Value::take(Value& o) noexcept {
  switch (o.kind()) {
    case Kind::Array: set<json::Array>(Kind::Array, std::move(*o.if_array())); break;
    case Kind::Object: set<json::Object>(Kind::Object, std::move(*o.if_object())); break;
    default: std::memcpy(raw_, o.raw_, sizeof raw_); break;  // a long text's pointer changes hands
  }
  o.raw_[kKindByte] = static_cast<unsigned char>(Kind::Null);
}

inline Value* Array::data() noexcept { return items_.data(); }
inline const Value* Array::data() const noexcept { return items_.data(); }
inline Array::iterator Array::end() noexcept { return data() + size(); }
inline Array::const_iterator Array::end() const noexcept { return data() + size(); }
inline Value& Array::operator[](std::size_t i) noexcept { return data()[i]; }
inline const Value& Array::operator[](std::size_t i) const noexcept { return data()[i]; }
template <class... A>
Value& Array::emplace_back(A&&... args) {
  push_back(Value(std::forward<A>(args)...));
  return back();
}
inline Object::iterator Object::begin() noexcept { return members_.data(); }
inline Object::const_iterator Object::begin() const noexcept { return members_.data(); }

inline Object::iterator Object::end() noexcept { return begin() + size(); }
inline Object::const_iterator Object::end() const noexcept { return begin() + size(); }

}  // namespace tabrix::core::json
