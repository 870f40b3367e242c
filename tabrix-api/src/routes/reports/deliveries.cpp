#include "routes/reports/deliveries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "routes/reports/report_item_call.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "tabrix-api/access/authorize.hpp"
#include "tabrix-api/credentials/route_check.hpp"
#include "tabrix-api/engine_errors.hpp"
#include "tabrix-api/error.hpp"
#include "tabrix-api/http/error_response.hpp"
#include "tabrix-api/http/params/form.hpp"
#include "tabrix-api/http/params/records.hpp"
#include "tabrix-api/routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/report/delivery.hpp"
#include "tabrix-core/report/download_index.hpp"
#include "tabrix-core/report/saved_version.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/utf8.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/snapshots/saved_versions.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace delivery_routes {

constexpr std::size_t kNameChars = 80;

bool dropped_from_name(std::uint32_t c) noexcept {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  return c < 0x80 && std::string_view("\\/:*?\"<>|';,").find(static_cast<char>(c)) != std::string_view::npos;
}

ApiError link_refused() {
  return ApiError{404, "notFound", "this download link has expired or isn't valid", {}};
}

bool is_not_found(const engine::EngineError& error) { return error.kind == engine::EngineError::Kind::NotFound; }

/// A delivery's file route: the report's item call, then the copy and the format.
struct CopyFileCall {
  ReportItemCall report;
  std::uint32_t copy = 0;
  std::string format;
};

std::expected<std::uint32_t, http::Response> path_copy(const RouteRequest& request) {
  std::uint32_t copy = 0;
  if (auto read = read_param_text(request.capture("copy").value_or(std::string_view()), copy); !read) {
    std::string why = "Failed to deserialize the path: `copy`: " + std::string(read.error());
    return std::unexpected(http::text_response(400, http::kPlainText, std::move(why)));
  }
  return copy;
}

std::expected<CopyFileCall, http::Response> extract_copy_file_call(RouteRequest& request) {
  CopyFileCall call;
  auto person = acting_person(request);
  if (!person) return std::unexpected(api_error_response(std::move(person.error())));
  call.report.person = std::move(*person);
  auto report = path_id(request);
  if (!report) return std::unexpected(std::move(report.error()));
  call.report.report = *report;
  auto delivery = path_id(request, "did");
  if (!delivery) return std::unexpected(std::move(delivery.error()));
  call.report.item = *delivery;
  auto copy = path_copy(request);
  if (!copy) return std::unexpected(std::move(copy.error()));
  call.copy = *copy;
  call.format = std::string(request.capture("format").value_or(std::string_view()));
  auto query = read_query_params<DeliveryFileQuery>(request.head.target);
  if (!query) return std::unexpected(query_rejection_response(query.error()));
  call.report.workspace = request_workspace(call.report.person, query->owner);
  return call;
}

asio::awaitable<std::expected<Access, ApiError>> report_access(const ApiState& state, const ReportItemCall& call,
                                                               core::AccessLevel level) {
  co_return co_await authorize_dataset_access(state, call.person, call.workspace,
                                              report_target_request(call.report, level));
}

asio::awaitable<std::expected<engine::DeliveryView, ApiError>> viewed_delivery(const ApiState& state,
                                                                               const ReportItemCall& call) {
  auto viewer = co_await report_access(state, call, core::AccessLevel::View);
  if (!viewer) co_return std::unexpected(std::move(viewer.error()));
  const core::UtcDateTime now = engine::utc_now(*state.engine);
  auto view = co_await engine::describe_delivery(*state.engine, call.workspace, call.report, call.item, now);
  if (!view) co_return std::unexpected(api_error_from_engine(std::move(view.error())));
  co_return std::move(*view);
}

asio::awaitable<OperationAnswer> delivery(const ApiState& state, const ReportItemCall& call) {
  auto view = co_await viewed_delivery(state, call);
  if (!view) co_return std::unexpected(std::move(view.error()));
  auto editor = co_await report_access(state, call, core::AccessLevel::Edit);
  if (!editor) {
    std::erase_if(view->copies,
                  [&](const core::DeliveryCopyView& c) { return c.copy.reader_user_id != call.person.user_id; });
  }
  co_return core::json::write_json_value(*view);
}

asio::awaitable<std::expected<engine::DeliveryFileRead, ApiError>> copy_file(const ApiState& state,
                                                                             const CopyFileCall& call) {
  if (call.format != "pdf" && call.format != "xlsx")
    co_return std::unexpected(invalid_error("format is pdf or xlsx"));
  auto view = co_await viewed_delivery(state, call.report);
  if (!view) co_return std::unexpected(std::move(view.error()));
  const auto copy = std::ranges::find(view->copies, call.copy, &core::DeliveryCopyView::copy_id);
  if (copy == view->copies.end())
    co_return std::unexpected(
        ApiError{404, "notFound", fmt::format("copy {} of delivery {}", call.copy, call.report.item), {}});
  if (copy->copy.reader_user_id != call.report.person.user_id) {
    auto editor = co_await report_access(state, call.report, core::AccessLevel::Edit);
    if (!editor) co_return std::unexpected(std::move(editor.error()));
  }
  auto file = co_await engine::read_delivery_file(*state.engine, call.report.workspace, call.report.report,
                                                  call.report.item, call.copy, call.format);
  if (!file) co_return std::unexpected(api_error_from_engine(std::move(file.error())));
  co_return std::move(*file);
}

