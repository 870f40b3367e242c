/*
 * Checks the JSON form of a download index and the path it is stored under. On the document side,
 * read_index turns a parse into either rewritten JSON or the refusal text, so one table can hold
 * good and bad input. On the path side, strings go to both is_download_token and
 * download_index_path, and the two must agree: what the first refuses gets no path from the
 * second.
 */
#include "tabrix-core/report/download_index.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>

#include "tabrix-core/documents.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/record_dialect.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

// 43 characters from letters, digits, '-' and '_'. The near misses in the path test are built
// around this length and alphabet.
constexpr std::string_view kIndexToken = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";

std::string read_index(std::string_view text) {
  // A refusal becomes its message, position included, instead of stopping the test. A success is
  // written out again, which puts the members in their fixed order and drops unknown ones such as
  // expiresAt.
  auto r = parse_document<DownloadIndex>(text, json::kCatalogDocumentDialect);
  return r ? json::write_json_text(*r) : r.error().to_string();
}

TEST(DownloadIndex, WrittenFormReadsBack) {
  // The initialiser is positional, so the three numbers differ: two swapped members would show in
  // the text.
  test::expect_form(DownloadIndex{7, 12, 3, "pdf"}, R"({"tenantId":7,"savedVersionId":12,"copyId":3,"format":"pdf"})");
}

TEST(DownloadIndex, Reads) {
  struct IndexCase {
    std::string_view text;
    std::string_view result;
  };
  constexpr std::string_view kIndex = R"({"tenantId":7,"savedVersionId":12,"copyId":3,"format":"pdf"})";
  // A value of the wrong type is reported at its last byte: the text "3" fills columns 44 to 46,
  // hence column 46. A missing field is reported at the closing brace, a duplicate at the end of
  // the repeated name. 4294967295 is the largest u32, so one more is refused.
  const IndexCase cases[] = {
      {R"({"format":"xlsx","copyId":4294967295,"savedVersionId":12,"tenantId":7,"expiresAt":"2024-03-05T14:07:09Z"})",
       R"({"tenantId":7,"savedVersionId":12,"copyId":4294967295,"format":"xlsx"})"},
      {R"([7,12,3,"pdf"] )", kIndex},
      {"\n {\"tenantId\":7,\"savedVersionId\":12,\"copyId\":3,\"format\":\"pdf\"}\r\n", kIndex},
      {R"({"tenantId":7,"savedVersionId":12,"copyId":"3","format":"pdf"})",
       "invalid type: string \"3\", expected u32 at line 1 column 46"},
      {R"({"tenantId":7,"savedVersionId":12,"copyId":4294967296,"format":"pdf"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 53"},
      {R"({"tenantId":7,"savedVersionId":12,"copyId":null,"format":"pdf"})",
       "invalid type: null, expected u32 at line 1 column 47"},
      {R"({"copyId":3,"format":"pdf"})", "missing field `tenantId` at line 1 column 27"},
      {R"({"tenantId":7,"copyId":3})", "missing field `savedVersionId` at line 1 column 25"},
      {R"({"tenantId":7,"savedVersionId":12,"copyId":3})", "missing field `format` at line 1 column 45"},
      {R"({"tenantId":7,"tenantId":7})", "duplicate field `tenantId` at line 1 column 24"},
      {R"([7,12,3])", "invalid length 3, expected struct DownloadIndex with 4 elements at line 1 column 8"},
      {R"([7,12,3,"pdf","x"])", "trailing characters at line 1 column 15"},
      {R"("pdf")", "invalid type: string \"pdf\", expected struct DownloadIndex at line 1 column 5"},
      {"not json", "expected ident at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"([7,12,3,"pdf"] [])", "trailing characters at line 1 column 16"},
  };
  for (const IndexCase& c : cases) EXPECT_EQ(read_index(c.text), c.result) << c.text;
}

TEST(DownloadIndex, PathOfTheIndex) {
  EXPECT_EQ(download_index_path(kIndexToken), fmt::format("directory/downloads/{}.json", kIndexToken));

  // Only a token of the links' form names an index: a stored token of any other form names no
  // document at all, so deleting the indexes of a delivery can never reach outside their folder.
  const std::string_view not_tokens[] = {
      kIndexToken.substr(1),
      "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcdeF",
      "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abc/e",
      "../../../u7/catalog.json/./AbCdEfGhIjKlMnOp",
      "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abc=e",
      "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abc\xc3\xa9",
      "",
  };
  // The first two miss the length by one, at 42 and 44 characters. The ones with a slash, dots, an
  // equals sign or UTF-8 bytes are 43 bytes long, so a length check alone would accept them.
  for (std::string_view t : not_tokens) {
    EXPECT_FALSE(is_download_token(t)) << t;
    EXPECT_EQ(download_index_path(t), std::nullopt) << t;
  }
  EXPECT_TRUE(is_download_token(kIndexToken));
}

}  // namespace
}  // namespace tabrix::core
