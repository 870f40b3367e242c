#pragma once
// A workspace's catalog: one short summary per report, dataset, folder, group, dataset connection
// and summary calculation, so that lists and access checks need not open every document. Every
// map is keyed by the item's id.
//
// The catalog is one stored document, "catalog.json" in the workspace's folder, changed only by
// conditional writes that fail when another writer changed it since it was read.
//
// Members are declared in the order of the stored documents. JSON forms: compact, keys camelCase
// in declaration order; maps keyed by ids are written with the id's decimal digits as keys, in
// numeric order; date-times are RFC 3339 in UTC with "Z" (read from any offset). A member noted
// "left out" below is not written in that case; one noted "null" is always written, as null when
// absent. On reading, a member noted "required" must be given; every other member takes the value
// noted (else its empty value) when absent, and optional members also read null as absent, while a
// list, map or boolean refuses null. Unknown keys are skipped, a key given twice is refused, and
// a record is also read from the array of its values in declaration order. Words are read as the
// word or as an object whose only key is the word and whose value is null.
//
// The engine's loads that only look read with `json::kCatalogDocumentDialect`, which knows no keep
// members: their keys are skipped and the array forms hold no element for them (a dataset
// summary's `binding` is then its tenth element); and a value skipped under an unknown key counts
// toward the nesting limit. Such a read drops stored keep marks, so a catalog that is changed and
// written back (the engine's updates) is read by the stored reader, which keeps them and passes
// over unknown values of any depth.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tabrix-core/flat_map.hpp"
#include "tabrix-core/json/sink.hpp"
#include "tabrix-core/source/binding_summary.hpp"
#include "tabrix-core/source/dataset_ref.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/dataset/saved_query.hpp"

