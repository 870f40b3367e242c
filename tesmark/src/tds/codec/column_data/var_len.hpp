#pragma once
// The value of one column of a row (ROW, NBCROW, ALTROW) or of a RETURNVALUE, chosen by the
// column's type: fixed-length types, the variable-length types with their length prefix,
// decimals, XML and user types.
//
// `decode_column_value` is the fast path over buffered bytes (see decode_step.hpp), for a row
// decoder that tries a whole row before it waits; `read_column_value` reads from the packet
// reader, waiting where the value is not all there and taking a large one (PLP, TEXT, IMAGE) as
// it arrives, so that its bytes are looked at once however they are cut.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <variant>

#include "tesmark/error.hpp"
#include "tesmark/tds/codec/column_data/plp.hpp"
#include "tesmark/tds/codec/column_value.hpp"
#include "tesmark/tds/codec/decode_step.hpp"
#include "tesmark/tds/codec/type_info.hpp"

namespace tesmark {

class PacketReader;

/// A record decoder's answer as a column value of the record's kind, for a record that lies
/// `prefix` bytes into the value (after its length byte or a variant's properties).
template <class T>
[[nodiscard]] DecodeStep<ColumnValue> record_value_after(std::size_t prefix, DecodeStep<T> step) {
  return std::move(step).template map<ColumnValue>([](T v) { return ColumnValue::of(std::move(v)); }).after(prefix);
}

/// The 16 wire bytes of a uniqueidentifier: the first three fields arrive lowest byte first.
[[nodiscard]] Guid guid_from_wire(std::span<const std::uint8_t> bytes);

/// A value of a variable-length type, from its length prefix. Refuses a length the type does not
/// take ("intn: length of 3 is invalid", "timen: invalid value length 6", …) before the bytes that
/// would follow, and a code that has its own kind of column type ("unsupported column type: Xml").
[[nodiscard]] DecodeStep<ColumnValue> decode_var_len_value(std::span<const std::uint8_t> bytes,
                                                           const VarLenContext& context, const ValueOptions& options);

/// A value of a column of type `type`.
[[nodiscard]] DecodeStep<ColumnValue> decode_column_value(std::span<const std::uint8_t> bytes, const ColumnType& type,
                                                          const ValueOptions& options);

/// `decode_column_value` written into `into`, which keeps what it owns when the value is of its
/// kind (a text's buffer), so the values of one row after another cost no allocation. After a
/// need or an error `into` holds some value of no meaning.
[[nodiscard]] DecodeStep<std::monostate> decode_column_value_into(std::span<const std::uint8_t> bytes,
                                                                  const ColumnType& type, const ValueOptions& options,
                                                                  ColumnValue& into);

/// `decode_column_value` from the packet reader. The column type must outlive the read.
boost::asio::awaitable<std::expected<ColumnValue, TdsError>> read_column_value(PacketReader& reader,
                                                                               const ColumnType& type,
                                                                               ValueOptions options);

}  // namespace tesmark
