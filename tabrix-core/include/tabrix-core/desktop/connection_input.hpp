#pragma once
// A connection between two datasets by matched fields, as a report package or an API request
// carries it when the connection is created. It shares only the word with the source connections
// of connection.hpp.
//
// JSON form: {"fromDatasetId":3,"toDatasetId":4,"kind":"oneToMany","fields":[{"fromField":"Id",
// "toField":"CustomerId"}]}; every member required, unknown members skipped. Also read from the
// array of exactly the four values in that order ("struct ConnectionInput with 4 elements").
//
// Everything here is pure and safe to call from any thread.

#include <cstdint>
#include <type_traits>
#include <vector>

#include "tabrix-core/workspace/catalog.hpp"

namespace tabrix::core {

namespace json {
struct Dialect;
}  // namespace json

struct ConnectionInput {
  std::uint64_t from_dataset_id = 0;
  std::uint64_t to_dataset_id = 0;
  ConnectionKind kind = ConnectionKind::OneToOne;
  std::vector<ConnectionField> fields;  ///< in the connection's order; may be empty
  friend bool operator==(const ConnectionInput&, const ConnectionInput&) = default;
};

const json::RecordForm& json_form(std::type_identity<ConnectionInput>);
/// As a request body its refusals use the token claims' words (json/body_dialect.hpp).
json::Dialect body_dialect(std::type_identity<ConnectionInput>);

}  // namespace tabrix::core
