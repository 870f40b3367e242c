#include "tabrix-core/json/sink.hpp"

#include <cmath>

#include "tabrix-core/json/write.hpp"

namespace tabrix::core::json {

// --- Compact

void CompactSink::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
}

void CompactSink::null() {
  separate();
  out_ += "null";
}
void CompactSink::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
}
void CompactSink::number(std::uint64_t n) {
  separate();
  write_unsigned(out_, n);
}
void CompactSink::number(std::int64_t n) {
  separate();
  write_signed(out_, n);
}
void CompactSink::number(double d) {
  separate();
  write_float(out_, d);
}
void CompactSink::string(std::string_view text) {
  separate();
  write_string(out_, text);
}
void CompactSink::value(const Value& v) {
  separate();
  write_compact(out_, v);
}
void CompactSink::begin_object() {
  separate();
  out_ += '{';
  first_.push_back(true);
}
void CompactSink::key(std::string_view name) {
  separate();
  write_string(out_, name);
  out_ += ':';
  after_key_ = true;
}
void CompactSink::end_object() {
  first_.pop_back();
  out_ += '}';
}
void CompactSink::begin_array() {
  separate();
  out_ += '[';
  first_.push_back(true);
}
void CompactSink::end_array() {
  first_.pop_back();
  out_ += ']';
}

// --- Pretty

void PrettySink::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  out_ += first_.back() ? "\n" : ",\n";
  first_.back() = false;
  out_.append(2 * first_.size(), ' ');
}

void PrettySink::close(char bracket) {
  const bool has_value = !first_.back();
  first_.pop_back();
  if (has_value) {
    out_ += '\n';
    out_.append(2 * first_.size(), ' ');
  }
  out_ += bracket;
}

void PrettySink::null() {
  separate();
  out_ += "null";
}
void PrettySink::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
}
void PrettySink::number(std::uint64_t n) {
  separate();
  write_unsigned(out_, n);
}
void PrettySink::number(std::int64_t n) {
  separate();
  write_signed(out_, n);
}
void PrettySink::number(double d) {
  separate();
  write_float(out_, d);
}
void PrettySink::string(std::string_view text) {
  separate();
  write_string(out_, text);
}
void PrettySink::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Array:
      begin_array();
      for (const Value& e : *v.if_array()) value(e);
      end_array();
      return;
    case Value::Kind::Object:
      begin_object();
      for (const auto& [name, member] : *v.if_object()) {
        key(name);
        value(member);
      }
      end_object();
      return;
    default:
      separate();
      write_compact(out_, v);
  }
}
void PrettySink::begin_object() {
  separate();
  out_ += '{';
  first_.push_back(true);
}
void PrettySink::key(std::string_view name) {
  separate();
  write_string(out_, name);
  out_ += ": ";
  after_key_ = true;
}
void PrettySink::end_object() { close('}'); }
void PrettySink::begin_array() {
  separate();
  out_ += '[';
  first_.push_back(true);
}
void PrettySink::end_array() { close(']'); }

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
