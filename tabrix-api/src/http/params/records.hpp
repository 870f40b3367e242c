#pragma once
// The parameter records of the API's routes, each read from a request's query string by
// `read_query_params<Record>(target)` (http/params/form.hpp). Members keep the parameters' order.
//
// The reading only converts texts into values. What a value means — defaults of absent counts,
// their bounds, trimming, the checks of texts and the routes' refusals — belongs to the route that
// reads the record; the comments below say what each route takes the value for.
//
// `owner` is the same in every record: the number of the workspace the request acts in; absent,
// the route uses the default workspace of the person the request acts as.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "tabrix-api/http/params/form.hpp"

namespace tabrix::api {

/// The workspace alone; most routes read only this.
struct OwnerQuery {
  std::optional<std::uint64_t> owner;
  friend bool operator==(const OwnerQuery&, const OwnerQuery&) = default;
};

/// A delivered file of a report delivery.
struct DeliveryFileQuery {
  std::optional<std::uint64_t> owner;
  /// Read and checked with the record; the route selects nothing by it.
  std::uint32_t sheets = 0;
  friend bool operator==(const DeliveryFileQuery&, const DeliveryFileQuery&) = default;
};

/// The listing of grants.
struct PermissionsQuery {
  std::optional<std::uint64_t> grantee_user_id;  ///< only the grants made to this person
  std::optional<std::uint64_t> owner;
  friend bool operator==(const PermissionsQuery&, const PermissionsQuery&) = default;
};

/// The listing of a report's saved versions.
struct SavedVersionsQuery {
  std::optional<std::uint64_t> owner;
  std::optional<std::string> source;  ///< "delivery", "all", or blank for the others
  friend bool operator==(const SavedVersionsQuery&, const SavedVersionsQuery&) = default;
};

/// A report import.
struct ReportImportQuery {
  std::optional<std::uint64_t> owner;
  std::optional<std::uint64_t> folder_id;  ///< the folder that receives the report
  friend bool operator==(const ReportImportQuery&, const ReportImportQuery&) = default;
};

/// The listing of runs, read after `OwnerQuery`.
struct RunsQuery {
  std::optional<std::uint64_t> dataset;  ///< only the runs of this dataset
  std::optional<std::uint64_t> report;   ///< only the runs of this report
  std::optional<std::uint64_t> top;      ///< the most runs listed
  friend bool operator==(const RunsQuery&, const RunsQuery&) = default;
};

/// A change that may be previewed rather than saved (replay, binding, rows policy).
struct PreviewQuery {
  std::optional<std::uint64_t> owner;
  bool preview = false;  ///< answer the change's effect without saving it
  friend bool operator==(const PreviewQuery&, const PreviewQuery&) = default;
};

/// A dataset's profile.
struct ProfileQuery {
  std::optional<std::uint64_t> owner;
  std::optional<std::string> fields;        ///< comma-separated field names
  std::optional<std::string> table_filter;  ///< one standalone formula
  std::optional<std::string> examples;      ///< comma-separated field names
  friend bool operator==(const ProfileQuery&, const ProfileQuery&) = default;
};

/// The listing of reports, across workspaces: it reads no `owner`.
struct ReportListQuery {
  bool shared = false;              ///< every workspace listed, not only those owned
  std::optional<std::string> kind;  ///< "dashboard", "printable", or blank for both
  friend bool operator==(const ReportListQuery&, const ReportListQuery&) = default;
};

/// The release of a report's edit lock.
struct LockReleaseQuery {
  bool force = false;  ///< break the lock, whoever holds it
  std::optional<std::uint64_t> owner;
  friend bool operator==(const LockReleaseQuery&, const LockReleaseQuery&) = default;
};

/// A dataset's save.
struct DatasetSaveQuery {
  std::optional<std::uint64_t> owner;
  std::optional<std::string> fields;  ///< "replace" or "merge"
  friend bool operator==(const DatasetSaveQuery&, const DatasetSaveQuery&) = default;
};

/// Which version or kept result of a dataset is read; read after the route's own record.
struct ReadTargetQuery {
  std::optional<std::uint64_t> version;  ///< the kept result of a live dataset
  std::optional<std::string> run;        ///< a connector run, as decimal digits
  friend bool operator==(const ReadTargetQuery&, const ReadTargetQuery&) = default;
};

/// A replay dataset's arguments for one read; read after `ReadTargetQuery`.
struct ReplayArgsQuery {
  std::optional<std::string> args;       ///< base64url of a JSON object (`decode_replay_args`)
  std::optional<std::string> time_zone;  ///< an IANA name; blank is UTC
  friend bool operator==(const ReplayArgsQuery&, const ReplayArgsQuery&) = default;
};

/// A page of a dataset's records.
struct RecordsQuery {
  std::optional<std::uint64_t> manifest_version;  ///< also "version" and "snapshot"
  std::uint64_t cursor = 0;                       ///< where the page starts
  std::optional<std::uint64_t> limit;             ///< the most records in the page
  std::optional<std::string> filter;              ///< JSON (`read_records_filter`)
  std::optional<std::uint64_t> owner;
  friend bool operator==(const RecordsQuery&, const RecordsQuery&) = default;
};

/// The distinct values of one field.
struct DistinctQuery {
  std::optional<std::uint64_t> manifest_version;  ///< also "version" and "snapshot"
  std::string field;
  std::optional<std::uint64_t> owner;
  friend bool operator==(const DistinctQuery&, const DistinctQuery&) = default;
};

/// A dataset's change history.
struct HistoryQuery {
  std::optional<std::uint64_t> record_id;
  std::optional<std::string> field;
  std::optional<std::uint64_t> owner;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> cursor;  ///< the previous answer's "x-next-cursor"
  friend bool operator==(const HistoryQuery&, const HistoryQuery&) = default;
};

/// A dataset's export.
struct ExportQuery {
  std::optional<std::uint64_t> manifest_version;  ///< also "version" and "snapshot"
  std::optional<std::string> filter;              ///< JSON (`read_records_filter`)
  std::optional<std::uint64_t> owner;
  friend bool operator==(const ExportQuery&, const ExportQuery&) = default;
};

/// What a reader may see of a live dataset.
struct LiveAccessQuery {
  std::optional<std::uint64_t> report_id;  ///< 0 counts as absent
  std::optional<std::string> field;
  std::optional<std::uint64_t> owner;
  friend bool operator==(const LiveAccessQuery&, const LiveAccessQuery&) = default;
};

/// A page of a dataset's write-back audit.
struct AuditQuery {
  std::optional<std::uint64_t> owner;
  std::optional<std::uint64_t> run_id;
  std::optional<std::uint64_t> user_id;
  std::optional<std::string> action_id;
  std::optional<std::string> from;    ///< RFC 3339, or a date
  std::optional<std::string> to;      ///< RFC 3339, or a date
  std::optional<std::string> cursor;  ///< the previous answer's `next`
  std::optional<std::uint64_t> limit;
  friend bool operator==(const AuditQuery&, const AuditQuery&) = default;
};

/// The listing of asked questions (GET /zororuds); every member is absent when not given.
struct ZororudsQuery {
  std::optional<std::uint64_t> owner;
  std::optional<std::string> scope;
  std::optional<std::uint64_t> user_id;  ///< only the questions this person asked
  std::optional<std::string> workflow;
  std::optional<std::string> outcome;
  std::optional<std::string> q;      ///< words the question holds
  std::optional<std::string> month;  ///< the month listed
  friend bool operator==(const ZororudsQuery&, const ZororudsQuery&) = default;
};

const QueryForm& query_form(std::type_identity<OwnerQuery>);
const QueryForm& query_form(std::type_identity<DeliveryFileQuery>);
const QueryForm& query_form(std::type_identity<PermissionsQuery>);
const QueryForm& query_form(std::type_identity<SavedVersionsQuery>);
const QueryForm& query_form(std::type_identity<ReportImportQuery>);
const QueryForm& query_form(std::type_identity<RunsQuery>);
const QueryForm& query_form(std::type_identity<PreviewQuery>);
const QueryForm& query_form(std::type_identity<ProfileQuery>);
const QueryForm& query_form(std::type_identity<ReportListQuery>);
const QueryForm& query_form(std::type_identity<LockReleaseQuery>);
const QueryForm& query_form(std::type_identity<DatasetSaveQuery>);
const QueryForm& query_form(std::type_identity<ReadTargetQuery>);
const QueryForm& query_form(std::type_identity<ReplayArgsQuery>);
const QueryForm& query_form(std::type_identity<RecordsQuery>);
const QueryForm& query_form(std::type_identity<DistinctQuery>);
const QueryForm& query_form(std::type_identity<HistoryQuery>);
const QueryForm& query_form(std::type_identity<ExportQuery>);
const QueryForm& query_form(std::type_identity<LiveAccessQuery>);
const QueryForm& query_form(std::type_identity<AuditQuery>);
const QueryForm& query_form(std::type_identity<ZororudsQuery>);

}  // namespace tabrix::api
