// Any text as an object name: a name that parses has valid parts, is quoted for every source kind
// that can quote it, and its display text reads back as the same name whenever it is short enough
// to be read at all.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "qvr-connect/query/object_name.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace {

using namespace tabrix;
using core::SourceType;
using fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto parsed = qvr::connect::parse_object_name(text);
  if (!parsed) return 0;
  check(core::char_count(text) <= qvr::connect::kMaxObjectNameChars);
  check(qvr::connect::is_valid_identifier(parsed->name));
  check(!parsed->schema || qvr::connect::is_valid_identifier(*parsed->schema));
  check(qvr::connect::object_name_from_parts(parsed->schema, parsed->name) == *parsed);
  for (const SourceType kind : {SourceType::SqlServer, SourceType::PostgreSql, SourceType::MySql, SourceType::Odbc}) {
    check(qvr::connect::quote_object_name(kind, *parsed).has_value());
  }
  const std::string shown = qvr::connect::fmt_object_name(*parsed);
  const auto again = qvr::connect::parse_object_name(shown);
  if (core::char_count(shown) <= qvr::connect::kMaxObjectNameChars) {
    check(again == *parsed);
  } else {
    check(!again.has_value());
  }
  return 0;
}
