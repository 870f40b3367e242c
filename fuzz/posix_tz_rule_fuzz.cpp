// Any bytes as a zone file, and as a POSIX TZ rule: the first byte chooses. A zone file's footer
// rule goes through the rule reader; a rule read is asked about instants taken from the bytes. Every
// answer must be one of the rule's two times, and every instant's wall clock must map back to it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_support.hpp"
#include "time/posix_tz_rule.hpp"

namespace {

using namespace tabrix;
using fuzz::check;

void check_rule(const core::PosixTzRule& rule, std::string_view instants) {
  const core::PosixTzRule::Info standard = rule.info_at(0);
  for (std::size_t at = 0; at < std::min<std::size_t>(instants.size(), 64); at += 8) {
    std::int64_t t = 0;
    std::memcpy(&t, instants.data() + at, std::min<std::size_t>(instants.size() - at, sizeof t));
    // Far beyond any date the rule is asked about, the answers are those of the bounds.
    t = std::clamp<std::int64_t>(t, -(std::int64_t{1} << 49), std::int64_t{1} << 49);
    const core::PosixTzRule::Info info = rule.info_at(t);
    check(rule.has_dst() || (info.offset == standard.offset && !info.is_dst));
    const core::PosixTzRule::LocalOffsets local = rule.local_offsets(t + info.offset);
    check(local.count >= 1 && local.count <= 2);
    check(std::find(local.offsets, local.offsets + local.count, info.offset) != local.offsets + local.count);
    check(local.count == 1 || local.offsets[0] > local.offsets[1]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  if (bytes.empty()) return 0;
  const std::string_view rest = bytes.substr(1);
  if (bytes[0] % 2 == 0) {
    const auto footer = core::read_tzif_footer(rest);
    if (!footer) return 0;
    check(footer->rule.find('\n') == std::string_view::npos);
    if (const auto rule = core::PosixTzRule::parse(footer->rule)) check_rule(*rule, rest.substr(0, 64));
    return 0;
  }
  // A rule up to the first NUL, then the instants.
  const std::string_view text = rest.substr(0, rest.find('\0'));
  const auto rule = core::PosixTzRule::parse(text);
  if (rule) check_rule(*rule, rest.substr(std::min(rest.size(), text.size() + 1)));
  return 0;
}
