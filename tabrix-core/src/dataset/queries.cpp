/*
 * Builds the EXEC statement that replays a query, and the literals that go into it.
 * build_exec_statement checks each argument's name, then takes the literal from parameter_literal
 * for a fixed argument or from the caller's inputs otherwise. parameter_literal parses the type
 * name and writes a single value or a list through scalar_literal, which turns relative dates into
 * plain ones by way of resolve_token_text. Errors travel up as message texts, and the first one
 * ends the build.
 */
#include "tabrix-core/dataset/queries.hpp"
#include "text/ascii.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/source/reload.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/cell/value.hpp"

namespace tabrix::core {
namespace {

std::string upper_trimmed(std::string_view s) {
  std::string out(trim_white_space(s));
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// The values index both word arrays below: scalar_of casts a position in kScalarUpper to a Scalar,
// and error messages look up kScalarLower by it. All three must keep the same order.
enum class Scalar : std::uint8_t { Text, Number, Date, Boolean };
constexpr std::array<std::string_view, 4> kScalarUpper = {"TEXT", "NUMBER", "DATE", "BOOLEAN"};
constexpr std::array<std::string_view, 4> kScalarLower = {"text", "number", "date", "boolean"};

struct ParameterType {
  Scalar scalar;
  bool list;
};

std::optional<Scalar> scalar_of(std::string_view upper) {
  for (std::size_t i = 0; i < kScalarUpper.size(); ++i)
    if (upper == kScalarUpper[i]) return static_cast<Scalar>(i);
  return std::nullopt;
}

// One " LIST" at most: a list of lists is no parameter type, which also keeps the literal of a
// value one level deep whatever the type name holds.
std::optional<ParameterType> parameter_type(std::string_view given) {
  constexpr std::string_view kList = " LIST";
  std::string upper = upper_trimmed(given);
  bool list = false;
  if (upper.ends_with(kList)) {
    list = true;
    // Trims again, so several spaces before LIST do no harm. "text list list" leaves "TEXT LIST",
    // which scalar_of does not know.
    upper = upper_trimmed(std::string_view(upper).substr(0, upper.size() - kList.size()));
  }
  auto scalar = scalar_of(upper);
  if (!scalar) return std::nullopt;
  return ParameterType{*scalar, list};
}

// A quote inside is doubled, so a"b becomes "a""b". Otherwise it would end the literal and the
// remaining text would be read as part of the statement.
std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Only the closing bracket can end the name, so only it is doubled: a]b becomes [a]]b].
std::string bracketed(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '[';
  for (char c : name) {
    if (c == ']') out += ']';
    out += c;
  }
  out += ']';
  return out;
}

// YYYY-MM-DD, or a date-time of the shapes of read_date_time without a zone, whose fraction may
// run to nanoseconds here: a replay argument is quoted as written, and digits past the
// milliseconds cannot make a date-time impossible.
bool reads_as_date(std::string_view text) {
  constexpr std::size_t kWithMillis = 23;
  constexpr std::size_t kWithNanos = 29;
  // YYYY-MM-DDTHH:MM:SS.mmm takes 23 bytes. Up to six more are checked to be digits and dropped
  // for the test only; a longer text goes on uncut.
  if (text.size() > kWithMillis && text.size() <= kWithNanos) {
    if (!std::ranges::all_of(text.substr(kWithMillis), is_ascii_digit)) return false;
    text = text.substr(0, kWithMillis);
  }
  if (!is_iso_date_time_prefix(text)) return false;
  // Ten bytes are a date alone, which from_civil checks against the calendar, so 30 February is
  // refused. number does not test its characters and relies on the prefix check above.
  if (text.size() != 10) return read_date_time(text).has_value();
  auto number = [&](std::size_t from, std::size_t count) {
    unsigned n = 0;
    for (std::size_t i = from; i < from + count; ++i) n = n * 10 + static_cast<unsigned>(text[i] - '0');
    return n;
  };
  return NaiveDateTime::from_civil(number(0, 4), number(5, 2), number(8, 2)).has_value();
}

// A whole JSON number as a day count; counts beyond the signed range stay beyond the limit.
std::optional<std::int64_t> whole_days(const json::Value* days) {
  if (days == nullptr) return std::nullopt;
  if (const auto* u = days->if_unsigned())
    return *u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(*u);
  if (const auto* s = days->if_signed()) return *s;
  return std::nullopt;
}

