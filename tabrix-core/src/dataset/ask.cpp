/*
 * Maps the ask settings, and the notes and field policies used with them, to JSON through constant
 * tables that json_form returns by type. Members marked defaulted may be missing from the input;
 * those marked skip_if_empty are left out on writing when they hold nothing.
 */
#include "tabrix-core/dataset/ask.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

constexpr FieldForm kAiFieldNoteFields[] = {
    field<&AiFieldNote::description>("description").defaulted(),
    field<&AiFieldNote::unit>("unit").defaulted(),
};
constexpr RecordForm kAiFieldNote{"struct AiFieldNote", kAiFieldNoteFields};

constexpr FieldForm kAiNotesFields[] = {
    field<&AiNotes::row_grain>("rowGrain").defaulted(),
    field<&AiNotes::fields>("fields").defaulted(),
    field<&AiNotes::rules>("rules").defaulted(),
};
constexpr RecordForm kAiNotes{"struct AiNotes", kAiNotesFields};

// The words pair with AiFieldPolicy by position. Reordering one side alone would read an excluded
// field as an allowed one.
constexpr std::string_view kAiFieldPolicyWords[] = {"exclude", "allow"};
constexpr json::EnumForm kAiFieldPolicy = json::enum_form<AiFieldPolicy>(kAiFieldPolicyWords);

constexpr FieldForm kAskSettingsFields[] = {
    field<&AskSettings::notes>("notes").skip_if_empty(),
    field<&AskSettings::field_policy>("fieldPolicy").defaulted().skip_if_empty(),
};
constexpr RecordForm kAskSettings{"struct AskSettings", kAskSettingsFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<AiFieldNote>) { return kAiFieldNote; }
const json::RecordForm& json_form(std::type_identity<AiNotes>) { return kAiNotes; }
const json::EnumForm& json_form(std::type_identity<AiFieldPolicy>) { return kAiFieldPolicy; }
const json::RecordForm& json_form(std::type_identity<AskSettings>) { return kAskSettings; }

}  // namespace tabrix::core
