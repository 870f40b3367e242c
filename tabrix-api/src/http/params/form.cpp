/*
 * Reads query strings in two stages: the text is cut into name and value pieces and decoded, then
 * read_query_form matches the decoded pairs to a form's parameters and has each one store its
 * value in the record. The read_param_text overloads convert a single value and leave the output
 * untouched on failure. Splitting comes before decoding, so an escaped "&" or "=" stays part of
 * its name or value.
 */
#include "tabrix-api/http/params/form.hpp"

#include <algorithm>
#include <limits>

#include "tabrix-core/text/byte_encoding.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace tabrix::api {
namespace {

std::string form_bytes(std::string_view raw) {
  // A "+" is a space in a form; spaces decode to themselves, so swapping first changes no escape.
  std::string spaced(raw);
  // Swapping after the decoding would also turn an escaped plus into a space; in this order
  // "a+b%2Bc" gives "a b+c".
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return core::percent_decode(spaced);
}

std::string form_decoded(std::string_view raw) {
  std::string bytes = form_bytes(raw);
  if (core::utf8::is_well_formed(bytes)) return bytes;
  // Escapes can produce any bytes, so malformed ones are replaced to keep the result valid UTF-8.
  return core::utf8::replace_malformed(bytes);
}

// Calls `each` with the name and value of every piece of the query, both as written; stops at the
// first call that answers true.
template <class Each>
void for_each_query_piece(std::string_view query, Each each) {
  // "a=1&&b" gives a with "1" and b with an empty value; the empty piece between is skipped. Only
  // the first "=" splits, so "a=b=c" has the value "b=c".
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (each(name, value)) return;
  }
}

constexpr std::string_view kEmptyNumber = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kNumberTooLarge = "number too large to fit in target type";

// Reads decimal digits after at most one "+"; a minus sign is an invalid digit. The limit must be
// at least 9, or the subtraction in the overflow test would wrap.
std::expected<std::uint64_t, std::string_view> whole_number(std::string_view text, std::uint64_t most) {
  if (text.empty()) return std::unexpected(kEmptyNumber);
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(kInvalidDigit);
  }
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(kInvalidDigit);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so n never wraps. With a limit of 4294967295 and n at 429496729,
    // a next digit 5 gives the bound 429496729 and passes, while 6 gives 429496728 and is too
    // large.
    if (n > (most - digit) / 10) return std::unexpected(kNumberTooLarge);
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

// A "+" is not turned into a space here, unlike in form_bytes.
std::string percent_decoded(std::string_view raw) { return core::percent_decode(raw); }

std::string_view target_query(std::string_view target) noexcept {
  const std::size_t mark = target.find('?');
  // Only the first "?" splits; later ones belong to the query.
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

std::vector<QueryPair> decode_query_pairs(std::string_view query) {
  std::vector<QueryPair> pairs;
  for_each_query_piece(query, [&pairs](std::string_view name, std::string_view value) {
    pairs.push_back({form_decoded(name), form_decoded(value)});
    return false;
  });
  return pairs;
}

std::optional<std::string> query_value_bytes(std::string_view query, std::string_view name) {
  std::optional<std::string> found;
  for_each_query_piece(query, [&found, name](std::string_view given, std::string_view value) {
    // Names are compared decoded, and the first match wins. Its value is returned as raw decoded
    // bytes, without the UTF-8 repair that decode_query_pairs makes.
    if (form_decoded(given) != name) return false;
    found = form_bytes(value);
    return true;
  });
  return found;
}

std::expected<void, std::string_view> read_param_text(std::string_view text, std::uint64_t& out) {
  auto n = whole_number(text, std::numeric_limits<std::uint64_t>::max());
  if (!n) return std::unexpected(n.error());
  out = *n;
  return {};
}

std::expected<void, std::string_view> read_param_text(std::string_view text, std::uint32_t& out) {
  auto n = whole_number(text, std::numeric_limits<std::uint32_t>::max());
  if (!n) return std::unexpected(n.error());
  // The limit given to whole_number makes this cast lossless.
  out = static_cast<std::uint32_t>(*n);
  return {};
}

std::expected<void, std::string_view> read_param_text(std::string_view text, bool& out) {
  if (text == "true" || text == "false") {
    out = text == "true";
    return {};
  }
  return std::unexpected("provided string was not `true` or `false`");
}

std::expected<void, std::string_view> read_param_text(std::string_view text, std::string& out) {
  out.assign(text);
  return {};
}

std::string QueryRejection::body() const { return "Failed to deserialize query string: " + failure; }

std::expected<void, QueryRejection> read_query_form(std::span<const QueryPair> pairs, void* record,
                                                    const QueryForm& form) {
  // Bit i is set once parameter i has been met. The shift is defined only for i below 64, which
  // caps a form at 64 parameters.
  std::uint64_t met = 0;
  for (const QueryPair& pair : pairs) {
    std::size_t i = 0;
    while (i < form.params.size() && !form.params[i].answers_to(pair.name)) ++i;
    // Names that no parameter answers to are ignored.
    if (i == form.params.size()) continue;
    const ParamForm& p = form.params[i];
    const std::uint64_t bit = std::uint64_t{1} << i;
    // Two different names answered by the same parameter count as a duplicate too, reported under
    // the parameter's own name.
    if (met & bit) return std::unexpected(QueryRejection{"duplicate field `" + std::string(p.name) + "`"});
    met |= bit;
    // Values read before a failure stay in the record, so the caller must not use it after an
    // error.
    if (auto r = p.read(pair.value, record); !r) {
      std::string failure = pair.name;
      failure += ": ";
      failure += r.error();
      return std::unexpected(QueryRejection{std::move(failure)});
    }
  }
  // Runs after all pairs, so a bad or repeated value is reported before a missing one; of several
  // missing, the first in form order is named.
  for (std::size_t i = 0; i < form.params.size(); ++i)
    if (form.params[i].presence == ParamPresence::Required && !(met & (std::uint64_t{1} << i)))
      return std::unexpected(QueryRejection{"missing field `" + std::string(form.params[i].name) + "`"});
  return {};
}

}  // namespace tabrix::api
