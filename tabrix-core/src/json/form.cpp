/*
 * Reads and writes JSON by tables: a record, enum or union form describes a type through entries
 * with function pointers, and the code here walks that table over untyped memory against a Source
 * or a Sink. read_form picks a reader by the form and the next token, and nested values are
 * reached through the entries' own read and write pointers. Content that cannot be typed yet is
 * buffered as a Value and read again through a ValueSource. Errors travel up as they arose,
 * gaining a key or index step on the way. A failed read can leave the target partly filled.
 */
#include "tabrix-core/json/form.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>

#include "tabrix-core/json/parse.hpp"

namespace tabrix::core::json {
namespace {

using Result = std::expected<void, Error>;

std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// "expected `a`", "expected `a` or `b`" (unless `two_as_one_of`), "expected one of `a`, `b`, `c`",
// or `none`.
template <class Names>
std::string expected_names(const Names& words, std::string_view none, bool two_as_one_of = false) {
  std::string message;
  if (words.empty()) {
    message += none;
  } else if (words.size() == 1) {
    message += fmt::format("expected `{}`", words[0]);
  } else if (words.size() == 2 && !two_as_one_of) {
    message += fmt::format("expected `{}` or `{}`", words[0], words[1]);
  } else {
    message += "expected one of ";
    for (std::size_t i = 0; i < words.size(); ++i)
      message += fmt::format("{}`{}`", i == 0 ? "" : ", ", words[i]);
  }
  return message;
}

// "unknown variant `w`, expected …" with the accepted words in their order.
Error unknown_variant(const Source& s, std::string_view word, std::span<const std::string_view> words) {
  return s.data_error(fmt::format("unknown variant `{}`, {}", word,
                                  expected_names(words, "there are no variants", s.dialect().two_words_as_one_of)));
}

std::string unknown_field_text(std::string_view key, std::span<const FieldForm> fields) {
  // Flattened records and the gathered rest have no key of their own to offer, and aliases are
  // left out of the message as well.
  std::vector<std::string_view> keys;
  for (const FieldForm& f : fields)
    if (f.role == FieldForm::Role::Member) keys.push_back(f.key);
  return fmt::format("unknown field `{}`, {}", key, expected_names(keys, "there are no fields"));
}

bool has_role(const RecordForm& form, FieldForm::Role role) {
  // roles is a bit mask with one bit per Role value, so the question is answered without walking
  // the fields.
  return (form.fields.roles >> static_cast<unsigned>(role)) & 1u;
}

// The members of a unit variant: none; whatever stands beside its tag is ignored.
constexpr RecordForm kNoMembers{"unit variant", {}};

// Gives words.size() when the word is absent; callers compare with that before they use the index.
std::size_t find_word(std::span<const std::string_view> words, std::string_view word) {
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i] == word) return i;
  return words.size();
}

using detail::on_source;

// Built once per concrete source by on_source, so the short path below exists for TextSource
// alone. A whole number outside the range of U is refused as an invalid value, a float as an
// invalid type.
template <class S, class U>
Result read_unsigned_from(S& s, U& out, std::string_view width) {
  if (s.peek() != Token::Number) return fail(s.invalid_type(width));
  if constexpr (std::same_as<S, TextSource>) {
    // Ids, versions and counts: a short plain integer is taken without the Number coming back
    // through memory; any other number is read below, from the same place.
    if (Number short_one; s.scanner().read_short_integer(short_one)) {
      // For an 8-bit target 255 is stored and 256 is refused. The short reader has already taken
      // the number, so both outcomes must return from here; falling through would make read_number
      // start after it.
      if (short_one.kind == Number::Kind::Unsigned && short_one.u <= std::numeric_limits<U>::max()) {
        out = static_cast<U>(short_one.u);
        return {};
      }
      return fail(short_one.kind == Number::Kind::Unsigned ? s.invalid_value(found_integer(short_one.u), width)
                                                           : s.invalid_value(found_integer(short_one.i), width));
    }
  }
  auto n = s.read_number();
  if (!n) return fail(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned:
      if (n->u > std::numeric_limits<U>::max()) return fail(s.invalid_value(found_integer(n->u), width));
      out = static_cast<U>(n->u);
      return {};
    case Number::Kind::Signed:
      return fail(s.invalid_value(found_integer(n->i), width));
    case Number::Kind::Float:
      break;
  }
  // A number of kind Float is refused by its kind, without a test for a whole value.
  return fail(s.data_error(fmt::format("invalid type: {}, expected {}", found_float(n->f, s.dialect().found_words), width)));
}

template <class U>
Result read_unsigned(Source& s, U& out, std::string_view width) {
  return on_source(s, [&](auto& source) { return read_unsigned_from(source, out, width); });
}

// --- Records

// Which members of a record were met; a form's table holds at most kMaxRecordFields.
class Seen {
 public:
  // Member 70 lives in word 1, bit 6. There is no range check, so i must be below
  // kMaxRecordFields.
  bool test(std::size_t i) const { return (bits_[i / 64] >> (i % 64)) & 1; }
  void set(std::size_t i) { bits_[i / 64] |= std::uint64_t{1} << (i % 64); }

 private:
  static_assert(kMaxRecordFields % 64 == 0);
  std::array<std::uint64_t, kMaxRecordFields / 64> bits_{};
};

