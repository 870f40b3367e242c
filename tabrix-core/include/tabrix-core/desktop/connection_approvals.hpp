#pragma once
// What has been approved on this computer for one source connection (approved query texts and
// write actions), kept beside the connection record as u{tenant}/connections/{id}.approvals.json.
//
// JSON form: one object whose first member is "connectionId" and whose further members are the
// body's, at the same level and in the body's own order:
//   {"connectionId":"c1","texts":[…],"approvedTexts":[…],"pendingActions":[…],"approvedActions":[…]}
// Reading takes "connectionId" (required, once) out and collects every other member into the body
// as it stands, in the order of the text; a body member named twice keeps its first place and its
// later value. Nothing in the body is checked here: the approvals code reads it as a
// `ConnectionWriteback` and calls the approvals damaged when it does not read. Only the object form
// is read; anything else is refused with "struct ApprovalsDoc". The body is always a JSON object;
// `approvals_doc` builds one from any approvals value and refuses what has no members to flatten.

#include <expected>
#include <string>
#include <type_traits>

#include "tabrix-core/json/error.hpp"
#include "tabrix-core/json/value.hpp"

namespace tabrix::core {

namespace json {
struct RecordForm;
}

struct ApprovalsDoc {
  std::string connection_id;
  json::Object body;  ///< every member but "connectionId", unchecked
  friend bool operator==(const ApprovalsDoc&, const ApprovalsDoc&) = default;
};

const json::RecordForm& json_form(std::type_identity<ApprovalsDoc>);

/// The record of `connection_id` whose body is `approvals`: an object's members in its own order
/// (a "connectionId" among them left out, as the record's id replaces it), or no member for null.
/// Any other value is refused, as nothing of it could stand beside
/// "connectionId": "can only flatten structs and maps (got a boolean)" (likewise "an integer" for
/// a whole number, "a float", "a string", "a sequence").
[[nodiscard]] std::expected<ApprovalsDoc, json::Error> approvals_doc(std::string connection_id,
                                                                     const json::Value& approvals);

/// `approvals_doc` in compact JSON text; on a refusal nothing is written.
[[nodiscard]] std::expected<std::string, json::Error> write_connection_approvals(std::string connection_id,
                                                                                const json::Value& approvals);

}  // namespace tabrix::core
