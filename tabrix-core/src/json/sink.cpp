#include "tabrix-core/json/sink.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "tabrix-core/json/write.hpp"
#include "json/float_text.hpp"
#include "json/string_bytes.hpp"

namespace tabrix::core::json {

// --- Text

// Only the innermost container's state is needed: whatever closes is a value of the one around it,
// which therefore holds something.
void TextSink::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (pretty_) {
    out_ += has_value_ ? ",\n" : "\n";
    out_.append(2 * depth_, ' ');
  } else if (has_value_) {
    out_ += ',';
  }
  has_value_ = true;
}

// The compact layout's separator, written at `at`: at most one comma.
char* TextSink::separate_compact(char* at) noexcept {
  if (after_key_) {
    after_key_ = false;
    return at;
  }
  if (depth_ == 0) return at;
  if (has_value_) *at++ = ',';
  has_value_ = true;
  return at;
}

// Writes the separator and then one token of at most `most` bytes through `write(char* at) -> end`,
// with one check of the room left for both: a token's pieces are not appended one by one.
template <class Write>
void TextSink::put(std::size_t most, Write&& write) {
  if (pretty_) separate();
  const std::size_t size = out_.size();
  const bool compact = !pretty_;
  out_.resize_and_overwrite(size + most + 1, [&](char* data, std::size_t) noexcept {
    char* at = data + size;
    if (compact) at = separate_compact(at);
    return static_cast<std::size_t>(write(at) - data);
  });
}

namespace {
using namespace std::string_view_literals;

// Most pieces are a few bytes (keys, digits, short texts): those are copied with two overlapping
// moves of a fixed size each, not by a call that first sorts out their length.
[[gnu::always_inline]] inline char* copy(char* at, std::string_view text) noexcept {
  const std::size_t n = text.size();
  const char* from = text.data();
  if (n >= 8 && n <= 16) {
    std::memcpy(at, from, 8);
    std::memcpy(at + n - 8, from + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(at, from, 4);
    std::memcpy(at + n - 4, from + n - 4, 4);
  } else if (n > 0 && n < 4) {
    at[0] = from[0];
    at[n / 2] = from[n / 2];
    at[n - 1] = from[n - 1];
  } else if (n > 16) {
    std::memcpy(at, from, n);
  }
  return at + n;  // an empty view may hold no pointer, which is never read
}
}  // namespace

// Most texts escape nothing: those are copied in one piece with their quotes and `after` (a key's
// colon), the rest from their first escaped byte on by the escaping writer.
void TextSink::put_text(std::string_view text, std::string_view after) {
  const std::size_t plain = plain_run(text.data(), 0, text.size());
  const bool whole = plain == text.size();
  put(plain + 2 + after.size(), [&](char* at) noexcept {
    *at++ = '"';
    at = copy(at, text.substr(0, plain));
    if (!whole) return at;
    *at++ = '"';
    return copy(at, after);
  });
  if (whole) return;
  write_escaped(out_, text.substr(plain));
  out_ += '"';
  out_ += after;
}

void TextSink::open(char bracket) {
  put(1, [&](char* at) noexcept {
    *at = bracket;
    return at + 1;
  });
  ++depth_;
  has_value_ = false;
}

void TextSink::close(char bracket) {
  --depth_;
  if (pretty_ && has_value_) {
    out_ += '\n';
    out_.append(2 * depth_, ' ');
  }
  const std::size_t size = out_.size();
  out_.resize_and_overwrite(size + 1, [&](char* data, std::size_t) noexcept {
    data[size] = bracket;
    return size + 1;
  });
  has_value_ = true;
}

void TextSink::null() {
  put(4, [](char* at) noexcept { return copy(at, "null"sv); });
}
void TextSink::boolean(bool b) {
  put(5, [b](char* at) noexcept { return copy(at, b ? "true"sv : "false"sv); });
}
void TextSink::number(std::uint64_t n) {
  put(20, [n](char* at) noexcept { return std::to_chars(at, at + 20, n).ptr; });
}
void TextSink::number(std::int64_t n) {
  put(20, [n](char* at) noexcept { return std::to_chars(at, at + 20, n).ptr; });
}
void TextSink::number(double d) {
  put(kFloatTextMost, [d](char* at) noexcept { return put_float(at, d); });
}
void TextSink::string(std::string_view text) { put_text(text, {}); }
void TextSink::unescaped_string(std::string_view text) {
  put(text.size() + 2, [text](char* at) noexcept {
    *at++ = '"';
    at = copy(at, text);
    *at++ = '"';
    return at;
  });
}
void TextSink::value(const Value& v) {
  // Scalars (a record's cells) go the way of the typed members, with the same bytes as the
  // value writer's.
  switch (v.kind()) {
    case Value::Kind::Null: TextSink::null(); return;
    case Value::Kind::Bool: TextSink::boolean(*v.if_bool()); return;
    case Value::Kind::Unsigned: TextSink::number(*v.if_unsigned()); return;
    case Value::Kind::Signed: TextSink::number(*v.if_signed()); return;
    case Value::Kind::Float: TextSink::number(*v.if_float()); return;
    case Value::Kind::Text: put_text(*v.if_text(), {}); return;
    case Value::Kind::Array:
    case Value::Kind::Object: break;
  }
  if (!pretty_) {
    separate();
    write_compact(out_, v);
    return;
  }
  if (const Array* a = v.if_array()) {
    begin_array();
    for (const Value& e : *a) value(e);
    end_array();
    return;
  }
  begin_object();
  for (const auto& [name, member] : *v.if_object()) {
    key(name);
    value(member);
  }
  end_object();
}
void TextSink::begin_object() { open('{'); }
// What follows a member's name after its closing quote.
std::string_view TextSink::name_end() const noexcept { return pretty_ ? ": "sv : ":"sv; }
void TextSink::key(std::string_view name) {
  put_text(name, name_end());
  after_key_ = true;
}
void TextSink::plain_key(std::string_view name) {
  const std::string_view end = name_end();
  put(name.size() + 2 + end.size(), [&](char* at) noexcept {
    *at++ = '"';
    at = copy(at, name);
    *at++ = '"';
    return copy(at, end);
  });
  after_key_ = true;
}
void TextSink::end_object() { close('}'); }
void TextSink::begin_array() { open('['); }
void TextSink::end_array() { close(']'); }

std::string to_pretty(const Value& v) {
  std::string out;
  out.reserve(128);
  PrettySink sink(out);
  sink.value(v);
  return out;
}

// --- Value

void ValueSink::number(double d) {
  // Text writers write a non-finite float as null; the value form holds the same.
  if (std::isfinite(d))
    put(Value(d));
  else
    put(Value());
}

void ValueSink::put(Value v) {
  if (open_.empty()) {
    root_ = std::move(v);
    return;
  }
  if (Array* a = open_.back().if_array())
    a->push_back(std::move(v));
  else
    open_.back().if_object()->push_back_unchecked(std::move(key_), std::move(v));
}

void ValueSink::begin_object() {
  keys_.push_back(std::move(key_));
  open_.emplace_back(Object{});
}

void ValueSink::begin_array() {
  keys_.push_back(std::move(key_));
  open_.emplace_back(Array{});
}

void ValueSink::end_object() {
  Value done = std::move(open_.back());
  open_.pop_back();
  key_ = std::move(keys_.back());
  keys_.pop_back();
  put(std::move(done));
}

void ValueSink::end_array() { end_object(); }

}  // namespace tabrix::core::json