bool same_name(std::string_view a, std::string_view b) noexcept {
  // The sizes are compared first because same_bytes gets one length for both texts.
  return a.size() == b.size() && detail::same_bytes(a.data(), b.data(), a.size());
}

bool names(const FieldForm& f, std::string_view key) {
  return f.role == FieldForm::Role::Member && (same_name(f.key, key) || (!f.alias.empty() && same_name(f.alias, key)));
}

// Members mostly arrive in declaration order, so the one after `hint` is tried first.
std::size_t find_field(std::span<const FieldForm> fields, std::string_view key, std::size_t hint = 0) {
  // The hint affects speed and not the result: when it misses, or lies past the table, the whole
  // table is searched from the start. The size of the table means that no member has this key.
  if (hint < fields.size() && names(fields[hint], key)) return hint;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (names(fields[i], key)) return i;
  return fields.size();
}

// A required member that this reader's dialect lets take its default.
bool defaults_here(const Source& s, const FieldForm& f) { return f.default_when_marked && s.dialect().marked_members_default; }

// A member this reader's dialect does not know: its key is an unknown key, its array element absent.
bool unknown_here(const Source& s, const FieldForm& f) { return f.keep_member && s.dialect().keep_members_unknown; }

// Whether a member other than `i` that this reader requires has not been met yet.
bool required_unseen(const Source& s, std::span<const FieldForm> fields, const Seen& seen, std::size_t i) {
  for (std::size_t j = 0; j < fields.size(); ++j)
    if (j != i && !seen.test(j) && fields[j].role == FieldForm::Role::Member &&
        fields[j].presence == Presence::Required && !defaults_here(s, fields[j]))
      return true;
  return false;
}

// Reads a record from an object in four steps. The loop reads known members as they come and sets
// others aside, gathers them or skips them; then absent members are refused or reset; then the
// waiting free-form members are built; last, the flattened records read what was set aside. The
// order matters: a missing member is reported before the costly values are built, and flattened
// records need the complete set of leftovers.
template <class S>
Result read_record_object_from(S& s, void* out, const RecordForm& form) {
  const auto fields = form.fields;
  const bool flattens = has_role(form, FieldForm::Role::Flatten);
  Object* rest = nullptr;
  if (has_role(form, FieldForm::Role::Rest)) {
    for (const FieldForm& f : fields) {
      if (f.role != FieldForm::Role::Rest) continue;
      // Emptied first, because the inserts below would otherwise join members left from an earlier
      // use of out. A field with the Rest role must be an Object, or this cast is wrong.
      rest = static_cast<Object*>(f.member(out));
      *rest = Object{};
    }
  }
  Object aside;  // members left for the flattened records, repeats kept
  if (auto r = s.enter_object(); !r) return r;
  Seen seen;
  // Free-form members checked but not built yet (field, text): a large definition is not built
  // for a record that a missing member will refuse.
  std::vector<std::pair<std::size_t, std::string_view>> waiting;
  std::size_t next = 0;
  for (;;) {
    // Members mostly come in declaration order as written: the expected one is taken whole when
    // its name stands there as it is, and every other name is read and looked up.
    std::size_t i = fields.size();
    std::string_view key;
    if constexpr (std::same_as<S, TextSource>) {
      if (next < fields.size() && fields[next].role == FieldForm::Role::Member && fields[next].plain_key &&
          s.take_plain_key(fields[next].key)) {
        i = next;
        key = fields[i].key;
      }
    }
    if (i == fields.size()) {
      auto read = s.next_key();
      if (!read) return fail(std::move(read.error()));
      if (!*read) break;
      key = **read;
      i = find_field(fields, key, next);
    }
    // After an unknown key i is the table's size, so next lies past the end: the quick match is
    // off and the next key is looked up from the start, until a known key sets the hint again.
    next = i + 1;
    // Done after next is set, so the order hint still moves past a member that this dialect treats
    // as unknown.
    if (i < fields.size() && unknown_here(s, fields[i])) i = fields.size();
    if (i == fields.size()) {
      // Comes before the gathering below, so a form that denies unknown keys refuses them even if
      // it has flattened records or a rest member.
      if (form.deny_unknown) return fail(s.key_error(unknown_field_text(key, fields)));
      if (flattens || rest != nullptr) {
        std::string name(key);
        if (auto r = s.member_value(); !r) return r;
        auto value = flattens ? s.read_buffered() : s.read_value();
        if (!value) return fail(std::move(value.error()));
        // Repeated names are kept in aside so that the flattened record which knows the name meets
        // both and refuses the second as a duplicate field.
        if (flattens)
          aside.push_back_unchecked(std::move(name), std::move(*value));
        else
          rest->insert(std::move(name), std::move(*value));
        continue;
      }
      // The key may live in the source's buffer, which reading the value can reuse.
      const std::string skipped(key);
      if (auto r = s.member_value(); !r) return r;
      if (auto r = s.skip_value(); !r) return fail(std::move(r.error()).at_key(skipped));
      continue;
    }
    // A key and its alias lead to the same index, so giving both counts as a duplicate, and the
    // message names the key and not the alias.
    if (seen.test(i)) return fail(s.key_error(fmt::format("duplicate field `{}`", fields[i].key)));
    seen.set(i);
    if (auto r = s.member_value(); !r) return r;
    // Waiting pays off only while another required member is still to come; once those are met, a
    // free-form member is read at once. The same happens when check_value returns no text to keep.
    if (fields[i].free_form && required_unseen(s, fields, seen, i)) {
      auto text = s.check_value();
      if (!text) return fail(std::move(text.error()).at_key(fields[i].key));
      if (*text) {
        // Only a view is stored, so the checked text must stay in place until the waiting members
        // are built after the loop.
        waiting.emplace_back(i, **text);
        continue;
      }
    }
    if (auto r = fields[i].read(s, fields[i].member(out)); !r) return fail(std::move(r.error()).at_key(fields[i].key));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // A member that the dialect hides was never marked as seen, so it arrives here even if its key
    // was in the text, and takes its default even if it is marked required.
    if (seen.test(i) || fields[i].role != FieldForm::Role::Member) continue;
    if (fields[i].presence == Presence::Required && !defaults_here(s, fields[i]) && !unknown_here(s, fields[i]))
      return fail(s.data_error(fmt::format("missing field `{}`", fields[i].key)));
    fields[i].reset(fields[i].member(out));
  }
  // These run after the check for missing members: a record that lacks a required member and also
  // holds a free-form value of the wrong shape reports the missing member.
  for (const auto& [i, text] : waiting) {
    TextSource checked(text, s.dialect());
    if (auto r = fields[i].read(checked, fields[i].member(out)); !r) return fail(std::move(r.error()).at_key(fields[i].key));
  }
  if (flattens) {
    const Value held(std::move(aside));
    // A copy, so the switch to indexes applies to the flattened records of this form and not to
    // the rest of the input.
    Dialect inner_dialect = s.dialect();
    if (form.flattened_words_by_index) inner_dialect.enum_index_in_buffered = true;
    for (const FieldForm& f : fields) {
      if (f.role != FieldForm::Role::Flatten) continue;
      // A fresh source over the same held object for each flattened record, so each one sees all
      // the leftovers, including those that belong to its neighbours. A flattened form that denies
      // unknown keys would therefore refuse its neighbours' members.
      ValueSource inner(held, Source::Kind::Buffered, inner_dialect);
      // The inner source walks a Value and not the input itself, so its errors go through the
      // outer source's place before they are returned.
      if (auto r = read_form(inner, f.member(out), f.inner()); !r) return fail(s.place(std::move(r.error())));
    }
  }
  return {};
}

