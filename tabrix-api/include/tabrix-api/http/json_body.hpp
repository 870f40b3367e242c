#pragma once
// The API's reader of JSON request bodies. A route's body is read whole, as one record of the
// route's body type, before the route does any work: a route never sees a half-read record, and a
// body that does not read is answered at once with a plain-text refusal.
//
// Refusals (the text is the reason, then the member path when there is one, then the JSON reader's
// message with its line and column):
// - 422 "Failed to deserialize the JSON body into the target type: <path>: <message>" for
//   well-formed JSON that does not fit the record (a required member missing, a member twice, a
//   value of the wrong type, a word outside its list, a short array form);
// - 400 "Failed to parse the request body as JSON: <path>: <message>" for text that is not
//   well-formed JSON, ends early, nests 128 levels deep, or goes on after the record (an array
//   form with more values than the record has members included).
// The path names the failing member from the top of the body: member names joined by points, list
// positions as a bracketed index, and a map's key as a member name ("fields[2].type",
// "columnFormats.Amount.decimals").
//
// Pure; any number of bodies may be read at once on any threads.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tabrix-core/json/body_dialect.hpp"
#include "tabrix-core/json/error.hpp"
#include "tabrix-core/json/form.hpp"

namespace tabrix::api {

/// A body refused before the route ran: the status and the plain text of the answer.
struct BodyRejection {
  std::uint16_t status = 400;
  std::string text;
  friend bool operator==(const BodyRejection&, const BodyRejection&) = default;
};

/// The refusal that answers a body whose reading failed with `error`.
[[nodiscard]] BodyRejection body_rejection(const core::json::Error& error);

/// The request body `bytes` read as one T, then only white space, with T's body settings
/// (`core::json::request_body_dialect`); or its refusal.
template <class T>
[[nodiscard]] std::expected<T, BodyRejection> decode_json(std::string_view bytes) {
  auto read = core::json::read_json_text<T>(bytes, core::json::request_body_dialect<T>());
  if (!read) return std::unexpected(body_rejection(read.error()));
  return std::move(*read);
}

}  // namespace tabrix::api
