// The context's operations that change what a run leaves behind: temp tables, replay queries and
// dataset records. Each answers "not available yet" until its operation is mounted here.
#include "tabrix-api/query/context.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;
using query::QueryError;

QueryError not_available_yet() { return QueryError::make("not available yet", query::kScriptUnsupported); }

}  // namespace

asio::awaitable<std::expected<std::optional<query::TempTable>, QueryError>> QueryContext::get_temp_table(
    std::string) {
  co_return std::unexpected(not_available_yet());
}

asio::awaitable<std::expected<void, QueryError>> QueryContext::put_temp_table(std::string, query::TempTable,
                                                                              std::vector<std::uint64_t>) {
  co_return std::unexpected(not_available_yet());
}

asio::awaitable<std::expected<bool, QueryError>> QueryContext::drop_temp_table(std::string) {
  co_return std::unexpected(not_available_yet());
}

asio::awaitable<std::expected<query::TempTableList, QueryError>> QueryContext::list_temp_tables() {
  co_return std::unexpected(not_available_yet());
}

asio::awaitable<std::expected<std::optional<query::ReplayQuery>, QueryError>> QueryContext::find_replay(
    query::ReplayName) {
  co_return std::unexpected(not_available_yet());
}

asio::awaitable<std::expected<query::SavedReplay, QueryError>> QueryContext::save_replay(query::ReplaySaveRequest) {
  co_return std::unexpected(not_available_yet());
}

asio::awaitable<std::expected<bool, QueryError>> QueryContext::drop_replay(query::ReplayName) {
  co_return std::unexpected(not_available_yet());
}

asio::awaitable<std::expected<query::ChangeOutcome, QueryError>> QueryContext::apply_record_edits(
    std::uint64_t, std::vector<query::RecordEdit>) {
  co_return std::unexpected(not_available_yet());
}

}  // namespace tabrix::api
