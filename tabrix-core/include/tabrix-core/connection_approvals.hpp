#pragma once
// What has been approved on this computer for one source connection (approved query texts and
// write actions), kept beside the connection record as u{tenant}/connections/{id}.approvals.json.
//
// JSON form: one object whose first member is "connectionId" and whose further members are the
// body's, at the same level and in the body's own order:
//   {"connectionId":"c1","texts":[…],"approvedTexts":[…],"pendingActions":[…],"approvedActions":[…]}
// Reading takes "connectionId" (required) out and collects every other member into the body. The
// body is always a JSON object, so a record whose body is something else cannot be built.

#include <string>
#include <type_traits>

#include "tabrix-core/json/value.hpp"

namespace tabrix::core {

namespace json {
struct RecordForm;
}

struct ConnectionApprovals {
  std::string connection_id;
  json::Object body;
  friend bool operator==(const ConnectionApprovals&, const ConnectionApprovals&) = default;
};

const json::RecordForm& json_form(std::type_identity<ConnectionApprovals>);

}  // namespace tabrix::core
