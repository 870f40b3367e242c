#pragma once
// Byte-string values and the text in them: values with a two-byte count, PLP values (a total
// length, then chunks, ended by an empty chunk), the old TEXT, NTEXT and IMAGE values behind a
// text pointer, and the decoding of their bytes as the column's code page or as UTF-16LE.
//
// No announced length reserves memory ahead of the bytes that have arrived (at most 8,192 bytes
// at a time), and a PLP value stops at 2,147,483,647 bytes: a chunk that would pass that is
// refused when it is announced, before any of its bytes are read. Each reader comes twice: over
// buffered bytes (see decode_step.hpp) for a value that is all there, and from the packet reader
// for one that is still arriving, which takes its chunks as they come.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tesmark/error.hpp"
#include "tesmark/tds/codec/collation.hpp"
#include "tesmark/tds/codec/column_value.hpp"
#include "tesmark/tds/codec/decode_step.hpp"
#include "tesmark/tds/codec/type_codes.hpp"

namespace tesmark {

class PacketReader;

/// The largest PLP value the client collects.
inline constexpr std::uint64_t kMaxPlpBytes = 2'147'483'647;
/// A declared length from which values travel as PLP.
inline constexpr std::uint64_t kPlpDeclaredLength = 0xFFFF;

/// How a connection reads wide text.
struct ValueOptions {
  /// Unpaired surrogates in nchar, nvarchar and NTEXT values read as U+FFFD instead of failing;
  /// XML and sql_variant text stay strict.
  bool lenient_utf16 = false;
};

using OptionalBytes = std::optional<std::vector<std::uint8_t>>;

/// A byte value of a column declared with `declared_len`: up to 0xFFFE a two-byte count (0xFFFF
/// is NULL), from 0xFFFF on PLP (a total of all ones is NULL; an unknown total is all ones but
/// the lowest bit). Refuses "PLP value exceeds the maximum supported size of 2147483647 bytes".
[[nodiscard]] DecodeStep<OptionalBytes> decode_plp_bytes(std::span<const std::uint8_t> bytes,
                                                         std::uint64_t declared_len);
boost::asio::awaitable<std::expected<OptionalBytes, TdsError>> read_plp_bytes(PacketReader& reader,
                                                                              std::uint64_t declared_len);

/// A byte value of a column declared below 0xFFFF: a two-byte count (0xFFFF is NULL) and its
/// bytes, as they lie in `bytes`.
[[nodiscard]] DecodeStep<std::optional<std::span<const std::uint8_t>>> decode_counted_bytes(
    std::span<const std::uint8_t> bytes);

/// The `String` value of a character column's bytes (NULL stays NULL): BigChar and BigVarChar
/// through the collation's code page ("string column missing collation" without one, `Encoding`
/// "invalid sequence" for bad bytes), the others as UTF-16LE ("nvarchar: invalid plp length" for
/// an odd count, "nvarchar: invalid UTF-16 sequence" for an unpaired surrogate unless `lenient`
/// and the code is NChar or NVarchar).
[[nodiscard]] std::expected<std::optional<std::string>, TdsError> string_from_bytes(
    VarLenCode code, const std::optional<Collation>& collation, OptionalBytes bytes, bool lenient);
/// The same for bytes that are there, seen where they lie.
[[nodiscard]] std::expected<std::string, TdsError> string_from_span(VarLenCode code,
                                                                    const std::optional<Collation>& collation,
                                                                    std::span<const std::uint8_t> bytes, bool lenient);
/// The same written over `out`, whose buffer is kept; on an error `out` holds some text of no
/// meaning.
[[nodiscard]] std::expected<void, TdsError> assign_string_from_span(VarLenCode code,
                                                                    const std::optional<Collation>& collation,
                                                                    std::span<const std::uint8_t> bytes, bool lenient,
                                                                    std::string& out);

/// A TEXT (narrow, with `collation`), NTEXT or IMAGE value: a text pointer length (0 is NULL),
/// the pointer and an 8-byte timestamp (both dropped), a four-byte data length and the data.
/// TEXT's code page is found before the data length is read; NTEXT refuses an odd length with
/// "ntext: odd byte length {} is invalid" before its data, and bad UTF-16 with `Utf16`.
[[nodiscard]] DecodeStep<ColumnValue> decode_text_pointer_value(std::span<const std::uint8_t> bytes, VarLenCode code,
                                                                const std::optional<Collation>& collation,
                                                                const ValueOptions& options);
boost::asio::awaitable<std::expected<ColumnValue, TdsError>> read_text_pointer_value(
    PacketReader& reader, VarLenCode code, std::optional<Collation> collation, ValueOptions options);

}  // namespace tesmark
