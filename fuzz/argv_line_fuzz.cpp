// Any bytes as the line a later launch hands to the running copy. Reading never fails other than
// with a refusal; what it takes holds at most the bound's count of strings, each UTF-8 without
// U+0000, and written again and read back gives the same strings (or is refused for its length
// alone, the written form's escapes being longer than some the reader takes).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "argv_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tabrix::fuzz::check;
  namespace platform = qvr::platform;
  const std::string_view line = tabrix::fuzz::as_text(data, size);
  const auto argv = platform::decode_argv_line(line);
  if (!argv) return 0;
  check(line.size() <= platform::kMaxArgvLineBytes && argv->size() <= platform::kMaxArgvArguments);
  for (const auto& arg : *argv) check(arg.find('\0') == std::string_view::npos);
  const auto written = platform::encode_argv_line(*argv);
  if (!written) {
    check(written.error().find("longer than") != std::string_view::npos);
    return 0;
  }
  check(!written->empty() && written->back() == '\n');
  const auto again = platform::decode_argv_line(std::string_view(*written).substr(0, written->size() - 1));
  check(again.has_value() && *again == *argv);
  return 0;
}
