#pragma once
// A workspace's catalog: one short summary per report, dataset, folder, group, dataset connection
// and summary calculation, so that lists and access checks need not open every document. Every
// map is keyed by the item's id.
//
// Members are declared in the order of the stored documents; members that no operation of the
// core library reads join them with the catalog's stored form.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/binding_summary.hpp"
#include "tabrix-core/rfc3339.hpp"

namespace tabrix::core {

/// The kind of a report whose stored summary or document names none.
[[nodiscard]] constexpr std::string_view default_report_kind() noexcept { return "dashboard"; }

/// One tracked recipient of a public link.
struct LinkRecipient {
  std::string label;  ///< who the link is for
  std::uint64_t created_by = 0;
  UtcDateTime created_at;
  std::optional<UtcDateTime> updated_at;
  std::optional<UtcDateTime> opened_at;
  std::uint64_t open_count = 0;
  friend bool operator==(const LinkRecipient&, const LinkRecipient&) = default;
};

/// A report's public link: the report opens without signing in while the link is open.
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

/// Where a report may be shown embedded in other web sites.
struct EmbedSetting {
  bool signed_in = false;
  std::vector<std::string> origins;  ///< as `normalize_origins` gives them
  std::uint64_t set_by = 0;
  UtcDateTime set_at;
  friend bool operator==(const EmbedSetting&, const EmbedSetting&) = default;
};

struct ReportSummary {
  std::uint64_t report_id = 0;
  bool deleted = false;
  std::optional<std::uint64_t> folder_id;  ///< the folder that holds the report
  std::vector<std::uint64_t> dataset_ids;  ///< the datasets the report reads
  std::optional<PublicLink> public_link;
  std::optional<EmbedSetting> embed;
  std::string kind = std::string(default_report_kind());
  friend bool operator==(const ReportSummary&, const ReportSummary&) = default;
};

struct DatasetSummary {
  std::uint64_t dataset_id = 0;
  bool deleted = false;
  BindingSummary binding;
  friend bool operator==(const DatasetSummary&, const DatasetSummary&) = default;
};

/// A folder of the report folder tree. Stored parent links may be damaged: a parent may be
/// missing, and parents may form a loop.
struct FolderSummary {
  std::uint64_t folder_id = 0;
  std::string name;
  std::optional<std::uint64_t> parent_id;  ///< none for a top-level folder
  friend bool operator==(const FolderSummary&, const FolderSummary&) = default;
};

/// A group of users. Groups hold users only, never other groups.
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

/// A connection from one dataset to another, matching fields of both.
struct DatasetConnectionSummary {
  std::uint64_t connection_id = 0;
  std::uint64_t from_dataset_id = 0;
  std::uint64_t to_dataset_id = 0;
  ConnectionKind kind = ConnectionKind::OneToOne;
  std::vector<ConnectionField> fields;  ///< in the connection's order
  friend bool operator==(const DatasetConnectionSummary&,
                         const DatasetConnectionSummary&) = default;
};

/// The catalog entry of a summary calculation.
struct SummaryCalcRef {
  std::uint64_t summary_calc_id = 0;
  std::string name;
  std::uint64_t primary_dataset_id = 0;
  std::vector<std::uint64_t> dataset_ids;  ///< as the calculation lists them, repeats included
  std::uint64_t created_by = 0;
  UtcDateTime updated_at;
  friend bool operator==(const SummaryCalcRef&, const SummaryCalcRef&) = default;
};

struct Catalog {
  std::map<std::uint64_t, ReportSummary> reports;
  std::map<std::uint64_t, DatasetSummary> datasets;
  std::map<std::uint64_t, FolderSummary> folders;
  std::map<std::uint64_t, GroupSummary> groups;
  std::map<std::uint64_t, DatasetConnectionSummary> connections;
  std::map<std::uint64_t, SummaryCalcRef> summary_calcs;
  friend bool operator==(const Catalog&, const Catalog&) = default;
};

}  // namespace tabrix::core
