// Bodies of the token through which the server reports changes of the session's environment,
// what a connection takes from each change, and their log texts.

#include "tesmark/tds/codec/tokens/env_change.hpp"

#include <gtest/gtest.h>

#include "tds/codec/tokens/token_body_cases.hpp"

namespace tesmark {
namespace {

using EnvBytes = std::vector<std::uint8_t>;
using EnvCase = test::TokenBodyCase<TokenEnvChange>;

// A B_VARCHAR of ASCII text.
EnvBytes env_wide(std::string_view text) {
  // The count is one byte and counts units, which for ASCII equals the characters; a text of 256
  // or more would wrap it and leave the body disagreeing with its count.
  return test::token_bytes_cat({{static_cast<std::uint8_t>(text.size())}, test::token_ascii_units(text)});
}

EnvBytes env_body(std::initializer_list<EnvBytes> parts) { return test::token_counted(2, parts); }

// A field that overruns the announced body gives this text, while a stream that stops before the
// body is complete gives "No more packets in the wire". check_token_bodies recognises the second
// by its text, so the two must not be swapped.
std::unexpected<TdsError> env_short() {
  return std::unexpected(TdsError::io(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
}
std::unexpected<TdsError> env_protocol(std::string text) {
  return std::unexpected(TdsError::protocol(std::move(text)));
}

// The first four bytes are one number, low byte first: 09 04 D0 00 is 0x00D00409. The fifth stands
// alone.
const EnvBytes kEnvLatinBytes{0x09, 0x04, 0xD0, 0x00, 0x34};
const Collation kEnvLatin{0x00D00409, 0x34};

TEST(EnvChangeTokenBody, DecodesEveryKind) {
  // Where both values are kept, the new one comes first. A collation is taken at length 5; lengths
  // 0 and 3 are stepped over and leave that side empty. Descriptors are 8 bytes, low byte first.
  // Commit, rollback and defect need nothing past the type, and the ignored kinds do not parse the
  // rest, so a character set body with count 0xFF and no text passes. In routing, 99 05 is port
  // 0x0599, or 1433, and the next two bytes count the host's units.
  const std::vector<EnvCase> cases = {
      {"database", env_body({{1}, env_wide("sales"), env_wide("master")}), EnvDatabase{"sales", "master"}},
      {"packet size", env_body({{4}, env_wide("4096"), env_wide("8000")}), EnvPacketSize{4096, 8000}},
      {"packet size with a plus sign", env_body({{4}, env_wide("+512"), env_wide("4096")}), EnvPacketSize{512, 4096}},
      {"a new collation and no old one", env_body({{7, 5}, kEnvLatinBytes, {0}}), EnvSqlCollation{kEnvLatin, {}}},
      {"no new collation and an old one", env_body({{7, 0, 5}, kEnvLatinBytes}), EnvSqlCollation{{}, kEnvLatin}},
      {"a 3-byte value is no collation", env_body({{7, 3, 1, 2, 3, 5}, kEnvLatinBytes}),
       EnvSqlCollation{{}, kEnvLatin}},
      {"begin transaction", env_body({{8, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0}}),
       EnvBeginTransaction{0x0807060504030201ULL}},
      {"enlist is a begin", env_body({{11, 8, 0xFF, 0, 0, 0, 0, 0, 0, 0x80}}),
       EnvBeginTransaction{0x80000000000000FFULL}},
      {"commit", env_body({{9, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}}), EnvCommitTransaction{}},
      {"rollback", env_body({{10}}), EnvRollbackTransaction{}},
      {"defect", env_body({{12}}), EnvDefectTransaction{}},
      {"mirror", env_body({{13}, env_wide("backup1")}), EnvChangeMirror{"backup1"}},
      {"routing", env_body({{20, 0x0D, 0x00, 0x00, 0x99, 0x05, 0x03, 0x00}, {'s', 0, 'r', 0, 'v', 0}, {0, 0}}),
       EnvRouting{"srv", 1433}},
      {"routing to an empty host", env_body({{20, 5, 0, 0, 0x99, 0x05, 0, 0}}), EnvRouting{"", 1433}},
      {"language is not acted on", env_body({{2}, env_wide("us_english"), env_wide("")}),
       EnvIgnored{EnvChangeType::Language}},
      {"character set", env_body({{3}, {0xFF}}), EnvIgnored{EnvChangeType::CharacterSet}},
      {"transaction ended", env_body({{17}}), EnvIgnored{EnvChangeType::TransactionEnded}},
      {"user name", env_body({{19}}), EnvIgnored{EnvChangeType::UserName}},
  };
  test::check_token_bodies<TokenEnvChange>(cases, decode_env_change, read_env_change);
}

TEST(EnvChangeTokenBody, RefusesBadBodies) {
  // An unknown type is named in hex, so 14 shows as e and 21 as 15. Packet sizes are unsigned
  // 32-bit numbers: 4294967296 is one too many, and a minus is an invalid digit. Descriptor length
  // 4 is a protocol error, but 8 with only 7 bytes behind it is a short body. Routing needs 8
  // bytes before the host, counting the type: 1 + 2 + 1 + 2 + 2. The last case announces 16 bytes
  // and brings 2, so the stream's end is reported.
  const std::vector<EnvCase> cases = {
      {"an empty body", env_body({}), env_short()},
      {"type 0", env_body({{0}}), env_protocol("invalid envchange type 0")},
      {"type 14", env_body({{14, 1, 2}}), env_protocol("invalid envchange type e")},
      {"type 21", env_body({{21}}), env_protocol("invalid envchange type 15")},
      {"type 0x2a", env_body({{0x2A}}), env_protocol("invalid envchange type 2a")},
      {"a database name past the body", env_body({{1, 3, 'a', 0}}), env_short()},
      {"no old database name", env_body({{1}, env_wide("a")}), env_short()},
      {"a database name with a lone surrogate", env_body({{1, 1, 0x00, 0xDC}, env_wide("")}),
       std::unexpected(TdsError::utf16())},
      {"packet size abc", env_body({{4}, env_wide("abc"), env_wide("4096")}),
       std::unexpected(TdsError::parse_int(ParseIntFailure::InvalidDigit))},
      {"an empty old packet size", env_body({{4}, env_wide("4096"), env_wide("")}),
       std::unexpected(TdsError::parse_int(ParseIntFailure::Empty))},
      {"a packet size past 32 bits", env_body({{4}, env_wide("4294967296"), env_wide("4096")}),
       std::unexpected(TdsError::parse_int(ParseIntFailure::PosOverflow))},
      {"a negative packet size", env_body({{4}, env_wide("-512"), env_wide("4096")}),
       std::unexpected(TdsError::parse_int(ParseIntFailure::InvalidDigit))},
      {"a collation change of the type byte alone", env_body({{7}}), env_short()},
      {"a collation change without its old length", env_body({{7, 5}, kEnvLatinBytes}), env_short()},
      {"a collation past the body", env_body({{7, 5, 1, 2}}), env_short()},
      {"a begin without its length", env_body({{8}}), env_short()},
      {"a descriptor of 4 bytes", env_body({{8, 4, 1, 2, 3, 4}}),
       env_protocol("ENVCHANGE transaction descriptor length 4, expected 8")},
      {"a descriptor cut short", env_body({{11, 8, 1, 2, 3, 4, 5, 6, 7}}), env_short()},
      {"a routing body of 7 bytes", env_body({{20, 0, 0, 0, 0x99, 0x05, 0}}), env_short()},
      {"a routing host past the body", env_body({{20, 0, 0, 0, 0x99, 0x05, 2, 0, 'a', 0}}), env_short()},
      {"a routing host with a lone surrogate", env_body({{20, 0, 0, 0, 0x99, 0x05, 1, 0, 0x00, 0xD8}}),
       std::unexpected(TdsError::utf16())},
      {"the stream ends inside the body", {0x10, 0x00, 0x01, 0x02},
       std::unexpected(TdsError::io(IoErrorKind::UnexpectedEof, "No more packets in the wire"))},
  };
  test::check_token_bodies<TokenEnvChange>(cases, decode_env_change, read_env_change);
}

TEST(EnvChangeEffect, PacketSizeMustFitAndTransactionsSetTheDescriptor) {
  struct EffectCase {
    TokenEnvChange change;
    std::expected<EnvChangeEffect, TdsError> want;
  };
  // The accepted packet sizes are 512 to 32767, and both edges are tried with their outer
  // neighbours. Commit, rollback and defect give descriptor 0. An ignored change, a database
  // change and routing give a default effect, so the host and port of a routing are found only in
  // the change itself.
  const EffectCase cases[] = {
      {EnvPacketSize{511, 4096}, env_protocol("server requested an invalid packet size of 511")},
      {EnvPacketSize{512, 4096}, EnvChangeEffect{512, {}}},
      {EnvPacketSize{32767, 4096}, EnvChangeEffect{32767, {}}},
      {EnvPacketSize{32768, 4096}, env_protocol("server requested an invalid packet size of 32768")},
      {EnvPacketSize{0, 4096}, env_protocol("server requested an invalid packet size of 0")},
      {EnvBeginTransaction{0x0807060504030201ULL}, EnvChangeEffect{{}, 0x0807060504030201ULL}},
      {EnvCommitTransaction{}, EnvChangeEffect{{}, 0}},
      {EnvRollbackTransaction{}, EnvChangeEffect{{}, 0}},
      {EnvDefectTransaction{}, EnvChangeEffect{{}, 0}},
      {EnvIgnored{EnvChangeType::TransactionEnded}, EnvChangeEffect{}},
      {EnvDatabase{"a", "b"}, EnvChangeEffect{}},
      {EnvRouting{"srv", 1433}, EnvChangeEffect{}},
  };
  for (const EffectCase& c : cases) {
    // The log text labels the case, since EffectCase has no name field.
    SCOPED_TRACE(fmt_env_change(c.change));
    EXPECT_EQ(env_change_effect(c.change), c.want);
  }
}

TEST(EnvChangeText, NamesTheChange) {
  // The structs hold the new value first, but the text reads from old to new. A collation change
  // names both encodings only when both sides are present; with no old one it says "changed to",
  // and with no new one it names neither. The names follow from the collation: 0x0411 gives
  // Shift_JIS and 0x00D00409 gives windows-1252.
  const std::pair<TokenEnvChange, std::string> cases[] = {
      {EnvDatabase{"sales", "master"}, "Database change from 'master' to 'sales'"},
      {EnvPacketSize{4096, 8000}, "Packet size change from '8000' to '4096'"},
      {EnvSqlCollation{kEnvLatin, Collation{0x0411, 0}}, "SQL collation change from Shift_JIS to windows-1252"},
      {EnvSqlCollation{kEnvLatin, {}}, "SQL collation changed to windows-1252"},
      {EnvSqlCollation{{}, kEnvLatin}, "SQL collation change"},
      {EnvSqlCollation{}, "SQL collation change"},
      {EnvBeginTransaction{5}, "Begin transaction"},
      {EnvCommitTransaction{}, "Commit transaction"},
      {EnvRollbackTransaction{}, "Rollback transaction"},
      {EnvDefectTransaction{}, "Defect transaction"},
      {EnvRouting{"srv", 1433}, "Server requested routing to a new address: srv:1433"},
      {EnvChangeMirror{"backup1"}, "Fallback mirror server: `backup1`"},
      {EnvIgnored{EnvChangeType::Language}, "Ignored env change: `Language`"},
      {EnvIgnored{EnvChangeType::UnicodeDataSortingLID}, "Ignored env change: `UnicodeDataSortingLID`"},
  };
  for (const auto& [change, text] : cases) EXPECT_EQ(fmt_env_change(change), text);
}

}  // namespace
}  // namespace tesmark
