/*
 * Describes the catalog and the records it is built from as constant JSON tables, and writes a
 * Catalog as text. Each record has a field array that ties a C++ member to its key, and marks on a
 * row say how a missing or empty member is treated. The record tables don't point at one another:
 * a nested type is reached through its own json_form overload, chosen by type. write_catalog is
 * the one function here that produces text, and it passes an option that concerns the rows marked
 * keep_member.
 */
#include "tabrix-core/workspace/catalog.hpp"

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

// The array holds words alone, with no enumerator beside them, so position is what ties a word to
// a value. Keep the words in the order of the enumerators: swapping the two here would make stored
// one-to-one connections read as one-to-many, and connection_edges would then build one edge
// instead of two.
constexpr std::string_view kConnectionKindWords[] = {"oneToOne", "oneToMany"};
constexpr json::EnumForm kConnectionKind = json::enum_form<ConnectionKind>(kConnectionKindWords);
// The same positional rule holds here. The word also matters for what is left out, since the
// grantRule row of the catalog is marked skip_if_default.
constexpr std::string_view kGrantRuleWords[] = {"nearest", "highest"};
constexpr json::EnumForm kGrantRule = json::enum_form<GrantRule>(kGrantRuleWords);

// Two kinds of leniency meet here. emailSent and openCount are defaulted but have no skip mark, so
// they are written even when false or zero; emailedAt and openedAt are left out while they hold no
// time.
constexpr FieldForm kGuestShareFields[] = {
    field<&GuestShare::shared_at>("sharedAt"),
    field<&GuestShare::email_sent>("emailSent").defaulted(),
    field<&GuestShare::emailed_at>("emailedAt").skip_if_empty(),
    field<&GuestShare::opened_at>("openedAt").skip_if_empty(),
    field<&GuestShare::open_count>("openCount").defaulted(),
};
constexpr RecordForm kGuestShare{"struct GuestShare", kGuestShareFields};

constexpr FieldForm kGrantFields[] = {
    field<&Grant::mode>("mode"),
    field<&Grant::granted_by>("grantedBy"),
    field<&Grant::expires_at>("expiresAt").skip_if_empty(),
    field<&Grant::share>("share").skip_if_empty(),
};
constexpr RecordForm kGrant{"struct Grant", kGrantFields};

constexpr FieldForm kLinkRecipientFields[] = {
    field<&LinkRecipient::label>("label"),
    field<&LinkRecipient::created_by>("createdBy"),
    field<&LinkRecipient::created_at>("createdAt"),
    field<&LinkRecipient::updated_at>("updatedAt").skip_if_empty(),
    field<&LinkRecipient::opened_at>("openedAt").skip_if_empty(),
    field<&LinkRecipient::open_count>("openCount").defaulted(),
};
constexpr RecordForm kLinkRecipient{"struct LinkRecipient", kLinkRecipientFields};

// expiresAt has no skip mark, so a link without an end date still shows the key, whereas token,
// createdAt and openedAt vanish when empty. recipients needs both of its marks: skip_if_empty
// drops an empty collection on writing, and defaulted lets the reader accept the text that
// results.
constexpr FieldForm kPublicLinkFields[] = {
    field<&PublicLink::enabled>("enabled"),
    field<&PublicLink::group_id>("groupId"),
    field<&PublicLink::expires_at>("expiresAt"),
    field<&PublicLink::set_by>("setBy"),
    field<&PublicLink::set_at>("setAt"),
    field<&PublicLink::token>("token").skip_if_empty(),
    field<&PublicLink::created_by>("createdBy").defaulted(),
    field<&PublicLink::created_at>("createdAt").skip_if_empty(),
    field<&PublicLink::opened_at>("openedAt").skip_if_empty(),
    field<&PublicLink::recipients>("recipients").defaulted().skip_if_empty(),
};
constexpr RecordForm kPublicLink{"struct PublicLink", kPublicLinkFields};

constexpr FieldForm kEmbedSettingFields[] = {
    field<&EmbedSetting::signed_in>("signedIn"),
    field<&EmbedSetting::origins>("origins").defaulted(),
    field<&EmbedSetting::set_by>("setBy"),
    field<&EmbedSetting::set_at>("setAt"),
};
constexpr RecordForm kEmbedSetting{"struct EmbedSetting", kEmbedSettingFields};

