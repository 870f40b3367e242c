/*
 * Serves report deliveries: a delivery's description, one copy's file for a signed-in person, and
 * a file named by a download token alone. The first two go through `viewed_delivery`, which
 * demands view access, and then use edit access to decide whether other readers' copies may be
 * seen. The token route has no person; it follows the token to an index record, then to the saved
 * version, and checks that the version still lists that token. Both file routes end in
 * `delivered_file_response`, which names the attachment and sets its headers.
 */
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

#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "engine_errors.hpp"
#include "tabrix-api/error.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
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

// Counted in characters, not bytes, so the cut never splits a multi-byte character.
constexpr std::size_t kNameChars = 80;

// Drops control characters (up to 0x1F, and 0x7F to 0x9F) and ASCII punctuation that file names or
// header parameters treat specially. The `c < 0x80` guard matters because the cast keeps only the
// low byte: 0x13A would otherwise turn into 0x3A, a colon, and be dropped.
bool dropped_from_name(std::uint32_t c) noexcept {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  return c < 0x80 && std::string_view("\\/:*?\"<>|';,").find(static_cast<char>(c)) != std::string_view::npos;
}

// One answer for the token route's unknown, outdated and missing files, so the caller cannot tell
// which step turned the link down.
ApiError link_refused() {
  return ApiError{404, "notFound", "this download link has expired or isn't valid", {}};
}

bool is_not_found(const engine::EngineError& error) { return error.kind == engine::EngineError::Kind::NotFound; }

/// The path's report (`id`), then the delivery; a copy's file route also the copy, then the format
/// (text, read by the operation).
constexpr PathNumber kDelivery[] = {{"did"}};
constexpr DatasetRequestParts kDeliveryParts{.path_ids = kDelivery};
constexpr PathNumber kCopyFile[] = {{"did"}, {"copy", true}};
constexpr DatasetRequestParts kCopyFileParts{.path_ids = kCopyFile};

using DeliveryCall = DatasetRequest<OwnerQuery>;
using CopyFileCall = DatasetRequest<DeliveryFileQuery>;

template <class Query>
std::uint64_t delivery_of(const DatasetRequest<Query>& call) {
  // "did" comes first in both path lists above, so this index holds for either kind of call;
  // reordering a list would break it.
  return call.path_ids[0];
}

template <class Query>
asio::awaitable<std::expected<Access, ApiError>> report_access(const ApiState& state, const DatasetRequest<Query>& call,
                                                               core::AccessLevel level) {
  co_return co_await authorize_dataset_access(state, call.person, call.workspace,
                                              report_target_request(call.id, level));
}

// Checks view access before the engine is asked, so a person without it learns nothing about
// whether the delivery exists.
template <class Query>
asio::awaitable<std::expected<engine::DeliveryView, ApiError>> viewed_delivery(const ApiState& state,
                                                                               const DatasetRequest<Query>& call) {
  auto viewer = co_await report_access(state, call, core::AccessLevel::View);
  if (!viewer) co_return std::unexpected(std::move(viewer.error()));
  const core::UtcDateTime now = engine::utc_now(*state.engine);
  auto view = co_await engine::describe_delivery(*state.engine, call.workspace, call.id, delivery_of(call), now);
  if (!view) co_return std::unexpected(api_error_from_engine(std::move(view.error())));
  co_return std::move(*view);
}

asio::awaitable<OperationAnswer> delivery(const ApiState& state, const DeliveryCall& call) {
  auto view = co_await viewed_delivery(state, call);
  if (!view) co_return std::unexpected(std::move(view.error()));
  auto editor = co_await report_access(state, call, core::AccessLevel::Edit);
  // Lacking edit access narrows the answer instead of refusing it: only the person's own copies
  // stay, possibly none. Any error from this second check has the same effect.
  if (!editor) {
    std::erase_if(view->copies,
                  [&](const core::DeliveryCopyView& c) { return c.copy.reader_user_id != call.person.user_id; });
  }
  co_return core::json::write_json_value(*view);
}

asio::awaitable<ResponseAnswer> copy_file(const ApiState& state, const CopyFileCall& call, std::string_view format) {
  // Checked before any lookup, so a wrong format costs no engine call.
  if (format != "pdf" && format != "xlsx") co_return std::unexpected(invalid_error("format is pdf or xlsx"));
  const std::uint64_t delivery = delivery_of(call);
  const auto copy_id = static_cast<std::uint32_t>(call.path_ids[1]);
  auto view = co_await viewed_delivery(state, call);
  if (!view) co_return std::unexpected(std::move(view.error()));
  const auto copy = std::ranges::find(view->copies, copy_id, &core::DeliveryCopyView::copy_id);
  if (copy == view->copies.end())
    co_return std::unexpected(ApiError{404, "notFound", fmt::format("copy {} of delivery {}", copy_id, delivery), {}});
  // A reader may fetch their own copy with view access alone; someone else's copy needs edit
  // access to the report.
  if (copy->copy.reader_user_id != call.person.user_id) {
    auto editor = co_await report_access(state, call, core::AccessLevel::Edit);
    if (!editor) co_return std::unexpected(std::move(editor.error()));
  }
  auto file = co_await engine::read_delivery_file(*state.engine, call.workspace, call.id, delivery, copy_id,
                                                  std::string(format));
  if (!file) co_return std::unexpected(api_error_from_engine(std::move(file.error())));
  co_return delivered_file_response(std::move(*file));
}

