#pragma once
// JSON forms described, not hand-written. A type's form is one constant table (its members, their
// keys, presence, defaults and skip rules; or its variants and tag) declared beside the type; one
// generic reader and one generic writer work from it, through any Source and any Sink.
//
// Describing a record:
//
//   struct UserRef { std::uint64_t user_id; std::string name; };
//   const json::RecordForm& json_form(std::type_identity<UserRef>);   // in the header
//
//   constexpr json::FieldForm kUserRefFields[] = {                      // in the .cpp
//       json::field<&UserRef::user_id>("userId"),
//       json::field<&UserRef::name>("name"),
//   };
//   constexpr json::RecordForm kUserRef{"struct UserRef", kUserRefFields};
//   const json::RecordForm& json_form(std::type_identity<UserRef>) { return kUserRef; }
//
// A member of type std::optional<X> is optional (absent and null read as nothing; written as null
// unless told to skip it); every other member is required unless `.defaulted()`, when an absent
// member takes the value it has in a value-initialised record: its initialiser in the struct is
// its one default.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tabrix-core/flat_map.hpp"
#include "tabrix-core/json/error.hpp"
#include "tabrix-core/json/sink.hpp"
#include "tabrix-core/json/source.hpp"
#include "tabrix-core/json/text_source.hpp"
#include "tabrix-core/json/value.hpp"

namespace tabrix::core::json {

// ---------------------------------------------------------------------------------------------
// Descriptions

enum class Presence : std::uint8_t {
  Required,        ///< absent: "missing field"; the array form must hold it
  Optional,        ///< absent or null: nothing; the array form may end before it
  Defaulted,       ///< absent: its default; null is refused by the value's reader
  OptionalNeeded,  ///< as Optional, but the array form must hold it (null for nothing)
};

struct RecordForm;

/// The most entries one record form and one union form may list: the reader keeps its per-read
/// bookkeeping (members met, tag words) in fixed arrays of these sizes.
inline constexpr std::size_t kMaxRecordFields = 256;
inline constexpr std::size_t kMaxUnionVariants = 64;

/// A form's constant table (a named array of entries), its length checked against `Max` where the
/// form is declared: a longer table does not compile.
template <class E, std::size_t Max>
struct FormTable : std::span<const E> {
  constexpr FormTable() = default;
  template <std::size_t N>
    requires(N <= Max)
  constexpr FormTable(const E (&table)[N]) : std::span<const E>(table) {  // NOLINT: tables convert
    if constexpr (requires { table[0].role; })
      for (const E& e : table) roles |= static_cast<std::uint8_t>(1u << static_cast<unsigned>(e.role));
  }
  /// Of a record's members: bit `1 << role` set for each role that one of them has, found where
  /// the form is declared, so that a reader of many small records does not look for its flattened
  /// and rest members in every one.
  std::uint8_t roles = 0;
};

/// One member of a record. Its functions work on the member itself, found from the record by
/// `member`.
struct FieldForm {
  enum class Role : std::uint8_t {
    Member,   ///< one JSON member under `key`
    Flatten,  ///< a record whose members stand in place among the carrier's own
    Rest,     ///< a JSON object that takes every member no other field knows, in order
  };

