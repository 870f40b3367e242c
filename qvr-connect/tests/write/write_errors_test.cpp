/*
 * Fixes the sentence a database error becomes. A code found in the table gives that row's
 * sentence, a whole number from 50000 up counts as raised by a procedure, and another code is
 * appended in brackets to the sentence of the error's kind. Without a code, the driver's message
 * is used, or the kind's sentence when that message is empty.
 */
#include "write/write_errors.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace qvr::connect {
namespace write_errors_test {

// A missing code and an empty one are different inputs: the cases below expect no brackets for the
// first and "()" for the second.
ConnectorError driver_error(ConnectorErrorKind kind, std::string message, std::optional<std::string> code) {
  ConnectorError error;
  error.kind = kind;
  error.message = std::move(message);
  error.code = std::move(code);
  return error;
}

TEST(WriteErrorMessage, CodeTable) {
  struct Row {
    std::string_view sentence;
    std::set<std::string_view> codes;
  };
  const Row expected[] = {
      {"A row with this key already exists.", {"2627", "2601", "1062", "23505", "ORA-00001", "1"}},
      {"A related row is missing, or the row is still referenced.",
       {"547", "1451", "1452", "2291", "2292", "23503", "ORA-02291", "ORA-02292"}},
      {"A required column was left empty.", {"515", "1048", "1400", "23502", "ORA-01400"}},
      {"A value is too long for its column.", {"8152", "2628", "1406", "22001", "12899", "ORA-12899"}},
      {"A number is too large for its column.", {"8115", "1264", "1438", "22003", "ORA-01438"}},
      {"A value has the wrong type for its column.", {"245", "8114", "1366", "1722", "22P02", "ORA-01722"}},
      {"The database chose this run to end a deadlock.", {"1205", "1213", "40P01", "60", "ORA-00060"}},
  };
  const auto table = write_error_codes();
  ASSERT_EQ(table.size(), std::size(expected));
  // Rows are compared by position but codes as sets, so moving a row breaks the test while
  // reordering the codes inside one does not.
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].sentence, expected[i].sentence);
    EXPECT_EQ(std::set<std::string_view>(table[i].codes.begin(), table[i].codes.end()), expected[i].codes)
        << expected[i].sentence;
    for (const std::string_view code : expected[i].codes) {
      // The driver's own text never shows once a code is known.
      EXPECT_EQ(write_error_message(driver_error(ConnectorErrorKind::unknown, "duplicate key value", std::string(code))),
                expected[i].sentence)
          << code;
    }
  }
}

TEST(WriteErrorMessage, Cases) {
  struct Case {
    ConnectorError error;
    std::string message;
  };
  using Kind = ConnectorErrorKind;
  const std::string unknown(connector_error_kind_sentence(Kind::unknown));
  const std::string timeout(connector_error_kind_sentence(Kind::timeout));
  // The number must fit 64 unsigned bits: 18446744073709551615 is the largest that does, and one
  // more falls back to the kind's sentence. One leading plus is accepted; a minus, a second plus
  // or a trailing space is not. Table codes match exactly, so "ora-00001" and "23505 " miss their
  // rows.
  const Case cases[] = {
      {driver_error(Kind::unknown, "", "50001"), "The procedure raised an error (50001)."},
      {driver_error(Kind::unknown, "", "+50001"), "The procedure raised an error (+50001)."},
      {driver_error(Kind::unknown, "", "50000"), "The procedure raised an error (50000)."},
      {driver_error(Kind::unknown, "", "18446744073709551615"), "The procedure raised an error (18446744073709551615)."},
      {driver_error(Kind::unknown, "", "18446744073709551616"), unknown + " (18446744073709551616)"},
      {driver_error(Kind::unknown, "", "49999"), unknown + " (49999)"},
      {driver_error(Kind::unknown, "", "-50001"), unknown + " (-50001)"},
      {driver_error(Kind::unknown, "", "++50001"), unknown + " (++50001)"},
      {driver_error(Kind::unknown, "", "50001 "), unknown + " (50001 )"},
      {driver_error(Kind::timeout, "", "8134"), timeout + " (8134)"},
      {driver_error(Kind::unknown, "", "ora-00001"), unknown + " (ora-00001)"},
      {driver_error(Kind::unknown, "", "23505 "), unknown + " (23505 )"},
      {driver_error(Kind::unknown, "", ""), unknown + " ()"},
      {driver_error(Kind::timeout, "", std::nullopt), timeout},
      {driver_error(Kind::unknown, "The server went away.", std::nullopt), "The server went away."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_error_message(c.error), c.message) << c.error.code.value_or("(none)");
  }
}

}  // namespace write_errors_test
}  // namespace qvr::connect
