/*
 * Decodes text from a code page into UTF-8 with ICU, corrected by override tables. The overrides
 * act at two points: a callback supplies characters for bytes ICU rejects, and a second pass over
 * ICU's output replaces or refuses sequences that ICU accepted but the tables define otherwise.
 * Both look up their entry with find_override. UTF-16LE is decoded without ICU, and a sequence
 * left without a meaning fails the whole text.
 */
#include "tesmark/tds/codec/text_encoding.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "code_page_overrides.hpp"
#include "tds/codec/utf16.hpp"

namespace tesmark {
namespace {

using code_pages::kUndefined;
using code_pages::Override;

struct EncodingEntry {
  std::string_view name;
  const char* icu_name;  ///< nullptr: decoded here, not by ICU
  std::span<const Override> overrides;
};

const EncodingEntry& entry(TextEncoding encoding) {
  // Indexed by the enum's value, so the rows must follow TextEncoding's order. Being static, they
  // also keep a fixed address, which the converters hold as their callback context.
  static const std::array<EncodingEntry, std::size(kAllTextEncodings)> entries{{
      {"windows-874", "windows-874-2000", code_pages::kWindows874Overrides},
      {"windows-1250", "windows-1250", {}},
      {"windows-1251", "windows-1251", {}},
      {"windows-1252", "windows-1252", {}},
      {"windows-1253", "windows-1253", code_pages::kWindows1253Overrides},
      {"windows-1254", "windows-1254", {}},
      {"windows-1255", "windows-1255", code_pages::kWindows1255Overrides},
      {"windows-1256", "windows-1256", {}},
      {"windows-1257", "windows-1257", {}},
      {"windows-1258", "windows-1258", {}},
      {"Shift_JIS", "ibm-943_P15A-2003", code_pages::kShiftJisOverrides},
      {"gb18030", "gb18030", code_pages::kGb18030Overrides},
      {"EUC-KR", "windows-949-2000", code_pages::kEucKrOverrides},
      {"Big5", "ibm-1375_P100-2008", code_pages::kBig5Overrides},
      {"UTF-16LE", nullptr, {}},
  }};
  return entries[static_cast<std::size_t>(encoding)];
}

// The first byte ends up highest, so keys of equal length sort like their bytes: 0x81, 0x40 gives
// 0x8140. Four bytes fill the key.
std::uint32_t sequence_key(const char* bytes, std::size_t length) {
  std::uint32_t key = 0;
  for (std::size_t i = 0; i < length; ++i) key = (key << 8) | static_cast<std::uint8_t>(bytes[i]);
  return key;
}

// Entries are ranges that must be sorted by length, then by first bytes, and must not overlap,
// since only one is examined. With two-byte ranges starting at 0x8140 and 0x8180, the key 0x8150
// stops the search at the second, and the first matches if its last_bytes reaches 0x8150.
const Override* find_override(std::span<const Override> overrides, const char* bytes, std::size_t length) {
  if (length == 0 || length > 4) return nullptr;
  const std::uint32_t key = sequence_key(bytes, length);
  // The first entry that starts after the key; the one before it may hold the key.
  const auto it = std::upper_bound(overrides.begin(), overrides.end(), std::pair{length, key},
                                   [](std::pair<std::size_t, std::uint32_t> k, const Override& o) {
                                     return k < std::pair<std::size_t, std::uint32_t>{o.length, o.first_bytes};
                                   });
  if (it == overrides.begin()) return nullptr;
  const Override& o = *std::prev(it);
  // The length is compared as well, because a key below all ranges of its own length lands on an
  // entry of a shorter one.
  if (o.length != length || key > o.last_bytes) return nullptr;
  return &o;
}

void append_units(std::vector<char16_t>& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    // For U+1F600 the remainder is 0xF600: its upper bits, 0x3D, give 0xD83D and its low ten,
    // 0x200, give 0xDE00.
    out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
  }
}

/// Bytes ICU finds unassigned or malformed: the standard may still define them.
void override_or_stop(const void* context, UConverterToUnicodeArgs* args, const char* bytes, int32_t length,
                      UConverterCallbackReason reason, UErrorCode* error) {
  if (reason > UCNV_IRREGULAR) return;
  const auto& table = *static_cast<const EncodingEntry*>(context);
  const Override* o = find_override(table.overrides, bytes, static_cast<std::size_t>(length));
  // Returning with the error still set is what stops the conversion, both for bytes without an
  // entry and for those marked undefined.
  if (o == nullptr || o->first == kUndefined) return;
  std::vector<char16_t> units;
  append_units(units, o->first);
  if (o->second != 0) append_units(units, o->second);
  *error = U_ZERO_ERROR;
  // The offset 0 ties all these units to the start of the sequence, so decode_text later groups
  // them as one character.
  ucnv_cbToUWriteUChars(args, reinterpret_cast<const UChar*>(units.data()), static_cast<int32_t>(units.size()), 0,
                        error);
}

struct ConverterCloser {
  void operator()(UConverter* c) const noexcept { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

/// This thread's converter for the encoding, reset; nullptr when ICU's data lacks the table.
/// Converters keep state between calls, so no two threads share one.
UConverter* converter(TextEncoding encoding) {
  thread_local std::array<ConverterPtr, std::size(kAllTextEncodings)> converters;
  ConverterPtr& slot = converters[static_cast<std::size_t>(encoding)];
  // Opened on first use and then kept. A failed open leaves the slot empty, so the next call tries
  // again.
  if (!slot) {
    UErrorCode status = U_ZERO_ERROR;
    slot.reset(ucnv_open(entry(encoding).icu_name, &status));
    if (U_FAILURE(status)) {
      slot.reset();
      return nullptr;
    }
    status = U_ZERO_ERROR;
    // ICU's default callback would put U+FFFD in place of bad bytes and carry on.
    ucnv_setToUCallBack(slot.get(), override_or_stop, &entry(encoding), nullptr, nullptr, &status);
  }
  ucnv_reset(slot.get());
  return slot.get();
}

}  // namespace

std::string_view text_encoding_name(TextEncoding encoding) noexcept { return entry(encoding).name; }

std::expected<std::string, InvalidSequence> decode_text(TextEncoding encoding, std::span<const std::uint8_t> bytes) {
  std::string text;
  if (encoding == TextEncoding::Utf16Le) {
    if (bytes.size() % 2 != 0 || !append_utf16le_as_utf8(bytes, text)) return std::unexpected(InvalidSequence{});
    return text;
  }
  UConverter* cnv = converter(encoding);
  if (cnv == nullptr) return std::unexpected(InvalidSequence{});
  // No sequence of these code pages gives more than two UTF-16 units per byte.
  std::vector<char16_t> units(2 * bytes.size() + 2);
  // Holds the source position of each unit, which the second pass needs to find the bytes behind
  // it.
  std::vector<std::int32_t> offsets(units.size());
  UChar* target = reinterpret_cast<UChar*>(units.data());
  const char* source = reinterpret_cast<const char*>(bytes.data());
  UErrorCode status = U_ZERO_ERROR;
  // The true flag marks the end of the input, so a sequence cut short there is an error instead of
  // being kept for a later call.
  ucnv_toUnicode(cnv, &target, target + units.size(), &source, source + bytes.size(), offsets.data(), true,
                 &status);
  if (U_FAILURE(status)) return std::unexpected(InvalidSequence{});
  const std::size_t produced = static_cast<std::size_t>(target - reinterpret_cast<UChar*>(units.data()));
  units.resize(produced);
  const std::span<const Override> overrides = entry(encoding).overrides;
  // Without overrides ICU's reading stands, and the second pass has nothing to check.
  if (overrides.empty()) {
    if (!append_utf16_units_as_utf8(units, text)) return std::unexpected(InvalidSequence{});
    return text;
  }
  // ICU tells where each unit's bytes start: the bytes of one character run up to where the next
  // character's start, so every sequence can be checked against the standard's own meaning.
  std::vector<char16_t> fixed;
  fixed.reserve(produced);
  std::size_t i = 0;
  while (i < produced) {
    // Units with the same offset, such as a surrogate pair, came from one sequence and are handled
    // together. If three bytes gave the offsets 0 and 1, the first group covers byte 0 and the
    // second bytes 1 and 2, as the last group runs to the end of the input.
    std::size_t j = i + 1;
    while (j < produced && offsets[j] == offsets[i]) ++j;
    const auto start = static_cast<std::size_t>(offsets[i]);
    const std::size_t end = j < produced ? static_cast<std::size_t>(offsets[j]) : bytes.size();
    const Override* o =
        find_override(overrides, reinterpret_cast<const char*>(bytes.data()) + start, end - start);
    if (o == nullptr) {
      fixed.insert(fixed.end(), units.begin() + static_cast<std::ptrdiff_t>(i),
                   units.begin() + static_cast<std::ptrdiff_t>(j));
    } else if (o->first == kUndefined) {
      // ICU gave these bytes a character, but the table marks them undefined, and the table wins.
      return std::unexpected(InvalidSequence{});
    } else {
      // The entry replaces ICU's units whole, even where their number differs; second is 0 when
      // the sequence stands for a single character.
      append_units(fixed, o->first);
      if (o->second != 0) append_units(fixed, o->second);
    }
    i = j;
  }
  units = std::move(fixed);
  if (!append_utf16_units_as_utf8(units, text)) return std::unexpected(InvalidSequence{});
  return text;
}

}  // namespace tesmark
