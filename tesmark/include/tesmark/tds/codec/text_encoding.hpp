#pragma once
// The code pages of narrow text (CHAR, VARCHAR, TEXT) and their strict decoding. The encodings,
// their names and what each byte sequence decodes to are those of the WHATWG Encoding Standard:
// ICU's converters do the work, and where an ICU table disagrees with the standard, the
// standard's mapping is laid over it (code_page_overrides.hpp says where and why).
//
// Decoding is pure and safe from any thread (each thread keeps its own converters).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tesmark {

enum class TextEncoding : std::uint8_t {
  Windows874,
  Windows1250,
  Windows1251,
  Windows1252,
  Windows1253,
  Windows1254,
  Windows1255,
  Windows1256,
  Windows1257,
  Windows1258,
  ShiftJis,
  Gb18030,
  EucKr,
  Big5,
  Utf16Le,
};

inline constexpr TextEncoding kAllTextEncodings[] = {
    TextEncoding::Windows874,  TextEncoding::Windows1250, TextEncoding::Windows1251, TextEncoding::Windows1252,
    TextEncoding::Windows1253, TextEncoding::Windows1254, TextEncoding::Windows1255, TextEncoding::Windows1256,
    TextEncoding::Windows1257, TextEncoding::Windows1258, TextEncoding::ShiftJis,    TextEncoding::Gb18030,
    TextEncoding::EucKr,       TextEncoding::Big5,        TextEncoding::Utf16Le,
};

/// The standard's name ("windows-1252", "Shift_JIS", "gb18030", "EUC-KR", "Big5", "UTF-16LE").
[[nodiscard]] std::string_view text_encoding_name(TextEncoding encoding) noexcept;

/// Bytes that are no text in the encoding (a sequence it does not define, or one cut short).
struct InvalidSequence {
  friend bool operator==(InvalidSequence, InvalidSequence) = default;
};

/// `bytes` as UTF-8, strictly: no byte-order mark is taken off, nothing is replaced. Memory is
/// bounded by the input (a few bytes per input byte). Each caller names the failure its own way.
[[nodiscard]] std::expected<std::string, InvalidSequence> decode_text(TextEncoding encoding,
                                                                      std::span<const std::uint8_t> bytes);

}  // namespace tesmark
