/*
 * Tests how object names move between three forms: text of one or two dotted parts, an ObjectName
 * holding the decoded parts, and SQL or display text written back from it. Tables of fixed rows
 * check parsing, building from parts, quoting and display one by one; a seeded random run then
 * joins display and parsing into a round trip. Limits count characters while the fixtures are
 * UTF-8 bytes, so several rows use characters of two or three bytes to keep the two apart.
 */
#include "qvr-connect/query/object_name.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/text/unicode.hpp"

namespace qvr::connect {
namespace object_name_test {

namespace core = tabrix::core;
using core::SourceType;

std::string repeated(std::string_view fragment, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fragment;
  return out;
}

// Applies no check, so the quoting tests can pass in names that must be refused, such as one with
// an empty schema.
ObjectName named(std::optional<std::string> schema, std::string name) {
  return ObjectName{std::move(schema), std::move(name)};
}

TEST(ObjectNameParse, EdgeCases) {
  struct Case {
    std::string text;
    std::optional<ObjectName> parsed;
  };
  // Control characters below the space, at 0x7f, and from U+0080 to U+009F. The last range takes
  // two bytes in UTF-8, so testing single bytes would miss it.
  const std::string nul_free_controls[] = {"a\tb", "a\nb", "a\x7f", "a\xc2\x80", "a\xc2\x85", "a\xc2\x9f", "\x1f"};
  // A quote counts only at the start of a part and closes at its first undoubled partner, after
  // which a dot or the end must follow: [a]]b] is the name a]b, while [a]b and a]b are refused.
  // Dots inside quotes do not split. Spaces around a bare part are kept, yet a part of nothing but
  // spaces is refused, quoted or not.
  std::vector<Case> cases = {
      {"Sales", named(std::nullopt, "Sales")},
      {"dbo.Sales", named("dbo", "Sales")},
      {"[dbo].[Order Lines]", named("dbo", "Order Lines")},
      {"[my.schema].t", named("my.schema", "t")},
      {"[a]]b]", named(std::nullopt, "a]b")},
      {"\"a\"\"b\"", named(std::nullopt, "a\"b")},
      {"\"[x]\".[\"y\"]", named("[x]", "\"y\"")},
      {" a. b ", named(" a", " b ")},
      {"\"a.b\"", named(std::nullopt, "a.b")},
      {"[ ]", std::nullopt},
      {"\xc3\xa9t\xc3\xa9.\xe4\xb8\xad", named("\xc3\xa9t\xc3\xa9", "\xe4\xb8\xad")},
      {"a.b.c", std::nullopt},
      {"", std::nullopt},
      {"a.", std::nullopt},
      {".a", std::nullopt},
      {"a..b", std::nullopt},
      {"s..t", std::nullopt},
      {"[a", std::nullopt},
      {"[", std::nullopt},
      {"\"abc", std::nullopt},
      {"a]b", std::nullopt},
      {"a\"b", std::nullopt},
      {"a[b", std::nullopt},
      {"[a]b", std::nullopt},
      {"[a][b]", std::nullopt},
      {"\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"[]", std::nullopt},
      {"   ", std::nullopt},
      {"dbo.   ", std::nullopt},
      {"a\xff", std::nullopt},
  };
  for (const std::string& c : nul_free_controls) cases.push_back({c, std::nullopt});
  for (const Case& c : cases) EXPECT_EQ(parse_object_name(c.text), c.parsed) << c.text;
}

// 264 characters parse, 265 never do, whatever the parts; the count is of characters, here of
// three bytes each.
TEST(ObjectNameParse, LengthLimitsCountCharacters) {
  const std::string han = "\xe4\xb8\xad";
  // A part of 128 characters written in 132: two double quotes doubled inside the pair.
  const std::string part128 = repeated(han, 126) + "\"\"";
  // One opening quote, 126 characters, two doubled quotes and the closing one: 1 + 126 + 4 + 1 =
  // 132 written, 128 decoded.
  const std::string quoted132 = "\"" + repeated(han, 126) + "\"\"\"\"\"";
  const std::string bracketed131 = "[" + repeated(han, 127) + "]]]";
  // 132 + 1 + 131 = 264 with the dot. Asserting the count first keeps a slip in the fixture from
  // looking like a parser failure.
  ASSERT_EQ(core::char_count(quoted132 + "." + bracketed131), 264u);
  EXPECT_EQ(parse_object_name(quoted132 + "." + bracketed131), named(part128, repeated(han, 127) + "]"));
  ASSERT_EQ(core::char_count(quoted132 + "." + quoted132), 265u);
  EXPECT_EQ(parse_object_name(quoted132 + "." + quoted132), std::nullopt);
  // Valid parts, but too long a text: refused before the parts are read.
  EXPECT_EQ(parse_object_name(repeated("a", 265)), std::nullopt);

  EXPECT_EQ(parse_object_name(repeated(han, 128)), named(std::nullopt, repeated(han, 128)));
  EXPECT_EQ(parse_object_name(repeated(han, 129)), std::nullopt);
  // The brackets bring the text to 131 characters, far below 264, so it is the limit of 128 on the
  // decoded part that refuses it.
  EXPECT_EQ(parse_object_name("[" + repeated(han, 129) + "]"), std::nullopt);
}

// The two checks part ways on white space alone, Unicode spaces included: it is no valid name but
// can still be quoted. Excess length, emptiness, control characters and broken UTF-8 fail both.
TEST(ObjectNameParts, ValidityAndQuotingShareTheCharacterRules) {
  const std::string han = "\xe4\xb8\xad";
  struct Case {
    std::string part;
    bool valid;
    bool quotable;
  };
  const Case cases[] = {
      {"a", true, true},
      {repeated(han, 128), true, true},
      {repeated(han, 129), false, false},
      {repeated("a", 128), true, true},
      {repeated("a", 129), false, false},
      {" lead", true, true},
      {"   ", false, true},
      {"\xc2\xa0\xe3\x80\x80", false, true},  // no-break and ideographic spaces alone
      {"", false, false},
      {"a\tb", false, false},
      {"a\nb", false, false},
      {"a\x7f", false, false},
      {"a\xc2\x80", false, false},
      {"a\xc2\x9f", false, false},
      {"a\xc2\xa0", true, true},
      {"a\xff", false, false},        // not UTF-8
      {"\xed\xa0\x80", false, false},  // a surrogate's bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_identifier(c.part), c.valid) << c.part;
    EXPECT_EQ(object_name_from_parts(std::nullopt, c.part).has_value(), c.valid) << c.part;
    EXPECT_EQ(object_name_from_parts(c.part, "t").has_value(), c.valid) << c.part;
    // No part in the table holds a quote character, so the answer must not depend on the kind;
    // Oracle's refusal of double quotes is tested apart.
    for (const SourceType kind : {SourceType::SqlServer, SourceType::PostgreSql, SourceType::MySql,
                                  SourceType::Oracle, SourceType::Odbc}) {
      EXPECT_EQ(quote_identifier(kind, c.part).has_value(), c.quotable) << c.part;
    }
  }
  const auto refused = object_name_from_parts("dbo", "a\tb");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), connect_error(ConnectorErrorKind::objectNotAllowed, "The object name is malformed."));
  EXPECT_EQ(object_name_from_parts("dbo", "Sales"), named("dbo", "Sales"));
  EXPECT_EQ(object_name_from_parts(std::nullopt, "Sales"), named(std::nullopt, "Sales"));
}

// The closing quote is doubled inside the part and other quote characters stay as they are: on SQL
// Server a]b becomes [a]]b], while an opening bracket is left single. Oracle differs: a double
// quote in the part is refused, not doubled.
TEST(ObjectNameQuoting, PerSourceKind) {
  const ConnectorError malformed = connect_error(ConnectorErrorKind::objectNotAllowed, "An identifier is malformed.");
  struct Case {
    SourceType kind;
    std::string part;
    std::optional<std::string> quoted;
  };
  const Case cases[] = {
      {SourceType::SqlServer, "Sales", "[Sales]"},
      {SourceType::SqlServer, "a]b", "[a]]b]"},
      {SourceType::SqlServer, "a[b\"c`", "[a[b\"c`]"},
      {SourceType::PostgreSql, "a\"b", "\"a\"\"b\""},
      {SourceType::Odbc, "a\"b", "\"a\"\"b\""},
      {SourceType::PostgreSql, "a]`b", "\"a]`b\""},
      {SourceType::MySql, "a`b", "`a``b`"},
      {SourceType::MySql, "a\"]b", "`a\"]b`"},
      {SourceType::Oracle, "Sales", "\"Sales\""},
      {SourceType::Oracle, "a\"b", std::nullopt},
      {SourceType::Oracle, "\"", std::nullopt},
      {SourceType::SqlServer, "   ", "[   ]"},
      {SourceType::SqlServer, "\xe4\xb8\xad", "[\xe4\xb8\xad]"},
  };
  for (const Case& c : cases) {
    const auto quoted = quote_identifier(c.kind, c.part);
    if (c.quoted) {
      EXPECT_EQ(quoted, *c.quoted) << c.part;
    } else {
      ASSERT_FALSE(quoted.has_value()) << c.part;
      EXPECT_EQ(quoted.error(), malformed);
    }
  }
  EXPECT_EQ(quote_object_name(SourceType::SqlServer, named("dbo", "Order Lines")), "[dbo].[Order Lines]");
  EXPECT_EQ(quote_object_name(SourceType::PostgreSql, named(std::nullopt, "t")), "\"t\"");
  EXPECT_EQ(quote_object_name(SourceType::MySql, named("s", "t")), "`s`.`t`");
  // The schema's refusal comes first; either refusal is the result.
  EXPECT_EQ(quote_object_name(SourceType::Oracle, named("a\"b", "")).error(), malformed);
  EXPECT_EQ(quote_object_name(SourceType::Oracle, named("s", "a\"b")).error(), malformed);
  // A schema that is present but empty is refused, whereas an absent one just leaves out the
  // prefix and its dot.
  EXPECT_EQ(quote_object_name(SourceType::SqlServer, named("", "t")).error(), malformed);
}

// The sample name holds a double quote, a backtick and a closing bracket, so each row shows which
// one was doubled. For the answer [ that is its closing partner: c]d becomes c]]d.
TEST(ObjectNameQuoting, OdbcNamesAreQuotedAsTheDriverSays) {
  struct Case {
    std::string answer;  ///< the driver's SQL_IDENTIFIER_QUOTE_CHAR
    std::string quoted;  ///< the name a"b`c]d quoted with it
  };
  const Case cases[] = {
      {"`", "`a\"b``c]d`"},
      {"\"", "\"a\"\"b`c]d\""},
      {"[", "[a\"b`c]]d]"},
      // No quoting, an unknown or a longer answer: the standard double quote.
      {" ", "\"a\"\"b`c]d\""},
      {"", "\"a\"\"b`c]d\""},
      {"'", "\"a\"\"b`c]d\""},
      {"``", "\"a\"\"b`c]d\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote_identifier(SourceType::Odbc, "a\"b`c]d", odbc_quote_of(c.answer)), c.quoted) << c.answer;
  }
  EXPECT_EQ(quote_object_name(SourceType::Odbc, named("s", "t"), odbc_quote_of("`")), "`s`.`t`");
  // The driver's quote is ODBC's alone: other kinds keep their own.
  EXPECT_EQ(quote_identifier(SourceType::PostgreSql, "t", odbc_quote_of("`")), "\"t\"");
}

