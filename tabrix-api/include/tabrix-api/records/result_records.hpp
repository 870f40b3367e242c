#pragma once
// Records that the API's report, folder and dataset routes answer with, built as JSON values and
// sent as their compact text. Every member is always written, in the order declared.

#include <cstdint>
#include <string>
#include <type_traits>

namespace tabrix::core::json {
struct RecordForm;
}

namespace tabrix::api {

/// One distinct value of a dataset field, with how often it occurs.
struct DistinctValue {
  std::string key;
  std::string label;
  std::uint64_t count = 0;
  friend bool operator==(const DistinctValue&, const DistinctValue&) = default;
};

const core::json::RecordForm& json_form(std::type_identity<DistinctValue>);

}  // namespace tabrix::api