Result read_record_object(Source& s, void* out, const RecordForm& form) {
  return on_source(s, [&](auto& source) { return read_record_object_from(source, out, form); });
}

// Reads a record from an array by position: the order of the form's fields is the order of the
// elements, so moving a field in the table changes what the array form means. Members hidden by
// the dialect take no element and get their default.
Result read_record_array(Source& s, void* out, const RecordForm& form) {
  const auto fields = form.fields;
  // Element places count only the members this reader knows; without unknown members they are
  // the members' indexes.
  std::size_t known = 0;
  // Three fields with one hidden give known = 2, the number of elements a full array has for this
  // reader.
  for (const FieldForm& f : fields) known += unknown_here(s, f) ? 0 : 1;
  if (auto r = s.enter_array(); !r) return r;
  std::size_t place = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (unknown_here(s, fields[i])) {
      fields[i].reset(fields[i].member(out));
      continue;
    }
    auto more = s.next_element();
    if (!more) return fail(std::move(more.error()));
    if (*more) {
      if (auto r = fields[i].read(s, fields[i].member(out)); !r) return fail(std::move(r.error()).at_index(place));
      ++place;
      continue;
    }
    // The array ended early: the rest take their defaults, unless one of them must be given.
    for (std::size_t j = i, at = place; j < fields.size(); ++j) {
      if (unknown_here(s, fields[j])) continue;
      const Presence p = fields[j].presence;
      // defaults_here excuses a Required member and no other. OptionalNeeded must have an element
      // in every dialect, and Optional must have one where the dialect says so.
      const bool needed = (p == Presence::Required && !defaults_here(s, fields[j])) || p == Presence::OptionalNeeded ||
                          (p == Presence::Optional && s.dialect().optional_elements_needed);
      if (needed) {
        const std::size_t count =
            form.announced_elements != 0 && !s.dialect().keep_members_unknown ? form.announced_elements : known;
        // With fields a, b and c, where c alone is needed, and one element given, place is 1 and
        // at has moved to 2 on reaching c. The message says length 1 if the dialect counts what
        // was present, otherwise 2.
        return fail(s.data_error(fmt::format("invalid length {}, expected {} with {} element{}",
                                             s.dialect().length_counts_present ? place : at, form.expecting, count,
                                             count == 1 ? "" : "s")));
      }
      ++at;
    }
    // Reached only when no remaining member is needed, so a refusal above leaves these members
    // untouched. Hidden members among them are reset too.
    for (std::size_t j = i; j < fields.size(); ++j) fields[j].reset(fields[j].member(out));
    return {};
  }
  // The loop has taken an element for each known member, so what is left is to close the array;
  // known is the count that was expected.
  return s.end_array(known);
}

// --- Unions

// The tags of a union's variants, in order, for lookups and messages.
struct Tags {
  // storage has a fixed size, so a form may have at most kMaxUnionVariants variants.
  explicit Tags(const UnionForm& form) : count(form.variants.size()) {
    for (std::size_t i = 0; i < count; ++i) storage[i] = form.variants[i].tag;
  }
  // The span points into this object, so the Tags must be kept in a named variable for as long as
  // the span is used.
  std::span<const std::string_view> get() const { return {storage.data(), count}; }
  std::array<std::string_view, kMaxUnionVariants> storage{};
  std::size_t count;
};


