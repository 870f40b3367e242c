/*
 * Checks two text helpers: removal of the semicolons that end a statement, and the hexadecimal
 * SHA-256 digest. The first runs a table of texts through strip_trailing_semicolons once per
 * listed source, because sources differ in what they read as a string, name or comment, and so in
 * whether a semicolon is a symbol. The second compares digests with known values.
 */
#include "qvr-connect/text/sha256_hex.hpp"
#include "text/trailing_semicolons.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace qvr::connect {
namespace query_text_test {

using S = tabrix::core::SourceType;

const std::vector<S> kEverySource = {S::SqlServer, S::PostgreSql, S::MySql, S::Oracle, S::Odbc};

struct StripRow {
  std::vector<S> sources;
  std::string_view text;
  // A prefix of the text, cut before the first semicolon of the closing run; comments between or
  // after those semicolons go too. "SELECT 1 ;; -- end" leaves "SELECT 1 " with its space.
  std::string_view stripped;
};

TEST(StripTrailingSemicolons, OnlyTheTrailingRunOfSymbolsGoes) {
  const std::vector<StripRow> rows = {
      {kEverySource, "SELECT 1;", "SELECT 1"},
      {kEverySource, "SELECT 1 ;; -- end", "SELECT 1 "},
      {kEverySource, "SELECT 1", "SELECT 1"},
      {kEverySource, "SELECT ';'", "SELECT ';'"},
      {kEverySource, ";", ""},
      {kEverySource, "", ""},
      {kEverySource, "  ", "  "},
      {kEverySource, "-- only a comment;", "-- only a comment;"},
      {kEverySource, "SELECT 1; SELECT 2;", "SELECT 1; SELECT 2"},
      {kEverySource, "SELECT 1; /* ; */ ;\n-- x\n", "SELECT 1"},
      {kEverySource, "SELECT 1 /* ; */", "SELECT 1 /* ; */"},
      {kEverySource, "SELECT 'a;", "SELECT 'a;"},
      {kEverySource, "SELECT 'é€';", "SELECT 'é€'"},
      {{S::PostgreSql}, "SELECT $$;$$;", "SELECT $$;$$"},
      {{S::SqlServer, S::MySql, S::Oracle, S::Odbc}, "SELECT $$;$$;", "SELECT $$;$$"},
      {{S::PostgreSql}, "SELECT $$;", "SELECT $$;"},
      {{S::SqlServer, S::MySql, S::Oracle, S::Odbc}, "SELECT $$;", "SELECT $$"},
      {{S::SqlServer}, "SELECT [a;];", "SELECT [a;]"},
      {{S::MySql}, "SELECT 1 # c;", "SELECT 1 # c;"},
      {{S::PostgreSql, S::SqlServer, S::Oracle, S::Odbc}, "SELECT 1 # c;", "SELECT 1 # c"},
      {{S::MySql}, "SELECT 'a\\';';", "SELECT 'a\\';'"},
  };
  // Lexer spans count characters while the text is UTF-8 bytes. In the "é€" row the closing
  // semicolon is character 11 but byte 14, so a cut at 11 bytes would split the "€".
  for (const StripRow& row : rows) {
    for (const S source : row.sources)
      EXPECT_EQ(strip_trailing_semicolons(source, row.text), row.stripped)
          << "«" << row.text << "», source " << static_cast<int>(source);
  }
}

TEST(Sha256Hex, StandardTestVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes plus the padding byte and the 8-byte length make 65, one more than a block
  // holds, so the padding spills into a second block.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // A million bytes are exactly 15625 blocks of 64, so the padding gets a block of its own.
  EXPECT_EQ(sha256_hex(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // The byte and text overloads must agree. The explicit length 2 is needed because a string_view
  // built from the bare literal would end at the zero byte; 0xff is negative where char is signed.
  const std::uint8_t bytes[] = {0x00, 0xff};
  EXPECT_EQ(sha256_hex(std::span<const std::uint8_t>(bytes)), sha256_hex(std::string_view("\0\xff", 2)));
}

}  // namespace query_text_test
}  // namespace qvr::connect