std::expected<std::string, std::string> relative_date_literal(const json::Object& object,
                                                              const std::optional<NaiveDateTime>& today) {
  if (!today) return std::unexpected(std::string("a relative date is only for a read"));
  const json::Value* token = object.find("token");
  // A missing token, or one that is no text, goes on as an empty text. That is no token name, so
  // resolve_token_text refuses it.
  std::optional<std::string_view> token_text = token != nullptr ? token->if_text() : std::nullopt;
  auto date = resolve_token_text(token_text.has_value() ? std::string_view(*token_text) : std::string_view(),
                                 whole_days(object.find("days")), *today);
  if (!date) return std::unexpected(std::move(date.error()));
  return quoted(format_bound_date(*date, false));
}

bool is_relative_date(const json::Value& value) {
  const json::Object* object = value.if_object();
  if (object == nullptr) return false;
  const json::Value* kind = object->find("kind");
  // A kind that is no text gives an empty optional, which compares unequal to the word.
  return kind != nullptr && kind->if_text() == "relative";
}

// NULL stands for a null of any type. Otherwise the value must already be of the kind the type
// asks for; nothing is converted, and a mismatch leaves the switch for the shared message: 5 for a
// text parameter gives "5 is not a text".
std::expected<std::string, std::string> scalar_literal(Scalar scalar, const json::Value& value,
                                                       const std::optional<NaiveDateTime>& today) {
  if (value.is_null()) return std::string("NULL");
  switch (scalar) {
    case Scalar::Text:
      if (std::optional<std::string_view> text = value.if_text()) return quoted(*text);
      break;
    case Scalar::Date:
      if (std::optional<std::string_view> text = value.if_text()) {
        std::string_view trimmed = trim_white_space(*text);
        if (reads_as_date(trimmed)) return quoted(trimmed);
      } else if (is_relative_date(value)) {
        // The object pointer is not null here, since is_relative_date has just found an object.
        return relative_date_literal(*value.if_object(), today);
      }
      break;
    case Scalar::Number:
      if (auto number = value.as_f64()) return format_number(*number);
      break;
    case Scalar::Boolean:
      if (const bool* b = value.if_bool()) return std::string(*b ? "TRUE" : "FALSE");
      break;
  }
  return std::unexpected(
      fmt::format("{} is not a {}", json::to_compact(value), kScalarLower[static_cast<std::size_t>(scalar)]));
}

// ASCII only, so a folder name with other letters gets brackets.
bool is_identifier(std::string_view s) noexcept {
  if (s.empty() || is_ascii_digit(s.front())) return false;
  for (char c : s)
    if (!(is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) return false;
  return true;
}

}  // namespace

// For a list type, null gives NULL for the whole list, while a null element gives NULL inside it.
// A single value is taken as a list of one: 5 for "number list" gives [5], and an empty array
// gives [].
std::expected<std::string, std::string> parameter_literal(std::string_view type_name, const json::Value& value,
                                                          const std::optional<NaiveDateTime>& today) {
  auto type = parameter_type(type_name);
  if (!type) return std::unexpected(fmt::format("'{}' is not a replay parameter type", type_name));
  if (!type->list) return scalar_literal(type->scalar, value, today);
  if (value.is_null()) return std::string("NULL");

  std::string out = "[";
  auto append = [&](const json::Value& element) -> std::expected<void, std::string> {
    auto literal = scalar_literal(type->scalar, element, today);
    if (!literal) return std::unexpected(std::move(literal.error()));
    // The text starts as the opening bracket alone, so a longer one already holds an element and
    // needs a comma.
    if (out.size() > 1) out += ", ";
    out += *literal;
    return {};
  };
  if (const json::Array* elements = value.if_array()) {
    for (const json::Value& element : *elements)
      if (auto r = append(element); !r) return std::unexpected(std::move(r.error()));
  } else if (auto r = append(value); !r) {
    return std::unexpected(std::move(r.error()));
  }
  out += ']';
  return out;
}

std::expected<NaiveDateTime, std::string> resolve_token_text(std::string_view token,
                                                             std::optional<std::int64_t> days,
                                                             const NaiveDateTime& today) {
  // The position of a name is cast to RelativeToken, so the order must follow the enumerators.
  // Names match with their exact letter case.
  static constexpr std::array<std::string_view, 8> kNames = {
      "today", "yesterday", "startOfWeek", "startOfMonth", "startOfQuarter", "startOfYear", "startOfLastMonth",
      "daysAgo"};
  std::optional<RelativeToken> found;
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (token == kNames[i]) found = static_cast<RelativeToken>(i);
  if (!found) return std::unexpected(fmt::format("'{}' is not a relative date token", token));
  // The count is required for daysAgo alone, and its presence is tested before it is read.
  if (*found == RelativeToken::DaysAgo && (!days || *days < 0 || *days > kMaxDaysAgo))
    return std::unexpected(fmt::format("daysAgo needs days between 0 and {}", kMaxDaysAgo));
  auto date = resolve_relative_token(*found, days, today);
  if (!date) return std::unexpected(std::string("the date is out of range"));
  return *date;
}