// Turns a tag into a variant index. A word is matched in both text and buffered content; a number
// is taken as an index from buffered content alone, and in text it ends as an invalid type.
std::expected<std::size_t, Error> read_tag(Source& s, const UnionForm& form, std::span<const std::string_view> tags) {
  switch (s.peek()) {
    case Token::String: {
      auto word = s.read_string();
      if (!word) return fail(std::move(word.error()));
      const std::size_t i = find_word(tags, *word);
      if (i == tags.size()) return fail(unknown_variant(s, *word, tags));
      return i;
    }
    case Token::Number:
      if (s.kind() == Source::Kind::Buffered) {
        auto n = s.read_number();
        if (!n) return fail(std::move(n.error()));
        // Only a whole number from 0 up is an index at all; one past the variants is out of range.
        if (n->kind != Number::Kind::Unsigned)
          return fail(s.data_error(fmt::format("invalid type: {}, expected variant identifier",
                                               found_number(*n, s.dialect().found_words))));
        // With three variants the indexes 0 to 2 are taken, and 3 is refused as an invalid value.
        if (n->u < tags.size()) return static_cast<std::size_t>(n->u);
        return fail(s.invalid_value(found_number(*n),
                                    fmt::format("variant index 0 <= i < {}", form.variants.size())));
      }
      break;
    default:
      break;
  }
  return fail(s.invalid_type("variant identifier"));
}

// The tag member of a tagged object, met after its key: given once, then read.
Result read_tag_member(Source& s, const UnionForm& form, std::span<const std::string_view> tags,
                       std::optional<std::size_t>& tag) {
  // Checked before the value is read, so a second tag is refused whatever it holds, even the same
  // word.
  if (tag) return fail(s.key_error(fmt::format("duplicate field `{}`", form.tag_key)));
  if (auto r = s.member_value(); !r) return r;
  auto t = read_tag(s, form, tags);
  if (!t) return fail(std::move(t.error()));
  tag = *t;
  return {};
}

// Reads a union whose tag stands among the variant's own members. The tag may come at any place,
// so the other members are buffered even when it comes first, and the chosen variant then reads
// them as one object. In the array form the first element is the tag and the others are buffered
// as the variant's array.
Result read_internal(Source& s, void* out, const UnionForm& form) {
  const Tags tag_words(form);
  const std::span<const std::string_view> tags = tag_words.get();

  std::optional<std::size_t> tag;
  Value held;
  switch (s.peek()) {
    case Token::Object: {
      if (auto r = s.enter_object(); !r) return r;
      Object members;
      for (;;) {
        auto key = s.next_key();
        if (!key) return fail(std::move(key.error()));
        if (!*key) break;
        if (**key == form.tag_key) {
          if (auto r = read_tag_member(s, form, tags, tag); !r) return r;
          continue;
        }
        std::string name(**key);
        if (auto r = s.member_value(); !r) return r;
        auto value = s.read_buffered();
        if (!value) return fail(std::move(value.error()));
        // Repeats are kept, so that the variant's record can refuse them as it would when reading
        // directly.
        members.push_back_unchecked(std::move(name), std::move(*value));
      }
      held = std::move(members);
      break;
    }
    case Token::Array: {
      if (auto r = s.enter_array(); !r) return r;
      auto more = s.next_element();
      if (!more) return fail(std::move(more.error()));
      // An empty array leaves tag unset and is then reported below as a missing tag field.
      if (!*more) break;
      auto t = read_tag(s, form, tags);
      if (!t) return fail(std::move(t.error()));
      tag = *t;
      Array rest;
      for (;;) {
        more = s.next_element();
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        auto value = s.read_buffered();
        if (!value) return fail(std::move(value.error()));
        rest.push_back(std::move(*value));
      }
      held = std::move(rest);
      break;
    }
    default:
      return fail(s.invalid_type(fmt::format("internally tagged enum {}", form.name)));
  }
  if (!tag) return fail(s.data_error(fmt::format("missing field `{}`", form.tag_key)));
  // The alternative has to exist before it can be read into, so out has already changed to this
  // variant if the read below fails.
  void* alternative = form.emplace(out, *tag);
  const VariantForm& v = form.variants[*tag];
  ValueSource inner(held, Source::Kind::Buffered, s.dialect());
  // An entry's own reader goes before its record. An entry with neither is a unit variant and
  // reads the leftovers with the empty form.
  auto r = v.read != nullptr ? v.read(inner, alternative) : read_form(inner, alternative, v.record ? *v.record : kNoMembers);
  if (!r) return fail(s.place(std::move(r.error())));
  return {};
}

// A unit word's payload: null, or (from content held aside, or where the dialect says) `{}`.
Result read_unit_payload(Source& s, std::string_view expecting) {
  const Token t = s.peek();
  if (t == Token::Null) return s.read_null();
  // From text, {"word":{}} is refused and only null will do. Buffered content may give an empty
  // object, and other held content may where the dialect allows it.
  if (s.kind() != Source::Kind::Text && t == Token::Object && s.object_size() == 0u &&
      (s.kind() == Source::Kind::Buffered || s.dialect().empty_object_as_unit_in_value))
    return s.skip_value();
  return fail(s.invalid_type(expecting));
}

