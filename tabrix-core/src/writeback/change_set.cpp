/*
 * Describes the JSON shape of a set of changed rows, with one table of members per record that
 * json_form hands out by type.
 */
#include "tabrix-core/writeback/change_set.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

// Only `kind` has no default, so a row may leave out the other members when read. `new_` has its
// underscore because `new` is a C++ keyword; the JSON name is plain.
constexpr FieldForm kChangeRowFields[] = {
    field<&ChangeRow::row_index>("rowIndex").defaulted(),
    field<&ChangeRow::kind>("kind"),
    field<&ChangeRow::row_id>("rowId").defaulted(),
    field<&ChangeRow::version>("version").defaulted(),
    field<&ChangeRow::key>("key").defaulted(),
    field<&ChangeRow::old>("old").defaulted(),
    field<&ChangeRow::new_>("new").defaulted(),
    field<&ChangeRow::cleared>("cleared").defaulted(),
};
constexpr RecordForm kChangeRow{"struct ChangeRow", kChangeRowFields};

constexpr FieldForm kChangeSetFields[] = {field<&ChangeSet::rows>("rows")};
constexpr RecordForm kChangeSet{"struct ChangeSet", kChangeSetFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<ChangeRow>) { return kChangeRow; }
const json::RecordForm& json_form(std::type_identity<ChangeSet>) { return kChangeSet; }

}  // namespace tabrix::core
