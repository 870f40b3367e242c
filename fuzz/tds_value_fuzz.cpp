// Any bytes through the SQL Server client's value decoders over buffered bytes, the decoder and
// its column's parameters picked by the input's first two bytes: no cut of the bytes finishes a
// value or refuses it differently from the whole (a cut asks for more, never past the value's
// end), a decoded date or time writes back to exactly the bytes it took, and every decoded value
// has a result text or none without failing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "fuzz_support.hpp"
#include "tds/codec/column_data/fixed_len.hpp"
#include "tesmark/tds/codec/numeric.hpp"
#include "tds/codec/time.hpp"
#include "tesmark/tds/codec/value_text.hpp"

namespace tesmark {
namespace {

using tabrix::fuzz::check;

constexpr FixedLenCode kFixedCodes[] = {FixedLenCode::Null,     FixedLenCode::Int1,      FixedLenCode::Bit,
                                        FixedLenCode::Int2,     FixedLenCode::Int4,      FixedLenCode::Datetime4,
                                        FixedLenCode::Float4,   FixedLenCode::Money,     FixedLenCode::Datetime,
                                        FixedLenCode::Float8,   FixedLenCode::Money4,    FixedLenCode::Int8};

// One decoder over `bytes`, as a column value, with the bytes a decoded record writes back to
// (empty when it has no encoder).
struct Answer {
  DecodeStep<ColumnValue> step;
  std::vector<std::uint8_t> encoded;
};

template <class T>
Answer record_answer(DecodeStep<T> step) {
  std::vector<std::uint8_t> encoded;
  if (step.done()) {
    if constexpr (std::is_same_v<T, Time> || std::is_same_v<T, Date> || std::is_same_v<T, DateTime2> ||
                  std::is_same_v<T, DateTimeOffset>) {
      check(step.value().encode(encoded).has_value());
    }
  }
  return {std::move(step).template map<ColumnValue>([](T v) { return ColumnValue::of(v); }), std::move(encoded)};
}

Answer decode_with(std::uint8_t which, std::uint8_t param, std::span<const std::uint8_t> bytes) {
  switch (which % 7) {
    case 0: return {decode_fixed_len_value(bytes, kFixedCodes[param % 12]), {}};
    case 1: {
      auto step = decode_datetimen(bytes, param & 0x0F, param >> 4);
      std::vector<std::uint8_t> encoded;
      if (step.done()) {
        if (const auto* v = step.value().get_if<DateTime>(); v && *v) (*v)->encode(encoded);
        if (const auto* v = step.value().get_if<SmallDateTime>(); v && *v) (*v)->encode(encoded);
      }
      return {std::move(step), std::move(encoded)};
    }
    case 2:
      return {decode_numeric(bytes, param % 39).map<ColumnValue>([](std::optional<Numeric> v) { return ColumnValue(v); }),
              {}};
    case 3:
      return {decode_money(bytes, param % 10).map<ColumnValue>([](std::optional<double> v) { return ColumnValue(v); }),
              {}};
    case 4: return record_answer(decode_time(bytes, param % 10, param / 10 % 7));
    case 5: return record_answer(decode_datetime2(bytes, param % 10, param / 10 % 7));
    default: return record_answer(decode_datetimeoffset(bytes, param % 10, param / 10 % 7));
  }
}

}  // namespace
}  // namespace tesmark

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tesmark;
  if (size < 2) return 0;
  const std::uint8_t which = data[0];
  const std::uint8_t param = data[1];
  const std::span<const std::uint8_t> bytes(data + 2, size - 2);
  const Answer whole = decode_with(which, param, bytes);
  const std::size_t end = whole.step.done() ? whole.step.consumed() : bytes.size();
  check(end <= bytes.size());
  if (const NeedBytes* need = whole.step.need()) check(need->total > bytes.size());
  for (std::size_t cut = 0; cut < end; ++cut) {
    const Answer part = decode_with(which, param, bytes.first(cut));
    if (const NeedBytes* need = part.step.need()) {
      check(need->total > cut);
      check(!whole.step.done() || need->total <= end);
    } else {
      check(part.step.error() != nullptr && whole.step.error() != nullptr && *part.step.error() == *whole.step.error());
    }
  }
  if (whole.step.done()) {
    if (!whole.encoded.empty()) {
      check(whole.encoded.size() == whole.step.consumed());
      check(std::equal(whole.encoded.begin(), whole.encoded.end(), bytes.begin()));
    }
    (void)column_value_text(whole.step.value());
    (void)fmt::format("{}", whole.step.value());
  }
  return 0;
}
