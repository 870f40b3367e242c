/*
 * Maps replay bindings and query definitions to and from JSON objects through constant tables that
 * pair each struct member with its key. The json_form overloads at the end hand out these tables,
 * and the type_identity argument selects which one, so code that reads or writes JSON needs no
 * instance of the struct.
 */
#include "tabrix-core/dataset/query_definition.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

constexpr FieldForm kReplayBindingFields[] = {
    field<&ReplayBinding::replay_query_id>("replayQueryId"),
    field<&ReplayBinding::folder>("folder").skip_if_empty(),
    field<&ReplayBinding::name>("name"),
    field<&ReplayBinding::args>("args"),
};
constexpr RecordForm kReplayBinding{"struct ReplayBinding", kReplayBindingFields};

// An empty column list may go unwritten, so its key must also be allowed to be absent on reading:
// that is why columns carries both marks.
constexpr FieldForm kQueryDefinitionFields[] = {
    field<&QueryDefinition::text>("text"),
    field<&QueryDefinition::result_set>("resultSet"),
    field<&QueryDefinition::owner_user_id>("ownerUserId"),
    field<&QueryDefinition::columns>("columns").defaulted().skip_if_empty(),
    field<&QueryDefinition::refresh>("refresh").defaulted(),
    field<&QueryDefinition::sources>("sources").defaulted(),
    field<&QueryDefinition::replay>("replay").skip_if_empty(),
};
constexpr RecordForm kQueryDefinition{"struct QueryDefinition", kQueryDefinitionFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<ReplayBinding>) { return kReplayBinding; }
const json::RecordForm& json_form(std::type_identity<QueryDefinition>) { return kQueryDefinition; }

}  // namespace tabrix::core
