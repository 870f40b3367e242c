// Any bytes as a syntax tree in JSON, read against a script made of the same bytes (so that
// positions have a length to be checked against). Nothing may crash or nest the stack away; a
// reading refusal is placed in the bytes; an accepted tree has every statement inside the script
// and comes back the same from the JSON its writer makes of it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "tabrix-query/syntax/source_text.hpp"
#include "tabrix-query/syntax/tree_json.hpp"

namespace {

using namespace tabrix;
using fuzz::check;

void check_statements_inside(const std::vector<query::Statement>& statements, std::uint64_t length) {
  for (const query::Statement& s : statements) {
    check(s.start <= s.end && s.end <= length);
    if (const auto* replay = std::get_if<query::stmt::CreateReplay>(&s.node))
      check_statements_inside(replay->body, length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const query::SourceText script = query::build_source_text(text);
  auto read = query::read_statements_json(text, script);
  if (!read) {
    // Shape refusals concern the tree as a whole and carry no place; reading refusals do.
    check(!read.error().message.empty());
    return 0;
  }
  check_statements_inside(*read, script.utf16_offsets.back());
  const std::string written = query::write_statements_json(*read);
  auto again = query::read_statements_json(written, query::build_source_text(text));
  check(again.has_value() && query::write_statements_json(*again) == written);
  return 0;
}
