/*
 * Checks how a five-byte collation is read and which text encoding it selects. A nonzero sort id
 * decides alone; with sort id zero the locale in the low 16 bits of the info decides. A table pins
 * chosen pairs with their names and error texts, then a sweep over the locales and sort ids pins
 * how many are known, so an entry added or lost shows up even when the table misses it.
 */
#include "tesmark/tds/codec/collation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tesmark {
namespace {

struct CollationCase {
  std::uint32_t info;
  std::uint8_t sort_id;
  const char* text;  ///< the encoding's name, or "None"
  // Null when an encoding is expected; otherwise the message without its "Encoding error: "
  // prefix.
  const char* error;
};

TEST(CollationEncoding, TheSortIdWinsThenTheLocaleAndUnknownsFailWithTheSystemsText) {
  // Locale 0x0411 alone gives Shift_JIS, but with sort id 104 it gives windows-1251. An unknown
  // sort id does not fall back to the locale: 0x0409 with sort id 1 fails.
  const CollationCase cases[] = {
      {0x0409, 0, "windows-1252", nullptr},
      {0x0409, 52, "windows-1252", nullptr},
      {0x0409, 104, "windows-1251", nullptr},
      {0x0411, 104, "windows-1251", nullptr},
      {0x0439, 0, "UTF-16LE", nullptr},
      {0x0411, 0, "Shift_JIS", nullptr},
      {0x0804, 0, "gb18030", nullptr},
      {0x0412, 0, "EUC-KR", nullptr},
      {0x0C04, 0, "Big5", nullptr},
      {0x041E, 0, "windows-874", nullptr},
      {0x042A, 0, "windows-1258", nullptr},
      // Only the low 16 bits name the locale; flags and version above them do not matter.
      {0x00010409, 0, "windows-1252", nullptr},
      {0x0D00'0408, 0, "windows-1253", nullptr},
      // The first and last ids of the sort id runs.
      {0, 50, "windows-1252", nullptr},
      {0, 217, "windows-1252", nullptr},
      {0, 80, "windows-1250", nullptr},
      {0, 98, "windows-1250", nullptr},
      {0, 124, "windows-1253", nullptr},
      {0, 160, "windows-1257", nullptr},
      {0, 200, "Shift_JIS", nullptr},
      {0, 203, "gb18030", nullptr},
      {0, 195, "EUC-KR", nullptr},
      {0, 202, "Big5", nullptr},
      {0, 206, "windows-874", nullptr},
      // Unknown sort ids fail even where the locale is known; the hexadecimal takes at least
      // four characters with its prefix.
      {0x0409, 1, "None", "encoding: unspported encoding (LCID: 0x409, sort ID: 1)"},
      {0x0409, 49, "None", "encoding: unspported encoding (LCID: 0x409, sort ID: 49)"},
      {0x0409, 55, "None", "encoding: unspported encoding (LCID: 0x409, sort ID: 55)"},
      {0x0409, 218, "None", "encoding: unspported encoding (LCID: 0x409, sort ID: 218)"},
      {0x0000, 0, "None", "encoding: unspported encoding (LCID: 0x00, sort ID: 0)"},
      {0x0007, 0, "None", "encoding: unspported encoding (LCID: 0x07, sort ID: 0)"},
      {0xABCD'0C1B, 0, "None", "encoding: unspported encoding (LCID: 0xc1b, sort ID: 0)"},
      {0x540B, 0, "None", "encoding: unspported encoding (LCID: 0x540b, sort ID: 0)"},
  };
  for (const CollationCase& c : cases) {
    const Collation collation{c.info, c.sort_id};
    // The sort id is widened to int because a stream would print an 8-bit value as a character.
    SCOPED_TRACE(testing::Message() << std::hex << c.info << " sort " << std::dec << int{c.sort_id});
    // Both text forms give "None" for an unknown collation, while encoding() reports the error.
    EXPECT_EQ(collation_text(collation), c.text);
    EXPECT_EQ(fmt::format("{}", collation), c.text);
    const auto encoding = collation.encoding();
    if (c.error == nullptr) {
      ASSERT_TRUE(encoding.has_value());
      EXPECT_EQ(text_encoding_name(*encoding), c.text);
    } else {
      ASSERT_FALSE(encoding.has_value());
      EXPECT_EQ(encoding.error(), TdsError::encoding(c.error));
      EXPECT_EQ(encoding.error().display(), std::string("Encoding error: ") + c.error);
    }
  }
}

TEST(CollationEncoding, KnowsExactly207LocalesAndNeverUtf8) {
  int known = 0;
  // Sort id 0 leaves the choice to the locale, and 0xFFFF is the highest a 16-bit locale can be.
  for (std::uint32_t lcid = 0; lcid <= 0xFFFF; ++lcid) {
    const auto encoding = Collation{lcid, 0}.encoding();
    if (!encoding) continue;
    ++known;
    EXPECT_NE(text_encoding_name(*encoding), "UTF-8");
  }
  EXPECT_EQ(known, 207);
  int sort_ids = 0;
  // Locale 0 is unknown, so a success here can come only from the sort id. The loop starts at 1
  // because 0 means no sort id.
  for (int id = 1; id <= 255; ++id) sort_ids += Collation{0, static_cast<std::uint8_t>(id)}.encoding() ? 1 : 0;
  // 1252: 22, 1250: 19, 1251: 5, 1253: 7, 1254 to 1256: 3 each, 1257: 9, 874: 3, Shift_JIS: 3,
  // gb18030: 3, EUC-KR: 2, Big5: 4.
  EXPECT_EQ(sort_ids, 86);
}

TEST(CollationBytes, InfoIsLittleEndianThenTheSortId) {
  // The first four bytes, lowest first, make 0x00D00409, and the fifth is the sort id. The locale
  // keeps only 0x0409, dropping the 0xD0 above it.
  const Collation c = Collation::from_bytes({0x09, 0x04, 0xD0, 0x00, 0x34});
  EXPECT_EQ(c.info, 0x00D00409u);
  EXPECT_EQ(c.sort_id, 0x34);
  EXPECT_EQ(c.lcid(), 0x0409);
}

}  // namespace
}  // namespace tesmark
