#pragma once
// How the values of a dataset's row-access rules were written where their stored form differs,
// as saving a dataset's row access gathers them: a rule matches a row by the stored form of its
// field, so a value written another way is kept with the form it stands for.
//
// A plain function over what it is given; it keeps no state and is safe to call from any thread.

#include <map>
#include <span>
#include <string>
#include <vector>

#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-core/dataset/schema.hpp"

namespace tabrix::api {

/// Field name to stored form to the values written for that form, in the order met.
using RowAccessValueForms = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

/// How the values of `rules` were written where their stored form differs. A rule field (of
/// `rule_fields`) is restricted when some rule of `restricting` lists a value other than "*" for it.
/// Then for every rule of `rules`, every rule field that is a field of `schema` and every value the
/// rule lists for it: the value trimmed of White_Space at both ends, skipped when empty or "*";
/// its form is the field's key form (`engine::access_value_text`: text trimmed, a date as its normal
/// UTC date-time); when the form differs from the trimmed value and the field is restricted, the
/// trimmed value is appended under the form (a value written twice is listed twice). Each sequence
/// holds the users' rules followed by the groups'.
[[nodiscard]] RowAccessValueForms row_access_value_forms(const core::DatasetSchema& schema,
                                                         std::span<const std::string> rule_fields,
                                                         std::span<const core::RowAccessEntry> restricting,
                                                         std::span<const core::RowAccessEntry> rules);

}  // namespace tabrix::api
