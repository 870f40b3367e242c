#include "tabrix-api/routes/api_routes.hpp"

#include "tabrix-api/routes/datasets/delete.hpp"
#include "tabrix-api/routes/datasets/distinct.hpp"
#include "tabrix-api/routes/datasets/handlers.hpp"
#include "tabrix-api/routes/datasets/history.hpp"
#include "tabrix-api/routes/datasets/indexes.hpp"
#include "tabrix-api/routes/datasets/list.hpp"
#include "tabrix-api/routes/datasets/live_access.hpp"
#include "tabrix-api/routes/datasets/replay.hpp"
#include "tabrix-api/routes/datasets/row_access.hpp"
#include "tabrix-api/routes/datasets/row_access_values.hpp"
#include "tabrix-api/routes/datasets/rows_policy.hpp"
#include "tabrix-api/routes/datasets/snapshots.hpp"
#include "tabrix-api/routes/datasets/snapshot_removal.hpp"
#include "tabrix-api/routes/datasets/query_editors.hpp"
#include "tabrix-api/routes/datasets/settings.hpp"
#include "tabrix-api/routes/desktop/connections.hpp"
#include "tabrix-api/routes/query/catalog.hpp"
#include "tabrix-api/routes/query/change.hpp"
#include "tabrix-api/routes/query/query_datasets.hpp"
#include "tabrix-api/routes/query/replay_queries.hpp"
#include "tabrix-api/routes/query/run.hpp"
#include "tabrix-api/routes/query/saved_queries.hpp"
#include "tabrix-api/routes/query/sessions.hpp"
#include "tabrix-api/routes/reports/report_routes.hpp"
#include "tabrix-api/routes/runs.hpp"
#include "tabrix-api/routes/workspace/view.hpp"
#include "tabrix-api/routes/sharing/grants.hpp"
#include "tabrix-api/routes/workspace/answer_markdown.hpp"
#include "tabrix-api/routes/workspace/favorites.hpp"
#include "tabrix-api/routes/workspace/folders.hpp"
#include "tabrix-api/routes/workspace/groups.hpp"
#include "tabrix-api/routes/workspace/zororuds.hpp"
#include "tabrix-api/routes/sharing/links.hpp"
#include "tabrix-api/routes/writeback/save.hpp"
#include "tabrix-api/routes/writeback/audit.hpp"
#include "tabrix-api/routes/writeback/run.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-api/ws/session.hpp"

namespace tabrix::api {

RouteHandlers api_route_handlers(const ApiState& state) {
  RouteHandlers handlers;
  add_dataset_routes(handlers, state);
  add_dataset_read_routes(handlers, state);
  add_dataset_index_routes(handlers, state);
  add_dataset_history_routes(handlers, state);
  add_dataset_replay_routes(handlers, state);
  add_row_access_routes(handlers, state);
  add_row_access_values_routes(handlers, state);
  add_live_access_routes(handlers, state);
  add_rows_policy_routes(handlers, state);
  add_snapshot_refresh_routes(handlers, state);
  add_snapshot_removal_routes(handlers, state);
  add_dataset_delete_routes(handlers, state);
  add_query_editor_routes(handlers, state);
  add_dataset_settings_routes(handlers, state);
  add_dataset_distinct_routes(handlers, state);
  add_query_session_routes(handlers, state);
  add_query_run_routes(handlers, state);
  add_query_catalog_routes(handlers, state);
  add_query_dataset_routes(handlers, state);
  add_query_change_routes(handlers, state);
  add_saved_query_routes(handlers, state);
  add_replay_query_routes(handlers, state);
  add_report_routes(handlers, state);
  add_link_routes(handlers, state);
  add_runs_routes(handlers, state);
  add_workspace_view_routes(handlers, state);
  add_grant_routes(handlers, state);
  add_folder_routes(handlers, state);
  add_group_routes(handlers, state);
  add_favorite_routes(handlers, state);
  add_answer_markdown_routes(handlers, state);
  add_desktop_connection_routes(handlers, state);
  add_writeback_save_routes(handlers, state);
  add_writeback_audit_routes(handlers, state);
  add_writeback_run_routes(handlers, state);
  add_zororud_routes(handlers, state);
  ws::add_socket_routes(handlers, state);
  return handlers;
}

}  // namespace tabrix::api
