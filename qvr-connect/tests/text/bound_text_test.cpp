/*
 * Checks how parameters in a query text are found, matched to their declarations and replaced by
 * numbered placeholders. The binding table runs through two helpers: one turns names into
 * declarations, the other binds the text and flattens the result or the refusal into one string,
 * so each case needs a single expected value. Separate tests cover what that string leaves out,
 * namely the full declaration carried by a bound parameter, the listing of names without
 * declarations, and the rule for a valid name.
 */
#include "qvr-connect/text/bound_text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvr::connect {
namespace bound_text_test {

namespace core = tabrix::core;
using S = core::SourceType;

// Sets the name alone; the other members keep their defaults, so a test that needs a type or a
// list fills them in afterwards.
std::vector<core::TextParameter> declare(const std::vector<std::string>& names) {
  std::vector<core::TextParameter> out;
  for (const std::string& name : names) {
    core::TextParameter parameter;
    parameter.name = name;
    out.push_back(std::move(parameter));
  }
  return out;
}

// The bound text and « t0=<declared name>» per parameter, or the refusal's kind and message.
std::string render_bound(S kind, std::string_view text, const std::vector<std::string>& declared) {
  const std::vector<core::TextParameter> declarations = declare(declared);
  auto bound = bind_text_parameters(kind, text, declarations);
  if (!bound) return fmt::format("{}: {}", connector_error_kind_word(bound.error().kind), bound.error().message);
  std::string out = bound->text;
  // The placeholder is stored bare, as t0, while the text holds it with the dialect's mark: @t0
  // for SQL Server, :t0 for Oracle.
  for (const BoundParameter& parameter : bound->parameters)
    out += fmt::format(" | {}={}", parameter.placeholder, parameter.declared.name);
  return out;
}

TEST(BindTextParameters, RewritesUsesAndRefusesUndeclaredOnes) {
  struct Case {
    S kind;
    std::string text;
    std::vector<std::string> declared;
    std::string expected;
  };
  // One character over the limit of 128 after the @. The refusal then says "A parameter" instead
  // of repeating the name.
  const std::string long_name = "@" + std::string(129, 'a');
  // Numbers follow first use, not declaration: with @a and @b declared, "SELECT @b, @a, @b" makes
  // @b t0 and @a t1, and a repeated use shares its placeholder. Names match without regard to
  // case, and the declared spelling is the one reported. Unused declarations get no placeholder.
  // In the multi-byte case the quoted text é€😀 is 3 characters but 9 bytes, so a character
  // position used as a byte offset would cut 6 bytes too early.
  const Case cases[] = {
      {S::SqlServer, "SELECT * FROM t WHERE a = @Region AND b = @region", {"@REGION"},
       "SELECT * FROM t WHERE a = @t0 AND b = @t0 | t0=@REGION"},
      {S::Oracle, "SELECT * FROM t WHERE a = @Region AND b = @region", {"@REGION"},
       "SELECT * FROM t WHERE a = :t0 AND b = :t0 | t0=@REGION"},
      // Strings, comments and quoted names are copied as they are, parameters inside them unread.
      {S::SqlServer, "SELECT '@x', @y -- @z", {"@y"}, "SELECT '@x', @t0 -- @z | t0=@y"},
      {S::PostgreSql, "SELECT \"@x\", /* @z */ @y, $$@q$$", {"@y"}, "SELECT \"@x\", /* @z */ @t0, $$@q$$ | t0=@y"},
      {S::SqlServer, "SELECT [@x] FROM t WHERE c = @y", {"@y"}, "SELECT [@x] FROM t WHERE c = @t0 | t0=@y"},
      {S::MySql, "SELECT `@x`, \"@z\" # @w\nFROM t WHERE c = @y", {"@y"},
       "SELECT `@x`, \"@z\" # @w\nFROM t WHERE c = @t0 | t0=@y"},
      {S::SqlServer, "SELECT @b, @a, @b", {"@a", "@b"}, "SELECT @t0, @t1, @t0 | t0=@b | t1=@a"},
      {S::SqlServer, "SELECT @@ROWCOUNT", {}, "SELECT @@ROWCOUNT"},
      {S::SqlServer, "SELECT 1", {"@unused"}, "SELECT 1"},
      // Character positions become byte offsets past multi-byte characters.
      {S::SqlServer, "SELECT N'é€😀', @p, 'ü' + @p", {"@p"}, "SELECT N'é€😀', @t0, 'ü' + @t0 | t0=@p"},
      {S::SqlServer, "SELECT @missing", {}, "invalidInput: @missing is used but not declared (line 1)."},
      {S::SqlServer, "SELECT 1,\n  @a,\n  @missing", {"@a"},
       "invalidInput: @missing is used but not declared (line 3)."},
      {S::SqlServer, "SELECT " + long_name, {}, "invalidInput: A parameter is used but not declared (line 1)."},
      {S::SqlServer, "SELECT 'abc", {}, "invalidInput: The text has an unterminated string (line 1)."},
      {S::SqlServer, "SELECT [abc", {}, "invalidInput: The text has an unterminated quoted name (line 1)."},
      {S::PostgreSql, "SELECT 1\n/* x", {}, "invalidInput: The text has an unterminated comment (line 2)."},
      // The unterminated text is refused before any undeclared parameter is looked at.
      {S::SqlServer, "SELECT @missing, 'abc", {}, "invalidInput: The text has an unterminated string (line 1)."},
      // Argument names of an EXEC are the procedure's, not the text's.
      {S::SqlServer, "EXEC p @a = @x", {"@x"}, "EXEC p @a = @t0 | t0=@x"},
      {S::SqlServer, "exec p @a = @x, @b = @x", {"@x"}, "exec p @a = @t0, @b = @t0 | t0=@x"},
      {S::SqlServer, "EXECUTE [p] @a = 1", {}, "EXECUTE [p] @a = 1"},
      {S::SqlServer, "EXEC p /* c */ @a /* c */ = @x", {"@x"}, "EXEC p /* c */ @a /* c */ = @t0 | t0=@x"},
      {S::SqlServer, "SELECT @a = 1", {"@a"}, "SELECT @t0 = 1 | t0=@a"},
      {S::SqlServer, "EXEC p @a = 1", {"@x"}, "EXEC p @a = 1"},
      // Elsewhere an EXEC's argument names are parameters like any other.
      {S::PostgreSql, "EXEC p @a = 1", {}, "invalidInput: @a is used but not declared (line 1)."},
      {S::SqlServer, "EXEC p (@a = 1)", {}, "invalidInput: @a is used but not declared (line 1)."},
  };
  for (const Case& c : cases) EXPECT_EQ(render_bound(c.kind, c.text, c.declared), c.expected) << c.text;
}

TEST(BindTextParameters, BoundParameterCarriesTheWholeDeclaration) {
  std::vector<core::TextParameter> declared = declare({"@other", "@Ids"});
  // A reference into the vector, so the members set here are part of what is passed to the
  // binding.
  core::TextParameter& ids = declared[1];
  ids.type = core::ValueType::Int;
  ids.list = true;
  ids.delimiter = "|";
  const auto bound = bind_text_parameters(S::SqlServer, "SELECT 1 WHERE id IN (@ids)", declared);
  ASSERT_TRUE(bound.has_value());
  // Compares the whole declaration, list flag and delimiter included. Its name stays "@Ids"
  // although the text says "@ids", and the unused "@other" is absent although it was declared
  // first.
  EXPECT_EQ(*bound, (BoundText{"SELECT 1 WHERE id IN (@t0)", {BoundParameter{"t0", ids}}}));
}

TEST(ListTextParameters, FirstSpellingOfEachInFirstUseOrder) {
  EXPECT_EQ(list_text_parameters(S::SqlServer, "SELECT @A, @a, @b"), (std::vector<std::string>{"@A", "@b"}));
  // The procedure's argument name @arg is left out, while the value @x and the positional @y are
  // listed.
  EXPECT_EQ(list_text_parameters(S::SqlServer, "EXEC p @arg = @x, @y"), (std::vector<std::string>{"@x", "@y"}));
  // An unterminated text lists what comes before the open token.
  EXPECT_EQ(list_text_parameters(S::SqlServer, "SELECT @a, '@b"), (std::vector<std::string>{"@a"}));
}

TEST(IsParameterName, Words) {
  struct Case {
    std::string word;
    bool expected;
  };
  // After the @, the first character may be a letter, an underscore, #, $ or another @, but not a
  // digit; digits may follow later. The limit counts characters, not bytes, so 127 letters and an
  // é still pass. A lone @, a missing @, a hyphen, a space and a byte that is not valid UTF-8 are
  // refused.
  const Case cases[] = {
      {"@x", true},
      {"@_x", true},
      {"@#t", true},
      {"@$1", true},
      {"@@v", true},
      {"@é", true},
      {"@Größe2", true},
      {"@x١", true},  // an Arabic-Indic digit after the first character
      {"@" + std::string(128, 'a'), true},
      {"@" + std::string(127, 'a') + "é", true},  // 128 characters of 129 bytes
      {"@" + std::string(129, 'a'), false},
      {"@1x", false},
      {"@", false},
      {"", false},
      {"x", false},
      {"@a-b", false},
      {"@a b", false},
      {"@a\xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_parameter_name(c.word), c.expected) << c.word;
}

}  // namespace bound_text_test
}  // namespace qvr::connect
