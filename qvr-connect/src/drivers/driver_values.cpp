#include "qvr-connect/drivers/driver_values.hpp"

#include <utility>

namespace qvr::connect {

ConnectorError invalid_value_error(std::string message) {
  return connect_error(ConnectorErrorKind::invalidInput, std::move(message));
}

ConnectorError parameter_count_mismatch_error() {
  return connect_error(ConnectorErrorKind::invalidInput, "The statement's parameters do not match its text.");
}

std::vector<std::optional<std::string>> oracle_row_texts(const ColumnTextReader& row, std::size_t first,
                                                         std::size_t end) {
  std::vector<std::optional<std::string>> out;
  out.reserve(end > first ? end - first : 0);
  for (std::size_t column = first; column < end; ++column) {
    try {
      out.push_back(row.column_text(column));
    } catch (...) {
      // A value the client cannot read is an absent cell, like NULL: the row still arrives.
      out.emplace_back();
    }
  }
  return out;
}

}  // namespace qvr::connect
