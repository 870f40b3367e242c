// The formula language's text collation: three levels of weights per character, compared lazily.

#include "value_detail.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-core/text/utf8.hpp"
#include "tabrix-formula/sort_key.hpp"
#include "tabrix-formula/value.hpp"

namespace tabrix::formula {
namespace {

// Primary weights from 6 on, lowest first; the five controls TAB to CR take 1 to 5, the digits and
// letters follow this list.
constexpr std::string_view kCollationPunctuation = " _-,;:!?.'\"()[]{}@*/\\&#%`^+<=>|~$";
constexpr std::uint32_t kCollationDigitZero = 39;
constexpr std::uint32_t kCollationLetterA = 49;
// Characters outside the ASCII and accented-letter tables sort after every letter, by code point.
constexpr std::uint32_t kCollationOtherBase = 1000;

constexpr std::array<CollationKey, 128> make_ascii_collation() {
  std::array<CollationKey, 128> keys{};
  for (char32_t c = 0x09; c <= 0x0D; ++c) keys[c].primary = static_cast<std::uint32_t>(c - 0x09 + 1);
  for (std::size_t i = 0; i < kCollationPunctuation.size(); ++i)
    keys[static_cast<unsigned char>(kCollationPunctuation[i])].primary = static_cast<std::uint32_t>(6 + i);
  for (char c = '0'; c <= '9'; ++c) keys[static_cast<std::size_t>(c)].primary = kCollationDigitZero + static_cast<std::uint32_t>(c - '0');
  for (char c = 'a'; c <= 'z'; ++c) {
    const auto primary = kCollationLetterA + static_cast<std::uint32_t>(c - 'a');
    keys[static_cast<std::size_t>(c)].primary = primary;
    keys[static_cast<std::size_t>(c - 'a' + 'A')] = CollationKey{primary, 0, 1};
  }
  return keys;
}
constexpr std::array<CollationKey, 128> kAsciiCollation = make_ascii_collation();

struct AccentedLetter {
  char32_t code_point;
  char base;
  std::uint8_t accent;
  std::uint8_t letter_case;
};

// Latin letters with one accent (and a few with two), under their base letter; sorted by code point.
constexpr AccentedLetter kAccentedLetters[] = {
    {0x00C0, 'a', 2, 1} /* À */, {0x00C1, 'a', 1, 1} /* Á */, {0x00C2, 'a', 4, 1} /* Â */,
    {0x00C3, 'a', 10, 1} /* Ã */, {0x00C4, 'a', 8, 1} /* Ä */, {0x00C5, 'a', 6, 1} /* Å */,
    {0x00C7, 'c', 5, 1} /* Ç */, {0x00C8, 'e', 2, 1} /* È */, {0x00C9, 'e', 1, 1} /* É */,
    {0x00CA, 'e', 4, 1} /* Ê */, {0x00CB, 'e', 6, 1} /* Ë */, {0x00CC, 'i', 2, 1} /* Ì */,
    {0x00CD, 'i', 1, 1} /* Í */, {0x00CE, 'i', 4, 1} /* Î */, {0x00CF, 'i', 6, 1} /* Ï */,
    {0x00D0, 'd', 3, 1} /* Ð */, {0x00D1, 'n', 4, 1} /* Ñ */, {0x00D2, 'o', 2, 1} /* Ò */,
    {0x00D3, 'o', 1, 1} /* Ó */, {0x00D4, 'o', 4, 1} /* Ô */, {0x00D5, 'o', 9, 1} /* Õ */,
    {0x00D6, 'o', 6, 1} /* Ö */, {0x00D8, 'o', 13, 1} /* Ø */, {0x00D9, 'u', 2, 1} /* Ù */,
    {0x00DA, 'u', 1, 1} /* Ú */, {0x00DB, 'u', 4, 1} /* Û */, {0x00DC, 'u', 7, 1} /* Ü */,
    {0x00DD, 'y', 1, 1} /* Ý */, {0x00E0, 'a', 2, 0} /* à */, {0x00E1, 'a', 1, 0} /* á */,
    {0x00E2, 'a', 4, 0} /* â */, {0x00E3, 'a', 10, 0} /* ã */, {0x00E4, 'a', 8, 0} /* ä */,
    {0x00E5, 'a', 6, 0} /* å */, {0x00E7, 'c', 5, 0} /* ç */, {0x00E8, 'e', 2, 0} /* è */,
    {0x00E9, 'e', 1, 0} /* é */, {0x00EA, 'e', 4, 0} /* ê */, {0x00EB, 'e', 6, 0} /* ë */,
    {0x00EC, 'i', 2, 0} /* ì */, {0x00ED, 'i', 1, 0} /* í */, {0x00EE, 'i', 4, 0} /* î */,
    {0x00EF, 'i', 6, 0} /* ï */, {0x00F0, 'd', 3, 0} /* ð */, {0x00F1, 'n', 4, 0} /* ñ */,
    {0x00F2, 'o', 2, 0} /* ò */, {0x00F3, 'o', 1, 0} /* ó */, {0x00F4, 'o', 4, 0} /* ô */,
    {0x00F5, 'o', 9, 0} /* õ */, {0x00F6, 'o', 6, 0} /* ö */, {0x00F8, 'o', 13, 0} /* ø */,
    {0x00F9, 'u', 2, 0} /* ù */, {0x00FA, 'u', 1, 0} /* ú */, {0x00FB, 'u', 4, 0} /* û */,
    {0x00FC, 'u', 7, 0} /* ü */, {0x00FD, 'y', 1, 0} /* ý */, {0x00FF, 'y', 3, 0} /* ÿ */,
    {0x0100, 'a', 14, 1} /* Ā */, {0x0101, 'a', 14, 0} /* ā */, {0x0102, 'a', 3, 1} /* Ă */,
    {0x0103, 'a', 3, 0} /* ă */, {0x0104, 'a', 13, 1} /* Ą */, {0x0105, 'a', 13, 0} /* ą */,
    {0x0106, 'c', 1, 1} /* Ć */, {0x0107, 'c', 1, 0} /* ć */, {0x0108, 'c', 2, 1} /* Ĉ */,
    {0x0109, 'c', 2, 0} /* ĉ */, {0x010A, 'c', 4, 1} /* Ċ */, {0x010B, 'c', 4, 0} /* ċ */,
    {0x010C, 'c', 3, 1} /* Č */, {0x010D, 'c', 3, 0} /* č */, {0x010E, 'd', 1, 1} /* Ď */,
    {0x010F, 'd', 1, 0} /* ď */, {0x0110, 'd', 2, 1} /* Đ */, {0x0111, 'd', 2, 0} /* đ */,
    {0x0112, 'e', 10, 1} /* Ē */, {0x0113, 'e', 10, 0} /* ē */, {0x0114, 'e', 3, 1} /* Ĕ */,
    {0x0115, 'e', 3, 0} /* ĕ */, {0x0116, 'e', 7, 1} /* Ė */, {0x0117, 'e', 7, 0} /* ė */,
    {0x0118, 'e', 9, 1} /* Ę */, {0x0119, 'e', 9, 0} /* ę */, {0x011A, 'e', 5, 1} /* Ě */,
    {0x011B, 'e', 5, 0} /* ě */, {0x011C, 'g', 3, 1} /* Ĝ */, {0x011D, 'g', 3, 0} /* ĝ */,
    {0x011E, 'g', 2, 1} /* Ğ */, {0x011F, 'g', 2, 0} /* ğ */, {0x0120, 'g', 5, 1} /* Ġ */,
    {0x0121, 'g', 5, 0} /* ġ */, {0x0122, 'g', 6, 1} /* Ģ */, {0x0123, 'g', 6, 0} /* ģ */,
    {0x0124, 'h', 1, 1} /* Ĥ */, {0x0125, 'h', 1, 0} /* ĥ */, {0x0126, 'h', 3, 1} /* Ħ */,
    {0x0127, 'h', 3, 0} /* ħ */, {0x0128, 'i', 7, 1} /* Ĩ */, {0x0129, 'i', 7, 0} /* ĩ */,
    {0x012A, 'i', 10, 1} /* Ī */, {0x012B, 'i', 10, 0} /* ī */, {0x012C, 'i', 3, 1} /* Ĭ */,
    {0x012D, 'i', 3, 0} /* ĭ */, {0x012E, 'i', 9, 1} /* Į */, {0x012F, 'i', 9, 0} /* į */,
    {0x0130, 'i', 8, 1} /* İ */, {0x0134, 'j', 1, 1} /* Ĵ */, {0x0135, 'j', 1, 0} /* ĵ */,
    {0x0136, 'k', 2, 1} /* Ķ */, {0x0137, 'k', 2, 0} /* ķ */, {0x0139, 'l', 1, 1} /* Ĺ */,
    {0x013A, 'l', 1, 0} /* ĺ */, {0x013B, 'l', 3, 1} /* Ļ */, {0x013C, 'l', 3, 0} /* ļ */,
    {0x013D, 'l', 2, 1} /* Ľ */, {0x013E, 'l', 2, 0} /* ľ */, {0x013F, 'l', 5, 1} /* Ŀ */,
    {0x0140, 'l', 5, 0} /* ŀ */, {0x0141, 'l', 4, 1} /* Ł */, {0x0142, 'l', 4, 0} /* ł */,
    {0x0143, 'n', 1, 1} /* Ń */, {0x0144, 'n', 1, 0} /* ń */, {0x0145, 'n', 5, 1} /* Ņ */,
    {0x0146, 'n', 5, 0} /* ņ */, {0x0147, 'n', 3, 1} /* Ň */, {0x0148, 'n', 3, 0} /* ň */,
    {0x014C, 'o', 17, 1} /* Ō */, {0x014D, 'o', 17, 0} /* ō */, {0x014E, 'o', 3, 1} /* Ŏ */,
    {0x014F, 'o', 3, 0} /* ŏ */, {0x0150, 'o', 8, 1} /* Ő */, {0x0151, 'o', 8, 0} /* ő */,
    {0x0154, 'r', 1, 1} /* Ŕ */, {0x0155, 'r', 1, 0} /* ŕ */, {0x0156, 'r', 3, 1} /* Ŗ */,
    {0x0157, 'r', 3, 0} /* ŗ */, {0x0158, 'r', 2, 1} /* Ř */, {0x0159, 'r', 2, 0} /* ř */,
    {0x015A, 's', 1, 1} /* Ś */, {0x015B, 's', 1, 0} /* ś */, {0x015C, 's', 2, 1} /* Ŝ */,
    {0x015D, 's', 2, 0} /* ŝ */, {0x015E, 's', 4, 1} /* Ş */, {0x015F, 's', 4, 0} /* ş */,
    {0x0160, 's', 3, 1} /* Š */, {0x0161, 's', 3, 0} /* š */, {0x0162, 't', 2, 1} /* Ţ */,
    {0x0163, 't', 2, 0} /* ţ */, {0x0164, 't', 1, 1} /* Ť */, {0x0165, 't', 1, 0} /* ť */,
    {0x0168, 'u', 13, 1} /* Ũ */, {0x0169, 'u', 13, 0} /* ũ */, {0x016A, 'u', 15, 1} /* Ū */,
    {0x016B, 'u', 15, 0} /* ū */, {0x016C, 'u', 3, 1} /* Ŭ */, {0x016D, 'u', 3, 0} /* ŭ */,
    {0x016E, 'u', 6, 1} /* Ů */, {0x016F, 'u', 6, 0} /* ů */, {0x0170, 'u', 12, 1} /* Ű */,
    {0x0171, 'u', 12, 0} /* ű */, {0x0172, 'u', 14, 1} /* Ų */, {0x0173, 'u', 14, 0} /* ų */,
    {0x0174, 'w', 1, 1} /* Ŵ */, {0x0175, 'w', 1, 0} /* ŵ */, {0x0176, 'y', 2, 1} /* Ŷ */,
    {0x0177, 'y', 2, 0} /* ŷ */, {0x0178, 'y', 3, 1} /* Ÿ */, {0x0179, 'z', 1, 1} /* Ź */,
    {0x017A, 'z', 1, 0} /* ź */, {0x017B, 'z', 3, 1} /* Ż */, {0x017C, 'z', 3, 0} /* ż */,
    {0x017D, 'z', 2, 1} /* Ž */, {0x017E, 'z', 2, 0} /* ž */, {0x017F, 's', 6, 0} /* ſ */,
    {0x01A0, 'o', 20, 1} /* Ơ */, {0x01A1, 'o', 20, 0} /* ơ */, {0x01AF, 'u', 18, 1} /* Ư */,
    {0x01B0, 'u', 18, 0} /* ư */, {0x01CD, 'a', 5, 1} /* Ǎ */, {0x01CE, 'a', 5, 0} /* ǎ */,
    {0x01CF, 'i', 5, 1} /* Ǐ */, {0x01D0, 'i', 5, 0} /* ǐ */, {0x01D1, 'o', 5, 1} /* Ǒ */,
    {0x01D2, 'o', 5, 0} /* ǒ */, {0x01D3, 'u', 5, 1} /* Ǔ */, {0x01D4, 'u', 5, 0} /* ǔ */,
    {0x01D5, 'u', 11, 1} /* Ǖ */, {0x01D6, 'u', 11, 0} /* ǖ */, {0x01D7, 'u', 8, 1} /* Ǘ */,
    {0x01D8, 'u', 8, 0} /* ǘ */, {0x01D9, 'u', 10, 1} /* Ǚ */, {0x01DA, 'u', 10, 0} /* ǚ */,
    {0x01DB, 'u', 9, 1} /* Ǜ */, {0x01DC, 'u', 9, 0} /* ǜ */, {0x01DE, 'a', 9, 1} /* Ǟ */,
    {0x01DF, 'a', 9, 0} /* ǟ */, {0x01E0, 'a', 12, 1} /* Ǡ */, {0x01E1, 'a', 12, 0} /* ǡ */,
    {0x01E6, 'g', 4, 1} /* Ǧ */, {0x01E7, 'g', 4, 0} /* ǧ */, {0x01E8, 'k', 1, 1} /* Ǩ */,
    {0x01E9, 'k', 1, 0} /* ǩ */, {0x01EA, 'o', 15, 1} /* Ǫ */, {0x01EB, 'o', 15, 0} /* ǫ */,
    {0x01EC, 'o', 16, 1} /* Ǭ */, {0x01ED, 'o', 16, 0} /* ǭ */, {0x01F0, 'j', 2, 0} /* ǰ */,
    {0x01F4, 'g', 1, 1} /* Ǵ */, {0x01F5, 'g', 1, 0} /* ǵ */, {0x01F8, 'n', 2, 1} /* Ǹ */,
    {0x01F9, 'n', 2, 0} /* ǹ */, {0x01FA, 'a', 7, 1} /* Ǻ */, {0x01FB, 'a', 7, 0} /* ǻ */,
    {0x01FE, 'o', 14, 1} /* Ǿ */, {0x01FF, 'o', 14, 0} /* ǿ */, {0x0200, 'a', 15, 1} /* Ȁ */,
    {0x0201, 'a', 15, 0} /* ȁ */, {0x0202, 'a', 16, 1} /* Ȃ */, {0x0203, 'a', 16, 0} /* ȃ */,
    {0x0204, 'e', 11, 1} /* Ȅ */, {0x0205, 'e', 11, 0} /* ȅ */, {0x0206, 'e', 12, 1} /* Ȇ */,
    {0x0207, 'e', 12, 0} /* ȇ */, {0x0208, 'i', 11, 1} /* Ȉ */, {0x0209, 'i', 11, 0} /* ȉ */,
    {0x020A, 'i', 12, 1} /* Ȋ */, {0x020B, 'i', 12, 0} /* ȋ */, {0x020C, 'o', 18, 1} /* Ȍ */,
    {0x020D, 'o', 18, 0} /* ȍ */, {0x020E, 'o', 19, 1} /* Ȏ */, {0x020F, 'o', 19, 0} /* ȏ */,
    {0x0210, 'r', 4, 1} /* Ȑ */, {0x0211, 'r', 4, 0} /* ȑ */, {0x0212, 'r', 5, 1} /* Ȓ */,
    {0x0213, 'r', 5, 0} /* ȓ */, {0x0214, 'u', 16, 1} /* Ȕ */, {0x0215, 'u', 16, 0} /* ȕ */,
    {0x0216, 'u', 17, 1} /* Ȗ */, {0x0217, 'u', 17, 0} /* ȗ */, {0x0218, 's', 5, 1} /* Ș */,
    {0x0219, 's', 5, 0} /* ș */, {0x021A, 't', 3, 1} /* Ț */, {0x021B, 't', 3, 0} /* ț */,
    {0x021E, 'h', 2, 1} /* Ȟ */, {0x021F, 'h', 2, 0} /* ȟ */, {0x0226, 'a', 11, 1} /* Ȧ */,
    {0x0227, 'a', 11, 0} /* ȧ */, {0x0228, 'e', 8, 1} /* Ȩ */, {0x0229, 'e', 8, 0} /* ȩ */,
    {0x022A, 'o', 7, 1} /* Ȫ */, {0x022B, 'o', 7, 0} /* ȫ */, {0x022C, 'o', 10, 1} /* Ȭ */,
    {0x022D, 'o', 10, 0} /* ȭ */, {0x022E, 'o', 11, 1} /* Ȯ */, {0x022F, 'o', 11, 0} /* ȯ */,
    {0x0230, 'o', 12, 1} /* Ȱ */, {0x0231, 'o', 12, 0} /* ȱ */, {0x0232, 'y', 4, 1} /* Ȳ */,
    {0x0233, 'y', 4, 0} /* ȳ */,
};

static_assert(std::size(kAccentedLetters) == 259);
static_assert(std::ranges::is_sorted(kAccentedLetters, {}, &AccentedLetter::code_point));

// The weights of each character of a text in turn, ignored characters left out. A byte that is not
// well-formed UTF-8 weighs as U+FFFD, the character the front end reads in its place.
class CollationCursor {
 public:
  explicit CollationCursor(std::string_view text, std::size_t start = 0) : text_(text), pos_(start) {}

