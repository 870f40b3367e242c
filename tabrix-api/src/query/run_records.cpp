/*
 * Constant tables pair the members of the runner's binding records with their JSON member names,
 * and the `json_form` overloads hand out references to those tables. A statement's form names its
 * reads, columns and indexes, and the records inside them are described by the other forms here.
 * The tables are built at compile time and never change, so the references stay valid for the
 * whole program and need no lock or order of calls.
 */
#include "query/run_records.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::query {
namespace {

using core::json::field;
using core::json::FieldForm;
using core::json::RecordForm;

// The words of the result column types, in the order of the value kinds' codes.
constexpr std::string_view kValueKindWords[] = {"text", "number", "date", "boolean", "any"};
// The pairing is by position alone, so inserting or reordering a kind means moving its word to the
// same place; otherwise later kinds are written under a neighbour's word.
constexpr core::json::EnumForm kValueKind = core::json::enum_form<ValueKind>(kValueKindWords);

constexpr FieldForm kColumnOriginFields[] = {
    field<&ColumnOrigin::dataset>("datasetId"),
    field<&ColumnOrigin::column>("field"),
};
constexpr RecordForm kColumnOrigin{"struct ColumnSource", kColumnOriginFields};

constexpr FieldForm kResultColumnFields[] = {
    field<&ResultColumn::name>("name"),
    field<&ResultColumn::kind>("type"),
    field<&ResultColumn::origin>("source").skip_if_empty(),
};
constexpr RecordForm kResultColumn{"struct Column", kResultColumnFields};

// The order of the entries is both the order of writing and the order of the array form, so moving
// one changes both.
constexpr FieldForm kDatasetReadFields[] = {
    field<&DatasetRead::dataset>("datasetId"),
    field<&DatasetRead::folder>("folder").element_needed(),
    field<&DatasetRead::name>("name"),
    field<&DatasetRead::columns>("fields"),
};
constexpr RecordForm kDatasetRead{"struct DatasetRead", kDatasetReadFields};

constexpr FieldForm kIndexUseFields[] = {
    field<&DatasetIndexes::dataset>("datasetId"),
    field<&DatasetIndexes::names>("fields"),
};
constexpr RecordForm kIndexUse{"struct IndexUse", kIndexUseFields};

constexpr FieldForm kBoundStatementFields[] = {
    field<&StatementBinding::statement>("statement"),
    field<&StatementBinding::canonical_text>("canonicalText"),
    field<&StatementBinding::reads>("reads"),
    field<&StatementBinding::columns>("columns"),
    field<&StatementBinding::row_level>("rowLevel"),
    field<&StatementBinding::estimated_rows>("estimatedRows").element_needed(),
    field<&StatementBinding::indexes>("indexes"),
};
constexpr RecordForm kBoundStatement{"struct BoundStatement", kBoundStatementFields};

}  // namespace

// The argument carries no value: its type alone picks the overload, so a form can be found without
// having a record.
const core::json::EnumForm& json_form(std::type_identity<ValueKind>) { return kValueKind; }
const RecordForm& json_form(std::type_identity<ColumnOrigin>) { return kColumnOrigin; }
const RecordForm& json_form(std::type_identity<ResultColumn>) { return kResultColumn; }
const RecordForm& json_form(std::type_identity<DatasetRead>) { return kDatasetRead; }
const RecordForm& json_form(std::type_identity<DatasetIndexes>) { return kIndexUse; }
const RecordForm& json_form(std::type_identity<StatementBinding>) { return kBoundStatement; }

}  // namespace tabrix::query
