// Words and tags given as raw bytes: matched exactly, and refused with the malformed bytes shown as
// U+FFFD.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tabrix-core/source/reload.hpp"
#include "json/word_bytes.hpp"
#include "tabrix-core/source/source_connection.hpp"
#include "tabrix-core/source/source_query.hpp"

namespace tabrix::core {
namespace {

// Folds both outcomes of reading an enumeration word into one string, so that a single table can
// hold accepted and refused words: `weeks` gives its enumerator's number, "1", and a refused word
// gives the error text.
template <class E>
std::string word_from_bytes(std::string_view bytes) {
  auto r = json::read_word_bytes<E>(bytes);
  return r ? std::to_string(static_cast<int>(*r)) : r.error().to_string();
}

// Does the same for a tag. match_tag_bytes is handed the form of SourceConnection and yields a
// plain index, so no cast from an enumerator is needed.
std::string tag_from_bytes(std::string_view bytes) {
  auto r = json::match_tag_bytes(json_form(std::type_identity<SourceConnection>{}), bytes);
  return r ? std::to_string(*r) : r.error().to_string();
}

TEST(WordBytes, MatchedExactlyAndShownAsText) {
  struct Case {
    std::string (*read)(std::string_view);
    std::string_view bytes;
    std::string_view shown;  ///< the index, or the refusal
  };
  constexpr std::string_view kUnits = ", expected one of `days`, `weeks`, `months`, `years`";
  const std::string invalid_byte = "unknown variant `d\xEF\xBF\xBDys`" + std::string(kUnits);
  // A sequence cut short is one malformed sequence; an out-of-range second byte starts afresh.
  const std::string cut_short = "unknown variant `week\xEF\xBF\xBD`" + std::string(kUnits);
  // 0xF0 must be followed by 0x90 to 0xBF, so 0x80 cannot continue it and each of the two bytes
  // gets its own U+FFFD.
  const std::string two = "unknown variant `\xEF\xBF\xBD\xEF\xBF\xBDs`" + std::string(kUnits);
  const std::string upper = "unknown variant `Weeks`" + std::string(kUnits);
  // The built refusals are views into the named strings above, which live until the loop is done.
  // A temporary string put here instead would leave `shown` dangling.
  const Case cases[] = {
      {word_from_bytes<SpanUnit>, "weeks", "1"},
      {word_from_bytes<SpanUnit>, "years", "3"},
      {word_from_bytes<SpanUnit>, "Weeks", upper},
      {word_from_bytes<SpanUnit>, "d\xFFys", invalid_byte},
      {word_from_bytes<SpanUnit>, "week\xE2\x82", cut_short},
      {word_from_bytes<SpanUnit>, "\xF0\x80s", two},
      {word_from_bytes<FilterOperator>, "isBlank", "8"},
      {word_from_bytes<FilterOperator>, "",
       "unknown variant ``, expected one of `eq`, `ne`, `gt`, `ge`, `lt`, `le`, `between`, `in`, `isBlank`, "
       "`startsWith`, `contains`"},
      {word_from_bytes<ValueKind>, "lastRun", "3"},
      {tag_from_bytes, "gateway", "1"},
      {tag_from_bytes, "loc\xC3", "unknown variant `loc\xEF\xBF\xBD`, expected `local` or `gateway`"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.bytes), c.shown) << c.bytes;
}

}  // namespace
}  // namespace tabrix::core
