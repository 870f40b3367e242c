#pragma once
// The type bytes of column descriptions: fixed-length types, which carry no length of their own,
// and variable-length types, whose descriptions and values carry one. Errors name a type by the
// names here ("sql_variant: unsupported base type Intn").

#include <cstdint>
#include <optional>
#include <string_view>

namespace tesmark {

enum class FixedLenCode : std::uint8_t {
  Null = 0x1F,
  Int1 = 0x30,
  Bit = 0x32,
  Int2 = 0x34,
  Int4 = 0x38,
  Datetime4 = 0x3A,
  Float4 = 0x3B,
  Money = 0x3C,
  Datetime = 0x3D,
  Float8 = 0x3E,
  Money4 = 0x7A,
  Int8 = 0x7F,
};

enum class VarLenCode : std::uint8_t {
  Image = 0x22,
  Text = 0x23,
  Guid = 0x24,
  Intn = 0x26,
  Daten = 0x28,
  Timen = 0x29,
  Datetime2 = 0x2A,
  DatetimeOffsetn = 0x2B,
  SSVariant = 0x62,
  NText = 0x63,
  Bitn = 0x68,
  Decimaln = 0x6A,
  Numericn = 0x6C,
  Floatn = 0x6D,
  Money = 0x6E,
  Datetimen = 0x6F,
  BigVarBin = 0xA5,
  BigVarChar = 0xA7,
  BigBinary = 0xAD,
  BigChar = 0xAF,
  NVarchar = 0xE7,
  NChar = 0xEF,
  Udt = 0xF0,
  Xml = 0xF1,
};

/// The code a type byte stands for; nothing for a byte that is no fixed-length code.
[[nodiscard]] std::optional<FixedLenCode> fixed_len_code_from_byte(std::uint8_t byte) noexcept;
/// The code a type byte stands for; nothing for a byte that is no variable-length code.
[[nodiscard]] std::optional<VarLenCode> var_len_code_from_byte(std::uint8_t byte) noexcept;

/// The member's name ("Int4", "Datetime4").
[[nodiscard]] std::string_view fixed_len_code_name(FixedLenCode code) noexcept;
/// The member's name ("Intn", "DatetimeOffsetn").
[[nodiscard]] std::string_view var_len_code_name(VarLenCode code) noexcept;

}  // namespace tesmark
