#pragma once
// The handler of every route of the route table, one plain function each: the table's row
// (route_table.cpp) points at it, and the file named above its group defines it. Only
// declarations, so that the table and the files that define handlers include nothing heavier.
//
// A handler takes the API state by value: the state is a set of shared handles, and a copy in the
// coroutine's own frame lives as long as the request does, where a reference parameter would
// outlive the object it names as soon as the coroutine first suspends. `request` is borrowed for
// the whole call, as `RouteHandler` (route_request.hpp) says. Safe on any thread.

#include <boost/asio/awaitable.hpp>

namespace tabrix::api {

struct ApiState;
struct RouteRequest;
namespace http {
struct Response;
}  // namespace http

namespace handler {

/// The shape of every handler below: the response to `request` with `state` its own copy. Each
/// declaration names one function of this type.
using RouteFunction = boost::asio::awaitable<http::Response>(ApiState state, RouteRequest& request);

// routes/datasets/copy.cpp
RouteFunction post_dataset_copy;

// routes/datasets/delete.cpp
RouteFunction delete_dataset;

// routes/datasets/distinct.cpp
RouteFunction get_dataset_distinct;

// routes/datasets/handlers.cpp
RouteFunction put_dataset;
RouteFunction put_dataset_binding;
RouteFunction post_dataset_import;
RouteFunction put_dataset_keep;
RouteFunction post_dataset_commit;

// routes/datasets/history.cpp
RouteFunction get_dataset_history;

// routes/datasets/indexes.cpp
RouteFunction get_dataset_indexes;
RouteFunction put_dataset_indexes;

// routes/datasets/list.cpp
RouteFunction get_datasets;
RouteFunction get_dataset;
RouteFunction get_dataset_export;
RouteFunction get_dataset_manifest;
RouteFunction get_dataset_records;

// routes/datasets/live_access.cpp
RouteFunction get_dataset_live_access;

// routes/datasets/profile.cpp
RouteFunction get_dataset_profile;

// routes/datasets/query_editors.cpp
RouteFunction get_dataset_query_editors;
RouteFunction put_dataset_query_editors;

// routes/datasets/replay.cpp
RouteFunction put_dataset_replay;

// routes/datasets/row_access.cpp
RouteFunction get_dataset_row_access;
RouteFunction put_dataset_row_access;
RouteFunction post_dataset_row_access_count;

// routes/datasets/row_access_values.cpp
RouteFunction put_dataset_row_access_values;

// routes/datasets/rows_policy.cpp
RouteFunction put_dataset_rows_policy;

// routes/datasets/settings.cpp
RouteFunction put_dataset_display;
RouteFunction put_dataset_ask;
RouteFunction put_dataset_folder;

// routes/datasets/snapshot_removal.cpp
RouteFunction delete_dataset_snapshot;

// routes/datasets/snapshots.cpp
RouteFunction get_dataset_snapshots;
RouteFunction get_dataset_refresh;

// routes/desktop/connections.cpp
RouteFunction get_desktop_connections;
RouteFunction put_desktop_connection;
RouteFunction delete_desktop_connection;
RouteFunction get_desktop_connection_approvals;
RouteFunction put_desktop_connection_approvals;

// routes/export/export_route.cpp
RouteFunction get_workspace_export;

// routes/query/catalog.cpp
RouteFunction get_query_catalog;

// routes/query/change.cpp
RouteFunction put_query_dataset;
RouteFunction post_query_dataset_take_over;

// routes/query/query_datasets.cpp
RouteFunction post_query_datasets;
RouteFunction post_query_dataset_refresh;

// routes/query/replay_queries.cpp
RouteFunction get_replay_queries;
RouteFunction get_replay_query;
RouteFunction delete_replay_query;

// routes/query/run.cpp
RouteFunction post_query;

// routes/query/saved_queries.cpp
RouteFunction get_saved_queries;
RouteFunction get_saved_query;
RouteFunction put_saved_query;
RouteFunction delete_saved_query;

// routes/query/sessions.cpp
RouteFunction post_query_sessions;
RouteFunction post_query_session_ping;
RouteFunction post_query_session_closing;
RouteFunction delete_query_session;
RouteFunction get_query_session_temps;
RouteFunction post_query_session_cancel;

// routes/reports/deliveries.cpp
RouteFunction get_report_delivery;
RouteFunction get_delivery_copy_file;
RouteFunction get_delivery_file;

// routes/reports/list.cpp
RouteFunction get_reports;

// routes/reports/lock.cpp
RouteFunction post_report_lock;
RouteFunction delete_report_lock;

// routes/reports/meta.cpp
RouteFunction get_report_meta;
RouteFunction put_report_meta;

// routes/reports/live_share.cpp
RouteFunction put_report_live_share;

// routes/reports/public.cpp
RouteFunction put_report_public;

// routes/reports/embed.cpp
RouteFunction put_report_embed;

// routes/reports/read.cpp
RouteFunction get_report;
RouteFunction get_workspace_report;

// routes/reports/report_file.cpp
RouteFunction get_report_export;
RouteFunction post_reports_import;

// routes/reports/delete.cpp
RouteFunction delete_report;

// routes/reports/keep.cpp
RouteFunction put_report_keep;

// routes/reports/save.cpp
RouteFunction put_report;

// routes/reports/saved_version_create.cpp
RouteFunction post_report_saved_versions;

// routes/reports/saved_versions.cpp
RouteFunction get_report_saved_versions;
RouteFunction get_report_saved_version;
RouteFunction delete_report_saved_version;

// routes/reports/versions.cpp
RouteFunction get_report_versions;
RouteFunction get_report_version;
RouteFunction post_report_version_restore;

// routes/runs.cpp
RouteFunction get_runs;

// routes/session/session.cpp
RouteFunction post_session;
RouteFunction delete_session;

// routes/sharing/grants.cpp
RouteFunction put_report_permission;
RouteFunction delete_report_permission;
RouteFunction put_report_group_permission;
RouteFunction delete_report_group_permission;

// routes/sharing/links.cpp
RouteFunction get_report_link;
RouteFunction put_report_link_expiry;
RouteFunction post_report_link_reset;

// routes/sharing/recipients.cpp
RouteFunction get_report_link_recipients;
RouteFunction post_report_link_recipients;
RouteFunction put_report_link_recipient;
RouteFunction delete_report_link_recipient;

// routes/sharing/people.cpp
RouteFunction get_permissions;
RouteFunction delete_permission;
RouteFunction get_report_permissions;

// routes/sharing/support_copies.cpp
RouteFunction post_support_copies;

// routes/workspace/answer_markdown.cpp
RouteFunction get_zororud_answer_md;

// routes/workspace/connections.cpp
RouteFunction get_connections;
RouteFunction put_connection;
RouteFunction delete_connection;

// routes/workspace/favorites.cpp
RouteFunction get_favorites;
RouteFunction put_favorites_order;
RouteFunction put_favorite;
RouteFunction delete_favorite;

// routes/workspace/folders.cpp
RouteFunction put_folder;
RouteFunction delete_folder;
RouteFunction get_folder_permissions;
RouteFunction put_folder_permission;
RouteFunction delete_folder_permission;
RouteFunction put_folder_group_permission;
RouteFunction delete_folder_group_permission;

// routes/workspace/groups.cpp
RouteFunction get_groups;
RouteFunction put_group;
RouteFunction delete_group;
RouteFunction put_group_member;
RouteFunction delete_group_member;

// routes/workspace/storage.cpp
RouteFunction get_storage;

// routes/workspace/summary_calcs.cpp
RouteFunction get_summary_calculations;
RouteFunction put_summary_calculation;
RouteFunction delete_summary_calculation;

// routes/workspace/view.cpp
RouteFunction get_workspace;
RouteFunction put_workspace_grant_rule;

// routes/workspace/zororud_patch.cpp
RouteFunction patch_zororud;

// routes/workspace/zororuds.cpp
RouteFunction get_zororuds;
RouteFunction get_zororud;

// routes/writeback/audit.cpp
RouteFunction get_dataset_writeback_audit;
RouteFunction post_dataset_writeback_audit;

// routes/writeback/run.cpp
RouteFunction post_dataset_writeback_run;

// routes/writeback/external.cpp
RouteFunction put_dataset_writeback_external;

// routes/writeback/save.cpp
RouteFunction put_dataset_writeback;

// routes/ws/session.cpp
RouteFunction get_socket;

}  // namespace handler
}  // namespace tabrix::api