// A blank qualifier counts as none. The name is always bracketed, the folder only when it is no
// plain identifier: Sales.[Q1], but [My Data].[Q1].
std::string format_qualified_name(std::optional<std::string_view> qualifier, std::string_view name) {
  std::string_view folder = qualifier ? trim_white_space(*qualifier) : std::string_view();
  if (folder.empty()) return bracketed(name);
  std::string out = is_identifier(folder) ? std::string(folder) : bracketed(folder);
  out += '.';
  out += bracketed(name);
  return out;
}

// Leading @ signs and ASCII letter case do not count, so " region " matches "@Region". Only the
// asked name is trimmed.
bool same_parameter_name(std::string_view declared, std::string_view asked) noexcept {
  return equal_ignoring_ascii_case(skip_leading_ats(declared), skip_leading_ats(trim_white_space(asked)));
}

// Leading @ signs are optional, but a letter or underscore must follow them: "@from_1" and "a"
// pass, "@" and "@1a" do not.
bool is_parameter_name(std::string_view name) {
  std::size_t i = 0;
  while (i < name.size() && name[i] == '@') ++i;
  if (i == name.size()) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[i])) return false;
  for (++i; i < name.size(); ++i)
    if (!letter(name[i]) && !(name[i] >= '0' && name[i] <= '9')) return false;
  return true;
}

std::expected<std::string, std::string> build_exec_statement(std::span<const ReplayArg> args,
                                                             std::optional<std::string_view> folder,
                                                             std::string_view name,
                                                             const std::map<std::string, std::string>& inputs,
                                                             const std::optional<NaiveDateTime>& today) {
  std::string out = "EXEC " + format_qualified_name(folder, name);
  bool first = true;
  // The separator is chosen when an argument is really added, so one that is left out leaves no
  // stray comma: EXEC [Q1] @a = 1, @b = 2;
  auto add = [&](std::string_view arg_name, std::string_view literal) {
    out += first ? " " : ", ";
    first = false;
    out += arg_name;
    out += " = ";
    out += literal;
  };
  for (const ReplayArg& arg : args) {
    // The name goes into the statement as it is, so only a parameter name may: anything else
    // could change what the statement does.
    if (!is_parameter_name(arg.name)) return std::unexpected(fmt::format("'{}' is not a replay parameter name", arg.name));
    if (arg.kind == ReplayArgKind::Fixed) {
      auto literal = parameter_literal(arg.type, arg.value ? *arg.value : json::Value(), today);
      if (!literal) return std::unexpected(std::move(literal.error()));
      add(arg.name, *literal);
      continue;
    }
    // The inputs must already be finished literals, as they go in unchanged. Names match without
    // regard to ASCII case, but an @ must be on both sides or neither. The first match in map
    // order is used, and an argument without one is left out of the statement.
    for (const auto& [input_name, literal] : inputs)
      if (equal_ignoring_ascii_case(input_name, arg.name)) {
        add(arg.name, literal);
        break;
      }
  }
  out += ';';
  return out;
}

namespace {
// Paired with ReplayArgKind by position, so the order must follow the enumerators.
constexpr std::string_view kReplayArgKindWords[] = {"fixed", "input"};
constexpr json::EnumForm kReplayArgKind = json::enum_form<ReplayArgKind>(kReplayArgKindWords);

constexpr json::FieldForm kReplayArgFields[] = {
    json::field<&ReplayArg::name>("name"),
    json::field<&ReplayArg::type>("type"),
    json::field<&ReplayArg::kind>("kind"),
    json::field<&ReplayArg::required>("required").defaulted(),
    json::field<&ReplayArg::default_value>("default").skip_if_empty(),
    json::field<&ReplayArg::value>("value").skip_if_empty(),
};
constexpr json::RecordForm kReplayArg{"struct ReplayArg", kReplayArgFields};
}  // namespace

const json::EnumForm& json_form(std::type_identity<ReplayArgKind>) { return kReplayArgKind; }
const json::RecordForm& json_form(std::type_identity<ReplayArg>) { return kReplayArg; }

}  // namespace tabrix::core
