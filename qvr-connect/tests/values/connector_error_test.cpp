#include "qvr-connect/values/connector_error.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace qvr::connect {
namespace {

using K = ConnectorErrorKind;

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
  ASSERT_EQ(std::size(kKindRows), kConnectorErrorKindCount);
  ASSERT_EQ(connector_error_kinds().size(), kConnectorErrorKindCount);
  for (const KindRow& row : kKindRows) {
    SCOPED_TRACE(row.word);
    EXPECT_EQ(static_cast<int>(row.kind), row.number);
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

// Two other namings of the same sixteen kinds, in the same order: by position they must land on
// the words of the table, so a driver written against either list reports the right kind.
TEST(ConnectorErrorKinds, OtherNamingsMapByPosition) {
  constexpr std::string_view kLowerNames[] = {
      "signInRefused",        "certificateNotTrusted", "timedOut",      "noReadAccess",
      "addressNotAllowed",    "objectNotReadable",     "columnsChanged", "limitExceeded",
      "unreachable",          "invalidValue",          "notAllowed",    "clientSoftwareMissing",
      "ambiguousKey",         "patternNeverAllowed",   "cancelled",     "databaseError"};
  constexpr std::string_view kUpperNames[] = {
      "SignInRefused",       "CertificateNotTrusted", "TimedOut",       "NoReadAccess",
      "AddressNotAllowed",   "ObjectNotReadable",     "ColumnsChanged", "LimitExceeded",
      "Unreachable",         "InvalidValue",          "NotAllowed",     "ClientSoftwareMissing",
      "AmbiguousKey",        "PatternNeverAllowed",   "Cancelled",      "DatabaseError"};
  ASSERT_EQ(std::size(kLowerNames), kConnectorErrorKindCount);
  ASSERT_EQ(std::size(kUpperNames), kConnectorErrorKindCount);
  constexpr std::string_view kExpected[] = {
      "authFailed",   "tlsUntrusted",        "timeout",       "permissionDenied",
      "hostRefused",  "objectNotAllowed",    "shapeChanged",  "limitExceeded",
      "unreachable",  "invalidInput",        "operationNotAllowed", "clientMissing",
      "notUnique",    "textRefusedByScanner", "cancelled",    "unknown"};
  for (std::size_t i = 0; i < kConnectorErrorKindCount; ++i) {
    SCOPED_TRACE(kLowerNames[i]);
    EXPECT_EQ(connector_error_kinds()[i].word, kExpected[i]);
    EXPECT_EQ(connector_error_kind_word(static_cast<K>(i)), kExpected[i]);
  }
}

}  // namespace
}  // namespace qvr::connect
