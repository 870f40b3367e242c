/*
 * Guesses from field names and sample values where personal data may be, and masks such data in
 * text. looks_like_personal_field searches the lower-cased name for telling words, while
 * count_personal_sample applies the email and phone tests to values and adds to counts that the
 * caller keeps. personal_data_matches lets the schema's field policy override names already found.
 * The value tests judge by shape alone, and mask_personal_text shares the email test.
 */
#include "tabrix-core/dataset/pii.hpp"
#include "text/ascii.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>

#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace tabrix::core {
namespace {

constexpr std::size_t kMaskedChars = 40;
// Both the shortest digit run that is masked and the number of marks put in its place.
constexpr std::size_t kMaskedDigitRun = 7;

// Letters and numbers in the Unicode sense, and "_".
bool is_word_char(char32_t c) noexcept {
  if (c == U'_') return true;
  if (c < 0x80)
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Whether the character that ends just before `end`, or starts at `start`, is a word character. A
// byte that is not part of a well-formed character is not one.
bool word_char_before(std::string_view text, std::size_t end) noexcept {
  const utf8::Unit unit = utf8::decode_before(text, end);
  return unit.well_formed && is_word_char(unit.value);
}

bool word_char_at(std::string_view text, std::size_t start) noexcept {
  const utf8::Unit unit = utf8::decode(text.substr(start));
  return unit.well_formed && is_word_char(unit.value);
}

// Finds the word only where no word character touches it: "cell" is in "cell no" but not in
// "cancelled" or "cell_no", as "_" is a word character. The search goes on after a failed place,
// since a later one may stand free.
bool has_word(std::string_view text, std::string_view word) noexcept {
  for (std::size_t p = text.find(word); p != std::string_view::npos; p = text.find(word, p + 1)) {
    const std::size_t end = p + word.size();
    if ((p == 0 || !word_char_before(text, p)) && (end == text.size() || !word_char_at(text, end)))
      return true;
  }
  return false;
}

// The second word may follow at once or after one character of any kind: "taxid" and "tax_id"
// match, "tax - id" does not. The gap is a decoded character, not a byte.
bool has_followed(std::string_view text, std::string_view first, std::string_view second) noexcept {
  for (std::size_t p = text.find(first); p != std::string_view::npos; p = text.find(first, p + 1)) {
    const std::string_view rest = text.substr(p + first.size());
    if (rest.starts_with(second)) return true;
    if (rest.empty()) continue;
    if (rest.substr(utf8::decode(rest).size).starts_with(second)) return true;
  }
  return false;
}

bool has_any(std::string_view text, std::initializer_list<std::string_view> words) noexcept {
  return std::ranges::any_of(words,
                             [text](std::string_view w) { return text.find(w) != text.npos; });
}

}  // namespace

// Short words such as "tin" must stand alone, because as mere fragments they would also hit names
// like "rating".
bool looks_like_personal_field(std::string_view name) {
  const std::string lower = lower_case(name);
  const std::string_view n = lower;
  return has_any(n, {"email", "e-mail", "phone", "mobile"}) || has_word(n, "cell") ||
         has_any(n, {"ssn"}) || has_followed(n, "social", "security") ||
         has_followed(n, "tax", "id") || has_word(n, "tin") || has_any(n, {"passport", "birth"}) ||
         has_word(n, "dob") || has_any(n, {"address", "postcode", "zip"});
}

bool looks_like_email(std::string_view text) noexcept {
  const std::string_view t = trim_white_space(text);
  for (std::size_t p = 0; p < t.size();) {
    const utf8::Unit unit = utf8::decode(t.substr(p));
    if (unit.well_formed && is_white_space(unit.value)) return false;
    p += unit.size;
  }
  const std::size_t at = t.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view domain = t.substr(at + 1);
  if (domain.find('@') != std::string_view::npos) return false;
  const std::size_t dot = domain.rfind('.');
  // The domain needs a dot with text on both sides: "b.co" passes, ".com" and "b." do not.
  return dot != std::string_view::npos && dot != 0 && dot + 1 != domain.size();
}

bool looks_like_phone_number(std::string_view text) noexcept {
  std::string_view t = trim_white_space(text);
  if (t.empty()) return false;
  const auto digits = std::ranges::count_if(t, is_ascii_digit);
  if (digits < 7 || digits > 15) return false;
  const bool plus = t.front() == '+';
  if (plus) t.remove_prefix(1);
  constexpr std::string_view kSeparators = " ()-.";
  bool separated = false;
  for (const char c : t) {
    if (is_ascii_digit(c)) continue;
    if (kSeparators.find(c) == std::string_view::npos) return false;
    separated = true;
  }
  // Digits alone could be any id or count, so a leading plus or a separator is needed: 5551234
  // fails, 555-1234 passes.
  return plus || separated;
}

// Blank samples change neither count.
void count_personal_sample(PersonalSampleCounts& counts, std::string_view value) noexcept {
  const std::string_view t = trim_white_space(value);
  if (t.empty()) return;
  ++counts.seen;
  if (looks_like_email(t) || looks_like_phone_number(t)) ++counts.personal;
}

// The names in `found` must be in lower case, or the erase would miss them. Allow removes a name;
// another policy adds it even when nothing had found it.
std::set<std::string> personal_data_matches(const DatasetSchema& schema,
                                            std::set<std::string> found) {
  if (!schema.ask) return found;
  for (const auto& [name, policy] : schema.ask->field_policy) {
    std::string lower = lower_case(name);
    if (policy == AiFieldPolicy::Allow)
      found.erase(lower);
    else
      found.insert(std::move(lower));
  }
  return found;
}

// Emails are replaced first, then long digit runs, and the text is shortened last: an earlier cut
// could leave part of an email or number that no longer looks like one.
std::string mask_personal_text(std::string_view text) {
  std::string pieces;
  pieces.reserve(text.size());
  for (std::size_t start = 0;;) {
    const std::size_t space = text.find(' ', start);
    // Without a further space the length is far too large, and substr limits it to the rest of the
    // text.
    const std::string_view piece = text.substr(start, space - start);
    pieces += looks_like_email(piece) ? std::string_view("***@***") : piece;
    if (space == std::string_view::npos) break;
    pieces += ' ';
    start = space + 1;
  }
  std::string masked;
  masked.reserve(pieces.size());
  for (std::size_t p = 0; p < pieces.size();) {
    std::size_t end = p;
    while (end < pieces.size() && is_ascii_digit(pieces[end])) ++end;
    if (end == p) {
      masked += pieces[p++];
      continue;
    }
    // 1234567890 becomes seven marks, which hides its length as well; 123456 stays.
    if (end - p >= kMaskedDigitRun)
      masked.append(kMaskedDigitRun, '#');
    else
      masked.append(pieces, p, end - p);
    p = end;
  }
  // Cuts by characters, so no UTF-8 sequence is split.
  masked.resize(utf8::first_chars(masked, kMaskedChars).size());
  return masked;
}

}  // namespace tabrix::core
