/*
 * Carries a route from a parsed request to its response: it reads path numbers, headers and body
 * bytes, takes permits, settles what a row read will see and wraps the answer. Refusals travel in
 * two forms: the path and body helpers return a finished `http::Response`, while the limit and
 * dataset steps return an `ApiError` that still has to be turned into one. The steps keep no state
 * between calls and work from the `ApiState` and request records passed in. The coroutines hold
 * those by reference, so the caller must keep them alive until the awaited step finishes. Absence
 * means the default throughout: an empty version, a null argument pointer or a null pool asks for
 * nothing special.
 */
#include "routes/steps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "http/content_disposition.hpp"
#include "engine_errors.hpp"
#include "tabrix-api/http/download_channel.hpp"
#include "http/params/json_params.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-api/state/limits.hpp"
#include "tabrix-core/dataset/replay_inputs.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/time/time_zone.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/live/live.hpp"

namespace tabrix::api {

ApiError dataset_not_found_error(std::uint64_t dataset) {
  return {404, "notFound", fmt::format("dataset {}", dataset), {}};
}

std::expected<void, ApiError> check_dataset_id(std::uint64_t dataset) {
  if (dataset == 0) return std::unexpected(dataset_not_found_error(0));
  return {};
}

namespace steps_detail {
// `Number` picks the reader and so the accepted range; `path_numbers` uses the 32-bit and 64-bit
// forms. A capture that the path lacks is handed to the reader as empty text, so a caller for
// which absence is legitimate must test `capture` first, as `path_numbers` does.
template <class Number>
std::expected<Number, http::Response> path_number(const RouteRequest& request, std::string_view name) {
  const std::string_view text = request.capture(name).value_or(std::string_view());
  Number out = 0;
  if (auto read = read_param_text(text, out); !read) {
    std::string why = "Failed to deserialize the path: `" + std::string(name) + "`: " + std::string(read.error());
    return std::unexpected(http::text_response(400, http::kPlainText, std::move(why)));
  }
  return out;
}
}  // namespace steps_detail

std::expected<std::uint64_t, http::Response> path_id(const RouteRequest& request, std::string_view name) {
  return steps_detail::path_number<std::uint64_t>(request, name);
}

std::string path_text(const RouteRequest& request, std::string_view name) {
  return std::string(request.capture(name).value_or(std::string_view()));
}

namespace steps_detail {
// The result has one entry for each name, absent headers included, so callers can index it by the
// position of the name they asked for. Each value is copied into its own string and does not
// depend on `fields` afterwards.
std::vector<std::optional<std::string>> header_values(const http::Fields& fields,
                                                      std::span<const std::string_view> names) {
  std::vector<std::optional<std::string>> out;
  out.reserve(names.size());
  for (const std::string_view name : names) {
    const auto value = fields.first(name);
    out.push_back(value ? std::optional<std::string>(*value) : std::nullopt);
  }
  return out;
}

std::expected<std::vector<std::uint64_t>, http::Response> path_numbers(const RouteRequest& request,
                                                                       std::span<const PathNumber> numbers) {
  std::vector<std::uint64_t> out;
  out.reserve(numbers.size());
  for (const PathNumber& number : numbers) {
    // Keeps positions aligned with `numbers` when the path lacks a capture. The caller cannot tell
    // this 0 from a 0 that was sent.
    if (!request.capture(number.name)) {
      out.push_back(0);
      continue;
    }
    if (number.narrow) {
      auto read = path_number<std::uint32_t>(request, number.name);
      if (!read) return std::unexpected(std::move(read.error()));
      // The 32-bit value widens here without loss. `narrow` affects only what is accepted, not the
      // type stored.
      out.push_back(*read);
    } else {
      auto read = path_number<std::uint64_t>(request, number.name);
      if (!read) return std::unexpected(std::move(read.error()));
      out.push_back(*read);
    }
  }
  return out;
}
}  // namespace steps_detail

boost::asio::awaitable<std::expected<std::string, http::Response>> request_bytes(RouteRequest& request) {
  auto bytes = co_await request.body.read_whole(request.body_limit);
  if (!bytes) co_return std::unexpected(body_rejection_response(std::move(bytes.error())));
  co_return std::move(*bytes);
}

boost::asio::awaitable<std::expected<RequestPermit, ApiError>> take_request_permit(const ApiState& state,
                                                                                  std::uint64_t workspace) {
  // An empty permit lets the handler hold the result the same way whether or not its route is
  // limited, without a branch of its own.
  if (!state.route_limits.request_permit) co_return RequestPermit();
  co_return co_await state.limits->take_tenant_request_permit(workspace);
}

std::expected<void, ApiError> take_commit_token(const ApiState& state, std::uint64_t workspace) {
  if (!state.route_limits.commit_token) return {};
  return state.limits->take_commit_token(workspace);
}

const Limits* route_byte_pool(const ApiState& state) noexcept {
  // The pointer is borrowed from `state.limits`, so it may be used only while something still owns
  // those limits.
  return state.route_limits.byte_permits ? state.limits.get() : nullptr;
}

namespace read_options {

// A public link and an embedded report both read as the report they are bound to.
bool is_signed_in_person(const core::Principal& principal) noexcept { return !principal.link && !principal.embed; }

// The result is a view into the string inside `text`, not a copy. The query record must therefore
// outlive each use of it, including uses after a `co_await`. Text that is only white space counts
// as not given.
std::optional<std::string_view> trimmed_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = core::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Empty text passes, since there is no character to fail on. `resolve_read_version` relies on
// `trimmed_text` having already turned blank text into none.
bool all_digits(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace read_options

boost::asio::awaitable<std::expected<ReadVersion, ApiError>> resolve_read_version(
    const ApiState& state, const core::Principal& person, std::uint64_t workspace, std::uint64_t dataset,
    std::optional<std::uint64_t> manifest_version, const ReadTargetQuery& target) {
  using Answer = std::expected<ReadVersion, ApiError>;
  const std::optional<std::string_view> run = read_options::trimmed_text(target.run);
  // `Answer(std::nullopt)` is a success holding no version, not a refusal. Returning here spares a
  // plain read of the current rows both the schema and the live result lookup.
  if (!manifest_version && !target.version && !run) co_return Answer(std::nullopt);
  // The check covers a version from the route or the query as well as a run. On a dataset that
  // does not read through, the caller passes on to the selection below, so a link naming version 7
  // of a stored dataset gets version 7.
  if (!read_options::is_signed_in_person(person)) {
    auto schema = co_await engine::dataset_schema(*state.engine, workspace, dataset);
    if (!schema) co_return std::unexpected(api_error_from_engine(std::move(schema.error())));
    if ((*schema)->binding.mode == core::BindingMode::ReadThrough)
      co_return std::unexpected(forbidden_error("a public link reads a live dataset's shared result; it cannot name one"));
  }
  if (run) {
    // The test runs before the engine is asked: "12a" and "-5" are refused here, while " 0042 "
    // has been trimmed and goes on as the text "0042".
    if (!read_options::all_digits(*run)) co_return std::unexpected(invalid_error("run is a connector run id (decimal digits)"));
    auto version = co_await engine::run_live_result_version(*state.engine, workspace, dataset, *run);
    if (version) co_return Answer(*version);
    // The refusal is this step's own sentence, not the engine's text with its kind.
    if (version.error().kind == engine::EngineError::Kind::LiveResultExpired)
      co_return std::unexpected(ApiError{
          410, "liveResultExpired", fmt::format("live result of run {} has expired or does not exist", *run), {}});
    co_return std::unexpected(api_error_from_engine(std::move(version.error())));
  }
  // Presence decides, not value: with `target.version` 7 and `manifest_version` 5 the read is
  // pinned to 7, and a `target.version` of 0 would also win over 5. A run never reaches this line,
  // so it outranks both.
  co_return Answer(target.version ? target.version : manifest_version);
}

boost::asio::awaitable<std::expected<ReplayArgs, ApiError>> resolve_read_replay_args(
    const ApiState& state, const core::Principal& person, std::uint64_t workspace, std::uint64_t dataset,
    const ReplayArgsQuery& query) {
  const std::optional<std::string_view> args = read_options::trimmed_text(query.args);
  // The null pointer is what `read_scope_for` later recognises as no arguments. Leaving here also
  // means that a time zone sent without `args` is never looked up, so an unknown one is not
  // refused.
  if (!args) co_return ReplayArgs();
  if (!read_options::is_signed_in_person(person))
    co_return std::unexpected(
        forbidden_error("a public link reads a replay dataset with its defaults; it cannot set its arguments"));
  auto schema = co_await engine::dataset_schema(*state.engine, workspace, dataset);
  if (!schema) co_return std::unexpected(api_error_from_engine(std::move(schema.error())));
  // A reference into the schema, valid because `schema` stays in the coroutine's frame until the
  // end.
  const auto& definition = (*schema)->query_definition;
  if (!definition || !definition->replay)
    co_return std::unexpected(
        ApiError{400, "notReplay", fmt::format("dataset {} is not a replay dataset, so it takes no args", dataset), {}});
  auto inputs = decode_replay_args(*args);
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));
  // Stays at its default unless the query names a zone.
  core::TimeZone zone;
  if (const auto name = read_options::trimmed_text(query.time_zone)) {
    auto found = core::TimeZone::find(*name);
    if (!found) co_return std::unexpected(invalid_args_error(fmt::format("unknown time zone '{}'", *name)));
    zone = *found;
  }
  // The date depends on the zone: at 23:30 UTC on 31 March, a zone two hours ahead already has 1
  // April, and the inputs are resolved against that day. Taking the instant from the engine's
  // clock keeps one source of time for the read.
  const auto today = zone.wall_clock(engine::utc_now(*state.engine));
  if (!today) co_return std::unexpected(invalid_args_error("today's date is outside the supported years"));
  auto resolved = core::resolve_replay_inputs(*definition->replay, *inputs, *today);
  if (!resolved) co_return std::unexpected(invalid_args_error(std::move(resolved.error())));
  // The pointer is non-null even if the resolved map is empty, so `read_scope_for` still treats
  // the read as one given arguments.
  co_return std::make_shared<const std::map<std::string, std::string>>(std::move(*resolved));
}

boost::asio::awaitable<std::expected<DatasetRead, ApiError>> resolve_dataset_read(
    const ApiState& state, const core::Principal& person, std::uint64_t workspace, std::uint64_t dataset,
    std::optional<std::uint64_t> manifest_version, const ReadTargetQuery& target, const ReplayArgsQuery& replay) {
  if (auto id = check_dataset_id(dataset); !id) co_return std::unexpected(std::move(id.error()));
  // Access comes before the two steps below because they may read the dataset's schema and answer
  // with facts about it, such as its not being a replay dataset. A caller without view access gets
  // only the access refusal.
  auto access = co_await authorize_dataset_access(state, person, workspace,
                                                  dataset_target_request(dataset, core::AccessLevel::View));
  if (!access) co_return std::unexpected(std::move(access.error()));
  auto version = co_await resolve_read_version(state, person, workspace, dataset, manifest_version, target);
  if (!version) co_return std::unexpected(std::move(version.error()));
  auto args = co_await resolve_read_replay_args(state, person, workspace, dataset, replay);
  if (!args) co_return std::unexpected(std::move(args.error()));
  co_return DatasetRead{std::move(*access), *version, std::move(*args)};
}

std::optional<std::uint64_t> read_share_of(const core::Principal& principal) noexcept {
  if (principal.link) return principal.link->report_id;
  if (principal.embed) return principal.embed->report_id;
  return std::nullopt;
}

// `scope` is not changed. The caller must read through the returned scope, or the arguments have
// no effect.
engine::ReadScope read_scope_for(const engine::ReadScope& scope, std::uint64_t dataset, const ReplayArgs& args) {
  if (!args) return scope;
  return scope.with_read_parameters(dataset, args);
}

namespace {

// Shared by both `attachment_response` forms, so buffered and streamed downloads carry the same
// headers.
http::Response as_attachment(http::Response response, std::string_view file_name, std::string_view cache) {
  response.fields.set("content-disposition", http::attachment_disposition(file_name));
  response.fields.set("cache-control", std::string(cache));
  return response;
}

}  // namespace

http::Response attachment_response(std::string_view media_type, std::string body, std::string_view file_name,
                                   std::string_view cache) {
  return as_attachment(http::text_response(200, media_type, std::move(body)), file_name, cache);
}

// The status is set to 200 before the chunks are consumed, so a refusal that needs its own status
// has to be answered before this is called.
http::Response attachment_response(std::string_view media_type, http::ChunkReceiver chunks,
                                   std::string_view file_name, std::string_view cache) {
  return as_attachment(http::streamed_response(200, media_type, std::move(chunks)), file_name, cache);
}

http::Response unstored_stream_response(std::string_view media_type, http::ChunkReceiver chunks) {
  http::Response response = http::streamed_response(200, media_type, std::move(chunks));
  response.fields.set("cache-control", std::string(kNoStore));
  return response;
}

http::Response json_text_response(std::string json, std::optional<std::uint64_t> next) {
  http::Response response = http::text_response(200, "application/json", std::move(json));
  // Tests presence, so a cursor of 0 is still sent as "0"; with none the header is left out, which
  // marks the last page.
  if (next) response.fields.set("x-next-cursor", std::to_string(*next));
  return response;
}

namespace steps_detail {

// On success the operation's own status and headers pass through untouched.
http::Response made_response(ResponseAnswer answer) {
  if (!answer) return api_error_response(std::move(answer.error()));
  return std::move(*answer);
}

http::Response no_content_response(EmptyAnswer answer) {
  if (!answer) return api_error_response(std::move(answer.error()));
  return http::empty_response(204);
}

}  // namespace steps_detail

}  // namespace tabrix::api
