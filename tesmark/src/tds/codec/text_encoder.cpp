/*
 * Converts UTF-8 text to a code page through ICU and accepts the bytes only if they decode back to
 * the same text. The text becomes UTF-16 first, then passes through this thread's converter for
 * the encoding, whose callback supplies bytes from the override tables where ICU has none. The
 * closing round trip through decode_text catches the opposite case, where ICU has bytes but the
 * tables give them another meaning.
 */
#include "tds/codec/text_encoder.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>

#include "code_page_overrides.hpp"
#include "tds/codec/login.hpp"

namespace tesmark {
namespace {

using code_pages::Override;

// Indexed by the enum's value, so the order must follow TextEncoding. The last name is null
// because encode_text returns early for UTF-16LE; ucnv_open would take a null name as a request
// for ICU's default converter.
const char* encoder_icu_name(TextEncoding encoding) {
  // The tables the decoders read with (text_encoding.cpp), so both directions agree.
  static constexpr std::array<const char*, std::size(kAllTextEncodings)> names{
      "windows-874-2000", "windows-1250",      "windows-1251",     "windows-1252",       "windows-1253",
      "windows-1254",     "windows-1255",      "windows-1256",     "windows-1257",       "windows-1258",
      "ibm-943_P15A-2003", "gb18030",          "windows-949-2000", "ibm-1375_P100-2008", nullptr};
  return names[static_cast<std::size_t>(encoding)];
}

// These must stay the tables the decoder uses, or the round trip would refuse what the callback
// wrote. An empty span lets ICU's refusal stand.
std::span<const Override> encoder_overrides(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::Windows874: return code_pages::kWindows874Overrides;
    case TextEncoding::Windows1253: return code_pages::kWindows1253Overrides;
    case TextEncoding::Windows1255: return code_pages::kWindows1255Overrides;
    case TextEncoding::ShiftJis: return code_pages::kShiftJisOverrides;
    case TextEncoding::Gb18030: return code_pages::kGb18030Overrides;
    case TextEncoding::EucKr: return code_pages::kEucKrOverrides;
    case TextEncoding::Big5: return code_pages::kBig5Overrides;
    default: return {};
  }
}

/// A character ICU has no bytes for may still be one the standard's table gives a single
/// sequence (the decoders' overrides); anything else stops the conversion.
void write_override_or_stop(const void* context, UConverterFromUnicodeArgs* args, const UChar*, int32_t,
                            UChar32 code_point, UConverterCallbackReason reason, UErrorCode* error) {
  // Higher reasons are reset, close and clone notices, with no character to convert.
  if (reason > UCNV_IRREGULAR) return;
  const auto table = *static_cast<const std::span<const Override>*>(context);
  for (const Override& o : table) {
    // Only an entry for one character and one exact sequence can be reversed: a second character
    // would have to be matched too, and a range of bytes does not say which to write.
    if (o.first != static_cast<char32_t>(code_point) || o.second != 0 || o.first_bytes != o.last_bytes) continue;
    std::array<char, 4> bytes{};
    // Unpacks the number high byte first: 0x8140 with length 2 gives 0x81, then 0x40.
    for (std::size_t i = 0; i < o.length; ++i)
      bytes[i] = static_cast<char>(o.first_bytes >> (8 * (o.length - 1 - i)));
    *error = U_ZERO_ERROR;
    ucnv_cbFromUWriteBytes(args, bytes.data(), o.length, 0, error);
    return;
  }
}

struct EncoderCloser {
  void operator()(UConverter* c) const noexcept { ucnv_close(c); }
};
using EncoderPtr = std::unique_ptr<UConverter, EncoderCloser>;

// The converter keeps a pointer to table as its callback context, so a slot must not move while
// its converter is open.
struct EncoderSlot {
  EncoderPtr converter;
  std::span<const Override> table;
};

UConverter* encoder(TextEncoding encoding) {
  thread_local std::array<EncoderSlot, std::size(kAllTextEncodings)> slots;
  EncoderSlot& slot = slots[static_cast<std::size_t>(encoding)];
  if (!slot.converter) {
    UErrorCode status = U_ZERO_ERROR;
    slot.converter.reset(ucnv_open(encoder_icu_name(encoding), &status));
    if (U_FAILURE(status)) {
      slot.converter.reset();
      return nullptr;
    }
    ucnv_setFallback(slot.converter.get(), false);
    slot.table = encoder_overrides(encoding);
    status = U_ZERO_ERROR;
    ucnv_setFromUCallBack(slot.converter.get(), write_override_or_stop, &slot.table, nullptr, nullptr, &status);
  }
  // A conversion that stopped halfway may leave state behind, so the kept converter is reset
  // before each use.
  ucnv_reset(slot.converter.get());
  return slot.converter.get();
}

}  // namespace

std::expected<std::vector<std::uint8_t>, UnrepresentableCharacter> encode_text(TextEncoding encoding,
                                                                              std::string_view text) {
  if (encoding == TextEncoding::Utf16Le) return std::vector<std::uint8_t>(text.begin(), text.end());
  UConverter* cnv = encoder(encoding);
  if (cnv == nullptr) return std::unexpected(UnrepresentableCharacter{});
  std::vector<char> wide;
  wide.reserve(2 * text.size());
  append_utf16le(text, wide);
  // The bytes are joined low byte first, through uint8_t so that a high byte is not sign-extended:
  // 0xE9, 0x00 gives 0x00E9.
  std::vector<UChar> units(wide.size() / 2);
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<UChar>(static_cast<std::uint8_t>(wide[2 * i]) |
                                  (static_cast<std::uint8_t>(wide[2 * i + 1]) << 8));
  // Sized once for the worst case, so the conversion never grows the buffer.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(
      UCNV_GET_MAX_BYTES_FOR_STRING(static_cast<int32_t>(units.size()), ucnv_getMaxCharSize(cnv))));
  char* target = reinterpret_cast<char*>(out.data());
  const UChar* source = units.data();
  UErrorCode status = U_ZERO_ERROR;
  // The true flag marks the end of the input, so nothing is held back for a later call.
  ucnv_fromUnicode(cnv, &target, target + out.size(), &source, source + units.size(), nullptr, true, &status);
  if (U_FAILURE(status)) return std::unexpected(UnrepresentableCharacter{});
  out.resize(static_cast<std::size_t>(target - reinterpret_cast<char*>(out.data())));
  // ICU's tables and the standard disagree in places (code_page_overrides.hpp): bytes the
  // server's reading gives another text are refused rather than sent.
  const auto back = decode_text(encoding, out);
  if (!back || *back != text) return std::unexpected(UnrepresentableCharacter{});
  return out;
}

}  // namespace tesmark
