#pragma once
// One decoded column value, as every value decoder returns it and the token stream, the result
// stream and the driver see it: one of 18 kinds, each with an optional payload (absent is SQL
// NULL). The kind's position is its tag (0 `U8` … 17 `DateTimeOffset`); every kind has a payload
// type of its own, so the payload's type alone says the kind.
//
// Values own their text and bytes and are cheap to move; an XML value shares its schema record
// with the column it was read for. Safe to read from several threads.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tesmark/date_time.hpp"
#include "tesmark/tds/codec/numeric.hpp"

namespace tesmark {

/// A uniqueidentifier in the standard (big-endian) byte order of its written form; the wire's
/// mixed order is turned round when it is read.
struct Guid {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const Guid&, const Guid&) = default;
};

/// The schema collection an XML column is bound to.
struct XmlSchema {
  std::string db_name;
  std::string owner;
  std::string collection;
  friend bool operator==(const XmlSchema&, const XmlSchema&) = default;
};

/// An XML document's text and the schema of its column, when it has one (the same record as the
/// column's).
struct XmlData {
  std::string data;
  std::shared_ptr<const XmlSchema> schema;
  friend bool operator==(const XmlData& a, const XmlData& b) {
    return a.data == b.data && (a.schema == b.schema || (a.schema && b.schema && *a.schema == *b.schema));
  }
};

class ColumnValue {
 public:
  enum class Kind : std::uint8_t {
    U8,
    I16,
    I32,
    I64,
    F32,
    F64,
    Bit,
    String,
    Guid,
    Binary,
    Numeric,
    Xml,
    DateTime,
    SmallDateTime,
    Time,
    Date,
    DateTime2,
    DateTimeOffset,
  };

  /// In the order of `Kind`.
  using Payload = std::variant<std::optional<std::uint8_t>, std::optional<std::int16_t>, std::optional<std::int32_t>,
                               std::optional<std::int64_t>, std::optional<float>, std::optional<double>,
                               std::optional<bool>, std::optional<std::string>, std::optional<tesmark::Guid>,
                               std::optional<std::vector<std::uint8_t>>, std::optional<tesmark::Numeric>,
                               std::optional<XmlData>, std::optional<tesmark::DateTime>,
                               std::optional<tesmark::SmallDateTime>, std::optional<tesmark::Time>,
                               std::optional<tesmark::Date>, std::optional<tesmark::DateTime2>,
                               std::optional<tesmark::DateTimeOffset>>;

  /// `I32` NULL, the value of the NULL type.
  ColumnValue() : payload_(std::optional<std::int32_t>{}) {}
  /// A value of the kind whose payload type is `T`; NULL when `value` is absent.
  template <class T>
  ColumnValue(std::optional<T> value) : payload_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

  /// A non-NULL value of the kind whose payload type is exactly `T`.
  template <class T>
  [[nodiscard]] static ColumnValue of(T value) {
    return ColumnValue(std::optional<T>(std::move(value)));
  }
  /// The NULL of the kind whose payload type is `T`.
  template <class T>
  [[nodiscard]] static ColumnValue null() {
    return ColumnValue(std::optional<T>());
  }

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
  [[nodiscard]] bool is_null() const noexcept {
    return std::visit([](const auto& v) { return !v.has_value(); }, payload_);
  }
  /// The payload when the kind's payload type is `T` (it may be absent), else nothing.
  template <class T>
  [[nodiscard]] const std::optional<T>* get_if() const noexcept {
    return std::get_if<std::optional<T>>(&payload_);
  }
  [[nodiscard]] const Payload& payload() const noexcept { return payload_; }

  /// The payload of the kind whose payload type is `T`, made that kind (and NULL) first when it
  /// is another. A decoder that fills the values of one row after another in place keeps what the
  /// value owns (a text's buffer) when the kind stays the same.
  template <class T>
  [[nodiscard]] std::optional<T>& reuse_as() {
    if (auto* same = std::get_if<std::optional<T>>(&payload_)) [[likely]] return *same;
    return become<T>();
  }

  friend bool operator==(const ColumnValue&, const ColumnValue&) = default;

 private:
  // Out of line, so that the check that the kind stays the same is all a row decoder inlines.
  template <class T>
  [[gnu::noinline]] std::optional<T>& become() {
    return payload_.template emplace<std::optional<T>>();
  }

  Payload payload_;
};

/// The kind's name ("DateTime2").
[[nodiscard]] std::string_view column_value_kind_name(ColumnValue::Kind kind) noexcept;

}  // namespace tesmark

/// The debug form that diagnostics and conversion errors quote: the kind, then the payload in
/// "Some(...)" or "None": "I32(Some(5))", "String(Some(\"a\\\"b\"))", "Binary(Some([1, 2]))",
/// "DateTime2(Some(DateTime2 { date: Date(5), time: Time { increments: 0, scale: 7 } }))".
template <>
struct fmt::formatter<tesmark::ColumnValue> : fmt::formatter<fmt::string_view> {
  fmt::format_context::iterator format(const tesmark::ColumnValue& v, fmt::format_context& ctx) const;
};
