#pragma once
// A dataset's settings for Ask, the feature that answers questions about a dataset: notes that
// tell the answerer what the dataset means, and which fields it may use. Stored as the schema's
// `ask`; they pass the checks of schema_checks.hpp before they are stored.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>

namespace tabrix::core {

namespace json {
struct EnumForm;
struct RecordForm;
}  // namespace json

/// A note on one field.
struct AiFieldNote {
  std::string description;  ///< what the field holds, up to 500 characters
  std::string unit;         ///< the unit of its values, up to 40 characters
  friend bool operator==(const AiFieldNote&, const AiFieldNote&) = default;
};

/// Field notes by the field's stored name, in the byte order of the names.
using AiFieldNotes = std::map<std::string, AiFieldNote>;

/// What the answerer is told about the dataset.
struct AiNotes {
  std::string row_grain;  ///< what one row stands for, up to 500 characters
  AiFieldNotes fields;
  std::string rules;  ///< rules for answering, up to 2000 characters
  friend bool operator==(const AiNotes&, const AiNotes&) = default;
};

/// What the answerer does with a field.
enum class AiFieldPolicy : std::uint8_t { Exclude, Allow };

/// Field policies by the field's stored name, in the byte order of the names.
using AiFieldPolicies = std::map<std::string, AiFieldPolicy>;

/// The schema's `ask`.
struct AskSettings {
  std::optional<AiNotes> notes;
  AiFieldPolicies field_policy;
  friend bool operator==(const AskSettings&, const AskSettings&) = default;
};

// JSON forms. Reading takes the stored texts as they are: the length limits and the field-name
// checks belong to the settings check, so a stored document that breaks them still reads.
//
// `AskSettings`: {"notes": AiNotes or null, "fieldPolicy": {name: AiFieldPolicy}}, both optional;
// written with "notes" only when present and "fieldPolicy" only when it has an entry.
// `AiNotes`: {"rowGrain", "fields": {name: AiFieldNote}, "rules"}, each optional (empty when
// absent) and always written. `AiFieldNote`: {"description", "unit"}, likewise. Texts refuse
// null. The two maps are JSON objects only; a name given twice keeps its later value. Records also
// read from the array of their members in this order, which may end early.
const json::RecordForm& json_form(std::type_identity<AiFieldNote>);
const json::RecordForm& json_form(std::type_identity<AiNotes>);
/// "exclude" or "allow"; also read from {"allow": null}.
const json::EnumForm& json_form(std::type_identity<AiFieldPolicy>);
const json::RecordForm& json_form(std::type_identity<AskSettings>);

}  // namespace tabrix::core
