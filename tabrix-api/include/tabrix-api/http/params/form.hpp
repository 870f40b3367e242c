#pragma once
// Query strings read into a route's parameter record.
//
// A route that takes options after the "?" of its request target declares a plain record with one
// member per parameter and describes it once, as a table of its parameters (`query_form`, beside
// the record). One reader works from every such table: it decodes the query string as an HTML
// form encodes it, matches the names exactly, converts each value by its member's type and refuses
// a query string that does not fit with `QueryRejection`, before the route's handler runs.
//
// Describing a record:
//
//   struct PagesQuery { std::optional<std::uint64_t> owner; std::uint64_t cursor = 0; };
//   const QueryForm& query_form(std::type_identity<PagesQuery>);      // in the header
//
//   constexpr ParamForm kPagesParams[] = {                             // in the .cpp
//       param<&PagesQuery::owner>("owner"),
//       param<&PagesQuery::cursor>("cursor").defaulted(),
//   };
//   constexpr QueryForm kPages{kPagesParams};
//   const QueryForm& query_form(std::type_identity<PagesQuery>) { return kPages; }
//
// A member of type std::optional<X> is optional (absent: nothing); every other member is required
// unless `.defaulted()`, when an absent parameter leaves the value the member has in a
// value-initialised record. Members are whole numbers (std::uint64_t, std::uint32_t), flags (bool)
// or texts (std::string). The meaning of a value, and any check beyond its type, is the route's.
//
// Everything here is pure and safe to call from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tabrix::api {

// ---------------------------------------------------------------------------------------------
// Form decoding

/// One name=value pair of a query string, both decoded.
struct QueryPair {
  std::string name;
  std::string value;
  friend bool operator==(const QueryPair&, const QueryPair&) = default;
};

/// `raw` with every "%" followed by two hexadecimal digits made that byte; every other byte, "+"
/// and a "%" without its digits included, stays as it is. The bytes need not be UTF-8.
[[nodiscard]] std::string percent_decoded(std::string_view raw);

/// The query component of a request target: the text after its first "?"; empty without one.
[[nodiscard]] std::string_view target_query(std::string_view target) noexcept;

/// The pairs of a query string in their order, decoded as application/x-www-form-urlencoded: split
/// at every "&" with empty pieces skipped, each piece split at its first "=" (none: the value is
/// empty), then "+" read as a space, "%" with two hexadecimal digits as that byte (any other "%"
/// stays as it is), and the bytes read as UTF-8 with each malformed sequence replaced by U+FFFD.
/// Never fails; every name and value is well-formed UTF-8.
[[nodiscard]] std::vector<QueryPair> decode_query_pairs(std::string_view query);

/// The value of the first pair of `query` whose name `decode_query_pairs` decodes to `name`,
/// decoded as there but with malformed UTF-8 left as it came: for a value whose own reader checks
/// its text, so that such bytes meet that reader's refusal instead of reading as U+FFFD. Nothing
/// when no pair has that name.
[[nodiscard]] std::optional<std::string> query_value_bytes(std::string_view query, std::string_view name);

// ---------------------------------------------------------------------------------------------
// Values from text. Each conversion gives the refusal's fixed message on failure.

/// Decimal digits with at most one leading "+", up to 18446744073709551615. Faults are found left
/// to right: "invalid digit found in string", "number too large to fit in target type"; an empty
/// text is "cannot parse integer from empty string".
[[nodiscard]] std::expected<void, std::string_view> read_param_text(std::string_view text, std::uint64_t& out);
/// As the 64-bit number, up to 4294967295.
[[nodiscard]] std::expected<void, std::string_view> read_param_text(std::string_view text, std::uint32_t& out);
/// Exactly "true" or "false"; otherwise "provided string was not `true` or `false`".
[[nodiscard]] std::expected<void, std::string_view> read_param_text(std::string_view text, bool& out);
/// Any text, unchanged (not trimmed).
[[nodiscard]] std::expected<void, std::string_view> read_param_text(std::string_view text, std::string& out);

template <class V>
[[nodiscard]] std::expected<void, std::string_view> read_param_text(std::string_view text, std::optional<V>& out) {
  return read_param_text(text, out.emplace());
}

// ---------------------------------------------------------------------------------------------
// Descriptions

