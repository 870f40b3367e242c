// Any bytes as a report file's ZIP package: opened, listed, and every listed member read twice and
// decoded as the reader of a report file would. What must hold:
// - a package that does not open says so as a damaged file in the ZIP reader's words;
// - every listed name is found again, as the member it was listed from;
// - a member read is no larger than its declaration, the package's reads together stay within
//   the limits of the open, and a refused read names its member first;
// - reading a member again gives the same bytes or the same refusal (the total limit aside);
// - the member's bytes decode as one JSON document or as NDJSON, or are refused with a text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "members.hpp"
#include "tabrix-qvrr/zip_reader.hpp"

namespace {

using namespace tabrix;
using fuzz::check;

// Small limits, so that the fuzzer spends its time on the reader and not on inflating bombs.
constexpr qvrr::ZipLimits kPackageLimits{.member_bytes = 1u << 20, .total_bytes = 4u << 20};

bool starts_with_either(std::string_view text, std::string_view a, std::string_view b) {
  return text.starts_with(a) || text.starts_with(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  auto package = qvrr::open_package(bytes, kPackageLimits);
  if (!package) {
    check(starts_with_either(package.error().damaged_text(), "invalid Zip archive: ", "unsupported Zip archive: "));
    return 0;
  }
  const auto names = qvrr::list_member_names(*package);
  check(names.size() <= package->members().size());
  std::uint64_t handed_out = 0;
  for (const std::string& name : names) {
    const auto index = package->find(name);
    check(index.has_value() && package->members()[*index].name == name);
    auto first = qvrr::read_optional_member(*package, name);
    auto again = qvrr::read_optional_member(*package, name);
    if (!first) {
      check(first.error().damaged_text().starts_with(name + ": "));
      const bool total_reached = first.error().damaged_text().ends_with(" this app reads of one file");
      check(!again && (total_reached || again.error().damaged_text() == first.error().damaged_text()));
      continue;
    }
    check(first->has_value());
    const std::string& content = **first;
    check(content.size() <= package->members()[*index].uncompressed_size &&
          content.size() <= kPackageLimits.member_bytes);
    handed_out += content.size();
    if (again) {
      check(**again == content);
      handed_out += content.size();
    }
    check(handed_out <= kPackageLimits.total_bytes);

    if (auto lines = qvrr::read_ndjson(content); !lines) check(!lines.error().damaged_text().empty());
    if (auto value = qvrr::parse_json_member(name, content); !value) {
      check(value.error().damaged_text().starts_with(name + ": "));
    }
  }
  return 0;
}
