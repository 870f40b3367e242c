/*
 * Ties the names used in query strings to the members of the parameter records. Each record has a
 * constexpr table of entries, a `QueryForm` built from that table, and a `query_form` overload
 * that returns the form when given the record's type as a tag. The tables and forms are private to
 * this translation unit and constant, so the overloads are the way in for other code, and the
 * references they return stay valid for the whole program. A new record needs all three parts, and
 * its overload declared in the header.
 */
#include "http/params/records.hpp"

namespace tabrix::api {
namespace {

// The stored version of a dataset's rows: one parameter under three names.
template <auto P>
constexpr ParamForm manifest_version_param() {
  // A template over the member pointer, so that the records, distinct and export tables take the
  // same three names and cannot drift apart: a name added here reaches all three.
  return param<P>("manifestVersion").also_named("version").also_named("snapshot");
}

constexpr ParamForm kOwnerParams[] = {
    param<&OwnerQuery::owner>("owner"),
};

// Here and in the tables below, `defaulted()` goes with members that are plain values with an
// initializer in the record, such as `sheets = 0`. The optional members go without it, since they
// can be empty.
constexpr ParamForm kDeliveryFileParams[] = {
    param<&DeliveryFileQuery::owner>("owner"),
    param<&DeliveryFileQuery::sheets>("sheets").defaulted(),
};

constexpr ParamForm kPermissionsParams[] = {
    param<&PermissionsQuery::grantee_user_id>("granteeUserId"),
    param<&PermissionsQuery::owner>("owner"),
};

constexpr ParamForm kSavedVersionsParams[] = {
    param<&SavedVersionsQuery::owner>("owner"),
    param<&SavedVersionsQuery::source>("source"),
};

constexpr ParamForm kReportImportParams[] = {
    param<&ReportImportQuery::owner>("owner"),
    param<&ReportImportQuery::folder_id>("folderId"),
};

// The workspace has no entry here because the route reads `OwnerQuery` from the same target first.
constexpr ParamForm kRunsParams[] = {
    param<&RunsQuery::dataset>("dataset"),
    param<&RunsQuery::report>("report"),
    param<&RunsQuery::top>("top"),
};

constexpr ParamForm kPreviewParams[] = {
    param<&PreviewQuery::owner>("owner"),
    param<&PreviewQuery::preview>("preview").defaulted(),
};

constexpr ParamForm kProfileParams[] = {
    param<&ProfileQuery::owner>("owner"),
    param<&ProfileQuery::fields>("fields"),
    param<&ProfileQuery::table_filter>("tableFilter"),
    param<&ProfileQuery::examples>("examples"),
};

constexpr ParamForm kReportListParams[] = {
    param<&ReportListQuery::shared>("shared").defaulted(),
    param<&ReportListQuery::kind>("kind"),
};

constexpr ParamForm kLockReleaseParams[] = {
    param<&LockReleaseQuery::force>("force").defaulted(),
    param<&LockReleaseQuery::owner>("owner"),
};

constexpr ParamForm kDatasetSaveParams[] = {
    param<&DatasetSaveQuery::owner>("owner"),
    param<&DatasetSaveQuery::fields>("fields"),
};

// "version" is also a second name of the manifest version in the records, distinct and export
// tables. A route that reads one of those records and then this one from the same target finds
// "version=5" named by both forms, so renaming it in one place changes only half of what the
// request says.
constexpr ParamForm kReadTargetParams[] = {
    param<&ReadTargetQuery::version>("version"),
    param<&ReadTargetQuery::run>("run"),
};

constexpr ParamForm kReplayArgsParams[] = {
    param<&ReplayArgsQuery::args>("args"),
    param<&ReplayArgsQuery::time_zone>("timeZone"),
};

// The cursor is a plain number starting at 0, so a route cannot tell an absent cursor from
// "cursor=0"; both mean the first page. The limit stays optional, so there an absent value and 0
// remain distinct.
constexpr ParamForm kRecordsParams[] = {
    manifest_version_param<&RecordsQuery::manifest_version>(),
    param<&RecordsQuery::cursor>("cursor").defaulted(),
    param<&RecordsQuery::limit>("limit"),
    param<&RecordsQuery::filter>("filter"),
    param<&RecordsQuery::owner>("owner"),
};

// `field` is a plain string without `defaulted()`, unlike the optional `field` of the history and
// live access records: the record itself has no state for a missing name apart from an empty text.
constexpr ParamForm kDistinctParams[] = {
    manifest_version_param<&DistinctQuery::manifest_version>(),
    param<&DistinctQuery::field>("field"),
    param<&DistinctQuery::owner>("owner"),
};

// Unlike the records cursor, this one is optional, so the route can tell a first request from one
// that continues at 0.
constexpr ParamForm kHistoryParams[] = {
    param<&HistoryQuery::record_id>("recordId"),
    param<&HistoryQuery::field>("field"),
    param<&HistoryQuery::owner>("owner"),
    param<&HistoryQuery::limit>("limit"),
    param<&HistoryQuery::cursor>("cursor"),
};

constexpr ParamForm kExportParams[] = {
    manifest_version_param<&ExportQuery::manifest_version>(),
    param<&ExportQuery::filter>("filter"),
    param<&ExportQuery::owner>("owner"),
};

constexpr ParamForm kLiveAccessParams[] = {
    param<&LiveAccessQuery::report_id>("reportId"),
    param<&LiveAccessQuery::field>("field"),
    param<&LiveAccessQuery::owner>("owner"),
};

// The cursor here is text, not a number as in the records and history forms, and `from` and `to`
// are handed on as text too, so checking them is left to the route.
constexpr ParamForm kAuditParams[] = {
    param<&AuditQuery::owner>("owner"),
    param<&AuditQuery::run_id>("runId"),
    param<&AuditQuery::user_id>("userId"),
    param<&AuditQuery::action_id>("actionId"),
    param<&AuditQuery::from>("from"),
    param<&AuditQuery::to>("to"),
    param<&AuditQuery::cursor>("cursor"),
    param<&AuditQuery::limit>("limit"),
};

constexpr ParamForm kZororudsParams[] = {
    param<&ZororudsQuery::owner>("owner"),       param<&ZororudsQuery::scope>("scope"),
    param<&ZororudsQuery::user_id>("userId"),    param<&ZororudsQuery::workflow>("workflow"),
    param<&ZororudsQuery::outcome>("outcome"),   param<&ZororudsQuery::q>("q"),
    param<&ZororudsQuery::month>("month"),
};

// `QueryForm` does not carry its record's type, so the compiler accepts a form built from another
// record's table. Keep each form, its table and the member pointers in that table on the same
// record.
constexpr QueryForm kOwner{kOwnerParams};
constexpr QueryForm kDeliveryFile{kDeliveryFileParams};
constexpr QueryForm kPermissions{kPermissionsParams};
constexpr QueryForm kSavedVersions{kSavedVersionsParams};
constexpr QueryForm kReportImport{kReportImportParams};
constexpr QueryForm kRuns{kRunsParams};
constexpr QueryForm kPreview{kPreviewParams};
constexpr QueryForm kProfile{kProfileParams};
constexpr QueryForm kReportList{kReportListParams};
constexpr QueryForm kLockRelease{kLockReleaseParams};
constexpr QueryForm kDatasetSave{kDatasetSaveParams};
constexpr QueryForm kReadTarget{kReadTargetParams};
constexpr QueryForm kReplayArgs{kReplayArgsParams};
constexpr QueryForm kRecords{kRecordsParams};
constexpr QueryForm kDistinct{kDistinctParams};
constexpr QueryForm kHistory{kHistoryParams};
constexpr QueryForm kExport{kExportParams};
constexpr QueryForm kLiveAccess{kLiveAccessParams};
constexpr QueryForm kAudit{kAuditParams};
constexpr QueryForm kZororuds{kZororudsParams};

}  // namespace

// The tag argument holds no data; its type alone selects the overload at compile time. All the
// overloads return the same type, so one that returned another record's form would still compile:
// check the pairing by eye when adding a line.
const QueryForm& query_form(std::type_identity<OwnerQuery>) { return kOwner; }
const QueryForm& query_form(std::type_identity<DeliveryFileQuery>) { return kDeliveryFile; }
const QueryForm& query_form(std::type_identity<PermissionsQuery>) { return kPermissions; }
const QueryForm& query_form(std::type_identity<SavedVersionsQuery>) { return kSavedVersions; }
const QueryForm& query_form(std::type_identity<ReportImportQuery>) { return kReportImport; }
const QueryForm& query_form(std::type_identity<RunsQuery>) { return kRuns; }
const QueryForm& query_form(std::type_identity<PreviewQuery>) { return kPreview; }
const QueryForm& query_form(std::type_identity<ProfileQuery>) { return kProfile; }
const QueryForm& query_form(std::type_identity<ReportListQuery>) { return kReportList; }
const QueryForm& query_form(std::type_identity<LockReleaseQuery>) { return kLockRelease; }
const QueryForm& query_form(std::type_identity<DatasetSaveQuery>) { return kDatasetSave; }
const QueryForm& query_form(std::type_identity<ReadTargetQuery>) { return kReadTarget; }
const QueryForm& query_form(std::type_identity<ReplayArgsQuery>) { return kReplayArgs; }
const QueryForm& query_form(std::type_identity<RecordsQuery>) { return kRecords; }
const QueryForm& query_form(std::type_identity<DistinctQuery>) { return kDistinct; }
const QueryForm& query_form(std::type_identity<HistoryQuery>) { return kHistory; }
const QueryForm& query_form(std::type_identity<ExportQuery>) { return kExport; }
const QueryForm& query_form(std::type_identity<LiveAccessQuery>) { return kLiveAccess; }
const QueryForm& query_form(std::type_identity<AuditQuery>) { return kAudit; }
const QueryForm& query_form(std::type_identity<ZororudsQuery>) { return kZororuds; }

}  // namespace tabrix::api
