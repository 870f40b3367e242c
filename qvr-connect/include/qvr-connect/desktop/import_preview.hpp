#pragma once
// What an import would bring in, shown before it runs: the read's columns, described in full, and
// its first rows shaped as the import would store them.
//
// JSON form, written only, both members always and in this order:
//   {"columns":[{"name":"id","ordinal":1,…,"tabrixType":"number"}],"rows":[{"id":1}]}
// Each row is written as it came, its members in column order.
//
// Everything here is pure and safe to call from any thread.

#include <string>
#include <type_traits>
#include <vector>

#include "qvr-connect/desktop/connector_description.hpp"
#include "tabrix-core/json/value.hpp"

namespace tabrix::core::json {
struct RecordForm;
}  // namespace tabrix::core::json

namespace qvr::connect {

struct ImportPreview {
  std::vector<ColumnDescription> columns;      ///< every column of the read, in its order
  std::vector<tabrix::core::json::Object> rows;  ///< in the order the source sent them
  friend bool operator==(const ImportPreview&, const ImportPreview&) = default;
};

const tabrix::core::json::RecordForm& json_form(std::type_identity<ImportPreview>);

/// `preview` as one compact JSON object.
[[nodiscard]] std::string write_import_preview(const ImportPreview& preview);

}  // namespace qvr::connect
