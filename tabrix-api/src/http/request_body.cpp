/*
 * Serves request bodies already held in memory, builds the refusals for bodies that are too large
 * or break off, and decides whether a Content-Type names JSON. The media type check takes tokens
 * off the front of a shrinking view, so each helper starts where the one before it stopped.
 */
#include "tabrix-api/http/request_body.hpp"

#include <algorithm>
#include <utility>

namespace tabrix::api::http {
namespace {

constexpr std::string_view kBufferFailure = "Failed to buffer the request body: ";

bool is_token_char(char c) {
  const auto b = static_cast<unsigned char>(c);
  // The cast matters where char is signed: bytes from 0x80 up would otherwise compare as negative.
  // Controls, space and DEL fall out here too.
  if (b <= 0x20 || b >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

/// The longest run of token characters at the start of `text`, taken off it.
std::string_view take_token(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && is_token_char(text[n])) ++n;
  const std::string_view token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

/// `; name=value` parameters to the end, values tokens or quoted strings.
bool valid_parameters(std::string_view text) {
  for (;;) {
    text = trim_ows(text);
    if (text.empty()) return true;
    if (text.front() != ';') return false;
    text.remove_prefix(1);
    text = trim_ows(text);
    // A trailing ";" is accepted, so "application/json;" passes, while "application/json; charset"
    // fails below for want of "=".
    if (text.empty()) return true;
    if (take_token(text).empty() || text.empty() || text.front() != '=') return false;
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '"') {
      std::size_t i = 1;
      // A backslash skips the character after it, so an escaped quote does not end the string. A
      // backslash at the very end moves `i` past the size, hence the `>=` below.
      for (; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      if (i >= text.size()) return false;
      text.remove_prefix(i + 1);
    } else if (take_token(text).empty()) {
      return false;
    }
  }
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, BodyRejection>> MemoryBody::read_whole(std::uint64_t limit) {
  // Set before the limit is checked, so after a refusal `next_chunk` reports the end rather than
  // the bytes.
  taken_ = true;
  if (bytes_.size() > limit) co_return std::unexpected(body_too_large());
  co_return std::move(bytes_);
}

boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> MemoryBody::next_chunk() {
  // The first call gives the whole body as one piece, even an empty one; later calls give nothing.
  if (std::exchange(taken_, true)) co_return std::nullopt;
  co_return std::optional<std::string>(std::move(bytes_));
}

BodyRejection body_too_large() { return {413, std::string(kBufferFailure) + "length limit exceeded"}; }

BodyRejection body_read_failed(std::string_view cause) { return {400, std::string(kBufferFailure) + std::string(cause)}; }

bool is_json_media_type(std::string_view value) noexcept {
  std::string_view rest = trim_ows(value);
  const std::string_view type = take_token(rest);
  if (type.empty() || rest.empty() || rest.front() != '/') return false;
  rest.remove_prefix(1);
  const std::string_view subtype = take_token(rest);
  if (subtype.empty() || !valid_parameters(rest)) return false;
  if (!equal_ignoring_ascii_case(type, "application")) return false;
  if (equal_ignoring_ascii_case(subtype, "json")) return true;
  // "problem+json" passes, but "+json" alone has just 5 characters and is refused. The size test
  // also keeps the subtraction from wrapping below zero.
  return subtype.size() > 5 && equal_ignoring_ascii_case(subtype.substr(subtype.size() - 5), "+json");
}

std::optional<BodyRejection> check_json_content_type(const Fields& fields) {
  const auto type = fields.first("content-type");
  if (type && is_json_media_type(*type)) return std::nullopt;
  return BodyRejection{415, "Expected request with `Content-Type: application/json`"};
}

}  // namespace tabrix::api::http
