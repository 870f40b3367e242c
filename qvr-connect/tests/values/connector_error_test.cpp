/*
 * Checks the connector's error values from the kind table outwards: each kind's number, word and
 * sentence, the choice of a kind from an ODBC state, and the JSON a command error ends up as. A
 * ConnectorError starts from a kind, whose sentence becomes the message, or from a kind with a
 * message of its own; driver code, certificate and detail are set separately. The expected table
 * is written out by hand, so a change in the library's table must be repeated here before the
 * tests pass.
 */
#include "qvr-connect/values/connector_error.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "tabrix-core/json/write.hpp"

namespace qvr::connect {
namespace {

using K = ConnectorErrorKind;

// The number does two jobs below: it is compared with the enumerator's value and used as an index
// into connector_error_kinds(). Rows therefore need numbers from 0 to kConnectorErrorKindCount -
// 1.
struct KindRow {
  int number;
  K kind;
  std::string_view word;
  std::string_view sentence;
};

// The whole table as the user and the web view see it: the number is the byte a kind is stored
// as, the word the JSON form and the command error's code.
constexpr KindRow kKindRows[] = {
    {0, K::authFailed, "authFailed",
     "The database refused the sign-in. Check the user name and password, or that your Windows "
     "account has access."},
    {1, K::tlsUntrusted, "tlsUntrusted",
     "The server's certificate is not trusted. Check it and pin it, or supply the CA that issued "
     "it."},
    {2, K::timeout, "timeout", "The database took too long to answer."},
    {3, K::permissionDenied, "permissionDenied", "The account cannot read that object."},
    {4, K::hostRefused, "hostRefused",
     "That address is not allowed (a cloud metadata or reserved address)."},
    {5, K::objectNotAllowed, "objectNotAllowed", "That object cannot be read."},
    {6, K::shapeChanged, "shapeChanged",
     "The object's columns have changed since the read was set up."},
    {7, K::limitExceeded, "limitExceeded",
     "The read went past its row or size limit, so nothing was imported."},
    {8, K::unreachable, "unreachable", "The server could not be reached from this computer."},
    {9, K::invalidInput, "invalidInput", "A value in the read is not valid."},
    {10, K::operationNotAllowed, "operationNotAllowed", "That is not allowed on this connection."},
    {11, K::clientMissing, "clientMissing",
     "The database's client software is not installed on this computer."},
    {12, K::notUnique, "notUnique", "A key matched more than one row, so nothing was written."},
    {13, K::textRefusedByScanner, "textRefusedByScanner",
     "The query text matches a pattern that is never allowed."},
    {14, K::cancelled, "cancelled", "The read was cancelled."},
    {15, K::unknown, "unknown", "The database reported an error."},
};

TEST(ConnectorErrorKinds, NumberWordAndSentenceOfEveryKind) {
  // Both sizes are asserted, not just expected, because the loop indexes the library's table with
  // row numbers up to 15; going on with a shorter table would read past its end.
  ASSERT_EQ(std::size(kKindRows), kConnectorErrorKindCount);
  ASSERT_EQ(connector_error_kinds().size(), kConnectorErrorKindCount);
  for (const KindRow& row : kKindRows) {
    SCOPED_TRACE(row.word);
    EXPECT_EQ(static_cast<int>(row.kind), row.number);
    // Looked up by position and not by searching for the kind, so a library row in the wrong place
    // fails here: unreachable must sit at index 8.
    const auto& info = connector_error_kinds()[static_cast<std::size_t>(row.number)];
    EXPECT_EQ(info.kind, row.kind);
    EXPECT_EQ(info.word, row.word);
    EXPECT_EQ(info.sentence, row.sentence);
    EXPECT_EQ(connector_error_kind_word(row.kind), row.word);
    EXPECT_EQ(connector_error_kind_sentence(row.kind), row.sentence);
    const ConnectorError error = connect_error_from_kind(row.kind);
    EXPECT_EQ(error.kind, row.kind);
    EXPECT_EQ(error.message, row.sentence);
    EXPECT_FALSE(error.code);
    EXPECT_FALSE(error.certificate);
    EXPECT_FALSE(error.detail);
  }
}

// The two other namings of the same sixteen kinds, each list in its own order with its own
// sentences: position i must land on the table's row i, sentence and all, so that a driver written
// against either list reports the kind it means.
TEST(ConnectorErrorKinds, OtherNamingsMapByPosition) {
  // The two names only label failures, through the trace and the streamed text. What ties a row to
  // the library's table is its position and its sentence.
  struct OtherNaming {
    std::string_view lower;  // the errors' own list
    std::string_view upper;  // the drivers' list
    std::string_view sentence;
  };
  constexpr OtherNaming kOther[] = {
      {"signInRefused", "SignInRefused",
       "The database refused the sign-in. Check the user name and password, or that your Windows "
       "account has access."},
      {"certificateNotTrusted", "CertificateNotTrusted",
       "The server's certificate is not trusted. Check it and pin it, or supply the CA that issued "
       "it."},
      {"timedOut", "TimedOut", "The database took too long to answer."},
      {"noReadAccess", "NoReadAccess", "The account cannot read that object."},
      {"addressNotAllowed", "AddressNotAllowed",
       "That address is not allowed (a cloud metadata or reserved address)."},
      {"objectNotReadable", "ObjectUnreadable", "That object cannot be read."},
      {"columnsChanged", "ColumnsChanged", "The object's columns have changed since the read was set up."},
      {"limitExceeded", "LimitExceeded", "The read went past its row or size limit, so nothing was imported."},
      {"unreachable", "Unreachable", "The server could not be reached from this computer."},
      {"invalidValue", "InvalidValue", "A value in the read is not valid."},
      {"notAllowed", "NotAllowed", "That is not allowed on this connection."},
      {"clientSoftwareMissing", "ClientSoftwareMissing",
       "The database's client software is not installed on this computer."},
      {"ambiguousKey", "KeyMatchedSeveralRows", "A key matched more than one row, so nothing was written."},
      {"patternNeverAllowed", "PatternNeverAllowed", "The query text matches a pattern that is never allowed."},
      {"cancelled", "Cancelled", "The read was cancelled."},
      {"databaseError", "DatabaseError", "The database reported an error."},
  };
  ASSERT_EQ(std::size(kOther), kConnectorErrorKindCount);
  for (std::size_t i = 0; i < kConnectorErrorKindCount; ++i) {
    SCOPED_TRACE(kOther[i].lower);
    // Position 5, for example, must carry the word objectNotAllowed, although these lists call it
    // objectNotReadable and ObjectUnreadable.
    EXPECT_EQ(connector_error_kinds()[i].word, kKindRows[i].word) << kOther[i].upper;
    EXPECT_EQ(connector_error_kinds()[i].sentence, kOther[i].sentence) << kOther[i].upper;
  }
}

// Outside class 08 the whole state has to match: 42S02 is shapeChanged but its neighbour 42S01 is
// unknown, and 28000 is authFailed but 280000 and 2800 are not. An unrecognised state still comes
// back as the code, so the driver's answer is not lost behind the general sentence.
TEST(ConnectorErrorOdbcMapping, KindAndDriverCodeByState) {
  // code is listed apart from state because the two can differ: a state with invalid bytes is
  // reported with replacement characters.
  struct Case {
    std::optional<std::string> state;
    K kind;
    std::optional<std::string> code;
  };
  // In the row with the byte FF, five bytes go in and seven come out, since U+FFFD takes three
  // bytes in UTF-8. The literals are split before 00 because a hex escape in C++ takes in every
  // hex digit that follows it.
  const Case cases[] = {
      {std::nullopt, K::unknown, std::nullopt},  // no diagnostic record: no code
      {"28000", K::authFailed, "28000"},
      {"IM002", K::clientMissing, "IM002"},
      {"IM003", K::clientMissing, "IM003"},
      {"IM004", K::clientMissing, "IM004"},
      {"IM005", K::unknown, "IM005"},
      {"08001", K::unreachable, "08001"},
      {"08S01", K::unreachable, "08S01"},
      {"42S02", K::shapeChanged, "42S02"},
      {"42S22", K::shapeChanged, "42S22"},
      {"42S01", K::unknown, "42S01"},
      {"42000", K::permissionDenied, "42000"},
      {"HYT00", K::timeout, "HYT00"},
      {"HYT01", K::timeout, "HYT01"},
      {"23000", K::unknown, "23000"},
      {"hyt00", K::unknown, "hyt00"},  // states are compared exactly
      // Other lengths are only tested for the connection class.
      {"08", K::unreachable, "08"},
      {"08001x", K::unreachable, "08001x"},
      {"0", K::unknown, "0"},
      {"", K::unknown, ""},
      {"280000", K::unknown, "280000"},
      {"2800", K::unknown, "2800"},
      // Invalid bytes are replaced before the state is read; five characters, not five bytes.
      {std::string("HY\xFF" "00"), K::unknown, "HY\xEF\xBF\xBD" "00"},
      {std::string("08\xC3"), K::unreachable, "08\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    // Keeps a missing record apart from an empty state in the failure output; the two differ in
    // the code as well, nullopt against an empty string.
    SCOPED_TRACE(c.state.value_or("(no record)"));
    const ConnectorError error = odbc_or_oracle_error_to_connect_error(DiagnosticRecord{c.state});
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.message, connector_error_kind_sentence(c.kind));
    EXPECT_EQ(error.code, c.code);
    EXPECT_FALSE(error.certificate);
    EXPECT_FALSE(error.detail);
  }
}

TEST(ConnectorErrorOdbcMapping, NoRecordReadsAsTheDatabaseErrorSentence) {
  EXPECT_EQ(odbc_or_oracle_error_to_connect_error({}).message, "The database reported an error.");
}

// The kind is shared with other bad input but the message is not: the table's sentence for
// invalidInput is "A value in the read is not valid." Code that rebuilt the message from the kind
// would lose this one.
TEST(ConnectorErrorCaCertificate, RefusalIsInvalidInputWithItsOwnSentence) {
  const ConnectorError error = ca_certificate_unusable();
  EXPECT_EQ(error.kind, K::invalidInput);
  EXPECT_EQ(error.message, "The CA certificate cannot be used.");
  EXPECT_FALSE(error.code);
  EXPECT_FALSE(error.certificate);
  EXPECT_FALSE(error.detail);
}

TEST(ConnectorErrorCommandError, CodeIsTheKindsWordAndTheRestCarriesOver) {
  // Unset members leave no trace in the JSON, not even a null.
  EXPECT_EQ(tabrix::core::json::to_compact(qvr::connect::cmd_error_value(to_cmd_error(
                connect_error_from_kind(K::timeout)))),
            R"({"code":"timeout","message":"The database took too long to answer."})");

  ConnectorError error = connect_error(K::tlsUntrusted, "The server's certificate has expired.");
  // Written as driverCode, because code in the JSON already holds the kind's word.
  error.code = "08001";
  // Filled by position. Several members are strings, so two of them swapped would still compile
  // and show only as values under the wrong names in the JSON.
  error.certificate = qvr::connect::CertificateInfo{"CN=db1", "CN=Root", "ab", "2024", "2025", {"db1"}, "PEM", true};
  error.detail = "a select statement";
  EXPECT_EQ(tabrix::core::json::to_compact(qvr::connect::cmd_error_value(to_cmd_error(error))),
            R"({"code":"tlsUntrusted","message":"The server's certificate has expired.","driverCode":"08001",)"
            R"("certificate":{"subject":"CN=db1","issuer":"CN=Root","sha256Thumbprint":"ab","notBefore":"2024",)"
            R"("notAfter":"2025","names":["db1"],"pem":"PEM","selfSigned":true},"detail":"a select statement"})");
}

}  // namespace
}  // namespace qvr::connect
