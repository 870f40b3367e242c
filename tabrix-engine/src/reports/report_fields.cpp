/*
 * Files a mentioned field name under the id of its dataset, dropping mentions whose dataset is
 * unknown or whose field is empty.
 */
#include "reports/report_fields.hpp"

namespace tabrix::engine {

void note_report_field(const core::DatasetNameTable& names, MentionedFields& mentioned,
                       std::optional<std::string_view> dataset, std::optional<std::string_view> field) {
  if (!dataset) return;
  const auto id = names.find(*dataset);
  if (id == names.end() || !field || field->empty()) return;
  mentioned[id->second].emplace_back(*field);
}

}  // namespace tabrix::engine
