/*
 * Puts the records of a write-back into words and lists for display. The parameter, binding and
 * procedure lists differ in layout but take the wording of a value's source from one shared
 * description, so a change there shows in all three. Each list keeps its input's order and has one
 * entry per input element. The file name test at the end stands apart and looks at the path's text
 * alone.
 */
#include "desktop/writeback_lists.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <type_traits>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace qvr::desktop {

namespace {

using tabrix::core::Binding;
using tabrix::core::BindingValueSource;

constexpr std::string_view kArrow = " \u2190 ";

// The enum's number is the index into the word list of its JSON form, so the words must stay in
// the order of the enumerators.
std::string_view source_word(BindingValueSource source) {
  return tabrix::core::json_form(std::type_identity<BindingValueSource>{}).words[static_cast<std::size_t>(source)];
}

}  // namespace

// The cases run from special to general. A constant or user binding without a value falls through
// to the last part and is described by its source word, with a field if it has one.
std::string describe_binding_source(const Binding& binding) {
  if (binding.source == BindingValueSource::Const && binding.value) {
    return "const " + tabrix::core::json::to_compact(*binding.value);
  }
  if (binding.source == BindingValueSource::User && binding.value) {
    // A value that is not JSON text gives no name here, and "id" stands in for it.
    const auto name = binding.value->if_text();
    return "user " + std::string(name ? *name : std::string_view("id"));
  }
  std::string out(source_word(binding.source));
  if (!binding.field) return out;
  out += ' ';
  out += *binding.field;
  // Comparing with false leaves an unset patch unmarked; just an explicit false adds the note.
  if (binding.source == BindingValueSource::New && binding.patch == false) out += " (no patch)";
  return out;
}

// Lines follow the statement's parameters, not the bindings, so a binding used by two parameters
// appears twice and an unused one not at all.
std::vector<std::string> parameter_binding_lines(std::span<const qvr::connect::StatementParameter> parameters,
                                                 std::span<const Binding> bindings, tabrix::core::SourceType source) {
  const char marker = source == tabrix::core::SourceType::Oracle ? ':' : '@';
  std::vector<std::string> lines;
  lines.reserve(parameters.size());
  for (const auto& parameter : parameters) {
    std::string line(1, marker);
    line += parameter.name;
    line += kArrow;
    // The bounds check keeps an index past the end from reading outside the bindings; the line
    // then ends after the arrow.
    if (parameter.binding_index < bindings.size()) line += describe_binding_source(bindings[parameter.binding_index]);
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> binding_lines(std::span<const Binding> bindings) {
  std::vector<std::string> lines;
  lines.reserve(bindings.size());
  for (const auto& binding : bindings) {
    lines.push_back(binding.parameter + std::string(kArrow) + describe_binding_source(binding));
  }
  return lines;
}

std::vector<std::string> procedure_argument_texts(std::span<const Binding> bindings) {
  std::vector<std::string> texts;
  texts.reserve(bindings.size());
  for (const auto& binding : bindings) texts.push_back(binding.parameter + " = <" + describe_binding_source(binding) + ">");
  return texts;
}

std::vector<std::string> text_parameter_names(std::span<const tabrix::core::TextParameter> declared) {
  std::vector<std::string> names;
  names.reserve(declared.size());
  for (const auto& parameter : declared) names.push_back(parameter.name);
  return names;
}

// Every row gets the same message and action name, each copied into its receipt, so the result
// does not depend on the views passed in.
std::vector<StoppedStepReceipt> stopped_step_receipts(std::span<const tabrix::core::ChangeRow> rows,
                                                      std::string_view message, std::string_view action_name) {
  std::vector<StoppedStepReceipt> receipts;
  receipts.reserve(rows.size());
  for (const auto& row : rows) {
    receipts.push_back({{row.row_index, tabrix::core::WriteOutcome::Skipped, 0, std::string(message)},
                        std::string(action_name)});
  }
  return receipts;
}

// The path is lowered before the comparison, so "Sales.QVRR" matches; an ending added to the list
// must therefore be written in lower case. A plain ".json" file does not match.
bool is_report_file_name(std::string_view path) {
  static constexpr std::array<std::string_view, 3> kEndings{".qvrr", ".package.json", ".qvr-report.json"};
  const std::string lowered = tabrix::core::lower_case(path);
  return std::ranges::any_of(kEndings, [&](std::string_view ending) { return lowered.ends_with(ending); });
}

}  // namespace qvr::desktop