// Display refuses nothing: an empty part, or one with a tab, is still shown between double quotes
// although the parser would reject it. A leading digit, a space, a hyphen, a dot or a non-ASCII
// letter is enough to bring quotes.
TEST(ObjectNameDisplay, PlainOnlyForSimpleAsciiParts) {
  struct Case {
    std::string part;
    std::string shown;
  };
  const Case cases[] = {
      {"Sales", "Sales"},
      {"_x1", "_x1"},
      {"#tmp", "#tmp"},
      {"$a@b", "$a@b"},
      {"Order Lines", "\"Order Lines\""},
      {"2024data", "\"2024data\""},
      {"x-1", "\"x-1\""},
      {"", "\"\""},
      {"a\"b", "\"a\"\"b\""},
      {"a.b", "\"a.b\""},
      {"[a]", "\"[a]\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"a\tb", "\"a\tb\""},
  };
  for (const Case& c : cases) EXPECT_EQ(write_name_part(c.part), c.shown) << c.part;
  EXPECT_EQ(fmt_object_name(named("dbo", "Order Lines")), "dbo.\"Order Lines\"");
  EXPECT_EQ(fmt_object_name(named(std::nullopt, "Sales")), "Sales");
  EXPECT_EQ(fmt_object_name(named("my.schema", "t")), "\"my.schema\".t");
}

