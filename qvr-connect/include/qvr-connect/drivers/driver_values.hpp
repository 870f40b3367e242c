#pragma once
// Small pieces several drivers share at their edges: the refusal of a value a driver cannot send,
// and how a row fetched through a client library that reads one column at a time becomes texts.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "qvr-connect/values/connector_error.hpp"

namespace qvr::connect {

/// A value the driver cannot send: `invalidInput` with `message` in place of the kind's sentence,
/// no code and no detail ("ODBC has no list parameters; send the list delimited.", say).
[[nodiscard]] ConnectorError invalid_value_error(std::string message);

/// A statement whose markers the database counts otherwise than the values bound, which would
/// shift values between markers: `invalidInput` "The statement's parameters do not match its
/// text.".
[[nodiscard]] ConnectorError parameter_count_mismatch_error();

/// A fetched row whose columns a client library reads one at a time (the Oracle client's): a
/// column's text, none for NULL and for a value the library could not turn into text. A reading
/// may throw; that column is then absent too.
class ColumnTextReader {
 public:
  virtual ~ColumnTextReader() = default;
  [[nodiscard]] virtual std::optional<std::string> column_text(std::size_t column) const = 0;
};

/// The texts of the columns `first` up to `end` (excluded) of `row`; a NULL and a failed reading
/// both give none. Never fails.
[[nodiscard]] std::vector<std::optional<std::string>> oracle_row_texts(const ColumnTextReader& row, std::size_t first,
                                                                       std::size_t end);

}  // namespace qvr::connect
