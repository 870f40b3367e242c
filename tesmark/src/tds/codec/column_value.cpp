/*
 * Turns a ColumnValue into readable text through fmt, as its kind name followed by the payload. A
 * 32-bit integer 5 prints as I32(Some(5)) and a null of the same kind as I32(None), so a null
 * still shows its type. The formatter builds the whole text in a string before writing it out.
 */
#include "tesmark/tds/codec/column_value.hpp"

#include <array>
#include <type_traits>

namespace tesmark {
namespace {

// Indexed by the numeric value of Kind without a bounds check, so the order must match the enum
// and a new kind needs its name at the same position.
constexpr std::array<std::string_view, 18> kKindNames{
    "U8",     "I16",     "I32", "I64",      "F32",           "F64",  "Bit",  "String",    "Guid",
    "Binary", "Numeric", "Xml", "DateTime", "SmallDateTime", "Time", "Date", "DateTime2", "DateTimeOffset"};

void append_quoted(std::string& out, const std::string& text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

template <class T>
void append_payload(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    append_quoted(out, v);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    out += fmt::format("[{}]", fmt::join(v, ", "));
  } else if constexpr (std::is_same_v<T, Guid>) {
    // Two hex digits for each byte in stored order, without dashes.
    out += fmt::format("Guid({:02x})", fmt::join(v.bytes, ""));
  } else if constexpr (std::is_same_v<T, XmlData>) {
    out += "XmlData { data: ";
    append_quoted(out, v.data);
    if (v.schema) {
      out += ", schema: Some(XmlSchema { db_name: ";
      append_quoted(out, v.schema->db_name);
      out += ", owner: ";
      append_quoted(out, v.schema->owner);
      out += ", collection: ";
      append_quoted(out, v.schema->collection);
      out += " }) }";
    } else {
      out += ", schema: None }";
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else {
    // The types left over must have an fmt formatter, or this does not compile.
    out += fmt::format("{}", v);
  }
}

}  // namespace

std::string_view column_value_kind_name(ColumnValue::Kind kind) noexcept {
  return kKindNames[static_cast<std::size_t>(kind)];
}

}  // namespace tesmark

fmt::format_context::iterator fmt::formatter<tesmark::ColumnValue>::format(const tesmark::ColumnValue& v,
                                                                            fmt::format_context& ctx) const {
  std::string out(tesmark::column_value_kind_name(v.kind()));
  std::visit(
      [&](const auto& payload) {
        if (!payload) {
          out += "(None)";
          return;
        }
        out += "(Some(";
        tesmark::append_payload(out, *payload);
        out += "))";
      },
      v.payload());
  // The text is passed as an argument, so braces inside a value are not taken for format fields.
  return fmt::format_to(ctx.out(), "{}", out);
}
