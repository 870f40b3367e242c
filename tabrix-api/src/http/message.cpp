/*
 * Holds the parts that requests and responses are made of: an ordered list of header fields, the
 * body stream, response builders and the character checks on header values. Field names are
 * lowered when stored and compared without regard to ASCII case, so callers may use any case. A
 * name can occur several times: add appends, set leaves one, and first reads the earliest.
 */
#include "tabrix-api/http/message.hpp"

#include <algorithm>

#include "tabrix-api/http/download_channel.hpp"
#include "tabrix-api/http/params/form.hpp"

namespace tabrix::api::http {
namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view name) {
  std::string out(name);
  std::ranges::transform(out, out.begin(), lower_ascii);
  return out;
}

bool same_name(std::string_view lower, std::string_view other) { return equal_ignoring_ascii_case(lower, other); }

}  // namespace

// These members are defined here because the unique_ptr needs the complete ChunkReceiver to
// destroy it.
BodyStream::BodyStream() noexcept = default;
BodyStream::BodyStream(ChunkReceiver receiver) : receiver_(std::make_unique<ChunkReceiver>(std::move(receiver))) {}
BodyStream::BodyStream(BodyStream&&) noexcept = default;
BodyStream& BodyStream::operator=(BodyStream&&) noexcept = default;
BodyStream::~BodyStream() = default;

void BodyStream::reset() noexcept { receiver_.reset(); }

void Fields::add(std::string_view name, std::string value) { fields_.push_back({lowered(name), std::move(value)}); }

void Fields::set(std::string_view name, std::string value) {
  auto first = std::ranges::find_if(fields_, [&](const Field& f) { return same_name(f.name, name); });
  if (first == fields_.end()) {
    add(name, std::move(value));
    return;
  }
  // The first match keeps its place and later ones go: setting a to 9 in a=1, b=2, a=3 leaves a=9,
  // b=2.
  first->value = std::move(value);
  auto kept = std::remove_if(first + 1, fields_.end(), [&](const Field& f) { return same_name(f.name, name); });
  fields_.erase(kept, fields_.end());
}

void Fields::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return same_name(f.name, name); });
}

std::optional<std::string_view> Fields::first(std::string_view name) const {
  // The view points into the stored field, so it must not be kept past a change to the fields.
  for (const Field& f : fields_)
    if (same_name(f.name, name)) return f.value;
  return std::nullopt;
}

// Without a "?" find gives npos, and substr then takes the whole target.
std::string_view Request::path() const { return std::string_view(target).substr(0, target.find('?')); }

std::string_view Request::query() const { return target_query(target); }

Response text_response(std::uint16_t status, std::string_view content_type, std::string body) {
  Response out{status, {}, std::move(body)};
  out.fields.add("content-type", std::string(content_type));
  return out;
}

Response streamed_response(std::uint16_t status, std::string_view content_type, ChunkReceiver chunks) {
  Response out{status, {}, {}, BodyStream(std::move(chunks))};
  out.fields.add("content-type", std::string(content_type));
  return out;
}

Response empty_response(std::uint16_t status) { return Response{status, {}, {}}; }

bool is_header_value(std::string_view value) noexcept {
  return std::ranges::none_of(value, [](char c) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and count
    // as control characters. As it is, they are allowed here.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

// Stricter than is_header_value, as it also refuses bytes from 0x80 up. An empty value passes
// both.
bool is_visible_ascii(std::string_view value) noexcept {
  return std::ranges::all_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  // Texts of different lengths are never equal, and only A to Z are folded, whatever the locale.
  return std::ranges::equal(a, b, [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

std::string_view trim_ows(std::string_view value) noexcept {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

}  // namespace tabrix::api::http
