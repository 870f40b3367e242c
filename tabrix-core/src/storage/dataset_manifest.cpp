/*
 * Ties the members of the manifest structs to their JSON names through constexpr tables, so that
 * reading and writing follow one description. The tables of the nested references and of the
 * origin come first, and the manifest's own table closes the set. The json_form overloads hand a
 * table out by type, which is how the JSON layer reaches them. The origin differs from the rest:
 * it is a tagged union, one of whose variants has hand-written read and write functions.
 */
#include "tabrix-core/storage/dataset_manifest.hpp"

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

constexpr FieldForm kChunkRefFields[] = {
    field<&ChunkRef::path>("path"),
    field<&ChunkRef::checksum>("checksum"),
    field<&ChunkRef::count>("count"),
    field<&ChunkRef::bytes>("bytes"),
    field<&ChunkRef::min_record_id>("minRecordId"),
    field<&ChunkRef::max_record_id>("maxRecordId"),
};
constexpr RecordForm kChunkRef{"struct ChunkRef", kChunkRefFields};

// "seq" alone is marked defaulted, so a file reference stored without it can still be read.
constexpr FieldForm kFileRefFields[] = {
    field<&FileRef::path>("path"),
    field<&FileRef::seq>("seq").defaulted(),
    field<&FileRef::checksum>("checksum"),
    field<&FileRef::count>("count"),
    field<&FileRef::bytes>("bytes"),
};
constexpr RecordForm kFileRef{"struct FileRef", kFileRefFields};

// "fieldIds" carries two marks that belong together: an empty list is left out on writing, so
// reading has to accept its absence.
constexpr FieldForm kIndexRefFields[] = {
    field<&IndexRef::filter_id>("filterId"),
    field<&IndexRef::field_id>("fieldId"),
    field<&IndexRef::field_ids>("fieldIds").defaulted().skip_if_empty(),
    field<&IndexRef::index_generation>("indexGeneration"),
    field<&IndexRef::path>("path"),
    field<&IndexRef::checksum>("checksum"),
    field<&IndexRef::bytes>("bytes"),
    field<&IndexRef::built_through_seq>("builtThroughSeq"),
};
constexpr RecordForm kIndexRef{"struct IndexRef", kIndexRefFields};

// The marks on the two hashes work only under a dialect that sets marked_members_default, as
// read_manifest_origin_json does.
constexpr FieldForm kLiveResultFields[] = {
    field<&manifest_origin::LiveResult::run_id>("runId"),
    // The desktop's and the engine's own readers take a missing hash as the empty text.
    field<&manifest_origin::LiveResult::query_hash>("queryHash").default_when_marked(),
    field<&manifest_origin::LiveResult::values_hash>("valuesHash").default_when_marked(),
};
constexpr RecordForm kLiveResult{"struct variant ManifestOrigin::LiveResult", kLiveResultFields};

// A stored origin carries nothing: members or elements beside its tag are passed over, in an
// array as in an object.
std::expected<void, json::Error> read_stored_rest(json::Source& s, void*) { return s.skip_value(); }
// The body is an empty object because a stored origin has no member to put beside its tag.
void write_stored_rest(json::Sink& k, const void*) {
  k.begin_object();
  k.end_object();
}

constexpr json::VariantForm kOriginVariants[] = {
    json::VariantForm{"stored", "Stored", nullptr, read_stored_rest, write_stored_rest},
    json::variant("liveResult", "LiveResult", kLiveResult),
};
// With the internal style the tag stands among the variant's own members, as in
// {"kind":"liveResult","runId":...}, not around them.
constexpr json::UnionForm kOrigin =
    json::union_form<ManifestOrigin>("ManifestOrigin", json::UnionStyle::Internal, "kind", kOriginVariants);

// The lists are defaulted but have no skip mark: a manifest lacking one reads as holding an empty
// list, while an empty list is still written. The import id and the two optional times are left
// out when unset.
constexpr FieldForm kDatasetManifestFields[] = {
    field<&DatasetManifest::version>("version"),
    field<&DatasetManifest::generation>("generation"),
    field<&DatasetManifest::chunks>("chunks").defaulted(),
    field<&DatasetManifest::deltas>("deltas").defaulted(),
    field<&DatasetManifest::history>("history").defaulted(),
    field<&DatasetManifest::indexes>("indexes").defaulted(),
    field<&DatasetManifest::index_deltas>("indexDeltas").defaulted(),
    field<&DatasetManifest::record_count>("recordCount"),
    field<&DatasetManifest::next_record_id>("nextRecordId"),
    field<&DatasetManifest::next_seq>("nextSeq"),
    field<&DatasetManifest::commit_id>("commitId"),
    field<&DatasetManifest::import_id>("importId").skip_if_empty(),
    field<&DatasetManifest::created_at>("createdAt"),
    field<&DatasetManifest::last_import_at>("lastImportAt").skip_if_empty(),
    field<&DatasetManifest::expires_at>("expiresAt").skip_if_empty(),
    // A stored origin is what a manifest without "origin" holds; null is not a way to say it.
    field<&DatasetManifest::origin>("origin").defaulted().skip_if_default(),
};
constexpr RecordForm kDatasetManifest{"struct DatasetManifest", kDatasetManifestFields};

}  // namespace

// These overloads stand outside the unnamed namespace so that other sources can link to them. The
// argument carries a type and no value, and the references stay valid for the whole run because
// the tables are static.
const json::RecordForm& json_form(std::type_identity<ChunkRef>) { return kChunkRef; }
const json::RecordForm& json_form(std::type_identity<FileRef>) { return kFileRef; }
const json::RecordForm& json_form(std::type_identity<IndexRef>) { return kIndexRef; }
const json::UnionForm& json_form(std::type_identity<ManifestOrigin>) { return kOrigin; }
const json::RecordForm& json_form(std::type_identity<DatasetManifest>) { return kDatasetManifest; }

// Here a live result without "queryHash" or "valuesHash" is accepted, with each missing hash left
// as the empty text; "runId" has no such mark.
std::expected<ManifestOrigin, json::Error> read_manifest_origin_json(std::string_view text) {
  return json::read_json_text<ManifestOrigin>(text, json::Dialect{.marked_members_default = true});
}

bool is_live_result(const ManifestOrigin& origin) noexcept {
  return std::holds_alternative<manifest_origin::LiveResult>(origin);
}

}  // namespace tabrix::core