  Role role = Role::Member;
  std::string_view key;
  std::string_view alias;  ///< a second accepted key; empty when none
  Presence presence = Presence::Required;
  void* (*member)(void* record) = nullptr;
  std::expected<void, Error> (*read)(Source&, void* member) = nullptr;
  void (*write)(Sink&, const void* member) = nullptr;
  /// Puts the value an absent member takes (its default, or nothing).
  void (*reset)(void* member) = nullptr;
  /// When set and true, the writer leaves the member out.
  bool (*omit)(const void* member) = nullptr;
  /// The form of a flattened record.
  const RecordForm& (*inner)() = nullptr;
  /// A keep member: left out by writers whose settings leave keep members out, and unknown to
  /// readers whose dialect sets `keep_members_unknown`.
  bool keep_member = false;
  /// Required by the default readers, but its default when absent (also where an array form
  /// stops before it) for readers whose dialect sets `marked_members_default`.
  bool default_when_marked = false;
  /// Whether the member is a json::Value read by its own kind: a record read from text may check
  /// it and build it only once no required member can be missing any more.
  bool free_form = false;
  /// Whether `key` holds no byte that JSON text escapes: the writer copies it as it is.
  bool plain_key = false;
};

/// A record: its members in declaration order (the order written and the order of the array form).
struct RecordForm {
  /// How messages name it: "struct Pins", "struct variant BusMsg::Lock".
  std::string_view expecting;
  FormTable<FieldForm, kMaxRecordFields> fields;
  /// Whether a JSON array of the members is also read (never for records with flattened members).
  bool array_form = true;
  /// Whether a member of an unknown name is refused ("unknown field") rather than skipped.
  bool deny_unknown = false;
  /// Whether the words of the flattened records, read from the members held aside for them, may
  /// also be given by their index (0 for the first word): a rule of the record, not of the
  /// document around it, so it holds wherever the record is read.
  bool flattened_words_by_index = false;
  /// Whether refusals from inside the record name a text they found by its kind alone
  /// ("invalid type: string, expected …"): for records whose texts may be secrets.
  bool hide_found_texts = false;
  /// The element count that "… with N elements" announces, where a stored document's readers
  /// announce more elements than the members read; 0: the number of members. Readers that know no
  /// keep members (`Dialect::keep_members_unknown`) announce the members they read instead.
  std::size_t announced_elements = 0;
};

/// A set of words: a C++ enumeration whose values are 0 to words.size() - 1, in word order.
struct EnumForm {
  std::span<const std::string_view> words;
  /// The value any unknown word reads as, or -1 when an unknown word is refused.
  int catch_all = -1;
  std::size_t (*get)(const void*) = nullptr;
  void (*set)(void*, std::size_t) = nullptr;
};

enum class UnionStyle : std::uint8_t {
  Internal,  ///< {"kind":"word", ...the variant's members}
  External,  ///< "word" for a unit variant, else {"word": payload}
  Adjacent,  ///< {"reason":"word"} or {"reason":"word","detail": payload}
  Untagged,  ///< the variant's own form, each tried in order when read
};

/// One variant of a union. A struct variant has a record (its members stand beside the tag in an
/// internally tagged union); a newtype variant has read and write functions for its one value; a
/// unit variant has neither.
struct VariantForm {
  std::string_view tag;
  std::string_view name;  ///< how messages name it: "Deleted" in "unit variant Rejection::Deleted"
  const RecordForm* record = nullptr;
  std::expected<void, Error> (*read)(Source&, void* alternative) = nullptr;
  void (*write)(Sink&, const void* alternative) = nullptr;