namespace tabrix::core {

namespace json {
struct EnumForm;
struct RecordForm;
}  // namespace json

/// The kind of a report whose stored summary or document names none.
[[nodiscard]] constexpr std::string_view default_report_kind() noexcept { return "dashboard"; }

/// The guest share that gave a grant: a person invited by e-mail.
struct GuestShare {
  UtcDateTime shared_at;                  ///< required
  bool email_sent = false;
  std::optional<UtcDateTime> emailed_at;  ///< left out when absent
  std::optional<UtcDateTime> opened_at;   ///< when the share was first opened; left out when absent
  std::uint64_t open_count = 0;
  friend bool operator==(const GuestShare&, const GuestShare&) = default;
};

/// One person's or one group's grant on a report or a folder.
struct Grant {
  AccessLevel mode = AccessLevel::View;   ///< required; "view", "edit", "manage" or "admin"
  std::uint64_t granted_by = 0;           ///< required
  std::optional<UtcDateTime> expires_at;  ///< the grant lapses at this instant; left out when absent
  std::optional<GuestShare> share;        ///< left out when absent
  friend bool operator==(const Grant&, const Grant&) = default;
};

/// One tracked recipient of a public link. `label`, `created_by` and `created_at` are required;
/// the optional times are left out when absent.
struct LinkRecipient {
  std::string label;  ///< who the link is for
  std::uint64_t created_by = 0;
  UtcDateTime created_at;
  std::optional<UtcDateTime> updated_at;
  std::optional<UtcDateTime> opened_at;
  std::uint64_t open_count = 0;
  friend bool operator==(const LinkRecipient&, const LinkRecipient&) = default;
};

/// A report's public link: the report opens without signing in while the link is open. `enabled`,
/// `set_by` and `set_at` are required; `group_id` and `expires_at` are null when absent; `token`,
/// `created_at`, `opened_at` and empty `recipients` are left out.
struct PublicLink {
  bool enabled = false;
  std::optional<std::uint64_t> group_id;  ///< a group that the link's readers' credential carries
  std::optional<UtcDateTime> expires_at;  ///< from this instant on the link no longer opens
  std::uint64_t set_by = 0;               ///< who set the current settings
  UtcDateTime set_at;
  std::optional<std::string> token;  ///< URL-safe; never shown to anyone but the link's managers
  std::uint64_t created_by = 0;      ///< who first created the link
  std::optional<UtcDateTime> created_at;
  std::optional<UtcDateTime> opened_at;
  std::map<std::string, LinkRecipient> recipients;  ///< keyed by the recipient's tag
  friend bool operator==(const PublicLink&, const PublicLink&) = default;
};

/// Where a report may be shown embedded in other web sites. `signed_in`, `set_by` and `set_at` are
/// required.
struct EmbedSetting {
  bool signed_in = false;
  std::vector<std::string> origins;  ///< as `normalize_origins` gives them
  std::uint64_t set_by = 0;
  UtcDateTime set_at;
  friend bool operator==(const EmbedSetting&, const EmbedSetting&) = default;
};

/// Grants by user id or by group id.
using Grants = FlatMap<std::uint64_t, Grant>;

/// The members from `report_id` to `updated_at` are required; `folder_id`, `public_link` and
/// `embed` are null when absent; empty `references`, `grants` and `group_grants`, a false `keep`
/// and absent `kept_by` and `kept_at` are left out. `dataset_count` is a count: its refusals name
/// "usize".
struct ReportSummary {
  std::uint64_t report_id = 0;
  std::string name;
  std::uint64_t version = 0;  ///< the report's current version
  std::uint64_t dataset_count = 0;
  UtcDateTime created_at;
  UtcDateTime updated_at;
  bool deleted = false;
  std::optional<std::uint64_t> folder_id;  ///< the folder that holds the report
  std::vector<std::uint64_t> dataset_ids;  ///< the datasets the report reads
  std::vector<DatasetRef> references;      ///< datasets named by home, workspace and id
  std::optional<PublicLink> public_link;
  std::optional<EmbedSetting> embed;
  bool keep = false;                     ///< the keep mark
  std::optional<std::uint64_t> kept_by;  ///< who set the keep mark
  std::optional<UtcDateTime> kept_at;
  std::string kind = std::string(default_report_kind());  ///< "dashboard" or "printable"
  Grants grants;        ///< by user id
  Grants group_grants;  ///< by group id
  friend bool operator==(const ReportSummary&, const ReportSummary&) = default;
};

/// `dataset_id` and `name` are required; `folder`, `deleted_at` and a false `input` are left out;
/// `created_at` and `updated_at` are null when absent; a false `keep` and absent `kept_by` and
/// `kept_at` are left out; an absent `binding` reads as a kept dataset without source that allows
/// public reports.
struct DatasetSummary {
  std::uint64_t dataset_id = 0;
  std::string name;
  std::optional<std::string> folder;
  bool input = false;  ///< its rows are typed in and addressed by key
  bool deleted = false;
  std::optional<UtcDateTime> deleted_at;
  std::uint64_t created_by = 0;  ///< the user who created it
  std::optional<UtcDateTime> created_at;
  std::optional<UtcDateTime> updated_at;
  bool keep = false;                     ///< the keep mark
  std::optional<std::uint64_t> kept_by;  ///< who set the keep mark
  std::optional<UtcDateTime> kept_at;
  BindingSummary binding;
  std::uint64_t stored_bytes = 0;  ///< bytes that the dataset's stored files take
  friend bool operator==(const DatasetSummary&, const DatasetSummary&) = default;
};

/// A folder of the report folder tree. Stored parent links may be damaged: a parent may be
/// missing, and parents may form a loop. `parent_id` is null when absent, empty `group_grants` are
/// left out, `grants` are always written; the other members up to `updated_at` are required.
struct FolderSummary {
  std::uint64_t folder_id = 0;
  std::string name;
  std::optional<std::uint64_t> parent_id;  ///< none for a top-level folder
  std::uint64_t created_by = 0;
  UtcDateTime created_at;
  UtcDateTime updated_at;
  Grants grants;        ///< by user id
  Grants group_grants;  ///< by group id
  friend bool operator==(const FolderSummary&, const FolderSummary&) = default;
};

/// A group of users. Groups hold users only, never other groups. Every member but `members` is
/// required; `members` is written in ascending order, each once, however it was given.
struct GroupSummary {
  std::uint64_t group_id = 0;
  std::string name;
  std::set<std::uint64_t> members;  ///< user ids
  std::uint64_t created_by = 0;
  UtcDateTime created_at;
  UtcDateTime updated_at;
  friend bool operator==(const GroupSummary&, const GroupSummary&) = default;
};

enum class ConnectionKind : std::uint8_t { OneToOne, OneToMany };

/// One matched pair of fields of a connection, named as each dataset names them.
struct ConnectionField {
  std::string from_field;
  std::string to_field;
  friend bool operator==(const ConnectionField&, const ConnectionField&) = default;
};

/// A connection from one dataset to another, matching fields of both. Every member is required.
struct DatasetConnectionSummary {
  std::uint64_t connection_id = 0;
  std::uint64_t from_dataset_id = 0;
  std::uint64_t to_dataset_id = 0;
  ConnectionKind kind = ConnectionKind::OneToOne;  ///< "oneToOne" or "oneToMany"
  std::vector<ConnectionField> fields;  ///< in the connection's order
  std::uint64_t created_by = 0;
  UtcDateTime created_at;
  UtcDateTime updated_at;
  friend bool operator==(const DatasetConnectionSummary&,
                         const DatasetConnectionSummary&) = default;
};

/// The catalog entry of a summary calculation. Every member is required.
struct SummaryCalcRef {
  std::uint64_t summary_calc_id = 0;
  std::string name;
  std::uint64_t primary_dataset_id = 0;
  std::vector<std::uint64_t> dataset_ids;  ///< as the calculation lists them, repeats included
  std::uint64_t created_by = 0;
  UtcDateTime updated_at;
  friend bool operator==(const SummaryCalcRef&, const SummaryCalcRef&) = default;
};

/// A workspace's replay query, as the catalog lists it. `folder` is left out when absent; the
/// other members but `read_only` are required.
struct ReplayQuerySummary {
  std::uint64_t replay_query_id = 0;
  std::string name;
  std::optional<std::string> folder;
  std::uint64_t owner_user_id = 0;
  UtcDateTime updated_at;
  bool read_only = false;
  friend bool operator==(const ReplayQuerySummary&, const ReplayQuerySummary&) = default;
};

/// The mark a support copy leaves in the workspace it was made in. `copied_report_id` is left out
/// when absent; the other members are required.
struct SupportCopyMark {
  std::uint64_t ticket_id = 0;
  std::uint64_t source_tenant_id = 0;  ///< the workspace the report was copied from
  std::uint64_t source_report_id = 0;
  UtcDateTime created_at;
  std::optional<std::uint64_t> copied_report_id;  ///< the report the copy made here
  friend bool operator==(const SupportCopyMark&, const SupportCopyMark&) = default;
};

/// The catalog's keep selection: when and by whom it was made, with one switch each for reports
/// and datasets.
/// `selected_at` and `selected_by` are required; `reports` and `datasets` read as false when
/// absent; every member is written.
struct KeepSelection {
  UtcDateTime selected_at;
  std::uint64_t selected_by = 0;  ///< the user who made the selection
  bool reports = false;
  bool datasets = false;
  friend bool operator==(const KeepSelection&, const KeepSelection&) = default;
};

/// How the sharing rules combine a person's grants on nested items: "nearest" or "highest".
enum class GrantRule : std::uint8_t { Nearest, Highest };

/// The three first counters are required ("nextSnapshotId" is also read for the saved-version
/// counter); the others read as 1 when absent. The maps are always written, except empty
/// `saved_queries` and `replay_queries`; `support_copy` and `keep_selection` are left out when
/// absent and `grant_rule` when "nearest". A new workspace's catalog is `Catalog{}`.
struct Catalog {
  std::uint64_t next_report_id = 1;
  std::uint64_t next_dataset_id = 1;
  std::uint64_t next_saved_version_id = 1;
  FlatMap<std::uint64_t, ReportSummary> reports;
  FlatMap<std::uint64_t, DatasetSummary> datasets;
  std::uint64_t next_folder_id = 1;
  FlatMap<std::uint64_t, FolderSummary> folders;
  std::uint64_t next_group_id = 1;
  FlatMap<std::uint64_t, GroupSummary> groups;
  std::uint64_t next_connection_id = 1;
  FlatMap<std::uint64_t, DatasetConnectionSummary> connections;
  std::uint64_t next_summary_calc_id = 1;
  FlatMap<std::uint64_t, SummaryCalcRef> summary_calcs;
  std::uint64_t next_saved_query_id = 1;
  FlatMap<std::uint64_t, SavedQuerySummary> saved_queries;
  std::uint64_t next_replay_query_id = 1;
  FlatMap<std::uint64_t, ReplayQuerySummary> replay_queries;
  std::optional<SupportCopyMark> support_copy;
  std::optional<KeepSelection> keep_selection;
  GrantRule grant_rule = GrantRule::Nearest;
  friend bool operator==(const Catalog&, const Catalog&) = default;
};

/// How the desktop's catalog writer writes: every member but the keep members (a catalog's
/// `keepSelection`, a summary's `keep`, `keptBy` and `keptAt`). Pass it to `json::write_json_text`,
/// `write_json_value` or a sink, as `write_catalog` does. The engine's catalog and summary updates
/// do not use it: they write back the keep members they read with the stored reader, so that an
/// update never drops a keep mark.
inline constexpr json::WriteSettings kWithoutKeepMembers{.leave_out_keep_members = true};

/// The catalog document in compact text as the desktop writes it: without keep members.
[[nodiscard]] std::string write_catalog(const Catalog& catalog);

const json::EnumForm& json_form(std::type_identity<ConnectionKind>);
const json::EnumForm& json_form(std::type_identity<GrantRule>);
const json::RecordForm& json_form(std::type_identity<GuestShare>);
const json::RecordForm& json_form(std::type_identity<Grant>);
const json::RecordForm& json_form(std::type_identity<LinkRecipient>);
const json::RecordForm& json_form(std::type_identity<PublicLink>);
const json::RecordForm& json_form(std::type_identity<EmbedSetting>);
const json::RecordForm& json_form(std::type_identity<ReportSummary>);
const json::RecordForm& json_form(std::type_identity<DatasetSummary>);
const json::RecordForm& json_form(std::type_identity<FolderSummary>);
const json::RecordForm& json_form(std::type_identity<GroupSummary>);
const json::RecordForm& json_form(std::type_identity<ConnectionField>);
const json::RecordForm& json_form(std::type_identity<DatasetConnectionSummary>);
const json::RecordForm& json_form(std::type_identity<SummaryCalcRef>);
const json::RecordForm& json_form(std::type_identity<ReplayQuerySummary>);
const json::RecordForm& json_form(std::type_identity<SupportCopyMark>);
const json::RecordForm& json_form(std::type_identity<KeepSelection>);
const json::RecordForm& json_form(std::type_identity<Catalog>);

}  // namespace tabrix::core