// This array has 18 rows, and announced_elements below is 19, one more, so adding or removing a
// row means changing that number too. keep, keptBy and keptAt share the keep_member mark and
// should be treated as one group. datasetCount goes through the usize codec explicitly, while the
// other rows leave the conversion to the type of the member.
constexpr FieldForm kReportSummaryFields[] = {
    field<&ReportSummary::report_id>("reportId"),
    field<&ReportSummary::name>("name"),
    field<&ReportSummary::version>("version"),
    field<&ReportSummary::dataset_count>("datasetCount").codec<json::read_usize, json::write_usize>(),
    field<&ReportSummary::created_at>("createdAt"),
    field<&ReportSummary::updated_at>("updatedAt"),
    field<&ReportSummary::deleted>("deleted").defaulted(),
    field<&ReportSummary::folder_id>("folderId"),
    field<&ReportSummary::dataset_ids>("datasetIds").defaulted(),
    field<&ReportSummary::references>("references").defaulted().skip_if_empty(),
    field<&ReportSummary::public_link>("publicLink"),
    field<&ReportSummary::embed>("embed"),
    field<&ReportSummary::keep>("keep").defaulted().skip_if_empty().keep_member(),
    field<&ReportSummary::kept_by>("keptBy").skip_if_empty().keep_member(),
    field<&ReportSummary::kept_at>("keptAt").skip_if_empty().keep_member(),
    field<&ReportSummary::kind>("kind").defaulted(),
    field<&ReportSummary::grants>("grants").defaulted().skip_if_empty(),
    field<&ReportSummary::group_grants>("groupGrants").defaulted().skip_if_empty(),
};
// Catalog readers announce one element more than a report summary's members in their length
// refusals, and so do they for a folder summary; stored texts and logs carry these words.
constexpr RecordForm kReportSummary{
    .expecting = "struct ReportSummary", .fields = kReportSummaryFields, .announced_elements = 19};

// The three keep rows carry the same marks as those in ReportSummary, so both kinds of entry
// behave alike when a catalog is written. createdBy is defaulted here but not in the folder and
// group summaries, so only a dataset entry is marked to do without it.
constexpr FieldForm kDatasetSummaryFields[] = {
    field<&DatasetSummary::dataset_id>("datasetId"),
    field<&DatasetSummary::name>("name"),
    field<&DatasetSummary::folder>("folder").skip_if_empty(),
    field<&DatasetSummary::input>("input").defaulted().skip_if_empty(),
    field<&DatasetSummary::deleted>("deleted").defaulted(),
    field<&DatasetSummary::deleted_at>("deletedAt").skip_if_empty(),
    field<&DatasetSummary::created_by>("createdBy").defaulted(),
    field<&DatasetSummary::created_at>("createdAt"),
    field<&DatasetSummary::updated_at>("updatedAt"),
    field<&DatasetSummary::keep>("keep").defaulted().skip_if_empty().keep_member(),
    field<&DatasetSummary::kept_by>("keptBy").skip_if_empty().keep_member(),
    field<&DatasetSummary::kept_at>("keptAt").skip_if_empty().keep_member(),
    field<&DatasetSummary::binding>("binding").defaulted(),
    field<&DatasetSummary::stored_bytes>("storedBytes").defaulted(),
};
// Only the first two members are given, so announced_elements keeps its default here, unlike in
// the report and folder forms, which set it by name.
constexpr RecordForm kDatasetSummary{"struct DatasetSummary", kDatasetSummaryFields};

// grants is defaulted but not skipped, so a folder without grants still writes an empty one. In a
// report summary the same key is left out when empty, and groupGrants is left out when empty in
// both.
constexpr FieldForm kFolderSummaryFields[] = {
    field<&FolderSummary::folder_id>("folderId"),
    field<&FolderSummary::name>("name"),
    field<&FolderSummary::parent_id>("parentId"),
    field<&FolderSummary::created_by>("createdBy"),
    field<&FolderSummary::created_at>("createdAt"),
    field<&FolderSummary::updated_at>("updatedAt"),
    field<&FolderSummary::grants>("grants").defaulted(),
    field<&FolderSummary::group_grants>("groupGrants").defaulted().skip_if_empty(),
};
// The field array has 8 rows, and one more gives the 9 set here; a new folder member raises both.
constexpr RecordForm kFolderSummary{
    .expecting = "struct FolderSummary", .fields = kFolderSummaryFields, .announced_elements = 9};