// A random part that `is_valid_identifier` accepts, from fragments that need quoting, white space,
// non-ASCII characters of two, three and four bytes, and plain ones.
std::string object_name_random_part(std::mt19937_64& rng) {
  static const std::string_view kFragments[] = {
      "a", "Z", "q", "0", "9", "_", "#", "$", "@", ".", "\"", "[", "]", " ", "-", "'", "`", "\\",
      "\xc2\xa0", "\xe3\x80\x80", "\xc3\xa9", "\xc3\x9f", "\xe4\xb8\xad", "\xe2\x80\xa8", "\xf0\x9f\x98\x80"};
  constexpr std::size_t kFragmentCount = std::size(kFragments);
  // Draws again when a part is refused, as a lone space is. Each fragment is one character and no
  // draw exceeds 128, so length never causes a retry.
  for (;;) {
    std::string part;
    // Of 20 shapes, one fills the part to 128 three-byte characters, one takes 1 to 128 fragments,
    // and the other 18 take 1 to 12.
    const std::uint64_t shape = rng() % 20;
    if (shape == 0) {
      static const std::string_view kThreeBytes[] = {"\xe4\xb8\xad", "\xe3\x80\x80", "\xe2\x80\xa8", "\xe2\x82\xac"};
      for (int i = 0; i < 128; ++i) part += kThreeBytes[rng() % 4];
    } else {
      const std::size_t length = shape == 1 ? 1 + rng() % 128 : 1 + rng() % 12;
      for (std::size_t i = 0; i < length; ++i) part += kFragments[rng() % kFragmentCount];
    }
    if (is_valid_identifier(part)) return part;
  }
}

