// Any bytes through the connector's decimal reader, whole and as two texts split at the first
// "|": a value read writes texts that read back as the same value (the text at its scale as the
// same sign, digits and scale, the shortest text as itself), zero has no sign, a rescale to more
// places keeps the value, a value that is a 64-bit integer is that integer, a plain text gives the
// same value with "e0" after it, and two values compare as their digits at a common scale do.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "qvr-connect/values/decimal.hpp"

namespace fuzz = tabrix::fuzz;

namespace {

using fuzz::check;
using qvr::connect::Decimal;

bool same_parts(const Decimal& a, const Decimal& b) {
  return a.negative() == b.negative() && a.magnitude() == b.magnitude() && a.scale() == b.scale();
}

void check_decimal(std::string_view text) {
  const auto read = Decimal::parse(text);
  const auto plain = Decimal::parse_plain(text);
  if (plain) check(read && same_parts(*read, *plain));
  if (!read) {
    check(!read.error().message.empty());
    return;
  }
  const Decimal d = *read;
  check(d.magnitude() < Decimal::kMagnitudeLimit && d.scale() <= Decimal::kMaxScale);
  if (d.is_zero()) check(!d.negative());

  const std::string scaled = d.to_text_with_scale();
  const auto again = Decimal::parse(scaled);
  check(again && same_parts(*again, d));

  const std::string shortest = d.to_text();
  const auto short_read = Decimal::parse(shortest);
  check(short_read && *short_read == d && short_read->to_text() == shortest);
  check(same_parts(short_read->normalized(), d.normalized()));
  check(!shortest.starts_with("-0") || shortest.starts_with("-0."));
  check(d.normalized() == d);

  for (std::uint32_t scale = d.scale(); scale <= Decimal::kMaxScale; scale += 7) {
    const auto more = d.rescaled(scale);
    if (more) check(*more == d && more->scale() == scale);
  }
  if (const auto whole = d.to_int64()) check(Decimal::from_int(*whole) == d);

  if (plain) {
    const auto exponent = Decimal::parse_scientific(std::string(text) + "e0");
    check(exponent && same_parts(*exponent, d));
  }
}

// The digits of both at the larger scale, when both reach it, as signed comparisons go.
void check_order(const Decimal& a, const Decimal& b) {
  const std::weak_ordering order = a <=> b;
  check((b <=> a) == (0 <=> order));
  const std::uint32_t scale = a.scale() > b.scale() ? a.scale() : b.scale();
  const auto wa = a.rescaled(scale);
  const auto wb = b.rescaled(scale);
  if (!wa || !wb) return;
  std::weak_ordering expected = std::weak_ordering::equivalent;
  if (wa->negative() != wb->negative()) {
    expected = wa->negative() ? std::weak_ordering::less : std::weak_ordering::greater;
  } else {
    expected = wa->magnitude() <=> wb->magnitude();
    if (wa->negative()) expected = 0 <=> expected;
  }
  check(order == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_decimal(text);
  const std::size_t bar = text.find('|');
  if (bar == std::string_view::npos) return 0;
  const std::string_view left = text.substr(0, bar);
  const std::string_view right = text.substr(bar + 1);
  check_decimal(left);
  check_decimal(right);
  const auto a = Decimal::parse(left);
  const auto b = Decimal::parse(right);
  if (a && b) check_order(*a, *b);
  return 0;
}
