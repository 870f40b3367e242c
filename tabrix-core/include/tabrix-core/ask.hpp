#pragma once
// A dataset's settings for Ask, the feature that answers questions about a dataset: notes that
// tell the answerer what the dataset means, and which fields it may use. Stored as the schema's
// `ask`; they pass the checks of schema_checks.hpp before they are stored.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tabrix::core {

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

}  // namespace tabrix::core
