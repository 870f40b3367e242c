#include "tabrix-core/json/sink.hpp"

#include <cmath>

#include "tabrix-core/json/write.hpp"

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

void TextSink::open(char bracket) {
  separate();
  out_ += bracket;
  ++depth_;
  has_value_ = false;
}

void TextSink::close(char bracket) {
  --depth_;
  if (pretty_ && has_value_) {
    out_ += '\n';
    out_.append(2 * depth_, ' ');
  }
  out_ += bracket;
  has_value_ = true;
}

void TextSink::null() {
  separate();
  out_ += "null";
}
void TextSink::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
}
void TextSink::number(std::uint64_t n) {
  separate();
  write_unsigned(out_, n);
}
void TextSink::number(std::int64_t n) {
  separate();
  write_signed(out_, n);
}
void TextSink::number(double d) {
  separate();
  write_float(out_, d);
}
void TextSink::string(std::string_view text) {
  separate();
  write_string(out_, text);
}
void TextSink::unescaped_string(std::string_view text) {
  separate();
  out_ += '"';
  out_ += text;
  out_ += '"';
}
void TextSink::value(const Value& v) {
  if (!pretty_ || (v.kind() != Value::Kind::Array && v.kind() != Value::Kind::Object)) {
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
void TextSink::key(std::string_view name) {
  separate();
  write_string(out_, name);
  out_ += pretty_ ? ": " : ":";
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