  [[nodiscard]] constexpr bool is_unit() const noexcept { return record == nullptr && read == nullptr; }
};

/// A union held as a type derived from std::variant, with the variants in its alternatives' order.
struct UnionForm {
  std::string_view name;  ///< "BusMsg"
  UnionStyle style = UnionStyle::Internal;
  std::string_view tag_key = "kind";
  std::string_view content_key;  ///< adjacently tagged unions only
  FormTable<VariantForm, kMaxUnionVariants> variants;
  std::size_t (*index)(const void*) = nullptr;
  void* (*emplace)(void*, std::size_t) = nullptr;
  const void* (*get)(const void*) = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Reading and writing by form

[[nodiscard]] std::expected<void, Error> read_form(Source& s, void* out, const RecordForm& form);
[[nodiscard]] std::expected<void, Error> read_form(Source& s, void* out, const EnumForm& form);
[[nodiscard]] std::expected<void, Error> read_form(Source& s, void* out, const UnionForm& form);
void write_form(Sink& k, const void* in, const RecordForm& form);
void write_form(Sink& k, const void* in, const EnumForm& form);
void write_form(Sink& k, const void* in, const UnionForm& form);
/// A record's members without the braces, as an internally tagged union writes them.
void write_members(Sink& k, const void* in, const RecordForm& form);

template <class T>
concept Described = requires { json_form(std::type_identity<T>{}); };

/// Whole numbers that key a map: written as their decimal digits in order of value.
template <class K>
concept WholeKey = std::same_as<K, std::uint32_t> || std::same_as<K, std::uint64_t>;

// ---------------------------------------------------------------------------------------------
// Value kinds. Each kind is read by one `read_json` overload and written by one `write_json`.

[[nodiscard]] std::expected<void, Error> read_json(Source& s, bool& out);
[[nodiscard]] std::expected<void, Error> read_json(Source& s, std::uint8_t& out);
[[nodiscard]] std::expected<void, Error> read_json(Source& s, std::uint16_t& out);
[[nodiscard]] std::expected<void, Error> read_json(Source& s, std::uint32_t& out);
[[nodiscard]] std::expected<void, Error> read_json(Source& s, std::uint64_t& out);
[[nodiscard]] std::expected<void, Error> read_json(Source& s, std::int32_t& out);
[[nodiscard]] std::expected<void, Error> read_json(Source& s, std::int64_t& out);
[[nodiscard]] std::expected<void, Error> read_json(Source& s, double& out);
[[nodiscard]] std::expected<void, Error> read_json(Source& s, std::string& out);
/// Any JSON value, kept whole.
[[nodiscard]] std::expected<void, Error> read_json(Source& s, Value& out);
/// Any JSON object, kept whole: members in the order their names first came, a repeated name
/// keeping its first place and its last value. Anything else: "invalid type: …, expected a map".
[[nodiscard]] std::expected<void, Error> read_json(Source& s, Object& out);
/// Any JSON array, kept whole. Anything else: "invalid type: …, expected a sequence".
[[nodiscard]] std::expected<void, Error> read_json(Source& s, Array& out);

/// A count held in 64 bits whose refusals name the kind "usize"; for `.codec<read_usize, write_usize>()`.
[[nodiscard]] std::expected<void, Error> read_usize(Source& s, std::uint64_t& out);
void write_usize(Sink& k, const std::uint64_t& v);

void write_json(Sink& k, bool v);
void write_json(Sink& k, std::uint8_t v);
void write_json(Sink& k, std::uint16_t v);
void write_json(Sink& k, std::uint32_t v);
void write_json(Sink& k, std::uint64_t v);
void write_json(Sink& k, std::int32_t v);
void write_json(Sink& k, std::int64_t v);
void write_json(Sink& k, double v);
void write_json(Sink& k, const std::string& v);
void write_json(Sink& k, const Value& v);
void write_json(Sink& k, const Object& v);
void write_json(Sink& k, const Array& v);

template <Described T>
[[nodiscard]] std::expected<void, Error> read_json(Source& s, T& out) {
  return read_form(s, &out, json_form(std::type_identity<T>{}));
}
template <Described T>
void write_json(Sink& k, const T& in) {
  write_form(k, &in, json_form(std::type_identity<T>{}));
}

template <class T>
[[nodiscard]] std::expected<void, Error> read_json(Source& s, std::optional<T>& out);
template <class T>
[[nodiscard]] std::expected<void, Error> read_json(Source& s, std::vector<T>& out);
template <class V>
[[nodiscard]] std::expected<void, Error> read_json(Source& s, std::map<std::string, V>& out);
template <class A, class B>
[[nodiscard]] std::expected<void, Error> read_json(Source& s, std::pair<A, B>& out);
template <WholeKey K, class V>
[[nodiscard]] std::expected<void, Error> read_json(Source& s, std::map<K, V>& out);
template <WholeKey K, class V>
[[nodiscard]] std::expected<void, Error> read_json(Source& s, FlatMap<K, V>& out);
template <class T>
[[nodiscard]] std::expected<void, Error> read_json(Source& s, std::set<T>& out);
template <class T>
void write_json(Sink& k, const std::optional<T>& in);
template <WholeKey K, class V>
void write_json(Sink& k, const std::map<K, V>& in);
template <WholeKey K, class V>
void write_json(Sink& k, const FlatMap<K, V>& in);
template <class T>
void write_json(Sink& k, const std::set<T>& in);
template <class T>
void write_json(Sink& k, const std::vector<T>& in);
template <class V>
void write_json(Sink& k, const std::map<std::string, V>& in);
template <class A, class B>
void write_json(Sink& k, const std::pair<A, B>& in);

namespace detail {
/// Shared by the container readers: `expecting` if the next value is not of `token`.
[[nodiscard]] std::expected<void, Error> expect(Source& s, Token token, std::string_view expecting);
[[nodiscard]] Error tuple_too_short(Source& s, std::size_t found, std::size_t size);
/// The refusal of a whole-number key that is negative, fractional or beyond its width (`width`).
[[nodiscard]] Error whole_key_refusal(Source& s, const Number& key, std::string_view width);

/// Calls `read(source)` with text as the final TextSource, whose calls are direct (and inlined
/// where its header defines them), and with any other source through the interface: the readers
/// of the most frequent values run once per member of every document.
template <class Read>
decltype(auto) on_source(Source& s, Read&& read) {
  if (s.kind() == Source::Kind::Text) return read(static_cast<TextSource&>(s));
  return read(s);
}

/// The key of the next member of a map keyed by whole numbers, checked against the width of K
/// (`max`, named `width` in refusals); nothing at the end of the object.
template <class S>
[[nodiscard]] std::expected<std::optional<std::uint64_t>, Error> next_whole_key(S& s, std::uint64_t max,
                                                                              std::string_view width) {
  auto key = s.next_number_key();
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::nullopt;
  if ((*key)->kind == Number::Kind::Unsigned && (*key)->u <= max) return (*key)->u;
  return std::unexpected(whole_key_refusal(s, **key, width));
}
}  // namespace detail

namespace detail {
// The loops that every list and map reader shares; `read_one` reads one element or value.
template <class ReadOne>
std::expected<void, Error> read_elements(Source& s, std::string_view expecting, ReadOne&& read_one) {
  if (auto r = expect(s, Token::Array, expecting); !r) return r;
  if (auto r = s.enter_array(); !r) return r;
  for (std::size_t i = 0;; ++i) {
    auto more = s.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    if (auto r = read_one(); !r) return std::unexpected(std::move(r.error()).at_index(i));
  }
}

// `take_key(key)` is the fast way past `next_key` and the colon: true with the key, or false when
// the general way is to read it.
template <class Key, class S, class TakeKey, class NextKey, class ReadOne>
std::expected<void, Error> read_entries(S& s, TakeKey&& take_key, NextKey&& next_key, ReadOne&& read_one) {
  if (auto r = expect(s, Token::Object, "a map"); !r) return r;
  if (auto r = s.enter_object(); !r) return r;
  for (;;) {
    if (Key taken{}; take_key(taken)) {
      if (auto r = read_one(taken); !r) return r;
      continue;
    }
    auto key = next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return {};
    if (auto r = s.member_value(); !r) return r;
    if (auto r = read_one(**key); !r) return r;
  }
}

template <class S, class NextKey, class ReadOne>
std::expected<void, Error> read_entries(S& s, NextKey&& next_key, ReadOne&& read_one) {
  const auto general = [](std::string_view&) { return false; };
  return read_entries<std::string_view>(s, general, next_key, read_one);
}

/// A whole-number key's decimal digits, held in place: no string per key.
struct WholeKeyText {
  explicit WholeKeyText(std::uint64_t key) noexcept;
  operator std::string_view() const noexcept { return {digits, size}; }  // NOLINT: a key's text
  char digits[20];
  std::uint8_t size;
};

template <class Range>
void write_elements(Sink& k, const Range& in) {
  k.begin_array();
  for (const auto& e : in) write_json(k, e);
  k.end_array();
}

// Maps come out in their own order: byte order of text keys, numeric order of whole-number keys.
template <class Map, class KeyText>
void write_entries(Sink& k, const Map& in, KeyText&& key_text) {
  k.begin_object();
  for (const auto& [key, value] : in) {
    k.key(key_text(key));
    write_json(k, value);
  }
  k.end_object();
}

// Any map keyed by whole numbers (std::map, FlatMap). Each value is read in its place: keys come
// in ascending order as maps are written, so the end is the hint that makes each insertion an
// append; a repeated key starts its value afresh, keeping the later one.
/// The entry of `key` in `out`, its value value-initialised and to be read in place: a new entry,
/// or a repeated key's entry reset (a repeated key keeps the later value). Keys mostly come in the
/// map's own order, as the writer writes them, so the end is the hint. Works for any map with
/// `try_emplace(hint, key)`.
template <class Map, class Key>
typename Map::iterator fresh_entry(Map& out, Key&& key) {
  const std::size_t before = out.size();
  auto it = out.try_emplace(out.end(), std::forward<Key>(key));
  if (out.size() == before) it->second = typename Map::mapped_type{};
  return it;
}

template <class S, class Map>
std::expected<void, Error> read_whole_key_entries_from(S& s, Map& out) {
  using K = typename Map::key_type;
  out.clear();
  const auto next_key = [&] {
    return next_whole_key(s, std::numeric_limits<K>::max(), std::same_as<K, std::uint32_t> ? "u32" : "u64");
  };
  const auto take_key = [&](std::uint64_t& key) {
    if constexpr (std::same_as<S, TextSource>)
      return s.take_whole_key(std::numeric_limits<K>::max(), key);
    else
      return false;
  };
  if constexpr (std::same_as<Map, FlatMap<K, typename Map::mapped_type>> && sizeof(typename Map::value_type) <= 32) {
    // A record's fields and versions: a few small entries in ascending order. They gather here and
    // the map takes them in one block of exactly their number, rather than growing through four.
    constexpr std::size_t kHeld = 16;
    std::array<typename Map::value_type, kHeld> held;
    std::size_t count = 0;
    const auto flush = [&] {
      if (out.empty()) {
        out.append_ascending(held.begin(), held.begin() + count);  // held only while ascending
      } else {
        // A key out of order went to the map itself, and the held ones merge in among its entries.
        out.reserve(count);
        for (std::size_t i = 0; i < count; ++i) out.try_emplace(out.end(), held[i].first, std::move(held[i].second));
      }
      count = 0;
    };
    auto r = read_entries<std::uint64_t>(s, take_key, next_key, [&](std::uint64_t key) -> std::expected<void, Error> {
      const auto k = static_cast<K>(key);
      if (out.empty() && count < kHeld && (count == 0 || held[count - 1].first < k)) {
        held[count].first = k;
        return read_json(s, held[count++].second);
      }
      return read_json(s, fresh_entry(out, k)->second);
    });
    if (r && count > 0) flush();
    return r;
  } else {
    return read_entries<std::uint64_t>(s, take_key, next_key, [&](std::uint64_t key) -> std::expected<void, Error> {
      // Short maps (a summary's grants) are the common case: one allocation, not three.
      if constexpr (requires { out.reserve(4); })
        if (out.empty()) out.reserve(4);
      return read_json(s, fresh_entry(out, static_cast<K>(key))->second);
    });
  }
}

template <class Map>
std::expected<void, Error> read_whole_key_entries(Source& s, Map& out) {
  return on_source(s, [&](auto& source) { return read_whole_key_entries_from(source, out); });
}

// A whole number's digits need no escaping: each key is copied as it is.
template <class Map>
void write_whole_key_entries(Sink& k, const Map& in) {
  k.begin_object();
  for (const auto& [key, value] : in) {
    k.plain_key(WholeKeyText(key));
    write_json(k, value);
  }
  k.end_object();
}
}  // namespace detail

template <class T>
std::expected<void, Error> read_json(Source& s, std::optional<T>& out) {
  if (s.peek() == Token::Null) {
    out.reset();
    return s.read_null();
  }
  return read_json(s, out.emplace());
}

template <class T>
std::expected<void, Error> read_json(Source& s, std::vector<T>& out) {
  out.clear();
  return detail::read_elements(s, "a sequence", [&] {
    if (out.empty()) out.reserve(4);  // short lists are the common case: one allocation, not three
    return read_json(s, out.emplace_back());
  });
}

template <class V>
std::expected<void, Error> read_json(Source& s, std::map<std::string, V>& out) {
  out.clear();
  return detail::read_entries(s, [&] { return s.next_key(); }, [&](std::string_view key) -> std::expected<void, Error> {
    // The key is copied into the entry before the value is read: reading may reuse its buffer.
    auto entry = detail::fresh_entry(out, std::string(key));
    if (auto r = read_json(s, entry->second); !r) return std::unexpected(std::move(r.error()).at_key(entry->first));
    return {};
  });
}

template <class A, class B>
std::expected<void, Error> read_json(Source& s, std::pair<A, B>& out) {
  if (auto r = detail::expect(s, Token::Array, "a tuple of size 2"); !r) return r;
  if (auto r = s.enter_array(); !r) return r;
  for (std::size_t i = 0; i < 2; ++i) {
    auto more = s.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::unexpected(detail::tuple_too_short(s, i, 2));
    auto r = i == 0 ? read_json(s, out.first) : read_json(s, out.second);
    if (!r) return r;
  }
  return s.end_array(2);
}

template <WholeKey K, class V>
std::expected<void, Error> read_json(Source& s, std::map<K, V>& out) {
  return detail::read_whole_key_entries(s, out);
}

template <WholeKey K, class V>
std::expected<void, Error> read_json(Source& s, FlatMap<K, V>& out) {
  return detail::read_whole_key_entries(s, out);
}

template <class T>
std::expected<void, Error> read_json(Source& s, std::set<T>& out) {
  out.clear();
  return detail::read_elements(s, "a sequence", [&]() -> std::expected<void, Error> {
    T value{};
    if (auto r = read_json(s, value); !r) return r;
    out.insert(std::move(value));  // repeats drop out; the set keeps its own order
    return {};
  });
}

template <WholeKey K, class V>
void write_json(Sink& k, const std::map<K, V>& in) {
  detail::write_whole_key_entries(k, in);
}

template <WholeKey K, class V>
void write_json(Sink& k, const FlatMap<K, V>& in) {
  detail::write_whole_key_entries(k, in);
}

template <class T>
void write_json(Sink& k, const std::set<T>& in) {
  detail::write_elements(k, in);
}

template <class T>
void write_json(Sink& k, const std::optional<T>& in) {
  if (in)
    write_json(k, *in);
  else
    k.null();
}

template <class T>
void write_json(Sink& k, const std::vector<T>& in) {
  detail::write_elements(k, in);
}

template <class V>
void write_json(Sink& k, const std::map<std::string, V>& in) {
  detail::write_entries(k, in, [](const std::string& key) -> const std::string& { return key; });
}

template <class A, class B>
void write_json(Sink& k, const std::pair<A, B>& in) {
  k.begin_array();
  write_json(k, in.first);
  write_json(k, in.second);
  k.end_array();
}

// ---------------------------------------------------------------------------------------------
// Building descriptions

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

constexpr bool is_plain_key(std::string_view key) {
  for (const char c : key)
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return false;
  return true;
}

template <class M>
bool is_empty_value(const M& m) {
  if constexpr (IsOptional<M>::value)
    return !m.has_value();
  else if constexpr (requires { m.empty(); })
    return m.empty();
  else
    return m == M{};
}

/// The value-initialised T whose members' initialisers are the defaults of its form: made once, on
/// first use, and shared by every defaulted member of T.
template <class T>
const T& initial_record() {
  static_assert(std::is_default_constructible_v<T>,
                "a defaulted member takes its default from a value-initialised record");
  static const T record{};
  return record;
}
}  // namespace detail

template <auto P>
struct FieldBuilder;

/// Builds the description of the member `P` (a pointer to a data member); converts to FieldForm.
template <class T, class M, M T::*P>
struct FieldBuilder<P> {
  FieldForm form;

