// Any bytes as a request's parameter value, both as the JSON literal they may be and as a JSON
// string holding them, read under every declared type and coerced to every column kind, with and
// without a zone: every refusal names the target ("'<name>' ... ."), what is read has the declared
// type's form, a whole number or date read from a string writes back as that string, and a decimal
// string reads as the value its plain reading gives.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_support.hpp"
#include "qvr-connect/values/decimal.hpp"
#include "values/input_values.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/time/time_zone.hpp"

namespace fuzz = tabrix::fuzz;

namespace {

namespace core = tabrix::core;
namespace qvr_connect = qvr::connect;
using qvr_connect::ColumnKind;
using core::ValueType;
using fuzz::check;

void check_refusal(const qvr_connect::ConnectorError& e) {
  check(e.kind == qvr_connect::ConnectorErrorKind::invalidInput);
  check(e.message.starts_with("'p' ") && e.message.ends_with("."));
}

void check_read(const core::json::Value& value, ValueType type, const std::optional<core::TimeZone>& zone,
                std::int32_t max_length) {
  qvr_connect::ValueTarget target{"p", max_length, ColumnKind::Text};
  const auto read = qvr_connect::read_input_value(value, type, target);
  const auto text = value.if_text();
  // The reader of decimal strings takes every plain decimal text.
  if (type == ValueType::Decimal && text && qvr_connect::Decimal::parse_plain(*text)) check(read.has_value());
  if (!read) {
    check_refusal(read.error());
    return;
  }
  switch (type) {
    case ValueType::Text: check(std::holds_alternative<std::string>(*read)); break;
    case ValueType::Int:
      check(std::holds_alternative<std::int64_t>(*read));
      if (text && !text->starts_with('+') && !text->starts_with("-0") && !text->starts_with("0"))
        check(fmt::format("{}", std::get<std::int64_t>(*read)) == *text);
      break;
    case ValueType::Decimal:
      check(std::holds_alternative<qvr_connect::Decimal>(*read));
      if (text) {
        const std::string written = std::get<qvr_connect::Decimal>(*read).to_text_with_scale();
        const auto plain = qvr_connect::Decimal::parse_plain(*text);
        if (plain) check(plain->to_text_with_scale() == written);
      }
      break;
    case ValueType::Date: {
      check(std::holds_alternative<core::NaiveDateTime>(*read));
      const auto& at = std::get<core::NaiveDateTime>(*read);
      check(at.second_of_day() == 0 && at.nanosecond() == 0);
      check(text && fmt::format("{:04}-{:02}-{:02}", at.year(), at.month(), at.day()) == *text);
      break;
    }
    case ValueType::Datetime: check(std::holds_alternative<core::NaiveDateTime>(*read)); break;
    case ValueType::Bool: check(std::holds_alternative<bool>(*read)); break;
  }
  for (int k = 0; k <= static_cast<int>(ColumnKind::Unsupported); ++k) {
    target.type = static_cast<ColumnKind>(k);
    const auto coerced = qvr_connect::coerce_to_type(*read, type, target, zone);
    if (!coerced) check_refusal(coerced.error());
    if (target.type == ColumnKind::Unsupported) check(!coerced);
  }
}

void check_all(const core::json::Value& value, std::int32_t max_length) {
  static const std::optional<core::TimeZone> zone = core::TimeZone::find("Europe/Dublin");
  for (int t = 0; t <= static_cast<int>(ValueType::Bool); ++t) {
    check_read(value, static_cast<ValueType>(t), std::nullopt, max_length);
    check_read(value, static_cast<ValueType>(t), zone, max_length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::int32_t max_length = size == 0 ? 0 : static_cast<std::int8_t>(data[0]);
  if (const auto parsed = core::json::parse_value(text)) check_all(*parsed, max_length);
  check_all(core::json::Value(text), max_length);
  return 0;
}
