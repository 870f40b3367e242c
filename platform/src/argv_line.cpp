/*
 * Packs a command line into one JSON line and unpacks it again, keeping no state between calls.
 * Both directions go through the same record form and hold to the same bounds, so what the encoder
 * gives stays within what the decoder takes, once its newline is removed.
 */
#include "argv_line.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace qvr::platform {
namespace {

namespace json = tabrix::core::json;

struct ArgvLine {
  std::vector<std::string> argv;
};

constexpr json::FieldForm kArgvLineFields[] = {json::field<&ArgvLine::argv>("argv")};
constexpr json::RecordForm kArgvLine{
    .expecting = "struct ArgvLine", .fields = kArgvLineFields, .array_form = false, .deny_unknown = true};

const json::RecordForm& json_form(std::type_identity<ArgvLine>) { return kArgvLine; }

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

std::expected<std::string, std::string> encode_argv_line(std::span<const std::string> argv) {
  if (argv.size() > kMaxArgvArguments)
    return std::unexpected(fmt::format("more than {} arguments", kMaxArgvArguments));
  for (std::size_t i = 0; i < argv.size(); ++i) {
    // U+0000 is well-formed UTF-8, so the check below would let it through.
    if (holds_nul(argv[i])) return std::unexpected(fmt::format("argument {} holds U+0000", i));
    if (!tabrix::core::utf8::is_well_formed(argv[i])) return std::unexpected(fmt::format("argument {} is not UTF-8", i));
  }
  std::string line = json::write_json_text(ArgvLine{{argv.begin(), argv.end()}});
  // Measured before the newline is added, as the decoder measures it: a line of 1048576 bytes
  // passes and leaves as 1048577.
  if (line.size() > kMaxArgvLineBytes)
    return std::unexpected(fmt::format("the command line is longer than {} bytes", kMaxArgvLineBytes));
  return line + "\n";
}

std::expected<std::vector<std::string>, std::string> decode_argv_line(std::string_view line) {
  if (line.size() > kMaxArgvLineBytes)
    return std::unexpected(fmt::format("the line is longer than {} bytes", kMaxArgvLineBytes));
  auto read = json::read_json_text<ArgvLine>(line);
  if (!read) return std::unexpected(read.error().to_string());
  if (read->argv.size() > kMaxArgvArguments)
    return std::unexpected(fmt::format("more than {} arguments", kMaxArgvArguments));
  // Looked for in the strings as read, since an escaped U+0000 becomes a zero byte only there.
  if (std::ranges::any_of(read->argv, holds_nul)) return std::unexpected("an argument holds U+0000");
  return std::move(read->argv);
}

}  // namespace qvr::platform