TEST(ObjectNameDisplay, ReadsBackAsTheSameName) {
  // The C++ standard fixes this engine's sequence for a given seed, and the draws use % instead of
  // a library distribution, so a failing name comes up again on the next run.
  std::mt19937_64 rng(20240117);
  int read_back = 0;
  for (int i = 0; i < 20000; ++i) {
    ObjectName x;
    if (rng() % 3 != 0) x.schema = object_name_random_part(rng);
    x.name = object_name_random_part(rng);
    const std::string shown = fmt_object_name(x);
    // A lone part fits even at its worst: 128 double quotes show as 2 * 128 + 2 = 258 characters.
    // Two full quoted parts take 130 + 1 + 130 = 261, so four doubled quotes in the two together
    // pass 264.
    if (core::char_count(shown) <= kMaxObjectNameChars) {
      ASSERT_EQ(parse_object_name(shown), x) << shown;
      ++read_back;
    } else {
      // Quotes doubled past the text limit: shown, but never read as some other name.
      ASSERT_EQ(parse_object_name(shown), std::nullopt) << shown;
    }
  }
  // Keeps the branch for long texts from hollowing out the test: fewer than 1000 of the 20000
  // names may land there.
  EXPECT_GT(read_back, 19000);
}

}  // namespace object_name_test
}  // namespace qvr::connect
