/*
 * Finds the text encoding that a collation gives to narrow text. A non-zero sort id decides alone,
 * through a scan of id runs; with sort id zero the locale id is looked up by binary search in a
 * sorted table. Both paths end in the same error when nothing matches. `collation_text` turns the
 * outcome into a printable name. The tables are compile-time constants, so lookups share no
 * mutable state and can run in any order.
 */
#include "tesmark/tds/codec/collation.hpp"

#include <algorithm>
#include <utility>

namespace tesmark {
namespace {

using E = TextEncoding;

// Sort ids by runs; every id outside them (1 to 49 among them) has no code page.
struct SortIdRun {
  // Both ends belong to the run, so a single id is written with `first` equal to `last`, as 124
  // is.
  std::uint8_t first;
  std::uint8_t last;
  TextEncoding encoding;
};
// The runs do not overlap, so at most one can match and the scan may stop at the first hit. Keep
// it so when adding a row, or the earlier row will hide the later one. Id 52 falls in 50 to 54 and
// gives Windows1252, while 55 lies in the gap before 71 and matches nothing.
constexpr SortIdRun kSortIds[] = {
    {50, 54, E::Windows1252},
    {71, 75, E::Windows1252},
    {80, 98, E::Windows1250},
    {104, 108, E::Windows1251},
    {112, 114, E::Windows1253},
    {120, 122, E::Windows1253},
    {124, 124, E::Windows1253},
    {128, 130, E::Windows1254},
    {136, 138, E::Windows1255},
    {144, 146, E::Windows1256},
    {152, 160, E::Windows1257},
    {183, 186, E::Windows1252},
    {192, 192, E::ShiftJis},
    {193, 193, E::ShiftJis},
    {194, 194, E::EucKr},
    {195, 195, E::EucKr},
    {196, 196, E::Big5},
    {197, 197, E::Big5},
    {198, 198, E::Gb18030},
    {199, 199, E::Gb18030},
    {200, 200, E::ShiftJis},
    {201, 201, E::Big5},
    {202, 202, E::Big5},
    {203, 203, E::Gb18030},
    {204, 206, E::Windows874},
    {210, 217, E::Windows1252},
};

// Locales without a legacy code page keep their narrow text in UTF-16LE.
constexpr std::pair<std::uint16_t, TextEncoding> kLcids[] = {
    {0x0401, E::Windows1256}, {0x0402, E::Windows1251}, {0x0403, E::Windows1252}, {0x0404, E::Big5},
    {0x0405, E::Windows1250}, {0x0406, E::Windows1252}, {0x0407, E::Windows1252}, {0x0408, E::Windows1253},
    {0x0409, E::Windows1252}, {0x040A, E::Windows1252}, {0x040B, E::Windows1252}, {0x040C, E::Windows1252},
    {0x040D, E::Windows1255}, {0x040E, E::Windows1250}, {0x040F, E::Windows1252}, {0x0410, E::Windows1252},
    {0x0411, E::ShiftJis}, {0x0412, E::EucKr}, {0x0413, E::Windows1252}, {0x0414, E::Windows1252},
    {0x0415, E::Windows1250}, {0x0416, E::Windows1252}, {0x0417, E::Windows1252}, {0x0418, E::Windows1250},
    {0x0419, E::Windows1251}, {0x041A, E::Windows1250}, {0x041B, E::Windows1250}, {0x041C, E::Windows1250},
    {0x041D, E::Windows1252}, {0x041E, E::Windows874}, {0x041F, E::Windows1254}, {0x0420, E::Windows1256},
    {0x0421, E::Windows1252}, {0x0422, E::Windows1251}, {0x0423, E::Windows1251}, {0x0424, E::Windows1250},
    {0x0425, E::Windows1257}, {0x0426, E::Windows1257}, {0x0427, E::Windows1257}, {0x0428, E::Windows1251},
    {0x0429, E::Windows1256}, {0x042A, E::Windows1258}, {0x042B, E::Windows1252}, {0x042C, E::Windows1254},
    {0x042D, E::Windows1252}, {0x042E, E::Windows1252}, {0x042F, E::Windows1251}, {0x0432, E::Windows1252},
    {0x0434, E::Windows1252}, {0x0435, E::Windows1252}, {0x0436, E::Windows1252}, {0x0437, E::Windows1252},
    {0x0438, E::Windows1252}, {0x0439, E::Utf16Le}, {0x043A, E::Utf16Le}, {0x043B, E::Windows1252},
    {0x043E, E::Windows1252}, {0x043F, E::Windows1251}, {0x0440, E::Windows1251}, {0x0441, E::Windows1252},
    {0x0442, E::Windows1250}, {0x0443, E::Windows1254}, {0x0444, E::Windows1251}, {0x0445, E::Utf16Le},
    {0x0446, E::Utf16Le}, {0x0447, E::Utf16Le}, {0x0448, E::Utf16Le}, {0x0449, E::Utf16Le}, {0x044A, E::Utf16Le},
    {0x044B, E::Utf16Le}, {0x044C, E::Utf16Le}, {0x044D, E::Utf16Le}, {0x044E, E::Utf16Le}, {0x044F, E::Utf16Le},
    {0x0450, E::Windows1251}, {0x0451, E::Utf16Le}, {0x0452, E::Windows1252}, {0x0453, E::Utf16Le},
    {0x0454, E::Utf16Le}, {0x0456, E::Windows1252}, {0x0457, E::Utf16Le}, {0x045A, E::Utf16Le}, {0x045B, E::Utf16Le},
    {0x045D, E::Windows1252}, {0x045E, E::Windows1252}, {0x0461, E::Utf16Le}, {0x0462, E::Windows1252},
    {0x0463, E::Utf16Le}, {0x0464, E::Windows1252}, {0x0465, E::Utf16Le}, {0x0468, E::Windows1252},
    {0x046A, E::Windows1252}, {0x046B, E::Windows1252}, {0x046C, E::Windows1252}, {0x046D, E::Windows1251},
    {0x046E, E::Windows1252}, {0x046F, E::Windows1252}, {0x0470, E::Windows1252}, {0x0478, E::Windows1252},
    {0x047A, E::Windows1252}, {0x047C, E::Windows1252}, {0x047E, E::Windows1252}, {0x0480, E::Windows1256},
    {0x0481, E::Utf16Le}, {0x0482, E::Windows1252}, {0x0483, E::Windows1252}, {0x0484, E::Windows1252},
    {0x0485, E::Windows1251}, {0x0486, E::Windows1252}, {0x0487, E::Windows1252}, {0x0488, E::Windows1252},
    {0x048C, E::Windows1256}, {0x0801, E::Windows1256}, {0x0804, E::Gb18030}, {0x0807, E::Windows1252},
    {0x0809, E::Windows1252}, {0x080A, E::Windows1252}, {0x080C, E::Windows1252}, {0x0810, E::Windows1252},
    {0x0813, E::Windows1252}, {0x0814, E::Windows1252}, {0x0816, E::Windows1252}, {0x081A, E::Windows1250},
    {0x081D, E::Windows1252}, {0x0827, E::Windows1257}, {0x082C, E::Windows1251}, {0x082E, E::Windows1252},
    {0x083B, E::Windows1252}, {0x083C, E::Windows1252}, {0x083E, E::Windows1252}, {0x0843, E::Windows1251},
    {0x0845, E::Utf16Le}, {0x0850, E::Windows1251}, {0x085D, E::Windows1252}, {0x085F, E::Windows1252},
    {0x086B, E::Windows1252}, {0x0C01, E::Windows1256}, {0x0C04, E::Big5}, {0x0C07, E::Windows1252},
    {0x0C09, E::Windows1252}, {0x0C0A, E::Windows1252}, {0x0C0C, E::Windows1252}, {0x0C1A, E::Windows1251},
    {0x0C3B, E::Windows1252}, {0x0C6B, E::Windows1252}, {0x1001, E::Windows1256}, {0x1004, E::Gb18030},
    {0x1007, E::Windows1252}, {0x1009, E::Windows1252}, {0x100A, E::Windows1252}, {0x100C, E::Windows1252},
    {0x101A, E::Windows1250}, {0x103B, E::Windows1252}, {0x1401, E::Windows1256}, {0x1404, E::Big5},
    {0x1407, E::Windows1252}, {0x1409, E::Windows1252}, {0x140A, E::Windows1252}, {0x140C, E::Windows1252},
    {0x141A, E::Windows1250}, {0x143B, E::Windows1252}, {0x1801, E::Windows1256}, {0x1809, E::Windows1252},
    {0x180A, E::Windows1252}, {0x180C, E::Windows1252}, {0x181A, E::Windows1250}, {0x183B, E::Windows1252},
    {0x1C01, E::Windows1256}, {0x1C09, E::Windows1252}, {0x1C0A, E::Windows1252}, {0x1C1A, E::Windows1251},
    {0x1C3B, E::Windows1252}, {0x2001, E::Windows1256}, {0x2009, E::Windows1252}, {0x200A, E::Windows1252},
    {0x201A, E::Windows1251}, {0x203B, E::Windows1252}, {0x2401, E::Windows1256}, {0x2409, E::Windows1252},
    {0x240A, E::Windows1252}, {0x243B, E::Windows1252}, {0x2801, E::Windows1256}, {0x2809, E::Windows1252},
    {0x280A, E::Windows1252}, {0x2C01, E::Windows1256}, {0x2C09, E::Windows1252}, {0x2C0A, E::Windows1252},
    {0x3001, E::Windows1256}, {0x3009, E::Windows1252}, {0x300A, E::Windows1252}, {0x3401, E::Windows1256},
    {0x3409, E::Windows1252}, {0x340A, E::Windows1252}, {0x3801, E::Windows1256}, {0x380A, E::Windows1252},
    {0x3C01, E::Windows1256}, {0x3C0A, E::Windows1252}, {0x4001, E::Windows1256}, {0x4009, E::Windows1252},
    {0x400A, E::Windows1252}, {0x4409, E::Windows1252}, {0x440A, E::Windows1252}, {0x4809, E::Windows1252},
    {0x480A, E::Windows1252}, {0x4C0A, E::Windows1252}, {0x500A, E::Windows1252}, {0x540A, E::Windows1252},
};

// Has the return type of `encoding()` so that both of its lookups can return it directly, though
// it holds an error every time. The message carries both ids, which tells the failed lookup apart:
// a sort id of 0 means the locale table had no row, another value means no run held it.
std::expected<TextEncoding, TdsError> unsupported(const Collation& c) {
  // At least four characters with the prefix: 1033 is 0x409, 7 is 0x07.
  return std::unexpected(
      TdsError::encoding(fmt::format("encoding: unspported encoding (LCID: {:#04x}, sort ID: {})", c.lcid(), c.sort_id)));
}

}  // namespace

// The answer depends only on the collation's own ids, and a failure is returned as a value, so
// callers must test it before using the encoding.
std::expected<TextEncoding, TdsError> Collation::encoding() const {
  // Zero means that no sort id was given, and only then does the locale count.
  if (sort_id != 0) {
    for (const SortIdRun& run : kSortIds) {
      if (sort_id >= run.first && sort_id <= run.last) return run.encoding;
    }
    // There is no fallback to the locale. Sort id 55 with locale 0x0409 is an error, although that
    // locale alone would give Windows1252.
    return unsupported(*this);
  }
  const std::uint16_t id = lcid();
  // Binary search needs `kLcids` in ascending order of id, so a new row must go in its sorted
  // place; a misplaced one could make itself or its neighbours impossible to find. The result is
  // the first row whose id is not below the key, which need not be an equal one: 0x0430 has no row
  // and stops at 0x0432.
  const auto* it = std::lower_bound(std::begin(kLcids), std::end(kLcids), id,
                                    [](const auto& row, std::uint16_t key) { return row.first < key; });
  // The end test must come first, because a key above the last row, 0x540A, leaves no row to read.
  // The id comparison then turns away keys that fell between two rows.
  if (it == std::end(kLcids) || it->first != id) return unsupported(*this);
  // A locale listed with `Utf16Le` is a success like the others, unlike a locale with no row.
  return it->second;
}

// For display only: the error and its ids are dropped, so callers that need the reason must call
// `encoding()` themselves.
std::string collation_text(const Collation& collation) {
  const auto encoding = collation.encoding();
  // An unsupported collation becomes the plain word "None", so this function has no failure to
  // report to its caller.
  if (!encoding) return "None";
  return std::string(text_encoding_name(*encoding));
}

}  // namespace tesmark