constexpr FieldForm kGroupSummaryFields[] = {
    field<&GroupSummary::group_id>("groupId"),
    field<&GroupSummary::name>("name"),
    field<&GroupSummary::members>("members").defaulted(),
    field<&GroupSummary::created_by>("createdBy"),
    field<&GroupSummary::created_at>("createdAt"),
    field<&GroupSummary::updated_at>("updatedAt"),
};
constexpr RecordForm kGroupSummary{"struct GroupSummary", kGroupSummaryFields};

// One pair of matched fields. connection_edges relies on from_field and to_field belonging
// together, and swaps their roles for the reverse edge.
constexpr FieldForm kConnectionFieldFields[] = {
    field<&ConnectionField::from_field>("fromField"),
    field<&ConnectionField::to_field>("toField"),
};
constexpr RecordForm kConnectionField{"struct ConnectionField", kConnectionFieldFields};

// No row carries a mark, so there is no fallback for fields or kind as there is for the
// collections in the catalog. kind is written with the words of kConnectionKind.
constexpr FieldForm kDatasetConnectionSummaryFields[] = {
    field<&DatasetConnectionSummary::connection_id>("connectionId"),
    field<&DatasetConnectionSummary::from_dataset_id>("fromDatasetId"),
    field<&DatasetConnectionSummary::to_dataset_id>("toDatasetId"),
    field<&DatasetConnectionSummary::kind>("kind"),
    field<&DatasetConnectionSummary::fields>("fields"),
    field<&DatasetConnectionSummary::created_by>("createdBy"),
    field<&DatasetConnectionSummary::created_at>("createdAt"),
    field<&DatasetConnectionSummary::updated_at>("updatedAt"),
};
constexpr RecordForm kDatasetConnectionSummary{"struct DatasetConnectionSummary", kDatasetConnectionSummaryFields};

// These are the six members that summary_calc_ref copies from a full calculation. A member added
// here also has to be filled there, or references built by that function would lack it.
constexpr FieldForm kSummaryCalcRefFields[] = {
    field<&SummaryCalcRef::summary_calc_id>("summaryCalcId"),
    field<&SummaryCalcRef::name>("name"),
    field<&SummaryCalcRef::primary_dataset_id>("primaryDatasetId"),
    field<&SummaryCalcRef::dataset_ids>("datasetIds"),
    field<&SummaryCalcRef::created_by>("createdBy"),
    field<&SummaryCalcRef::updated_at>("updatedAt"),
};
constexpr RecordForm kSummaryCalcRef{"struct SummaryCalcRef", kSummaryCalcRefFields};

constexpr FieldForm kReplayQuerySummaryFields[] = {
    field<&ReplayQuerySummary::replay_query_id>("replayQueryId"),
    field<&ReplayQuerySummary::name>("name"),
    field<&ReplayQuerySummary::folder>("folder").skip_if_empty(),
    field<&ReplayQuerySummary::owner_user_id>("ownerUserId"),
    field<&ReplayQuerySummary::updated_at>("updatedAt"),
    field<&ReplayQuerySummary::read_only>("readOnly").defaulted(),
};
constexpr RecordForm kReplayQuerySummary{"struct ReplayQuerySummary", kReplayQuerySummaryFields};

// copiedReportId is the one member that may be left out, which keeps a mark without a copied
// report distinct from one that names it.
constexpr FieldForm kSupportCopyMarkFields[] = {
    field<&SupportCopyMark::ticket_id>("ticketId"),
    field<&SupportCopyMark::source_tenant_id>("sourceTenantId"),
    field<&SupportCopyMark::source_report_id>("sourceReportId"),
    field<&SupportCopyMark::created_at>("createdAt"),
    field<&SupportCopyMark::copied_report_id>("copiedReportId").skip_if_empty(),
};
constexpr RecordForm kSupportCopyMark{"struct SupportCopyMark", kSupportCopyMarkFields};

// The catalog holds this record under keepSelection, a row marked keep_member, so the whole
// selection falls under the option that write_catalog passes, not just its reports and datasets.
constexpr FieldForm kKeepSelectionFields[] = {
    field<&KeepSelection::selected_at>("selectedAt"),
    field<&KeepSelection::selected_by>("selectedBy"),
    field<&KeepSelection::reports>("reports").defaulted(),
    field<&KeepSelection::datasets>("datasets").defaulted(),
};
constexpr RecordForm kKeepSelection{"struct KeepSelection", kKeepSelectionFields};

