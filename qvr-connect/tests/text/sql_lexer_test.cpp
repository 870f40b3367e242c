/*
 * Pins down how lex_sql_text splits text for the different sources, and what it does with broken
 * or huge input. A table of short texts is compared with a one-line rendering of the result that
 * shows kinds, prefixes, values, flags and the error. Separate tests cover spans and line numbers,
 * the line of an unterminated token, and the bounds on nesting depth and token count. The large
 * texts also check that lexing neither overflows the stack nor holds too much memory.
 */
#include "qvr-connect/text/sql_lexer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-testing/heap_count.hpp"

namespace qvr::connect {
namespace sql_lexer_test {

using S = tabrix::core::SourceType;
using K = SqlTokenKind;

const std::vector<S> kAllSources = {S::SqlServer, S::PostgreSql, S::MySql, S::Oracle, S::Odbc};

// The switch has no default branch, so a compiler that warns about unhandled enumerators points
// here when a kind is added. The "?" is reached by a value outside the cases.
std::string_view kind_name(K kind) {
  switch (kind) {
    case K::Word: return "Word";
    case K::QuotedName: return "Name";
    case K::StringLiteral: return "String";
    case K::Number: return "Number";
    case K::Parameter: return "Param";
    case K::SystemVariable: return "SysVar";
    case K::Operator: return "Op";
    case K::Punctuation: return "Punct";
    case K::LineComment: return "Line";
    case K::BlockComment: return "Block";
  }
  return "?";
}

// Tokens as «Kind[prefix] text» with «=value» where the value differs from the text, «+nested»
// and «+exec» for the flags, joined by " | "; then « ! error@line».
std::string render_sql_lex(const SqlLex& lex) {
  // The expected strings in kLexRows depend on this format to the character, so a change here
  // means changing them as well.
  std::string out;
  for (const SqlToken& t : lex.tokens) {
    if (!out.empty()) out += " | ";
    out += kind_name(t.kind);
    // The prefix is the lexer's normalised form and may differ from what was written: "n'x'"
    // renders as "String[N] n'x'=x", and Oracle's "nq'{a}'" gets the prefix "Q".
    if (!t.prefix.empty()) out += "[" + std::string(t.prefix) + "]";
    out += " " + t.text;
    if (t.value != t.text) out += "=" + t.value;
    if (t.nested) out += " +nested";
    if (t.executable) out += " +exec";
  }
  // An error does not replace the tokens: the unfinished token is still in the list, and the error
  // follows it.
  if (lex.error)
    out += " ! " + std::string(sql_lex_error_word(lex.error->kind)) + "@" + std::to_string(lex.error->line);
  return out;
}

struct LexRow {
  // Where sources disagree about a text, it appears in several rows with different source lists. A
  // new source kind has to be added to these lists as well as to kAllSources.
  std::vector<S> sources;
  std::string_view text;
  // The expected output of render_sql_lex, not a list of tokens.
  std::string_view tokens;
};

const std::vector<LexRow> kLexRows = {
    {kAllSources, "", ""},
    {kAllSources, " \t\r\n\u3000\u2028 ", ""},
    {kAllSources, "SELECT 'it''s'", "Word SELECT | String 'it''s'=it's"},
    // Backslashes escape in MySQL only (and PostgreSQL's E'' strings).
    {{S::MySql}, R"('a\'c')", R"(String 'a\'c'=a'c)"},
    {{S::SqlServer, S::PostgreSql, S::Oracle, S::Odbc}, R"('a\'c')",
     R"(String 'a\'=a\ | Word c | String '= ! unterminatedString@1)"},
    {{S::PostgreSql}, R"(E'a\'b')", R"(String[E] E'a\'b'=a'b)"},
    {{S::PostgreSql}, R"(e'a\nb\\')", R"(String[E] e'a\nb\\'=anb\)"},
    {{S::PostgreSql}, R"('a\')", R"(String 'a\'=a\)"},
    {{S::MySql}, "'ab\\", "String 'ab\\=ab\\ ! unterminatedString@1"},
    {{S::SqlServer, S::Oracle, S::Odbc}, R"(E'a\'b')", R"(Word E | String 'a\'=a\ | String[B] b'= ! unterminatedString@1)"},
    {{S::MySql}, R"(E'a\'b')", R"(Word E | String 'a\'b'=a'b)"},
    {kAllSources, "N'x'", "String[N] N'x'=x"},
    {kAllSources, "n'x' b'01' X'fF'", "String[N] n'x'=x | String[B] b'01'=01 | String[X] X'fF'=fF"},
    {kAllSources, "1N'x'", "Number 1 | Word N | String 'x'=x"},
    {kAllSources, "aN'x'", "Word aN | String 'x'=x"},
    {{S::PostgreSql}, "U&'d\\0061t'", "String[U&] U&'d\\0061t'=d\\0061t"},
    {{S::SqlServer, S::MySql, S::Oracle, S::Odbc}, "U&'x'", "Word U | Op & | String 'x'=x"},
    // Oracle's alternative quoting.
    {{S::Oracle}, "q'[it's]'", "String[Q] q'[it's]'=it's"},
    {{S::Oracle}, "nq'{a}'", "String[Q] nq'{a}'=a"},
    {{S::Oracle}, "Q'(a)b)'", "String[Q] Q'(a)b)'=a)b"},
    {{S::Oracle}, "q'!a'b!'", "String[Q] q'!a'b!'=a'b"},
    {{S::Oracle}, "q'<a''>'", "String[Q] q'<a''>'=a''"},
    {{S::Oracle}, "q''", "String[Q] q''= ! unterminatedString@1"},
    {{S::Oracle}, "q'", "Word q | String '= ! unterminatedString@1"},
    {{S::Oracle}, "q'[abc", "String[Q] q'[abc=abc ! unterminatedString@1"},
    {{S::PostgreSql}, "q'[it's]'", "Word q | String '[it'=[it | Word s | Op ] | String '= ! unterminatedString@1"},
    // PostgreSQL's dollar quoting.
    {{S::PostgreSql}, "$$a;b$$", "String[$] $$a;b$$=a;b"},
    {{S::PostgreSql}, "$fn$x$fn$", "String[$] $fn$x$fn$=x"},
    {{S::PostgreSql}, "$fn$x$FN$ $fn$", "String[$] $fn$x$FN$ $fn$=x$FN$ "},
    {{S::PostgreSql}, "$1", "Op $ | Number 1"},
    {{S::PostgreSql}, "$a", "Op $ | Word a"},
    {{S::PostgreSql}, "$a$ x", "String[$] $a$ x= x ! unterminatedString@1"},
    {{S::PostgreSql}, "a$b", "Word a$b"},
    {{S::PostgreSql}, "1$$x$$", "Number 1 | Op $ | Op $ | Word x$$"},
    {{S::SqlServer, S::MySql, S::Oracle, S::Odbc}, "$$a$$", "Op $ | Op $ | Word a$$"},
    // Quoted names.
    {{S::SqlServer}, "[a]]b]", "Name [a]]b]=a]b"},
    {{S::PostgreSql}, "[a]]b]", "Op [ | Word a | Op ] | Op ] | Word b | Op ]"},
    {{S::SqlServer}, "[a\nb", "Name [a\nb=a\nb ! unterminatedIdentifier@1"},
    {{S::SqlServer, S::PostgreSql, S::Oracle, S::Odbc}, "\"a\"\"b\"", "Name \"a\"\"b\"=a\"b"},
    {{S::MySql}, "\"a\"\"b\"", "String \"a\"\"b\"=a\"b"},
    {{S::MySql}, "`a``b` `c", "Name `a``b`=a`b | Name `c=c ! unterminatedIdentifier@1"},
    {{S::PostgreSql}, "`a`", "Op ` | Word a | Op `"},
    // Block comments: nested ones counted in SQL Server and PostgreSQL only.
    {{S::SqlServer, S::PostgreSql}, "/* a /* b */ c */", "Block /* a /* b */ c */= a /* b */ c  +nested"},
    {{S::MySql, S::Oracle, S::Odbc}, "/* a /* b */ c */", "Block /* a /* b */= a /* b  +nested | Word c | Op * | Op /"},
    {{S::MySql}, "/*!40101 SET x=1 */", "Block /*!40101 SET x=1 */=!40101 SET x=1  +exec"},
    {{S::PostgreSql}, "/*!x*/", "Block /*!x*/=!x"},
    {kAllSources, "/*/ x", "Block /*/ x=/ x ! unterminatedComment@1"},
    {kAllSources, "/**/", "Block /**/="},
    {{S::SqlServer}, "\n/* /* */", "Block /* /* */= /* */ +nested ! unterminatedComment@2"},
    // Line comments.
    {{S::MySql}, "--x", "Op - | Op - | Word x"},
    {{S::MySql}, "-- x", "Line -- x= x"},
    {{S::MySql}, "--\tx\n--", "Line --\tx=\tx | Line --="},
    {{S::MySql}, "--\x01", "Line --\x01=\x01"},
    {{S::SqlServer, S::PostgreSql, S::Oracle, S::Odbc}, "--x\ny", "Line --x=x | Word y"},
    {{S::MySql}, "# c\nx", "Line # c= c | Word x"},
    // "@" names.
    {kAllSources, "@p1", "Param @p1=p1"},
    {kAllSources, "@@ROWCOUNT", "SysVar @@ROWCOUNT=ROWCOUNT"},
    {kAllSources, "@@", "SysVar @@="},
    {kAllSources, "x@p", "Word x | Op @ | Word p"},
    {kAllSources, "@1", "Op @ | Number 1"},
    {kAllSources, "@_a.b", "Param @_a=_a | Punct . | Word b"},
    {{S::SqlServer}, "[t]@p", "Name [t]=t | Op @ | Word p"},
    {{S::PostgreSql}, "\"t\"@p (@q)", "Name \"t\"=t | Op @ | Word p | Punct ( | Param @q=q | Punct )"},
    // Numbers.
    {kAllSources, ".5 1. 1e10 1.5E-3 0x1F 0X", "Number .5 | Number 1. | Number 1e10 | Number 1.5E-3 | Number 0x1F | Number 0X"},
    {kAllSources, "1e", "Number 1 | Word e"},
    {kAllSources, "1e+ -2", "Number 1 | Word e | Op + | Op - | Number 2"},
    {kAllSources, "1.2.3", "Number 1.2 | Number .3"},
    // Operators.
    {kAllSources, "a<=>b", "Word a | Op <=> | Word b"},
    {kAllSources, "a<>b", "Word a | Op <> | Word b"},
    {kAllSources, "a->>'k'", "Word a | Op ->> | String 'k'=k"},
    {kAllSources, "x::int", "Word x | Op :: | Word int"},
    {kAllSources, "a:=b=>c!<d!>e||f!=g", "Word a | Op := | Word b | Op => | Word c | Op !< | Word d | Op !> | Word e | Op || | Word f | Op != | Word g"},
    {kAllSources, "(a,b);", "Punct ( | Word a | Punct , | Word b | Punct ) | Punct ;"},
    // "#": a word in SQL Server, a comment in MySQL, an operator elsewhere.
    {{S::SqlServer}, "#tmp ##shared", "Word #tmp | Word ##shared"},
    {{S::MySql}, "#tmp", "Line #tmp=tmp"},
    {{S::MySql}, "a#'x\nb", "Word a | Line #'x='x | Word b"},
    {{S::SqlServer, S::PostgreSql, S::Oracle, S::Odbc}, "a#b", "Word a#b"},
    {{S::PostgreSql, S::Oracle, S::Odbc}, "#tmp", "Op # | Word tmp"},
    {kAllSources, "SELECT 'abc", "Word SELECT | String 'abc=abc ! unterminatedString@1"},
    // Characters beyond ASCII: letters make words, other characters are single operators, and a
    // byte that is not UTF-8 stands alone.
    {kAllSources, "größe\u00b2 \u20ac", "Word größe\u00b2 | Op \u20ac"},
    {kAllSources, "a\xff" "b", "Word a | Op \xff | Word b"},
};

TEST(SqlLexer, EdgeCasesPerSourceKind) {
  for (const LexRow& row : kLexRows) {
    for (const S source : row.sources) {
      EXPECT_EQ(render_sql_lex(lex_sql_text(source, row.text)), row.tokens)
          << "text «" << row.text << "», source " << static_cast<int>(source);
    }
  }
}

struct SpanRow {
  std::string_view text;
  // Lines count from 1; start and end count from 0, and end is one past the last character. The
  // token "'x€'" takes 6 bytes but spans 2 to 6, which is 4 characters.
  std::size_t line, start, end;
};

TEST(SqlLexer, SpansCountCharactersAndLinesCountLineFeeds) {
  // Spans in code points; "\r", U+0085, U+2028 and U+2029 end no line.
  const std::string_view text =
      "é 'x€'\r\nb /* 1\n2 */ c\u2028d\u0085e\u2029f\n\"g\nh\" i";
  const std::vector<SpanRow> expected = {
      {"é", 1, 0, 1},        {"'x€'", 1, 2, 6},  {"b", 2, 8, 9},
      {"/* 1\n2 */", 2, 10, 19}, {"c", 3, 20, 21}, {"d", 3, 22, 23},
      {"e", 3, 24, 25},      {"f", 3, 26, 27},   {"\"g\nh\"", 4, 28, 33},
      {"i", 5, 34, 35},
  };
  const SqlLex lex = lex_sql_text(S::PostgreSql, text);
  // An assertion rather than an expectation: the loop indexes lex.tokens by the size of expected,
  // so a shorter list must end the test here.
  ASSERT_EQ(lex.tokens.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(lex.tokens[i].text, expected[i].text) << i;
    EXPECT_EQ(lex.tokens[i].line, expected[i].line) << i;
    EXPECT_EQ(lex.tokens[i].start, expected[i].start) << i;
    EXPECT_EQ(lex.tokens[i].end, expected[i].end) << i;
  }
  EXPECT_FALSE(lex.error);
}

TEST(SqlLexer, UnterminatedTokenReportsTheLineItStartsOn) {
  const SqlLex lex = lex_sql_text(S::SqlServer, "SELECT 1\nFROM t\nWHERE a = 'x\ny\nz");
  ASSERT_TRUE(lex.error);
  EXPECT_EQ(lex.error->kind, SqlLexErrorKind::UnterminatedString);
  EXPECT_EQ(lex.error->line, 3u);
  EXPECT_EQ(lex.tokens.back().text, "'x\ny\nz");
  EXPECT_EQ(lex.tokens.back().line, 3u);
}

constexpr std::size_t kTenMegabytes = 10u << 20;

// A comment nested five million deep is counted, never recursed into: open, and closed again.
TEST(SqlLexer, TenMegabytesOfCommentOpenersLexWithoutRecursion) {
  std::string comments;
  // Room for the openers and for as many bytes of closers appended later, which avoids repeated
  // copying of the growing text.
  comments.reserve(kTenMegabytes * 2);
  while (comments.size() < kTenMegabytes) comments += "/*";
  for (const S source : {S::SqlServer, S::MySql}) {
    const SqlLex lex = lex_sql_text(source, comments);
    ASSERT_EQ(lex.tokens.size(), 1u);
    EXPECT_EQ(lex.tokens[0].end, kTenMegabytes);
    EXPECT_TRUE(lex.tokens[0].nested);
    ASSERT_TRUE(lex.error);
    EXPECT_EQ(lex.error->kind, SqlLexErrorKind::UnterminatedComment);
  }
  // Each opener takes two bytes, so half of kTenMegabytes is their number: 5242880 closers for
  // 5242880 openers. With one closer fewer the comment would stay open and swallow the "x".
  for (std::size_t i = 0; i < kTenMegabytes / 2; ++i) comments += "*/";
  comments += " x";
  // PostgreSQL is used because it counts nesting. For MySQL the first closer would end the comment
  // and the remaining ones would lex as operators.
  const SqlLex lex = lex_sql_text(S::PostgreSql, comments);
  EXPECT_FALSE(lex.error);
  ASSERT_EQ(lex.tokens.size(), 2u);
  EXPECT_EQ(lex.tokens[1].text, "x");
}

// Ten megabytes of one-byte tokens would take over a gigabyte as tokens: the lexer stops at its
// bounds, keeps the rest of the text as one last token and says so, holding a few times the text.
TEST(SqlLexer, TenMegabytesOfShortTokensStopAtTheBounds) {
  struct Case {
    std::string_view unit;
    std::size_t tokens;  ///< before the rest
    S source;
  };
  // "(" nests past the depth first; "()" and ",\n" never nest, so the token count stops them.
  for (const Case c : {Case{"(", kMaxSqlNesting, S::SqlServer}, Case{"()", kMaxSqlTokens, S::MySql},
                       Case{",\n", kMaxSqlTokens, S::PostgreSql}}) {
    std::string text;
    text.reserve(kTenMegabytes + c.unit.size());
    while (text.size() < kTenMegabytes) text += c.unit;
    // Declared outside the block, so that the peak is checked after the watch and the tokens are
    // gone.
    std::int64_t peak = 0;
    {
      const tabrix::core::test::HeapWatch heap;
      const SqlLex lex = lex_sql_text(c.source, text);
      // Read straight after lexing, before the assertions below, which may allocate for their
      // messages.
      peak = heap.peak();
      ASSERT_TRUE(lex.error) << c.unit;
      EXPECT_EQ(lex.error->kind, SqlLexErrorKind::TooLarge);
      // The accepted tokens plus one that holds the unlexed remainder.
      ASSERT_EQ(lex.tokens.size(), c.tokens + 1) << c.unit;
      const SqlToken& rest = lex.tokens.back();
      const std::size_t lines = c.unit == ",\n" ? c.tokens : 0;  // a line feed after each comma
      EXPECT_EQ(rest.start, c.tokens + lines);
      EXPECT_EQ(rest.end, text.size());
      EXPECT_EQ(rest.line, 1 + lines);
      EXPECT_EQ(lex.error->line, rest.line);
      // The remainder is marked as an operator although it begins with "(" or ",", which normally
      // lex as punctuation.
      EXPECT_EQ(rest.kind, K::Operator);
      // The texts are ASCII, so character spans can be used as byte lengths here.
      EXPECT_EQ(rest.text, std::string_view(text).substr(text.size() - (rest.end - rest.start)));
    }
    // 64 MiB is 6.4 times the size of the text.
    EXPECT_LT(peak, std::int64_t{64} << 20) << c.unit;
  }
}

// Up to the bounds a text lexes whole: "(" nested exactly as deep as allowed, closed and opened
// again, and exactly as many tokens as allowed.
TEST(SqlLexer, TextsAtTheBoundsLexWhole) {
  std::string deep = "SELECT ";
  // The second round shows that closing brackets gives depth back: counting openers without
  // closers would pass the bound here.
  for (int round = 0; round < 2; ++round) {
    deep += std::string(kMaxSqlNesting, '(') + "1" + std::string(kMaxSqlNesting, ')');
    deep += " + ";
  }
  // Two closers are left over after "(2)". The depth must stay at 0 and not drop below it, or the
  // run of openers that follows would end short of the bound and the extra "(" further down would
  // be accepted.
  deep += "(2)) )";  // closers past the openers open nothing
  deep += std::string(kMaxSqlNesting, '(');
  for (const S source : kAllSources) {
    const SqlLex lex = lex_sql_text(source, deep);
    EXPECT_FALSE(lex.error);
    EXPECT_EQ(lex.tokens.back().text, "(");
    // At full depth a token that opens nothing is still accepted.
    EXPECT_FALSE(lex_sql_text(source, deep + "x").error);
    // One opener too many. Lexing stops at that bracket, so the string after it does not become a
    // token of its own but stays in the remainder, quotes included.
    const SqlLex over = lex_sql_text(source, deep + " ( 'a'");
    ASSERT_TRUE(over.error);
    EXPECT_EQ(over.error->kind, SqlLexErrorKind::TooLarge);
    EXPECT_EQ(over.tokens.back().text, "( 'a'");
  }

  std::string many;
  // Two tokens per round, so the bound is met exactly as long as kMaxSqlTokens is even.
  for (std::size_t i = 0; i < kMaxSqlTokens / 2; ++i) many += "a,";
  // Trailing white space makes no token, so a list that is already full does not turn it into an
  // error.
  const SqlLex at_bound = lex_sql_text(S::PostgreSql, many + " ");
  EXPECT_FALSE(at_bound.error);
  EXPECT_EQ(at_bound.tokens.size(), kMaxSqlTokens);
  // The remainder starts at the next token and not at the space before it, so its text is "b".
  const SqlLex over = lex_sql_text(S::PostgreSql, many + " b");
  ASSERT_TRUE(over.error);
  EXPECT_EQ(over.tokens.size(), kMaxSqlTokens + 1);
  EXPECT_EQ(over.tokens.back().text, "b");
  EXPECT_EQ(sql_lex_error_word(over.error->kind), "tooLarge");
}

}  // namespace sql_lexer_test
}  // namespace qvr::connect
