#pragma once
// The one JSON value of the system: cell values, report definitions, error details and every
// free-form member of a stored document are held in it.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tabrix::core::json {

class Value;
struct Member;

using Array = std::vector<Value>;

/// An object's members in the order in which they were inserted (the order of the text it was read
/// from, or of the code that built it). Names are unique: inserting a present name replaces the
/// value in place. Lookup is a linear scan, which beats hashing for the small objects that documents
/// and cells hold.
class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);

  /// The member's value, or nullptr when the object has no member of that name.
  [[nodiscard]] Value* find(std::string_view name);
  [[nodiscard]] const Value* find(std::string_view name) const;

  /// Sets `name` to `value`: a present member keeps its place, a new one goes last.
  Value& insert(std::string name, Value value);

  /// Appends without looking for the name; the caller guarantees that it is absent.
  Value& push_back_unchecked(std::string name, Value value);

  /// Removes the member and returns whether it was present; the others keep their order.
  bool erase(std::string_view name);

  [[nodiscard]] std::size_t size() const noexcept;
  [[nodiscard]] bool empty() const noexcept;
  void reserve(std::size_t n);
  iterator begin() noexcept;
  iterator end() noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;

  /// Objects are equal when they hold the same names with equal values, in whatever order.
  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

/// A JSON value. Whole numbers are held as integers: non-negative ones always as `Unsigned`, negative
/// ones as `Signed` (so 1 built from an int and 1 read from text are the same value); other numbers
/// as `Float`.
class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, Text, Array, Object };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) noexcept {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_.emplace<std::int64_t>(static_cast<std::int64_t>(i));
        return;
      }
    }
    v_.emplace<std::uint64_t>(static_cast<std::uint64_t>(i));
  }
  Value(double d) noexcept : v_(d) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(json::Array a) noexcept : v_(std::move(a)) {}
  Value(json::Object o) noexcept : v_(std::move(o)) {}

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] bool is_null() const noexcept { return kind() == Kind::Null; }
  [[nodiscard]] bool is_number() const noexcept {
    return kind() == Kind::Unsigned || kind() == Kind::Signed || kind() == Kind::Float;
  }

  // Each accessor gives nullptr when the value is of another kind.
  [[nodiscard]] const bool* if_bool() const noexcept { return std::get_if<bool>(&v_); }
  [[nodiscard]] const std::uint64_t* if_unsigned() const noexcept { return std::get_if<std::uint64_t>(&v_); }
  [[nodiscard]] const std::int64_t* if_signed() const noexcept { return std::get_if<std::int64_t>(&v_); }
  [[nodiscard]] const double* if_float() const noexcept { return std::get_if<double>(&v_); }
  [[nodiscard]] const std::string* if_text() const noexcept { return std::get_if<std::string>(&v_); }
  [[nodiscard]] const json::Array* if_array() const noexcept { return std::get_if<json::Array>(&v_); }
  [[nodiscard]] json::Array* if_array() noexcept { return std::get_if<json::Array>(&v_); }
  [[nodiscard]] const json::Object* if_object() const noexcept { return std::get_if<json::Object>(&v_); }
  [[nodiscard]] json::Object* if_object() noexcept { return std::get_if<json::Object>(&v_); }

  /// Any number as a 64-bit float (integers beyond 2^53 round to the nearest float); nothing for
  /// other kinds.
  [[nodiscard]] std::optional<double> as_f64() const noexcept;

  friend bool operator==(const Value& a, const Value& b) = default;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, json::Array,
               json::Object>
      v_;
};

struct Member {
  std::string name;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline std::size_t Object::size() const noexcept { return members_.size(); }
inline bool Object::empty() const noexcept { return members_.empty(); }
inline void Object::reserve(std::size_t n) { members_.reserve(n); }
inline Object::iterator Object::begin() noexcept { return members_.begin(); }
inline Object::iterator Object::end() noexcept { return members_.end(); }
inline Object::const_iterator Object::begin() const noexcept { return members_.begin(); }
inline Object::const_iterator Object::end() const noexcept { return members_.end(); }

}  // namespace tabrix::core::json