// A word set's or externally tagged union's value: "word", or an object whose one member is named
// by the word. `on_word(i, bare)` takes word i, reading its payload when not bare.
template <class OnWord>
Result read_word_value(Source& s, std::span<const std::string_view> words, int catch_all, OnWord on_word) {
  // The listed words are tried first, so a catch-all takes only words that match none of them. A
  // negative catch_all means there is none, and the word is refused with the accepted ones named.
  auto word_index = [&](std::string_view word) -> std::expected<std::size_t, Error> {
    const std::size_t i = find_word(words, word);
    if (i < words.size()) return i;
    if (catch_all >= 0) return static_cast<std::size_t>(catch_all);
    return fail(unknown_variant(s, word, words));
  };
  const bool text = s.kind() == Source::Kind::Text;
  switch (s.peek()) {
    case Token::String: {
      auto word = s.read_string();
      if (!word) return fail(std::move(word.error()));
      auto i = word_index(*word);
      if (!i) return fail(std::move(i.error()));
      return on_word(*i, true);
    }
    case Token::Object: {
      // Held content knows its size, so {} and objects with several members are refused before a
      // key is read. Text cannot tell yet and relies on close_object after the first member.
      if (!text && s.object_size() != 1u) return fail(s.invalid_value("map", "map with a single key"));
      if (auto r = s.enter_object(); !r) return r;
      if (text && s.dialect().typed_variant_keys) {
        const Token key_token = s.peek();
        // An invalid token is let through, so that next_key reports it and not this type check.
        if (key_token != Token::String && key_token != Token::Invalid)
          return fail(s.invalid_type("variant identifier"));
      }
      auto key = s.next_key();
      if (!key) return fail(std::move(key.error()));
      // Text reads `{}` as a word that is missing: a syntax error at its closing brace.
      if (!*key) return fail(s.error(Error::Category::Syntax, "expected value"));
      auto i = word_index(**key);
      if (!i) return fail(std::move(i.error()));
      if (auto r = s.member_value(); !r) return r;
      // on_word must read the whole payload, since close_object expects to stand right behind it.
      if (auto r = on_word(*i, false); !r) return r;
      return s.close_object();
    }
    case Token::Number:
      // Indexes count here only for buffered content in a dialect that asks for them; other
      // numbers fall through to the refusal.
      if (s.kind() == Source::Kind::Buffered && s.dialect().enum_index_in_buffered) {
        auto n = s.read_number();
        if (!n) return fail(std::move(n.error()));
        if (n->kind == Number::Kind::Unsigned && n->u < words.size()) return on_word(static_cast<std::size_t>(n->u), true);
        return fail(s.invalid_value(found_number(*n), fmt::format("variant index 0 <= i < {}", words.size())));
      }
      [[fallthrough]];
    default:
      if (text) return fail(s.no_value_error());
      return fail(s.invalid_type("string or map"));
  }
}

// Reads a union written as a bare tag or as an object with the tag as its single key. No catch-all
// is passed, so an unknown tag is an error. The alternative is put in place before the payload is
// checked, so a refusal can leave out changed.
Result read_external(Source& s, void* out, const UnionForm& form) {
  const Tags tags(form);
  return read_word_value(s, tags.get(), -1, [&](std::size_t i, bool bare) -> Result {
    const VariantForm& v = form.variants[i];
    void* alternative = form.emplace(out, i);
    if (bare) {
      if (v.is_unit()) return {};
      // A bare word cannot carry a payload, so it fits unit variants alone; the message tells
      // whether a record or a single value was wanted.
      return fail(s.data_error(fmt::format("invalid type: unit variant, expected {} variant",
                                           v.record ? "struct" : "newtype")));
    }
    if (v.is_unit()) return read_unit_payload(s, "unit");
    if (v.record != nullptr) return read_form(s, alternative, *v.record);
    return v.read(s, alternative);
  });
}

// The content member of an adjacently tagged union, for variant i.
Result read_adjacent_content(Source& s, void* out, const UnionForm& form, std::size_t i) {
  const VariantForm& v = form.variants[i];
  void* alternative = form.emplace(out, i);
  if (v.is_unit()) {
    // Stricter than read_unit_payload: null is the only content a unit variant accepts here, from
    // buffered content too.
    if (s.peek() == Token::Null) return s.read_null();
    return fail(s.invalid_type(fmt::format("unit variant {}::{}", form.name, v.name)));
  }
  if (v.record != nullptr) return read_form(s, alternative, *v.record);
  return v.read(s, alternative);
}

