/*
 * Turns the input values given for a replay into plain texts, keyed by argument name.
 * resolve_replay_inputs matches each JSON member to an Input argument of the binding and passes
 * its value, with the argument's type, to resolve_input_text. That function parses the value, lets
 * date_like decide whether it is a date, and sends relative and date values through resolve_bound
 * with the caller's `today`. The first failure ends the work and comes back as a message.
 */
#include "tabrix-core/dataset/replay_inputs.hpp"

#include <fmt/format.h>

#include <span>
#include <string_view>
#include <utility>

#include "tabrix-core/dataset/queries.hpp"
#include "tabrix-core/source/reload.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace tabrix::core {
namespace {

// The argument's QVQL type decides, so that a bare date text is checked as one; an input's own
// "type" may say so too where the type is a text one.
bool date_like(std::string_view upper, const InputValue& value, bool& date_time_form) {
  // DATETIME also starts with DATE, so the longer word is tested on its own: DATETIME2 sets
  // date_time_form and returns true, while DATE returns true with date_time_form left false. The
  // test is case-sensitive, so the caller passes upper case.
  date_time_form = upper.starts_with("DATETIME") || value.type == ValueType::Datetime;
  return date_time_form || upper.starts_with("DATE") || value.type == ValueType::Date;
}

}  // namespace

std::expected<std::string, std::string> resolve_input_text(const json::Value& input, std::string_view type,
                                                           const NaiveDateTime& today) {
  auto value = json::read_json_value<InputValue>(input);
  if (!value) return std::unexpected(value.error().to_string());
  const std::string upper = upper_case(trim_white_space(type));
  bool date_time_form = false;
  const bool dated = date_like(upper, *value, date_time_form);
  switch (value->kind) {
    case ValueKind::Relative:
      return resolve_bound(*value, today, date_time_form);
    case ValueKind::Fixed: {
      if (value->values) return std::unexpected(std::string("a list is no input value"));
      if (!value->value || value->value->is_null()) return std::unexpected(std::string("a fixed input needs a value"));
      // Dates go first, since a date given as text would otherwise leave unchecked through the
      // text branch below.
      if (dated) return resolve_bound(*value, today, date_time_form);
      const json::Value& given = *value->value;
      if (const bool* flag = given.if_bool()) return std::string(*flag ? "TRUE" : "FALSE");
      if (auto text = given.if_text()) return std::string(*text);
      if (given.is_number()) return json::to_compact(given);
      return std::unexpected(std::string("a list is no input value"));
    }
    case ValueKind::Null: return std::unexpected(std::string("a null input has no value here"));
    case ValueKind::LastRun: return std::unexpected(std::string("a lastRun input has no value here"));
  }
  return std::unexpected(std::string("a fixed input needs a value"));
}

std::expected<std::map<std::string, std::string>, std::string> resolve_replay_inputs(const ReplayBinding& binding,
                                                                                     const json::Object& inputs,
                                                                                     const NaiveDateTime& today) {
  std::map<std::string, std::string> out;
  for (const json::Member& member : inputs) {
    const std::string_view name = member.name;
    // The loop runs over the inputs given, not over the arguments, so an Input argument that got
    // no value is absent from the result and raises no error here.
    const ReplayArg* arg = find_parameter(std::span<const ReplayArg>(binding.args), name);
    if (arg == nullptr || arg->kind != ReplayArgKind::Input)
      return std::unexpected(fmt::format("[{}] has no input {}", binding.name, name));
    auto text = resolve_input_text(member.value, arg->type, today);
    if (!text) return std::unexpected(fmt::format("{}: {}", arg->name, text.error()));
    // The key is the binding's own spelling of the name. If two members match the same argument,
    // the later one wins.
    out.insert_or_assign(arg->name, std::move(*text));
  }
  return out;
}

}  // namespace tabrix::core
