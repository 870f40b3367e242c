/*
 * Pins the JSON text of the trust blob and of the connector revocation file: how they are written,
 * which shorter forms are accepted, and the exact words and column of their refusals. In both, a
 * list may be absent but not null, and the array form may stop early. They differ in time: the
 * blob holds RFC 3339 texts, the revocation file plain signed integers. A change to a record's
 * member order or to a message shows up here as a changed text.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/workspace/trust.hpp"

namespace tabrix::core {
namespace {

using test::expect_form;
using test::read_error;
using test::utc;

// The number 1709647629 is the same moment as 2024-03-05T14:07:09Z, so the times are written in
// UTC and without a fraction. In the second key the C++ literal holds real line breaks, while the
// raw string expected below holds the two characters of the JSON escape.
TEST(TrustBlobJson, WrittenInDeclarationOrderAndReadBack) {
  const TrustBlob blob{
      {{"k1", "RS256", "MIIBIjANBgkq", TrustKeyUse::Report}, {"k2", "ES256", "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\n", TrustKeyUse::Connector}},
      {{42, utc(1709647629)}},
      {{"desk-7", utc(1709647629)}},
  };
  expect_form(blob,
              R"({"keys":[{"kid":"k1","alg":"RS256","publicKey":"MIIBIjANBgkq","use":"report"},)"
              R"({"kid":"k2","alg":"ES256","publicKey":"-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\n","use":"connector"}],)"
              R"("revocations":[{"userId":42,"issuedBefore":"2024-03-05T14:07:09Z"}],)"
              R"("clientRevocations":[{"clientId":"desk-7","issuedBefore":"2024-03-05T14:07:09Z"}]})");
  // Empty lists are still written, as [], so a written blob has all three members.
  expect_form(TrustBlob{}, R"({"keys":[],"revocations":[],"clientRevocations":[]})");
}

// Unknown members pass, whatever they hold. The two hour offset is taken off 16:07:09 to give
// 14:07:09 UTC, the same moment as in the test above. Objects and arrays may be mixed within one
// list, and two equal revocations are both kept.
TEST(TrustBlobJson, AbsentMembersAndShortArraysReadAsEmptyLists) {
  const test::ReadCase<TrustBlob> cases[] = {
      {"{}", nullptr, {}},
      {"[]", nullptr, {}},
      {R"({"keys":[]})", nullptr, {}},
      {"[[],[]]", nullptr, {}},
      {R"({"extra":{"keys":null},"keys":[]})", nullptr, {}},
      // An offset is applied and dropped; a key's array form may leave its use out.
      {R"([[["k","ES256","AAAA"]],[[42,"2024-03-05T16:07:09+02:00"]]])", nullptr,
       {{{"k", "ES256", "AAAA", TrustKeyUse::Report}}, {{42, utc(1709647629)}}, {}}},
      {R"({"clientRevocations":[["c","2024-03-05T14:07:09Z"],{"issuedBefore":"2024-03-05T14:07:09Z","clientId":"c"}]})",
       nullptr,
       {{}, {}, {{"c", utc(1709647629)}, {"c", utc(1709647629)}}}},
  };
  test::expect_reads<TrustBlob>(cases);
}

// An unfamiliar word does not make a key unreadable; the key is kept with the use Unknown. Case
// counts, so "Report" is not "report". A word may also come as the single key of an object whose
// value is null.
TEST(TrustBlobJson, UseReadsUnknownWordsAsUnknown) {
  struct Case {
    std::string_view use;
    TrustKeyUse read;
  } cases[] = {
      {R"("report")", TrustKeyUse::Report},       {R"("connector")", TrustKeyUse::Connector},
      {R"("unknown")", TrustKeyUse::Unknown},     {R"("signing")", TrustKeyUse::Unknown},
      {R"("Report")", TrustKeyUse::Unknown},      {R"({"connector":null})", TrustKeyUse::Connector},
      {R"({"encryption":null})", TrustKeyUse::Unknown},
  };
  for (const Case& c : cases) {
    // Doubled braces come out as single ones in fmt, and the lone {} takes the case's text, which
    // brings its own quotes or braces.
    const std::string text = fmt::format(R"({{"kid":"k","alg":"a","publicKey":"p","use":{}}})", c.use);
    auto key = json::read_json_text<TrustKey>(text);
    // A failed read ends the test here, since the next line needs the key that was read.
    ASSERT_TRUE(key) << text << ": " << key.error().to_string();
    EXPECT_EQ(key->use, c.read) << text;
  }
}

// A null list is refused although an absent one is empty. The array form of a key needs its first
// three elements, so two are too few, while the message counts all 4. A fourth list in the blob's
// array form is trailing text, at the column where that list opens, 11.
TEST(TrustBlobJson, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"keys":null})", "invalid type: null, expected a sequence at line 1 column 12"},
      {R"({"keys":[],"keys":[]})", "duplicate field `keys` at line 1 column 17"},
      {"[[],[],[],[]]", "trailing characters at line 1 column 11"},
      {R"("keys")", "invalid type: string \"keys\", expected struct TrustBlob at line 1 column 6"},
      {R"({"keys":[{"publicKey":"p"}]})", "missing field `kid` at line 1 column 26"},
      {R"({"keys":[{"kid":"k","publicKey":"p"}]})", "missing field `alg` at line 1 column 36"},
      {R"({"keys":[["k","ES256"]]})", "invalid length 2, expected struct TrustKey with 4 elements at line 1 column 22"},
      {R"({"keys":[{"kid":"k","alg":"a","publicKey":"p","use":1}]})", "expected value at line 1 column 53"},
      {R"({"keys":[{"kid":7,"alg":"a","publicKey":"p"}]})", "invalid type: integer `7`, expected a string at line 1 column 17"},
      {R"({"revocations":[{"userId":"42","issuedBefore":"2024-03-05T14:07:09Z"}]})",
       "invalid type: string \"42\", expected u64 at line 1 column 30"},
      {R"({"revocations":[{"userId":42,"issuedBefore":1709647629}]})",
       "invalid type: integer `1709647629`, expected an RFC 3339 formatted date and time string at line 1 column 54"},
      {R"({"revocations":[[42]]})", "invalid length 1, expected struct Revocation with 2 elements at line 1 column 20"},
      {R"({"clientRevocations":[{"clientId":7,"issuedBefore":"2024-03-05T14:07:09Z"}]})",
       "invalid type: integer `7`, expected a string at line 1 column 35"},
      {R"({"clientRevocations":[{"clientId":"c"}]})", "missing field `issuedBefore` at line 1 column 38"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<TrustBlob>(c.text), c.error) << c.text;
}

// A refusal from inside a key never carries a text of the file along into a log.
TEST(TrustBlobJson, RefusalsInsideAKeyQuoteNoText) {
  // The object form of a use takes only null, so the text inside is of the wrong type. The message
  // says just "string", while elsewhere a wrongly typed text is quoted, as "42" is for a userId.
  EXPECT_EQ(read_error<TrustBlob>(R"({"keys":[{"kid":"k","alg":"a","publicKey":"p","use":{"report":"MIIBsecret"}}]})"),
            "invalid type: string, expected unit at line 1 column 74");
}

// Neither list is sorted or rid of duplicates: the data source 3, 9 stands twice and the run 12
// returns after 11. A revokedBefore below zero is kept as well.
TEST(ConnectorRevocationFileJson, WrittenInDeclarationOrderAndReadBack) {
  const ConnectorRevocationFile file{1709647629, {{3, 9, 1709640000}, {3, 9, -5}}, {12, 11, 12}};
  expect_form(file,
              R"({"updatedAt":1709647629,"dataSources":[{"tenantId":3,"dataSourceId":9,"revokedBefore":1709640000},)"
              R"({"tenantId":3,"dataSourceId":9,"revokedBefore":-5}],"runs":[12,11,12]})");
  // An array may stop after any of its elements here, so [-3] sets only updatedAt and leaves both
  // lists empty. The last row holds the lowest 64-bit number, to show that the full signed range
  // is read.
  const test::ReadCase<ConnectorRevocationFile> cases[] = {
      {"{}", nullptr, {}},
      {"[]", nullptr, {}},
      {"[-3]", nullptr, {-3, {}, {}}},
      {R"([7,[[1,2,-9223372036854775808]],[5]])", nullptr, {7, {{1, 2, INT64_MIN}}, {5}}},
  };
  test::expect_reads<ConnectorRevocationFile>(cases);
}

// The record of a data source has no optional member, so two of three elements are too few. Times
// must be whole numbers that fit 64 signed bits; a date text, which the blob requires, is refused
// here.
TEST(ConnectorRevocationFileJson, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"runs":[1,-2]})", "invalid value: integer `-2`, expected u64 at line 1 column 13"},
      {R"({"runs":null})", "invalid type: null, expected a sequence at line 1 column 12"},
      {R"({"updatedAt":"2024-03-05T14:07:09Z"})", "invalid type: string \"2024-03-05T14:07:09Z\", expected i64 at line 1 column 35"},
      {R"({"updatedAt":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 32"},
      {R"({"dataSources":[{"tenantId":1,"dataSourceId":2,"revokedBefore":1.5}]})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 66"},
      {R"({"dataSources":[{"tenantId":1,"revokedBefore":2}]})", "missing field `dataSourceId` at line 1 column 48"},
      {R"({"dataSources":[[1,2]]})", "invalid length 2, expected struct RevokedDataSource with 3 elements at line 1 column 21"},
      {"[0,[],[],0]", "trailing characters at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<ConnectorRevocationFile>(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace tabrix::core