  constexpr explicit FieldBuilder(std::string_view key) {
    form.key = key;
    form.presence = detail::IsOptional<M>::value ? Presence::Optional : Presence::Required;
    form.member = [](void* r) -> void* { return &(static_cast<T*>(r)->*P); };
    form.read = [](Source& s, void* m) { return read_json(s, *static_cast<M*>(m)); };
    form.write = [](Sink& k, const void* m) { write_json(k, *static_cast<const M*>(m)); };
    form.reset = [](void* m) { *static_cast<M*>(m) = M{}; };
    form.free_form = std::same_as<M, Value>;
    form.plain_key = detail::is_plain_key(key);
  }

  /// Absent: the value the member has in a value-initialised T (its initialiser in the struct).
  constexpr FieldBuilder defaulted() const {
    FieldBuilder b = *this;
    b.form.presence = Presence::Defaulted;
    b.form.reset = [](void* m) { *static_cast<M*>(m) = detail::initial_record<T>().*P; };
    return b;
  }
  /// Optional, but the array form must still hold it (as null for nothing).
  constexpr FieldBuilder element_needed() const {
    FieldBuilder b = *this;
    b.form.presence = Presence::OptionalNeeded;
    return b;
  }
  /// Left out by writers whose settings leave keep members out (`WriteSettings`).
  constexpr FieldBuilder keep_member() const {
    FieldBuilder b = *this;
    b.form.keep_member = true;
    return b;
  }
  /// Required, except for readers whose dialect sets `marked_members_default`: there an absent
  /// member takes its value in a value-initialised T.
  constexpr FieldBuilder default_when_marked() const {
    FieldBuilder b = *this;
    b.form.default_when_marked = true;
    b.form.reset = [](void* m) { *static_cast<M*>(m) = detail::initial_record<T>().*P; };
    return b;
  }
  constexpr FieldBuilder alias(std::string_view name) const {
    FieldBuilder b = *this;
    b.form.alias = name;
    return b;
  }
  /// Left out when nothing, empty, false or zero.
  constexpr FieldBuilder skip_if_empty() const {
    FieldBuilder b = *this;
    b.form.omit = [](const void* m) { return detail::is_empty_value(*static_cast<const M*>(m)); };
    return b;
  }
  /// Left out when equal to its value in a value-initialised T: the value an absent defaulted
  /// member takes.
  constexpr FieldBuilder skip_if_default() const {
    FieldBuilder b = *this;
    b.form.omit = [](const void* m) { return *static_cast<const M*>(m) == detail::initial_record<T>().*P; };
    return b;
  }
  /// Read and written by `Read(Source&, M&)` and `Write(Sink&, const M&)` instead of M's own kind.
  template <auto Read, auto Write>
  constexpr FieldBuilder codec() const {
    FieldBuilder b = *this;
    b.form.read = [](Source& s, void* m) -> std::expected<void, Error> { return Read(s, *static_cast<M*>(m)); };
    b.form.write = [](Sink& k, const void* m) { Write(k, *static_cast<const M*>(m)); };
    b.form.free_form = false;
    return b;
  }