// Reads a union whose tag and content are two members in either order. With the tag first, the
// content is read straight from the source; with the content first, it is buffered and read as
// soon as the tag is known. Other keys are skipped. The array form fixes the order as tag, then
// content.
Result read_adjacent(Source& s, void* out, const UnionForm& form) {
  const Tags tags(form);
  const std::string expecting = fmt::format("adjacently tagged enum {}", form.name);
  switch (s.peek()) {
    case Token::Object: {
      if (auto r = s.enter_object(); !r) return r;
      std::optional<std::size_t> tag;
      std::optional<Value> held;  // content that came before the tag
      bool content = false;
      for (;;) {
        auto key = s.next_key();
        if (!key) return fail(std::move(key.error()));
        if (!*key) break;
        if (**key == form.tag_key) {
          if (auto r = read_tag_member(s, form, tags.get(), tag); !r) return r;
          // held is filled only while the tag is unknown and a second tag is refused, so this runs
          // at most once.
          if (held) {
            ValueSource inner(*held, Source::Kind::Buffered, s.dialect());
            if (auto r = read_adjacent_content(inner, out, form, *tag); !r) return fail(s.place(std::move(r.error())));
            content = true;
          }
          continue;
        }
        if (**key == form.content_key) {
          // Both tests are needed: content marks a payload already read, held one that still waits
          // for its tag.
          if (content || held) return fail(s.key_error(fmt::format("duplicate field `{}`", form.content_key)));
          if (auto r = s.member_value(); !r) return r;
          if (tag) {
            if (auto r = read_adjacent_content(s, out, form, *tag); !r) return r;
            content = true;
          } else {
            auto value = s.read_buffered();
            if (!value) return fail(std::move(value.error()));
            held = std::move(*value);
          }
          continue;
        }
        if (auto r = s.member_value(); !r) return r;
        if (auto r = s.skip_value(); !r) return r;
      }
      if (!tag) return fail(s.data_error(fmt::format("missing field `{}`", form.tag_key)));
      // Absent content is fine for a unit variant only. No content reader has run in that case, so
      // the variant is put in place here.
      if (!content) {
        if (!form.variants[*tag].is_unit())
          return fail(s.data_error(fmt::format("missing field `{}`", form.content_key)));
        form.emplace(out, *tag);
      }
      return {};
    }
    case Token::Array: {
      // [tag, content]: both must be there.
      if (auto r = s.enter_array(); !r) return r;
      auto more = s.next_element();
      if (!more) return fail(std::move(more.error()));
      if (!*more) return fail(s.data_error(fmt::format("invalid length 0, expected {}", expecting)));
      auto t = read_tag(s, form, tags.get());
      if (!t) return fail(std::move(t.error()));
      more = s.next_element();
      if (!more) return fail(std::move(more.error()));
      if (!*more) return fail(s.data_error(fmt::format("invalid length 1, expected {}", expecting)));
      if (auto r = read_adjacent_content(s, out, form, *t); !r) return r;
      return s.end_array(2);
    }
    default:
      return fail(s.invalid_type(expecting));
  }
}

// Tries the variants in table order on the same buffered value and keeps the first that reads, so
// a lenient variant placed early hides later ones. The reasons of failed tries are dropped for one
// general message, and after a full failure out holds the last variant tried. Each entry must have
// a read function, as it is called without a test.
Result read_untagged(Source& s, void* out, const UnionForm& form) {
  auto held = s.read_buffered();
  if (!held) return fail(std::move(held.error()));
  for (std::size_t i = 0; i < form.variants.size(); ++i) {
    ValueSource inner(*held, Source::Kind::Buffered, s.dialect());
    if (form.variants[i].read(inner, form.emplace(out, i))) return {};
  }
  return fail(s.data_error(fmt::format("data did not match any variant of untagged enum {}", form.name)));
}

}  // namespace

// --- Value kinds

Result read_json(Source& s, bool& out) {
  if (s.peek() != Token::Bool) return fail(s.invalid_type("a boolean"));
  auto b = s.read_bool();
  if (!b) return fail(std::move(b.error()));
  out = *b;
  return {};
}

Result read_json(Source& s, std::uint8_t& out) { return read_unsigned(s, out, "u8"); }
Result read_json(Source& s, std::uint16_t& out) { return read_unsigned(s, out, "u16"); }
Result read_json(Source& s, std::uint32_t& out) { return read_unsigned(s, out, "u32"); }
Result read_json(Source& s, std::uint64_t& out) { return read_unsigned(s, out, "u64"); }
// A separate name because the target type is the same as for u64, so an overload could not tell
// them apart; the word in the messages is the difference.
Result read_usize(Source& s, std::uint64_t& out) { return read_unsigned(s, out, "usize"); }
void write_usize(Sink& k, const std::uint64_t& v) { k.number(v); }