// The first three counters have no default, so a catalog must supply them, the third under either
// of its two names. The six later counters and their collections are defaulted, so a catalog
// without folders or groups, for instance, can still be read. savedQueries and replayQueries
// disappear when empty, but their counters have no skip mark and stay in the text, so emptying a
// collection doesn't lose its next id. grantRule is written only when it differs from the default,
// which makes changing that default a change to stored catalogs.
constexpr FieldForm kCatalogFields[] = {
    field<&Catalog::next_report_id>("nextReportId"),
    field<&Catalog::next_dataset_id>("nextDatasetId"),
    // Catalogs written before saved versions were renamed hold the counter as "nextSnapshotId".
    field<&Catalog::next_saved_version_id>("nextSavedVersionId").alias("nextSnapshotId"),
    field<&Catalog::reports>("reports").defaulted(),
    field<&Catalog::datasets>("datasets").defaulted(),
    field<&Catalog::next_folder_id>("nextFolderId").defaulted(),
    field<&Catalog::folders>("folders").defaulted(),
    field<&Catalog::next_group_id>("nextGroupId").defaulted(),
    field<&Catalog::groups>("groups").defaulted(),
    field<&Catalog::next_connection_id>("nextConnectionId").defaulted(),
    field<&Catalog::connections>("connections").defaulted(),
    field<&Catalog::next_summary_calc_id>("nextSummaryCalcId").defaulted(),
    field<&Catalog::summary_calcs>("summaryCalcs").defaulted(),
    field<&Catalog::next_saved_query_id>("nextSavedQueryId").defaulted(),
    field<&Catalog::saved_queries>("savedQueries").defaulted().skip_if_empty(),
    field<&Catalog::next_replay_query_id>("nextReplayQueryId").defaulted(),
    field<&Catalog::replay_queries>("replayQueries").defaulted().skip_if_empty(),
    field<&Catalog::support_copy>("supportCopy").skip_if_empty(),
    field<&Catalog::keep_selection>("keepSelection").skip_if_empty().keep_member(),
    field<&Catalog::grant_rule>("grantRule").defaulted().skip_if_default(),
};
constexpr RecordForm kCatalog{"struct Catalog", kCatalogFields};

}  // namespace

// The return type differs by kind of form: EnumForm for the two enums, RecordForm for the structs.
// A new type used as a member of a record needs its own overload here, because kCatalogFields and
// the other arrays name the member but not the form of its type.
const json::EnumForm& json_form(std::type_identity<ConnectionKind>) { return kConnectionKind; }
const json::EnumForm& json_form(std::type_identity<GrantRule>) { return kGrantRule; }
const json::RecordForm& json_form(std::type_identity<GuestShare>) { return kGuestShare; }
const json::RecordForm& json_form(std::type_identity<Grant>) { return kGrant; }
const json::RecordForm& json_form(std::type_identity<LinkRecipient>) { return kLinkRecipient; }
const json::RecordForm& json_form(std::type_identity<PublicLink>) { return kPublicLink; }
const json::RecordForm& json_form(std::type_identity<EmbedSetting>) { return kEmbedSetting; }
const json::RecordForm& json_form(std::type_identity<ReportSummary>) { return kReportSummary; }
const json::RecordForm& json_form(std::type_identity<DatasetSummary>) { return kDatasetSummary; }
const json::RecordForm& json_form(std::type_identity<FolderSummary>) { return kFolderSummary; }
const json::RecordForm& json_form(std::type_identity<GroupSummary>) { return kGroupSummary; }
const json::RecordForm& json_form(std::type_identity<ConnectionField>) { return kConnectionField; }
const json::RecordForm& json_form(std::type_identity<DatasetConnectionSummary>) { return kDatasetConnectionSummary; }
const json::RecordForm& json_form(std::type_identity<SummaryCalcRef>) { return kSummaryCalcRef; }
const json::RecordForm& json_form(std::type_identity<ReplayQuerySummary>) { return kReplayQuerySummary; }
const json::RecordForm& json_form(std::type_identity<SupportCopyMark>) { return kSupportCopyMark; }
const json::RecordForm& json_form(std::type_identity<KeepSelection>) { return kKeepSelection; }
const json::RecordForm& json_form(std::type_identity<Catalog>) { return kCatalog; }

// Seven rows are marked keep_member: three in ReportSummary, three in DatasetSummary, and
// keepSelection in the catalog itself. This text is meant to be without them, so a caller that
// needs those values has to write the catalog without this option, and reading this text back
// doesn't restore them.
std::string write_catalog(const Catalog& catalog) { return json::write_json_text(catalog, kWithoutKeepMembers); }

}  // namespace tabrix::core
