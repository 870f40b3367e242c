#pragma once
// What a test of a source connection found: the name the database knows the account by, the
// databases it can reach and how many objects it may read.
//
// JSON form, written only, every member always and in this order:
//   {"identity":"reader","databases":["postgres","sales"],"objects":3}
//
// Everything here is pure and safe to call from any thread.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace tabrix::core {

namespace json {
struct RecordForm;
}

struct ConnectionTestResult {
  std::string identity;                ///< "" when the database would not say
  std::vector<std::string> databases;  ///< in the driver's order; none when it would not list them
  std::uint64_t objects = 0;
  friend bool operator==(const ConnectionTestResult&, const ConnectionTestResult&) = default;
};

const json::RecordForm& json_form(std::type_identity<ConnectionTestResult>);

}  // namespace tabrix::core