enum class ParamPresence : std::uint8_t {
  Optional,   ///< absent: nothing
  Defaulted,  ///< absent: the member's initialiser in the record
  Required,   ///< absent: "missing field `name`"
};

/// One parameter of a record.
struct ParamForm {
  std::string_view name;
  /// Further names the parameter is also read from (empty entries unused). Whichever name a query
  /// string uses, it gives the one parameter.
  std::string_view further_names[2] = {};
  ParamPresence presence = ParamPresence::Required;
  /// Converts a present value's text into the member of `record`.
  std::expected<void, std::string_view> (*read)(std::string_view text, void* record) = nullptr;

  [[nodiscard]] constexpr bool answers_to(std::string_view given) const noexcept {
    if (given == name) return true;
    for (std::string_view further : further_names)
      if (!further.empty() && given == further) return true;
    return false;
  }
};

/// The most parameters one record may list: the reader notes the parameters met in one word.
inline constexpr std::size_t kMaxQueryParams = 64;

/// A record's parameters in declaration order.
struct QueryForm {
  std::span<const ParamForm> params;

  template <std::size_t N>
    requires(N <= kMaxQueryParams)
  constexpr QueryForm(const ParamForm (&table)[N]) : params(table) {}  // NOLINT: tables convert
};

namespace detail {
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
}  // namespace detail

template <auto P>
struct ParamBuilder;

/// Builds the description of the member `P` (a pointer to a data member); converts to ParamForm.
template <class T, class M, M T::*P>
struct ParamBuilder<P> {
  ParamForm form;

  constexpr explicit ParamBuilder(std::string_view name) {
    form.name = name;
    form.presence = detail::kIsOptional<M> ? ParamPresence::Optional : ParamPresence::Required;
    form.read = [](std::string_view text, void* record) { return read_param_text(text, static_cast<T*>(record)->*P); };
  }

  /// Absent: the value the member has in a value-initialised T (its initialiser in the struct).
  constexpr ParamBuilder defaulted() const {
    static_assert(!detail::kIsOptional<M>, "an optional parameter is absent as nothing");
    ParamBuilder b = *this;
    b.form.presence = ParamPresence::Defaulted;
    return b;
  }
  /// A further name the parameter is read from (two at most).
  constexpr ParamBuilder also_named(std::string_view further) const {
    ParamBuilder b = *this;
    (b.form.further_names[0].empty() ? b.form.further_names[0] : b.form.further_names[1]) = further;
    return b;
  }

  constexpr operator ParamForm() const { return form; }  // NOLINT: descriptions list builders
};

template <auto P>
constexpr ParamBuilder<P> param(std::string_view name) {
  return ParamBuilder<P>(name);
}

template <class T>
concept QueryDescribed = requires { query_form(std::type_identity<T>{}); };

// ---------------------------------------------------------------------------------------------
// Reading

/// Why a query string does not fit a record; the route answers it itself, as it stands, before its
/// handler runs (it is not one of the routes' `ApiError` refusals).
struct QueryRejection {
  static constexpr std::uint16_t kStatus = 400;
  static constexpr std::string_view kContentType = "text/plain; charset=utf-8";

  /// "duplicate field `owner`", "missing field `field`", or the name as written, ": " and the
  /// conversion's message ("limit: invalid digit found in string").
  std::string failure;

  /// The answer's body: "Failed to deserialize query string: " and the failure.
  [[nodiscard]] std::string body() const;

  friend bool operator==(const QueryRejection&, const QueryRejection&) = default;
};

/// Reads the pairs into `record`, which holds the value-initialised record of `form`. Pairs whose
/// name is none of the form's are skipped; a parameter met twice (under any of its names) is
/// refused before its value is converted; a required parameter never met is refused at the end.
[[nodiscard]] std::expected<void, QueryRejection> read_query_form(std::span<const QueryPair> pairs, void* record,
                                                                  const QueryForm& form);

/// The record T from the query string of `target` (all of it when it is only a path).
template <QueryDescribed T>
[[nodiscard]] std::expected<T, QueryRejection> read_query_params(std::string_view target) {
  const std::vector<QueryPair> pairs = decode_query_pairs(target_query(target));
  T out{};
  if (auto r = read_query_form(pairs, &out, query_form(std::type_identity<T>{})); !r)
    return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace tabrix::api
