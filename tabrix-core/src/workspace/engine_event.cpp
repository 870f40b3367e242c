/*
 * Defines the JSON form of EngineEvent and builds the JSON row objects for single records. Rows
 * travel in RecordsChanged as a shared pointer to constant RowObjects, so the file supplies its
 * own reader, writer and equality for that pointer. In both writing and comparing, a null pointer
 * counts as no rows. row_object turns one stored Record into an object keyed by field name, using
 * the schema for the names and their order.
 */
#include "tabrix-core/workspace/engine_event.hpp"

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/dataset/schema.hpp"

namespace tabrix::core {

namespace json {
// Each row must be a JSON object.
std::expected<void, Error> read_json(Source& s, std::shared_ptr<const RowObjects>& out) {
  // Rows are gathered in a local list and handed to out only after the whole array has been read,
  // so a failure midway leaves the caller's pointer as it was.
  auto rows = std::make_shared<RowObjects>();
  auto r = detail::read_elements(s, "a sequence", [&]() -> std::expected<void, Error> {
    if (auto e = detail::expect(s, Token::Object, "a map"); !e) return e;
    auto row = s.read_value();
    if (!row) return std::unexpected(std::move(row.error()));
    // The dereference relies on the expect call above: the next token was an object, so the value
    // read holds one. Without that check a row such as 7 would give a null pointer here.
    rows->push_back(std::move(*row->if_object()));
    return {};
  });
  if (!r) return r;
  out = std::move(rows);
  return {};
}

void write_json(Sink& k, const std::shared_ptr<const RowObjects>& in) {
  k.begin_array();
  // A null pointer is written as an empty array, not as null. Reading that text back gives a
  // pointer to an empty list, which operator== below treats as equal to the null one.
  if (in) {
    for (const Object& row : *in) {
      k.begin_object();
      for (const auto& [name, value] : row) {
        k.key(name);
        k.value(value);
      }
      k.end_object();
    }
  }
  k.end_array();
}
}  // namespace json

namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;
using namespace events;

// The records row needs no special mark, since the type of the member leads to the read_json and
// write_json pair above.
constexpr FieldForm kRecordsChangedFields[] = {
    field<&RecordsChanged::tenant>("tenant"),
    field<&RecordsChanged::dataset_id>("dataset_id"),
    field<&RecordsChanged::generation>("generation"),
    field<&RecordsChanged::manifest_version>("manifest_version"),
    field<&RecordsChanged::records>("records"),
};
constexpr FieldForm kDatasetReplacedFields[] = {
    field<&DatasetReplaced::tenant>("tenant"),
    field<&DatasetReplaced::dataset_id>("dataset_id"),
    field<&DatasetReplaced::generation>("generation"),
    field<&DatasetReplaced::manifest_version>("manifest_version"),
};
constexpr FieldForm kRowAccessChangedFields[] = {
    field<&RowAccessChanged::tenant>("tenant"),
    field<&RowAccessChanged::dataset_id>("dataset_id"),
    field<&RowAccessChanged::generation>("generation"),
    field<&RowAccessChanged::manifest_version>("manifest_version"),
};
constexpr FieldForm kDefinitionChangedFields[] = {
    field<&DefinitionChanged::tenant>("tenant"),
    field<&DefinitionChanged::report_id>("report_id"),
    field<&DefinitionChanged::version>("version"),
    field<&DefinitionChanged::by>("by"),
};
constexpr FieldForm kCatalogChangedFields[] = {field<&CatalogChanged::tenant>("tenant")};
constexpr FieldForm kConnectionChangedFields[] = {
    field<&ConnectionChanged::tenant>("tenant"),
    field<&ConnectionChanged::connection_id>("connection_id"),
};

constexpr RecordForm kRecordsChanged{"struct variant EngineEvent::RecordsChanged", kRecordsChangedFields};
constexpr RecordForm kDatasetReplaced{"struct variant EngineEvent::DatasetReplaced", kDatasetReplacedFields};
constexpr RecordForm kRowAccessChanged{"struct variant EngineEvent::RowAccessChanged", kRowAccessChangedFields};
constexpr RecordForm kDefinitionChanged{"struct variant EngineEvent::DefinitionChanged", kDefinitionChangedFields};
constexpr RecordForm kCatalogChanged{"struct variant EngineEvent::CatalogChanged", kCatalogChangedFields};
constexpr RecordForm kConnectionChanged{"struct variant EngineEvent::ConnectionChanged",
                                        kConnectionChangedFields};

constexpr json::VariantForm kEngineEventVariants[] = {
    json::variant("recordsChanged", "RecordsChanged", kRecordsChanged),
    json::variant("datasetReplaced", "DatasetReplaced", kDatasetReplaced),
    json::variant("rowAccessChanged", "RowAccessChanged", kRowAccessChanged),
    json::variant("definitionChanged", "DefinitionChanged", kDefinitionChanged),
    json::variant("catalogChanged", "CatalogChanged", kCatalogChanged),
    json::variant("connectionChanged", "ConnectionChanged", kConnectionChanged),
};
// The tag key is "event" here, while BusMsg uses "kind", so the two unions can't be read with each
// other's form.
constexpr json::UnionForm kEngineEvent =
    json::union_form<EngineEvent>("EngineEvent", json::UnionStyle::Internal, "event", kEngineEventVariants);

// The static empty list lets this return a reference even for a null pointer. Otherwise the
// reference points into the shared rows and is good only while something still owns them.
const RowObjects& rows_of(const RecordsChanged& e) {
  static const RowObjects kNone;
  return e.records ? *e.records : kNone;
}

}  // namespace

namespace events {
bool operator==(const RecordsChanged& a, const RecordsChanged& b) {
  // The pointers are compared first, so events sharing one list, or both holding null, skip the
  // comparison row by row. Separate lists with equal rows still count as equal.
  return a.tenant == b.tenant && a.dataset_id == b.dataset_id && a.generation == b.generation &&
         a.manifest_version == b.manifest_version && (a.records == b.records || rows_of(a) == rows_of(b));
}
}  // namespace events

const json::UnionForm& json_form(std::type_identity<EngineEvent>) { return kEngineEvent; }

json::Object row_object(const Record& record, std::span<const FieldDef> fields) {
  json::Object row;
  // Leaves space for the three marks besides the fields: 4 fields reserve 7 places, of which a
  // live record uses 6, as __deleted is added only for a deleted one.
  row.reserve(fields.size() + 3);
  row.push_back_unchecked("__rowId", record.record_id);
  row.push_back_unchecked("__version", record.version);
  if (record.deleted) row.push_back_unchecked("__deleted", true);
  // The schema drives the loop, so a field without a stored value still gets a member, holding a
  // default Value, and a stored value whose field id isn't in the schema is left out.
  for (const FieldDef& f : fields) {
    const auto it = record.fields.find(f.field_id);
    // A name met twice (a field named like a mark, two fields of one name) stays one member, with
    // the later value.
    row.insert(f.name, it == record.fields.end() ? json::Value() : it->second);
  }
  return row;
}

}  // namespace tabrix::core
