/*
 * Maps column type bytes to enum codes, and codes to their names, through two constexpr tables,
 * one for fixed-length and one for variable-length types. The four public functions are thin calls
 * to two shared templates that scan a table from the front. A code left out of its table is
 * refused as a byte and has no name, so a new enumerator needs its row here too.
 */
#include "tesmark/tds/codec/type_codes.hpp"

#include <array>

namespace tesmark {
namespace {

template <class Code>
struct CodeName {
  Code code;
  std::string_view name;
};

constexpr std::array<CodeName<FixedLenCode>, 12> kFixed{{
    {FixedLenCode::Null, "Null"},
    {FixedLenCode::Int1, "Int1"},
    {FixedLenCode::Bit, "Bit"},
    {FixedLenCode::Int2, "Int2"},
    {FixedLenCode::Int4, "Int4"},
    {FixedLenCode::Datetime4, "Datetime4"},
    {FixedLenCode::Float4, "Float4"},
    {FixedLenCode::Money, "Money"},
    {FixedLenCode::Datetime, "Datetime"},
    {FixedLenCode::Float8, "Float8"},
    {FixedLenCode::Money4, "Money4"},
    {FixedLenCode::Int8, "Int8"},
}};

// Money occurs in both tables under separate enums, so a name alone does not tell which family a
// code is from.
constexpr std::array<CodeName<VarLenCode>, 24> kVar{{
    {VarLenCode::Image, "Image"},
    {VarLenCode::Text, "Text"},
    {VarLenCode::Guid, "Guid"},
    {VarLenCode::Intn, "Intn"},
    {VarLenCode::Daten, "Daten"},
    {VarLenCode::Timen, "Timen"},
    {VarLenCode::Datetime2, "Datetime2"},
    {VarLenCode::DatetimeOffsetn, "DatetimeOffsetn"},
    {VarLenCode::SSVariant, "SSVariant"},
    {VarLenCode::NText, "NText"},
    {VarLenCode::Bitn, "Bitn"},
    {VarLenCode::Decimaln, "Decimaln"},
    {VarLenCode::Numericn, "Numericn"},
    {VarLenCode::Floatn, "Floatn"},
    {VarLenCode::Money, "Money"},
    {VarLenCode::Datetimen, "Datetimen"},
    {VarLenCode::BigVarBin, "BigVarBin"},
    {VarLenCode::BigVarChar, "BigVarChar"},
    {VarLenCode::BigBinary, "BigBinary"},
    {VarLenCode::BigChar, "BigChar"},
    {VarLenCode::NVarchar, "NVarchar"},
    {VarLenCode::NChar, "NChar"},
    {VarLenCode::Udt, "Udt"},
    {VarLenCode::Xml, "Xml"},
}};

// Compares against the listed codes rather than casting the byte, so an unknown byte gives nullopt
// and never an enum value outside the table.
template <class Code, std::size_t N>
std::optional<Code> code_of(const std::array<CodeName<Code>, N>& table, std::uint8_t byte) noexcept {
  for (const auto& entry : table) {
    if (static_cast<std::uint8_t>(entry.code) == byte) return entry.code;
  }
  return std::nullopt;
}

// The view points at a string literal, so it stays valid for the whole program; a code not in the
// table gives an empty view.
template <class Code, std::size_t N>
std::string_view name_of(const std::array<CodeName<Code>, N>& table, Code code) noexcept {
  for (const auto& entry : table) {
    if (entry.code == code) return entry.name;
  }
  return {};
}

}  // namespace

std::optional<FixedLenCode> fixed_len_code_from_byte(std::uint8_t byte) noexcept { return code_of(kFixed, byte); }
std::optional<VarLenCode> var_len_code_from_byte(std::uint8_t byte) noexcept { return code_of(kVar, byte); }
std::string_view fixed_len_code_name(FixedLenCode code) noexcept { return name_of(kFixed, code); }
std::string_view var_len_code_name(VarLenCode code) noexcept { return name_of(kVar, code); }

}  // namespace tesmark
