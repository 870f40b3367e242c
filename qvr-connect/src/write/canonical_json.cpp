/*
 * Builds one JSON value from the parts of a write action, writes it as canonical text and hashes
 * that text. `fingerprint_write_action` runs the whole chain: `write_action_json` assembles the
 * value, and `write_canonical_json` walks it recursively, appending to a single string and sorting
 * each object's members with `compare_utf16`. Any change to the bytes written here changes the
 * fingerprints, so approvals keyed by earlier ones would no longer match.
 */
#include "write/canonical_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "values/connector_json.hpp"
#include "platform/sha256.hpp"
#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace qvr::connect {

namespace core = tabrix::core;
namespace json = tabrix::core::json;

namespace {

// The UTF-16 code units of one unit of UTF-8: one, or a surrogate pair above U+FFFF.
struct CodeUnits {
  char32_t first;
  char32_t second;  ///< 0 for a single unit, which sorts before any trail surrogate
};

// U+1F600 has the offset 0xF600: its upper bits, 0x3D, give 0xD83D and its lower ten bits, 0x200,
// give 0xDE00.
CodeUnits utf16_of(char32_t c) noexcept {
  if (c < 0x10000) return {c, 0};
  const char32_t offset = c - 0x10000;
  return {0xD800 + (offset >> 10), 0xDC00 + (offset & 0x3FF)};
}

template <class Integer>
std::string integer_text(Integer n) {
  // The longest 64-bit values take 20 characters, sign included, so the buffer always suffices and
  // the error code needs no test.
  char text[24];
  const auto end = std::to_chars(text, text + sizeof text, n).ptr;
  return std::string(text, end);
}

json::Value binding_json(const core::Binding& binding) {
  json::Object out;
  out.reserve(7);
  out.push_back_unchecked("parameter", binding.parameter);
  out.push_back_unchecked("source", value_source_to_json(binding.source));
  if (binding.field) out.push_back_unchecked("field", *binding.field);
  // A null constant is treated like an absent one, so both give the same fingerprint.
  if (binding.value && !binding.value->is_null()) out.push_back_unchecked("value", *binding.value);
  if (binding.patch) out.push_back_unchecked("patch", *binding.patch);
  if (binding.list_mode) out.push_back_unchecked("listMode", json::write_json_value(*binding.list_mode));
  if (binding.delimiter) out.push_back_unchecked("delimiter", *binding.delimiter);
  return out;
}

}  // namespace

std::strong_ordering compare_utf16(std::string_view a, std::string_view b) noexcept {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const core::utf8::Unit ua = core::utf8::decode(a.substr(i));
    const core::utf8::Unit ub = core::utf8::decode(b.substr(j));
    const CodeUnits ca = utf16_of(ua.value);
    const CodeUnits cb = utf16_of(ub.value);
    if (ca.first != cb.first) return ca.first <=> cb.first;
    if (ca.second != cb.second) return ca.second <=> cb.second;
    // The two positions advance separately, since equal units can differ in length: a stray byte
    // E9 counts as U+00E9, which well-formed UTF-8 writes in two bytes, C3 A9.
    i += ua.size;
    j += ub.size;
  }
  if (i < a.size()) return std::strong_ordering::greater;
  if (j < b.size()) return std::strong_ordering::less;
  // Both texts ended with equal units. The bytes decide, so that only identical texts compare
  // equal: the stray E9 sorts after C3 A9.
  return a <=> b;
}

void write_canonical_string(std::string_view text, std::string& out) { json::write_string(out, text); }

std::string write_canonical_number(const json::Value& number) {
  // Whole numbers are written before a double is considered, because 9007199254740993 (2^53 + 1)
  // would become 9007199254740992 as one.
  if (const std::uint64_t* u = number.if_unsigned()) return integer_text(*u);
  if (const std::int64_t* s = number.if_signed()) return integer_text(*s);
  // Negative zero compares equal to 0, so it fails this test too and falls through to "0".
  if (const double* f = number.if_float(); f != nullptr && *f != 0 && std::isfinite(*f)) {
    return core::format_number(*f);
  }
  return "0";
}

void write_canonical_json(const json::Value& value, std::string& out) {
  switch (value.kind()) {
    case json::Value::Kind::Null: out += "null"; return;
    case json::Value::Kind::Bool: out += *value.if_bool() ? "true" : "false"; return;
    case json::Value::Kind::Unsigned:
    case json::Value::Kind::Signed:
    case json::Value::Kind::Float: out += write_canonical_number(value); return;
    case json::Value::Kind::Text: write_canonical_string(*value.if_text(), out); return;
    case json::Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const json::Value& element : *value.if_array()) {
        if (!std::exchange(first, false)) out += ',';
        write_canonical_json(element, out);
      }
      out += ']';
      return;
    }
    case json::Value::Kind::Object: {
      const json::Object& object = *value.if_object();
      // Pointers are sorted instead of members, which leaves the const object as it is and copies
      // no values. They stay valid because nothing alters the object meanwhile.
      std::vector<const json::Member*> members;
      members.reserve(object.size());
      for (const json::Member& member : object) members.push_back(&member);
      // Keys of one object are unique and the order is total: a plain sort is deterministic.
      std::sort(members.begin(), members.end(), [](const json::Member* x, const json::Member* y) {
        return compare_utf16(x->name.view(), y->name.view()) < 0;
      });
      out += '{';
      bool first = true;
      for (const json::Member* member : members) {
        if (!std::exchange(first, false)) out += ',';
        write_canonical_string(member->name.view(), out);
        out += ':';
        write_canonical_json(member->value, out);
      }
      out += '}';
      return;
    }
  }
}

std::string canonical_json_text(const json::Value& value) {
  std::string out;
  write_canonical_json(value, out);
  return out;
}

json::Value write_action_json(core::WriteOperation operation, json::Value target, std::span<const std::string> keys,
                              std::span<const core::Binding> bindings) {
  // Keys and bindings stay in the caller's order, as the canonical writer sorts object members but
  // not array elements: keys "a", "b" and keys "b", "a" give different fingerprints.
  json::Array key_list;
  key_list.reserve(keys.size());
  for (const std::string& key : keys) key_list.push_back(key);
  json::Array binding_list;
  binding_list.reserve(bindings.size());
  for (const core::Binding& binding : bindings) binding_list.push_back(binding_json(binding));
  json::Object out;
  out.reserve(4);
  // The order of these four calls does not reach the hash: the canonical text starts with
  // "bindings", then "keys", "operation" and "target".
  out.push_back_unchecked("operation", core::write_operation_word(operation));
  out.push_back_unchecked("target", std::move(target));
  out.push_back_unchecked("keys", std::move(key_list));
  out.push_back_unchecked("bindings", std::move(binding_list));
  return out;
}

std::string fingerprint_write_action(core::WriteOperation operation, const json::Value& target,
                                     std::span<const std::string> keys, std::span<const core::Binding> bindings) {
  // `write_action_json` takes its target by value, so the caller's target is copied here and stays
  // unchanged.
  return platform::sha256_hex(canonical_json_text(write_action_json(operation, target, keys, bindings)));
}

}  // namespace qvr::connect