// The Signed case tests the lower bound alone and so relies on numbers from 0 up arriving as
// Unsigned. 2147483648 is refused, while -2147483648 is stored.
Result read_json(Source& s, std::int32_t& out) {
  if (s.peek() != Token::Number) return fail(s.invalid_type("i32"));
  auto n = s.read_number();
  if (!n) return fail(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned:
      if (n->u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return fail(s.invalid_value(found_integer(n->u), "i32"));
      out = static_cast<std::int32_t>(n->u);
      return {};
    case Number::Kind::Signed:
      if (n->i < std::numeric_limits<std::int32_t>::min()) return fail(s.invalid_value(found_integer(n->i), "i32"));
      out = static_cast<std::int32_t>(n->i);
      return {};
    case Number::Kind::Float:
      break;
  }
  return fail(s.data_error(fmt::format("invalid type: {}, expected i32", found_float(n->f, s.dialect().found_words))));
}

Result read_json(Source& s, std::int64_t& out) {
  if (s.peek() != Token::Number) return fail(s.invalid_type("i64"));
  auto n = s.read_number();
  if (!n) return fail(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned:
      // The bound is compared as unsigned before the cast: 9223372036854775807 passes, and one
      // more would turn negative if it were cast.
      if (n->u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(s.invalid_value(found_integer(n->u), "i64"));
      out = static_cast<std::int64_t>(n->u);
      return {};
    case Number::Kind::Signed:
      out = n->i;
      return {};
    case Number::Kind::Float:
      break;
  }
  return fail(s.data_error(fmt::format("invalid type: {}, expected i64", found_float(n->f, s.dialect().found_words))));
}

// Takes each kind of number. Whole numbers beyond 2^53 can lose their last digits:
// 9007199254740993 becomes 9007199254740992.
Result read_json(Source& s, double& out) {
  if (s.peek() != Token::Number) return fail(s.invalid_type("f64"));
  auto n = s.read_number();
  if (!n) return fail(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::Unsigned: out = static_cast<double>(n->u); break;
    case Number::Kind::Signed: out = static_cast<double>(n->i); break;
    case Number::Kind::Float: out = n->f; break;
  }
  return {};
}

Result read_json(Source& s, std::string& out) {
  return on_source(s, [&](auto& source) -> Result {
    if (source.peek() != Token::String) return fail(source.invalid_type("a string"));
    auto text = source.read_string();
    if (!text) return fail(std::move(text.error()));
    out.assign(*text);
    return {};
  });
}

Result read_json(Source& s, Value& out) {
  // A record's cell values are mostly texts and numbers: from text those are read in place, as the
  // value parser reads them.
  if (s.kind() == Source::Kind::Text) {
    // The cast rests on Kind::Text being reported by a TextSource and by no other source.
    if (auto r = read_value_into(static_cast<TextSource&>(s).scanner(), out); !r) return fail(std::move(r.error()));
    return {};
  }
  auto v = s.read_value();
  if (!v) return fail(std::move(v.error()));
  out = std::move(*v);
  return {};
}

Result read_json(Source& s, Object& out) {
  if (s.peek() != Token::Object) return fail(s.invalid_type("a map"));
  auto v = s.read_value();
  if (!v) return fail(std::move(v.error()));
  // The pointer is used without a test because the token seen above was an object.
  out = std::move(*v->if_object());
  return {};
}

Result read_json(Source& s, Array& out) {
  // Cleared first, so a reused array holds the elements of this value alone. Elements are read in
  // place, so after an error those read so far, and the one that failed, remain in out.
  out.clear();
  return detail::read_elements(s, "a sequence", [&] { return read_json(s, out.emplace_back()); });
}

void write_json(Sink& k, bool v) { k.boolean(v); }
// The braces widen to 64 bits and allow no narrowing; the type named there settles whether the
// number is written as unsigned or signed.
void write_json(Sink& k, std::uint8_t v) { k.number(std::uint64_t{v}); }
void write_json(Sink& k, std::uint16_t v) { k.number(std::uint64_t{v}); }
void write_json(Sink& k, std::uint32_t v) { k.number(std::uint64_t{v}); }
void write_json(Sink& k, std::uint64_t v) { k.number(v); }
void write_json(Sink& k, std::int32_t v) { k.number(std::int64_t{v}); }
void write_json(Sink& k, std::int64_t v) { k.number(v); }
void write_json(Sink& k, double v) { k.number(v); }
void write_json(Sink& k, const std::string& v) { k.string(v); }
void write_json(Sink& k, const Value& v) { k.value(v); }
void write_json(Sink& k, const Array& v) { detail::write_elements(k, v); }
void write_json(Sink& k, const Object& v) {
  k.begin_object();
  for (const Member& m : v) {
    k.key(m.name);
    k.value(m.value);
  }
  k.end_object();
}

namespace detail {

Result expect(Source& s, Token token, std::string_view expecting) {
  if (s.peek() == token) return {};
  return fail(s.invalid_type(expecting));
}

// Words the refusal of a number used as a key and makes no range check itself; the caller has
// already found that it does not fit.
Error whole_key_refusal(Source& s, const Number& n, std::string_view width) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return s.invalid_value(found_integer(n.u), width);
    case Number::Kind::Signed: return s.invalid_value(found_integer(n.i), width);
    case Number::Kind::Float: break;
  }
  return s.data_error(fmt::format("invalid type: {}, expected {}", found_float(n.f, s.dialect().found_words), width));
}

WholeKeyText::WholeKeyText(std::uint64_t key) noexcept {
  // to_chars adds no ending zero, so size is what bounds the text. The largest key has 20 digits,
  // and digits must have room for them.
  size = static_cast<std::uint8_t>(std::to_chars(digits, digits + sizeof digits, key).ptr - digits);
}

Error tuple_too_short(Source& s, std::size_t found, std::size_t size) {
  return s.data_error(fmt::format("invalid length {}, expected a tuple of size {}", found, size));
}

}  // namespace detail

// --- Forms

namespace {
Result read_record(Source& s, void* out, const RecordForm& form) {
  switch (s.peek()) {
    case Token::Object: return read_record_object(s, out, form);
    case Token::Array:
      // Flattened and gathered members have no positions of their own.
      if (form.array_form && !has_role(form, FieldForm::Role::Flatten) && !has_role(form, FieldForm::Role::Rest))
        return read_record_array(s, out, form);
      break;
    default: break;
  }
  return fail(s.invalid_type(form.expecting));
}

// Cuts the quoted text out of each found `string "…"` of a refusal (found_string's escapes kept
// in mind), leaving "string".
void hide_found_texts(std::string& message) {
  constexpr std::string_view kFound = "string \"";
  for (std::size_t at = message.find(kFound); at != std::string::npos; at = message.find(kFound, at)) {
    // In string "a\"b" the backslash makes the scan step over two characters, so the escaped quote
    // does not end the text. The message "invalid type: string "a\"b", expected u8" becomes
    // "invalid type: string, expected u8".
    std::size_t end = at + kFound.size();
    while (end < message.size() && message[end] != '"') end += message[end] == '\\' ? 2 : 1;
    const std::size_t cut = at + std::string_view("string").size();
    // A text without a closing quote lets end run to the message's end or just past it, so the
    // length is clamped and the cut takes the remainder.
    message.erase(cut, std::min(end + 1, message.size()) - cut);
    at = cut;
  }
}
}  // namespace