  constexpr operator FieldForm() const { return form; }  // NOLINT: descriptions list builders
};

template <auto P>
constexpr FieldBuilder<P> field(std::string_view key) {
  return FieldBuilder<P>(key);
}

namespace detail {
template <auto P>
struct MemberOf;
template <class T, class M, M T::*P>
struct MemberOf<P> {
  using Record = T;
  using Type = M;
  static void* get(void* r) { return &(static_cast<T*>(r)->*P); }
};
}  // namespace detail

/// The described record `P` points to, its members standing in place among the carrier's own.
template <auto P>
constexpr FieldForm flatten() {
  using M = typename detail::MemberOf<P>::Type;
  FieldForm f;
  f.role = FieldForm::Role::Flatten;
  f.member = &detail::MemberOf<P>::get;
  f.inner = []() -> const RecordForm& { return json_form(std::type_identity<M>{}); };
  return f;
}

/// A json::Object member that takes, in order, every member that no other field names; written in
/// place after the members before it.
template <auto P>
constexpr FieldForm rest() {
  static_assert(std::same_as<typename detail::MemberOf<P>::Type, Object>);
  FieldForm f;
  f.role = FieldForm::Role::Rest;
  f.member = &detail::MemberOf<P>::get;
  return f;
}

/// The form of a C++ enumeration E whose values are 0 … words.size() - 1.
template <class E>
constexpr EnumForm enum_form(std::span<const std::string_view> words, int catch_all = -1) {
  EnumForm f;
  f.words = words;
  f.catch_all = catch_all;
  f.get = [](const void* e) { return static_cast<std::size_t>(*static_cast<const E*>(e)); };
  f.set = [](void* e, std::size_t i) { *static_cast<E*>(e) = static_cast<E>(i); };
  return f;
}

/// A variant with members (for an internally tagged union they stand beside the tag).
constexpr VariantForm variant(std::string_view tag, std::string_view name, const RecordForm& record) {
  return VariantForm{tag, name, &record, nullptr, nullptr};
}

/// A variant that carries nothing.
constexpr VariantForm unit_variant(std::string_view tag, std::string_view name) {
  return VariantForm{tag, name, nullptr, nullptr, nullptr};
}

/// A variant holding one value of type A, read and written in A's own form.
template <class A>
constexpr VariantForm newtype_variant(std::string_view tag = {}, std::string_view name = {}) {
  return VariantForm{tag, name, nullptr,
                     [](Source& s, void* a) { return read_json(s, *static_cast<A*>(a)); },
                     [](Sink& k, const void* a) { write_json(k, *static_cast<const A*>(a)); }};
}

namespace detail {
template <class U, class... A>
constexpr auto variant_base(std::variant<A...>*) -> std::variant<A...>*;
template <class U>
using VariantBase = std::remove_pointer_t<decltype(variant_base<U>(static_cast<U*>(nullptr)))>;

template <class U, class Base, class Seq>
struct EmplaceTable;
template <class U, class... A, std::size_t... I>
struct EmplaceTable<U, std::variant<A...>, std::index_sequence<I...>> {
  static constexpr void* (*table[])(void*) = {
      [](void* u) -> void* { return &static_cast<U*>(u)->template emplace<I>(); }...};
};
}  // namespace detail

/// The form of U, a type derived from std::variant whose alternatives are the variants in order:
/// a table of another length than U's alternatives does not compile.
template <class U, std::size_t N>
  requires(N == std::variant_size_v<detail::VariantBase<U>>)
constexpr UnionForm union_form(std::string_view name, UnionStyle style, std::string_view tag_key,
                               const VariantForm (&variants)[N], std::string_view content_key = {}) {
  UnionForm f;
  f.name = name;
  f.style = style;
  f.tag_key = tag_key;
  f.content_key = content_key;
  f.variants = variants;
  f.index = [](const void* u) { return static_cast<const U*>(u)->index(); };
  f.emplace = [](void* u, std::size_t i) -> void* {
    using Base = detail::VariantBase<U>;
    return detail::EmplaceTable<U, Base, std::make_index_sequence<std::variant_size_v<Base>>>::table[i](u);
  };
  f.get = [](const void* u) -> const void* {
    return std::visit([](const auto& a) -> const void* { return &a; },
                      static_cast<const detail::VariantBase<U>&>(*static_cast<const U*>(u)));
  };
  return f;
}

// ---------------------------------------------------------------------------------------------
// Whole documents

/// Reads one whole JSON text as T: the value, then only whitespace ("trailing characters").
template <class T>
[[nodiscard]] std::expected<T, Error> read_json_text(std::string_view text, const Dialect& dialect = {});
/// Reads T from a parsed value; errors have no position.
template <class T>
[[nodiscard]] std::expected<T, Error> read_json_value(const Value& value, const Dialect& dialect = {});
/// T in compact text.
template <class T>
[[nodiscard]] std::string write_json_text(const T& in, const WriteSettings& settings = {});
/// T in pretty text.
template <class T>
[[nodiscard]] std::string write_json_pretty(const T& in, const WriteSettings& settings = {});
/// T as a value, with the members of the text forms in the same order.
template <class T>
[[nodiscard]] Value write_json_value(const T& in, const WriteSettings& settings = {});

/// The reading settings of T's whole documents wherever they are read (the document parser, the
/// store's typed reads). A type whose documents are read other than by the default rules declares
/// `json::Dialect json_dialect(std::type_identity<T>)` beside its `json_form`, where argument-
/// dependent lookup finds it; every other type is read by the defaults. A reader that needs another
/// setting for one read passes its own dialect instead.
template <class T>
[[nodiscard]] Dialect json_dialect(std::type_identity<T>) {
  return {};
}

/// T's own reading settings, as `json_dialect` gives them.
template <class T>
[[nodiscard]] Dialect document_dialect() {
  return json_dialect(std::type_identity<T>{});
}

}  // namespace tabrix::core::json

#include "tabrix-core/json/value_source.hpp"

namespace tabrix::core::json {

template <class T>
std::expected<T, Error> read_json_text(std::string_view text, const Dialect& dialect) {
  TextSource s(text, dialect);
  T out{};
  if (auto r = read_json(s, out); !r) return std::unexpected(std::move(r.error()));
  if (auto r = s.finish(); !r) return std::unexpected(std::move(r.error()));
  return out;
}

template <class T>
std::expected<T, Error> read_json_value(const Value& value, const Dialect& dialect) {
  ValueSource s(value, Source::Kind::Value, dialect);
  T out{};
  if (auto r = read_json(s, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

template <class T>
std::string write_json_text(const T& in, const WriteSettings& settings) {
  std::string out;
  out.reserve(128);
  CompactSink k(out, settings);
  write_json(k, in);
  return out;
}

template <class T>
std::string write_json_pretty(const T& in, const WriteSettings& settings) {
  std::string out;
  out.reserve(128);
  PrettySink k(out, settings);
  write_json(k, in);
  return out;
}

template <class T>
Value write_json_value(const T& in, const WriteSettings& settings) {
  ValueSink k(settings);
  write_json(k, in);
  return k.take();
}

}  // namespace tabrix::core::json