  bool next(CollationKey& key) noexcept {
    while (pos_ < text_.size()) {
      const auto byte = static_cast<unsigned char>(text_[pos_]);
      if (byte < 0x80) {
        ++pos_;
        key = kAsciiCollation[byte];
      } else {
        const core::utf8::Unit unit = core::utf8::decode_multibyte(text_.substr(pos_));
        pos_ += unit.size;
        key = collation_key(unit.well_formed ? unit.value : U'\uFFFD');
      }
      if (key.primary != 0) return true;
    }
    return false;
  }

 private:
  std::string_view text_;
  std::size_t pos_;
};

std::weak_ordering collation_order(std::uint32_t a, std::uint32_t b) noexcept {
  return a < b ? std::weak_ordering::less : a > b ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

// Identical leading bytes weigh alike in both texts, so the walk may start after them; it starts
// after the last ASCII byte of that run, where a character always begins.
std::size_t collation_common_start(std::string_view a, std::string_view b) noexcept {
  const std::size_t limit = std::min(a.size(), b.size());
  std::size_t i = static_cast<std::size_t>(std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(limit), b.begin()).first - a.begin());
  while (i > 0 && static_cast<unsigned char>(a[i - 1]) >= 0x80) --i;
  return i;
}

// Primary weights decide at their first difference; accents, then case, only when all primary
// weights agree, by their first difference anywhere in the text.
template <bool kFoldCase>
std::weak_ordering collate_from(std::string_view a, std::string_view b, std::size_t start) noexcept {
  CollationCursor left(a, start);
  CollationCursor right(b, start);
  std::weak_ordering accent = std::weak_ordering::equivalent;
  std::weak_ordering letter_case = std::weak_ordering::equivalent;
  for (;;) {
    CollationKey l;
    CollationKey r;
    const bool has_left = left.next(l);
    const bool has_right = right.next(r);
    if (!has_left || !has_right) {
      if (has_left) return std::weak_ordering::greater;
      if (has_right) return std::weak_ordering::less;
      break;
    }
    if (l.primary != r.primary) return collation_order(l.primary, r.primary);
    if (accent == 0 && l.accent != r.accent) accent = collation_order(l.accent, r.accent);
    if (!kFoldCase && letter_case == 0 && l.letter_case != r.letter_case)
      letter_case = collation_order(l.letter_case, r.letter_case);
  }
  return accent != 0 ? accent : letter_case;
}


// Weights in an order-keeping code without a zero byte: one byte below 0xF0, otherwise 0xF0 and
// three base-255 digits (each plus one). No code is the start of another, so comparing the codes
// byte by byte compares the weights in turn.
void append_primary_code(std::string& out, std::uint32_t primary) {
  if (primary < 0xF0) {
    out.push_back(static_cast<char>(primary));
    return;
  }
  out.push_back(static_cast<char>(0xF0));
  out.push_back(static_cast<char>(primary / (255 * 255) + 1));
  out.push_back(static_cast<char>(primary / 255 % 255 + 1));
  out.push_back(static_cast<char>(primary % 255 + 1));
}

}  // namespace

CollationKey collation_key(char32_t c) noexcept {
  if (c < 0x80) return kAsciiCollation[c];
  if (c <= 0x9F) return {};
  const auto* found = std::ranges::lower_bound(kAccentedLetters, c, {}, &AccentedLetter::code_point);
  if (found != std::end(kAccentedLetters) && found->code_point == c)
    return {kCollationLetterA + static_cast<std::uint32_t>(found->base - 'a'), found->accent, found->letter_case};
  return {kCollationOtherBase + static_cast<std::uint32_t>(c), 0, 0};
}

std::weak_ordering collate_texts(std::string_view left, std::string_view right) {
  if (left == right) return std::weak_ordering::equivalent;
  return collate_from<false>(left, right, collation_common_start(left, right));
}

std::weak_ordering collate_lowered(std::string_view left, std::string_view right) {
  if (left == right) return std::weak_ordering::equivalent;
  // Lower-casing an ASCII text only clears the case weights, so those are skipped instead.
  if (core::is_ascii(left) && core::is_ascii(right))
    return collate_from<true>(left, right, collation_common_start(left, right));
  return collate_texts(core::lower_case(left), core::lower_case(right));
}

std::string collation_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  std::string accents;
  std::string cases;
  std::size_t accents_kept = 0;  // up to the last non-zero accent; zeros after it need no bytes
  std::size_t cases_kept = 0;
  CollationCursor cursor(text);
  for (CollationKey key; cursor.next(key);) {
    append_primary_code(out, key.primary);
    accents.push_back(static_cast<char>(key.accent + 1));
    if (key.accent != 0) accents_kept = accents.size();
    cases.push_back(static_cast<char>(key.letter_case));
    if (key.letter_case != 0) cases_kept = cases.size();
  }
  // A zero byte ends each level: it sorts below every byte of the level, so a shorter level
  // (one whose remaining weights are all zero) sorts first, as its weights do.
  if (accents_kept == 0 && cases_kept == 0) return out;
  out.push_back('\0');
  out.append(accents, 0, accents_kept);
  if (cases_kept == 0) return out;
  out.push_back('\0');
  out.append(cases, 0, cases_kept);
  return out;
}

bool is_plain_collation_text(std::string_view text) noexcept {
  return std::ranges::all_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x80 && kAsciiCollation[byte].primary != 0;
  });
}

std::string plain_text_fold(std::string_view text) {
  std::string out(core::trim_js_space(text));
  std::ranges::transform(out, out.begin(), core::ascii_lower);
  return out;
}

}  // namespace tabrix::formula