Result read_form(Source& s, void* out, const RecordForm& form) {
  Result r = read_record(s, out, form);
  // Works on the finished message, so texts found by nested members are hidden as well. The path
  // is left as it is.
  if (!r && form.hide_found_texts) hide_found_texts(r.error().message);
  return r;
}

Result read_form(Source& s, void* out, const EnumForm& form) {
  return read_word_value(s, form.words, form.catch_all, [&](std::size_t i, bool bare) -> Result {
    // The null of {"word":null} stands under the word: a request body's refusal of it names the
    // word after the member.
    if (!bare)
      if (auto r = read_unit_payload(s, "unit"); !r) return fail(std::move(r.error()).at_key(form.words[i]));
    // Set after the payload has been accepted, so a refused value leaves out as it was. With a
    // catch-all only its index is stored, and the word that was read is not kept.
    form.set(out, i);
    return {};
  });
}

Result read_form(Source& s, void* out, const UnionForm& form) {
  switch (form.style) {
    case UnionStyle::Internal: return read_internal(s, out, form);
    case UnionStyle::External: return read_external(s, out, form);
    case UnionStyle::Adjacent: return read_adjacent(s, out, form);
    case UnionStyle::Untagged: return read_untagged(s, out, form);
  }
  return {};
}

// Writes the members without braces, so that flattened records and tagged variants can share one
// object. The caller must have opened the object and must close it.
void write_members(Sink& k, const void* in, const RecordForm& form) {
  for (const FieldForm& f : form.fields) {
    // member takes a mutable pointer because readers use it too; here its result goes straight
    // back to const.
    const void* m = f.member(const_cast<void*>(in));
    switch (f.role) {
      case FieldForm::Role::Member:
        // continue leaves the switch and moves on to the next field, so neither key nor value is
        // written.
        if (f.omit && f.omit(m)) continue;
        if (f.keep_member && k.settings().leave_out_keep_members) continue;
        if (f.plain_key)
          k.plain_key(f.key);
        else
          k.key(f.key);
        f.write(k, m);
        break;
      case FieldForm::Role::Flatten:
        // A nested call with no object of its own: the flattened members appear where the field
        // stands in the table.
        write_members(k, m, f.inner());
        break;
      case FieldForm::Role::Rest:
        for (const auto& [name, value] : *static_cast<const Object*>(m)) {
          k.key(name);
          k.value(value);
        }
        break;
    }
  }
}

namespace {
void write_payload(Sink& k, const VariantForm& v, const void* alternative) {
  // Without a record the write function is called untested, so callers must deal with unit
  // variants first.
  if (v.record != nullptr)
    write_form(k, alternative, *v.record);
  else
    v.write(k, alternative);
}
}  // namespace

void write_form(Sink& k, const void* in, const RecordForm& form) {
  k.begin_object();
  write_members(k, in, form);
  k.end_object();
}

// The index from form.get is used without a check and must lie within words.
void write_form(Sink& k, const void* in, const EnumForm& form) { k.string(form.words[form.get(in)]); }

void write_form(Sink& k, const void* in, const UnionForm& form) {
  // index and get must agree: the entry chosen here decides how the memory behind alternative is
  // read.
  const VariantForm& v = form.variants[form.index(in)];
  const void* alternative = form.get(in);
  switch (form.style) {
    case UnionStyle::Internal:
      k.begin_object();
      k.key(form.tag_key);
      k.string(v.tag);
      if (v.record != nullptr) {
        write_members(k, alternative, *v.record);
      } else if (v.write != nullptr) {
        // A newtype variant's payload is a record whose members stand beside the tag.
        ValueSink payload;
        // Written to a Value first because the payload brings its own braces, which cannot be
        // dropped from a running sink. A payload of {"a":1} then ends up as a member "a" right
        // after the tag.
        v.write(payload, alternative);
        const Value held = payload.take();
        if (const Object* members = held.if_object()) {
          for (const auto& [name, value] : *members) {
            k.key(name);
            k.value(value);
          }
        }
      }
      k.end_object();
      return;
    case UnionStyle::External:
      // Mirrors read_external: a unit variant is the bare tag, and the others are an object with
      // the tag as its one key.
      if (v.is_unit()) {
        k.string(v.tag);
        return;
      }
      k.begin_object();
      k.key(v.tag);
      write_payload(k, v, alternative);
      k.end_object();
      return;
    case UnionStyle::Adjacent:
      k.begin_object();
      k.key(form.tag_key);
      k.string(v.tag);
      // A unit variant gets no content member, which read_adjacent accepts as absent content.
      if (!v.is_unit()) {
        k.key(form.content_key);
        write_payload(k, v, alternative);
      }
      k.end_object();
      return;
    case UnionStyle::Untagged:
      // Nothing marks the variant, so a reader finds it again by trying the table in order. Each
      // entry of an untagged union needs a write function, even one with a record.
      v.write(k, alternative);
      return;
  }
}

}  // namespace tabrix::core::json