/// Whether the delivery of `doc` still lists the file `index` points at under `token`.
bool lists_file(const core::SavedVersionDoc& doc, const core::DownloadIndex& index, std::string_view token) {
  if (!doc.delivery) return false;
  const auto copy = doc.delivery->copies.find(index.copy_id);
  if (copy == doc.delivery->copies.end()) return false;
  const auto file = copy->second.files.find(index.format);
  return file != copy->second.files.end() && file->second.token == token;
}

asio::awaitable<std::expected<engine::DeliveryFileRead, ApiError>> token_file(const ApiState& state,
                                                                              std::string token) {
  // Only a token of the issued form names an index path, so no other text reaches the store.
  const std::optional<std::string> path = core::download_index_path(token);
  if (!path) co_return std::unexpected(link_refused());
  engine::Engine& engine = *state.engine;
  auto index = co_await store::get_json<core::DownloadIndex>(engine.store(), *path);
  if (!index) co_return std::unexpected(api_error_from_engine(engine::EngineError::from_store(std::move(index.error()))));
  if (!*index) co_return std::unexpected(link_refused());
  const core::DownloadIndex at = std::move((*index)->document);
  auto doc = co_await engine::load_saved_version(engine, at.tenant_id, at.saved_version_id);
  if (!doc && is_not_found(doc.error())) co_return std::unexpected(link_refused());
  if (!doc) co_return std::unexpected(api_error_from_engine(std::move(doc.error())));
  if (!lists_file(*doc, at, token)) co_return std::unexpected(link_refused());
  auto file = co_await engine::read_delivery_file(engine, at.tenant_id, doc->report_id, at.saved_version_id,
                                                  at.copy_id, at.format);
  if (!file && is_not_found(file.error())) co_return std::unexpected(link_refused());
  if (!file) co_return std::unexpected(api_error_from_engine(std::move(file.error())));
  co_return std::move(*file);
}

asio::awaitable<http::Response> delivery_route(ApiState state, RouteRequest& request) {
  auto call = extract_report_item_call(request, "did");
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await delivery(state, *call));
}

http::Response file_answer(std::expected<engine::DeliveryFileRead, ApiError> file) {
  if (!file) return api_error_response(std::move(file.error()));
  return delivered_file_response(std::move(*file));
}

asio::awaitable<http::Response> copy_file_route(ApiState state, RouteRequest& request) {
  auto call = extract_copy_file_call(request);
  if (!call) co_return std::move(call.error());
  co_return file_answer(co_await copy_file(state, *call));
}

asio::awaitable<http::Response> token_file_route(ApiState state, RouteRequest& request) {
  std::string token(request.capture("token").value_or(std::string_view()));
  co_return file_answer(co_await token_file(state, std::move(token)));
}

}  // namespace delivery_routes

std::string download_file_name(std::string_view name, const core::UtcDateTime& created, std::string_view format) {
  std::string kept;
  kept.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    const core::utf8::Unit unit = core::utf8::decode(name.substr(at));
    if (!unit.well_formed || !delivery_routes::dropped_from_name(unit.value)) kept.append(name.substr(at, unit.size));
    at += unit.size;
  }
  std::string_view shown = core::trim_white_space(kept);
  shown = core::trim_white_space(core::utf8::first_chars(shown, delivery_routes::kNameChars));
  if (shown.empty()) shown = "Report";
  const core::NaiveDateTime& day = created.wall();
  return fmt::format("{} {:04}-{:02}-{:02}.{}", shown, day.year(), day.month(), day.day(), format);
}

http::Response delivered_file_response(engine::DeliveryFileRead file) {
  const std::string_view type = file.format == "xlsx"
                                    ? "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
                                    : "application/pdf";
  const std::string name = download_file_name(file.name, file.created_at, file.format);
  http::Response response = attachment_response(type, std::move(file.bytes), name, "private, no-store");
  response.fields.set("x-content-type-options", "nosniff");
  response.fields.set("content-security-policy", "default-src 'none'; sandbox");
  return response;
}

namespace handler {

boost::asio::awaitable<http::Response> get_report_delivery(ApiState state, RouteRequest& request) {
  return delivery_routes::delivery_route(std::move(state), request);
}

boost::asio::awaitable<http::Response> get_delivery_copy_file(ApiState state, RouteRequest& request) {
  return delivery_routes::copy_file_route(std::move(state), request);
}

boost::asio::awaitable<http::Response> get_delivery_file(ApiState state, RouteRequest& request) {
  return delivery_routes::token_file_route(std::move(state), request);
}

}  // namespace handler

}  // namespace tabrix::api
