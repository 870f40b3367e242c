#pragma once
// The JSON body of every refusal of the HTTP API: the API writes its errors in this form and the
// desktop reads its own API's refusals in it.
//
//   {"error":"invalid","message":"a name is required"}
//   {"error":"cell","message":"M","code":"cell"}
//
// Members in this order: "error" (the refusal's code), "message" (its sentence), "detail", then
// every other member in the order it was given. Written: "error", "message" and "detail" when
// present, then `rest`. Read: "error" and "message" only when they are texts, "detail" only when
// it is an object, and of that object only a text "code"; another JSON value there is passed over
// and reads as none, so that a body whose sentence a reader cannot show falls back to the reader's
// own. Every other member goes to `rest`. Read from an object only: any other JSON does not read.

#include <optional>
#include <string>
#include <type_traits>

#include "tabrix-core/json/value.hpp"

namespace tabrix::core {

namespace json {
struct RecordForm;
}  // namespace json

/// The "detail" object of a refusal, of which only its "code" counts.
struct ApiErrorDetail {
  std::optional<std::string> code;
  friend bool operator==(const ApiErrorDetail&, const ApiErrorDetail&) = default;
};

/// A refusal's body.
struct ApiErrorBody {
  std::optional<std::string> error;
  std::optional<std::string> message;
  std::optional<ApiErrorDetail> detail;
  /// The other members, in order. Initialised here so that a body may be given as its first
  /// members alone.
  json::Object rest{};
  friend bool operator==(const ApiErrorBody&, const ApiErrorBody&) = default;
};

const json::RecordForm& json_form(std::type_identity<ApiErrorDetail>);
const json::RecordForm& json_form(std::type_identity<ApiErrorBody>);

}  // namespace tabrix::core