/// Whether the delivery of `doc` still lists the file `index` points at under `token`.
bool lists_file(const core::SavedVersionDoc& doc, const core::DownloadIndex& index, std::string_view token) {
  // Each lookup guards the next, so a delivery, copy or format that is gone gives false. Comparing
  // the token last means that a file now listed under another token no longer answers to the old
  // one.
  if (!doc.delivery) return false;
  const auto copy = doc.delivery->copies.find(index.copy_id);
  if (copy == doc.delivery->copies.end()) return false;
  const auto file = copy->second.files.find(index.format);
  return file != copy->second.files.end() && file->second.token == token;
}

asio::awaitable<ResponseAnswer> token_file(const ApiState& state, std::string token) {
  // Only a token of the issued form names an index path, so no other text reaches the store.
  const std::optional<std::string> path = core::download_index_path(token);
  if (!path) co_return std::unexpected(link_refused());
  engine::Engine& engine = *state.engine;
  auto index = co_await store::get_json<core::DownloadIndex>(engine.store(), *path);
  // A failed read is reported as an engine error, while a successful read that found no record is
  // a refused link.
  if (!index) co_return std::unexpected(api_error_from_engine(engine::EngineError::from_store(std::move(index.error()))));
  if (!*index) co_return std::unexpected(link_refused());
  // The index now supplies the tenant, version, copy and format; nothing else in the request names
  // them.
  const core::DownloadIndex at = std::move((*index)->document);
  auto doc = co_await engine::load_saved_version(engine, at.tenant_id, at.saved_version_id);
  // Only not-found is folded into the refusal; other failures keep their own answer on the next
  // line. The same pair of tests follows the file read.
  if (!doc && is_not_found(doc.error())) co_return std::unexpected(link_refused());
  if (!doc) co_return std::unexpected(api_error_from_engine(std::move(doc.error())));
  if (!lists_file(*doc, at, token)) co_return std::unexpected(link_refused());
  // The report id comes from the loaded version, not from the index.
  auto file = co_await engine::read_delivery_file(engine, at.tenant_id, doc->report_id, at.saved_version_id,
                                                  at.copy_id, at.format);
  if (!file && is_not_found(file.error())) co_return std::unexpected(link_refused());
  if (!file) co_return std::unexpected(api_error_from_engine(std::move(file.error())));
  co_return delivered_file_response(std::move(*file));
}

}  // namespace delivery_routes

// Builds "name date.format". For example, "Sales: Q1/Q2" created on 2024-03-05 as pdf becomes
// "Sales Q1Q2 2024-03-05.pdf".
std::string download_file_name(std::string_view name, const core::UtcDateTime& created, std::string_view format) {
  std::string kept;
  kept.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    const core::utf8::Unit unit = core::utf8::decode(name.substr(at));
    // The decoded value is judged only for a well-formed unit; the bytes of a malformed one are
    // kept unchanged.
    if (!unit.well_formed || !delivery_routes::dropped_from_name(unit.value)) kept.append(name.substr(at, unit.size));
    at += unit.size;
  }
  // Trimming first keeps leading blanks from using up the 80 characters; trimming again removes a
  // blank left at the cut. `shown` only views `kept`, which must stay alive and unchanged until
  // the name is formatted.
  std::string_view shown = core::trim_white_space(kept);
  shown = core::trim_white_space(core::utf8::first_chars(shown, delivery_routes::kNameChars));
  // Reached when nothing printable is left, as with a name of ":::".
  if (shown.empty()) shown = "Report";
  const core::NaiveDateTime& day = created.wall();
  return fmt::format("{} {:04}-{:02}-{:02}.{}", shown, day.year(), day.month(), day.day(), format);
}

http::Response delivered_file_response(engine::DeliveryFileRead file) {
  const std::string_view type = file.format == "xlsx"
                                    ? "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
                                    : "application/pdf";
  // Built while `file` is still whole; the next line moves only its bytes out.
  const std::string name = download_file_name(file.name, file.created_at, file.format);
  http::Response response = attachment_response(type, std::move(file.bytes), name, "private, no-store");
  // Tells browsers to keep to the declared type instead of guessing one from the bytes.
  response.fields.set("x-content-type-options", "nosniff");
  // If a browser shows the file as a page anyway, it may load nothing and runs sandboxed.
  response.fields.set("content-security-policy", "default-src 'none'; sandbox");
  return response;
}

namespace handler {

boost::asio::awaitable<http::Response> get_report_delivery(ApiState state, RouteRequest& request) {
  return framed_parts_route<OwnerQuery, NoBody, &delivery_routes::delivery, delivery_routes::kDeliveryParts>(
      std::move(state), request);
}

boost::asio::awaitable<http::Response> get_delivery_copy_file(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<DeliveryFileQuery>(request, delivery_routes::kCopyFileParts);
  if (!call) co_return std::move(call.error());
  // A missing capture becomes empty text, which `copy_file` rejects with its format message. The
  // view is passed on without copying, so `request` has to outlive the await.
  const std::string_view format = request.capture("format").value_or(std::string_view());
  co_return operation_response(co_await delivery_routes::copy_file(state, *call, format));
}

boost::asio::awaitable<http::Response> get_delivery_file(ApiState state, RouteRequest& request) {
  // Copied out of the request because `token_file` takes ownership of its token.
  std::string token(request.capture("token").value_or(std::string_view()));
  co_return operation_response(co_await delivery_routes::token_file(state, std::move(token)));
}

}  // namespace handler

}  // namespace tabrix::api
