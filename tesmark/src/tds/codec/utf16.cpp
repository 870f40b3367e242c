#include "tds/codec/utf16.hpp"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tesmark {
namespace {

// Writes `c` (a scalar value) as UTF-8 at `p`; gives the byte after it.
char* utf16_put_utf8(char* p, char32_t c) noexcept {
  if (c < 0x80) {
    *p++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *p++ = static_cast<char>(0xC0 | (c >> 6));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (c >> 12));
    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (c >> 18));
    *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return p;
}

template <typename Units>
bool append_as_utf8(Units units, std::string& out, bool lossy) {
  // A unit never takes more than three UTF-8 bytes (a pair of units, four), so room for three a
  // unit bounds the text; it is written in place, a character at a time without a check of the
  // room each, and cut to what was written.
  const std::size_t start = out.size();
  bool whole = true;
  out.resize_and_overwrite(start + 3 * units.size(), [&](char* base, std::size_t) {
    char* p = base + start;
    Utf16Decoder<Units> decoder(units);
    while (!decoder.done()) {
      const auto item = decoder.next();
      if (item) {
        p = utf16_put_utf8(p, *item);
      } else if (lossy) {
        p = utf16_put_utf8(p, 0xFFFD);
      } else {
        whole = false;
        break;
      }
    }
    return static_cast<std::size_t>(p - base);
  });
  return whole;
}

}  // namespace

std::vector<char16_t> bytes_to_utf16_units(std::span<const std::uint8_t> bytes) {
  const Utf16LeUnits units(bytes);
  std::vector<char16_t> out(units.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = units[i];
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  char bytes[4];
  out.append(bytes, static_cast<std::size_t>(utf16_put_utf8(bytes, c) - bytes));
}

bool append_utf16le_as_utf8(std::span<const std::uint8_t> bytes, std::string& out, bool lossy) {
  // Most server text is ASCII: its units are copied a byte each until the first that is not, and
  // only the rest (which starts on a unit, so no pair is split) goes through the decoder.
  const std::size_t whole_units = bytes.size() / 2;
  const std::size_t start = out.size();
  std::size_t ascii = 0;
  out.resize_and_overwrite(start + whole_units, [&](char* base, std::size_t) {
    char* to = base + start;
#if defined(__SSE2__)
    // Eight units a vector: none may be 0x80 or above, and their low bytes are packed side by side.
    for (; ascii + 8 <= whole_units; ascii += 8) {
      const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + 2 * ascii));
      if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xFF80))),
                                            _mm_setzero_si128())) != 0xFFFF) {
        break;
      }
      _mm_storel_epi64(reinterpret_cast<__m128i*>(to + ascii), _mm_packus_epi16(units, units));
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
      // Four units a word: each unit's high byte must be zero and its low byte below 0x80; the
      // four low bytes are then gathered side by side.
      constexpr std::uint64_t kNotAscii = 0xFF80'FF80'FF80'FF80;
      for (; ascii + 4 <= whole_units; ascii += 4) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + 2 * ascii, sizeof word);
        if ((word & kNotAscii) != 0) break;
        word = (word | (word >> 8)) & 0x0000'FFFF'0000'FFFF;
        word = (word | (word >> 16)) & 0xFFFF'FFFF;
        const auto four = static_cast<std::uint32_t>(word);
        std::memcpy(to + ascii, &four, sizeof four);
      }
    }
    for (; ascii < whole_units && bytes[2 * ascii + 1] == 0 && bytes[2 * ascii] < 0x80; ++ascii) {
      to[ascii] = static_cast<char>(bytes[2 * ascii]);
    }
    return start + ascii;
  });
  if (2 * ascii == bytes.size()) return true;
  return append_as_utf8(Utf16LeUnits(bytes.subspan(2 * ascii)), out, lossy);
}

namespace {

[[gnu::noinline]] bool assign_utf16le_as_utf8_by_appending(std::span<const std::uint8_t> bytes, std::string& out,
                                                           bool lossy) {
  out.clear();
  return append_utf16le_as_utf8(bytes, out, lossy);
}

}  // namespace

// On a cache line of its own, as the batch row decoder is: it is called for every wide text of a
// row, and where its loop falls moved its timing with unrelated code.
[[gnu::aligned(64)]] bool assign_utf16le_as_utf8(std::span<const std::uint8_t> bytes, std::string& out, bool lossy) {
#if defined(__SSE2__)
  // Text of eight units or more that is all ASCII, most of what servers send, is checked and
  // packed in one pass, sixteen units a step and the last ones overlapping those before them, so
  // no unit is taken one at a time. It fits in the room the text before it leaves (a read writes
  // a column's texts over each other), so this path never allocates and calls nothing; text that
  // turns out not to be ASCII is written again from its start.
  const std::size_t units = bytes.size() / 2;
  if (units >= 8 && bytes.size() % 2 == 0 && units <= out.capacity()) {
    const std::uint8_t* from = bytes.data();
    const auto load = [from](std::size_t unit) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 2 * unit));
    };
    const auto ascii = [](__m128i seen) {
      const __m128i not_ascii = _mm_and_si128(seen, _mm_set1_epi16(static_cast<short>(0xFF80)));
      return _mm_movemask_epi8(_mm_cmpeq_epi16(not_ascii, _mm_setzero_si128())) == 0xFFFF;
    };
    bool whole = true;
    out.resize_and_overwrite(units, [&](char* to, std::size_t) -> std::size_t {
      const auto not_ascii = [&whole] {
        whole = false;
        return std::size_t{0};
      };
      const auto put16 = [&](std::size_t at) {
        const __m128i low = load(at);
        const __m128i high = load(at + 8);
        if (!ascii(_mm_or_si128(low, high))) return false;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at), _mm_packus_epi16(low, high));
        return true;
      };
      if (units < 16) {
        const __m128i first = load(0);
        const __m128i last = load(units - 8);
        if (!ascii(_mm_or_si128(first, last))) return not_ascii();
        _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm_packus_epi16(first, first));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(to + units - 8), _mm_packus_epi16(last, last));
        return units;
      }
      for (std::size_t at = 0; at + 16 <= units; at += 16) {
        if (!put16(at)) return not_ascii();
      }
      if (units % 16 != 0 && !put16(units - 16)) return not_ascii();
      return units;
    });
    if (whole) return true;
  }
#endif
  return assign_utf16le_as_utf8_by_appending(bytes, out, lossy);
}

bool append_utf16_units_as_utf8(std::span<const char16_t> units, std::string& out) {
  return append_as_utf8(units, out, false);
}

}  // namespace tesmark
