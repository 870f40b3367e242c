/*
 * Changes a stored question record by a small JSON patch and then brings two history indexes in
 * line with it. The body is checked against a table of allowed members before the record is
 * opened; the caller's right to the record, the asker-only members and the snapshot size follow,
 * all ahead of the write. The write reads the record afresh on each attempt and patches that copy,
 * so the first read serves only the permission checks. The index entry left by the successful
 * attempt picks the indexes to refresh and becomes part of the answer.
 */
#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "routes/workspace/zororud_access.hpp"
#include "routes/workspace/zororuds.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/workspace/zororud_index.hpp"
#include "tabrix-engine/updates/document_update.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/live/zororuds.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace zororud_patch_route {

// What a member of the patch may hold.
enum class Accepts : std::uint8_t { Text, TextOrNull, IdOrNull, Anything };

// One row of the patch rules. A member whose name has no row is refused, so a new patchable member
// needs a row here before read_patch lets it through.
struct PatchMember {
  std::string_view name;
  Accepts accepts;
  bool asker_only;
};

// In the order the refusal of an unknown member lists them.
constexpr std::array<PatchMember, 10> kPatchMembers{{
    {"snapshot", Accepts::Anything, true},
    {"snapshotAt", Accepts::TextOrNull, true},
    {"savedQueryId", Accepts::IdOrNull, true},
    {"outcome", Accepts::Text, false},
    {"savedReportId", Accepts::IdOrNull, false},
    {"savedBy", Accepts::IdOrNull, false},
    {"savedAt", Accepts::TextOrNull, false},
    {"addedAsPageIndex", Accepts::IdOrNull, false},
    {"discardedAt", Accepts::TextOrNull, false},
    {"decisions", Accepts::Anything, false},
}};

// Measured on the snapshot's compact JSON text: 524,288 bytes (512 KiB) still pass, one more is
// refused.
constexpr std::size_t kSnapshotBytes = 524'288;
constexpr int kRecordAttempts = 40;

// Compares names byte for byte, so "Outcome" is unknown while "outcome" is found. The pointer
// leads into the constant table and stays valid; null means that the name can't be patched.
const PatchMember* patch_member(std::string_view name) {
  for (const PatchMember& member : kPatchMembers)
    if (member.name == name) return &member;
  return nullptr;
}

// Looks at the JSON type alone, not at the content. For IdOrNull, 7 and null pass, while -7 and
// the text "7" do not; an empty text passes wherever text does.
bool accepted(Accepts accepts, const core::json::Value& value) {
  switch (accepts) {
    case Accepts::Text: return value.if_text().has_value();
    case Accepts::TextOrNull: return value.is_null() || value.if_text().has_value();
    // A whole number reads as Unsigned when it is not negative; a fraction or an exponent as Float.
    case Accepts::IdOrNull: return value.is_null() || value.if_unsigned() != nullptr;
    case Accepts::Anything: return true;
  }
  // Reached only by a value outside the four enumerators, since each case returns.
  return false;
}

std::string accepted_names() {
  std::string out;
  for (const PatchMember& member : kPatchMembers) {
    if (!out.empty()) out += ", ";
    out += member.name;
  }
  return out;
}

// The body as a patch, checked member by member in its order before the store is asked anything.
std::expected<core::json::Object, ApiError> read_patch(std::string_view body) {
  // The parsed value owns the tree that the patch pointer leads into, so it has to live until the
  // object is moved out at the end.
  auto parsed = core::json::parse_value(body);
  if (!parsed) return std::unexpected(invalid_error("body: " + parsed.error().to_string()));
  core::json::Object* patch = parsed->if_object();
  if (patch == nullptr) return std::unexpected(invalid_error("the patch is a JSON object"));
  // An empty object would otherwise pass the loop below and cause a record write and two index
  // refreshes that change nothing.
  if (patch->empty()) return std::unexpected(invalid_error("the patch sets nothing"));
  // The first offending member in body order decides the answer, and one bad member refuses the
  // whole patch.
  for (const core::json::Member& member : *patch) {
    const PatchMember* known = patch_member(member.name);
    if (known == nullptr)
      return std::unexpected(
          invalid_error(fmt::format("'{}' can't be changed; only {} can", member.name.view(), accepted_names())));
    if (!accepted(known->accepts, member.value))
      return std::unexpected(invalid_error(fmt::format("'{}' has the wrong type", member.name.view())));
  }
  return std::move(*patch);
}

// Who asked, set before the first attempt: the asker-only members are the asker's alone.
std::expected<void, ApiError> check_asker_members(const core::json::Object& patch, bool by_asker) {
  if (by_asker) return {};
  // Presence counts, not the value: a null snapshot sent by an admin is refused as well, because
  // it would overwrite the asker's report.
  if (patch.find("snapshot") != nullptr || patch.find("snapshotAt") != nullptr)
    return std::unexpected(forbidden_error(R"(only the member who asked can save the built report ("snapshot", snapshotAt))"));
  if (patch.find("savedQueryId") != nullptr)
    return std::unexpected(forbidden_error("only the member who asked can record the saved query"));
  return {};
}

// The snapshot is written out again in compact form to be measured, so white space in the posted
// body does not count. A patch without a snapshot passes without that work.
std::expected<void, ApiError> check_snapshot_size(const core::json::Object& patch) {
  const core::json::Value* snapshot = patch.find("snapshot");
  if (snapshot == nullptr || core::json::to_compact(*snapshot).size() <= kSnapshotBytes) return {};
  return std::unexpected(ApiError{413, "tooLarge", fmt::format("the built report is at most {} bytes", kSnapshotBytes), {}});
}

// The record as stored now takes the patch: its entry before and after must agree on the
// question's id, asker and month.
std::expected<engine::DocumentChange, engine::EngineError> apply_patch(core::json::Value& record,
                                                                     const core::json::Object& patch,
                                                                     core::IndexEntry& entry) {
  // Parsed before the change so that the two failures stay apart: a record that is already
  // unreadable is reported as corrupt, one that the patch makes unreadable as invalid.
  auto before = engine::parse_question_record(record);
  if (!before) return std::unexpected(engine::EngineError::corrupt(std::move(before.error())));
  core::json::Object* members = record.if_object();
  // Members are copied, not moved, because a lost write runs this function again with the same
  // patch on a newly read record.
  for (const core::json::Member& member : patch) members->insert(member.name, member.value);
  auto after = engine::parse_question_record(record);
  if (!after) return std::unexpected(engine::EngineError::invalid(std::move(after.error())));
  // The id, the asker and the month determine which index entries belong to this record. Only the
  // month of created_at is compared, as that is what names the month index.
  if (after->zororud_id != before->zororud_id || after->user_id != before->user_id ||
      engine::month_log_path(after->created_at) != engine::month_log_path(before->created_at))
    return std::unexpected(engine::EngineError::invalid("a patch cannot change who asked or when"));
  // Each attempt overwrites the entry, so after a successful update it describes the version that
  // was written.
  entry = std::move(*after);
  return engine::DocumentChange::Write;
}

// The state, person and patch are borrowed across every suspension, so the caller has to keep them
// alive until this coroutine has finished.
asio::awaitable<OperationAnswer> update_question(const ApiState& state, const core::Principal& person,
                                                 std::uint64_t workspace, std::uint64_t question,
                                                 const core::json::Object& patch) {
  // Serves the access decision and the asker comparison only. The patch is never applied to this
  // copy, which may be out of date by the time of the write.
  auto opened = co_await open_question_record(state, person, workspace, question);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  if (auto asker = check_asker_members(patch, record_user_id(*opened) == person.user_id); !asker)
    co_return std::unexpected(std::move(asker.error()));
  if (auto size = check_snapshot_size(patch); !size) co_return std::unexpected(std::move(size.error()));

  engine::Engine& engine = *state.engine;
  const std::string path = engine::question_record_path(workspace, question);
  // Set by the read hook and looked at after the update, so that a record deleted in between gets
  // the same 404 as one that was not there at the start.
  bool vanished = false;
  engine::DocumentHooks<core::json::Value> hooks;
  // A record removed meanwhile is not created again.
  hooks.read = [&]() -> asio::awaitable<
                         std::expected<std::optional<store::VersionedDocument<core::json::Value>>, engine::EngineError>> {
    // An empty result is turned into an error here, which ends the update instead of letting the
    // patch start from a blank document.
    auto got = co_await store::get_json<core::json::Value>(engine.store(), path);
    if (!got) co_return std::unexpected(engine::EngineError::from_store(std::move(got.error())));
    if (!*got) {
      vanished = true;
      co_return std::unexpected(engine::EngineError::not_found(fmt::format("zororud {}", question)));
    }
    co_return std::move(*got);
  };
  core::IndexEntry entry;
  engine::UpdateRetries retries(kRecordAttempts, fmt::format("zororud {}", question));
  retries.contention_pause = &engine.random();
  // The hooks and the change function capture locals of this frame by reference; that holds
  // because the update is awaited right here.
  auto written = co_await engine::update_json_document<core::json::Value>(
      engine.store(), path, std::move(retries),
      [&](core::json::Value& record) { return apply_patch(record, patch, entry); }, std::move(hooks));
  if (!written) {
    if (vanished) co_return std::unexpected(question_not_found_error(question));
    co_return std::unexpected(api_error_from_engine(std::move(written.error())));
  }

  // Runs after the record is written, the asker's index first and the month's second. A failure in
  // the first skips the second, and neither failure undoes the record.
  for (engine::ZororudIndexKey key :
       {engine::ZororudIndexKey{engine::ZororudIndexKey::ByUser{entry.user_id}},
        engine::ZororudIndexKey{engine::ZororudIndexKey::ByMonth{engine::month_log_path(entry.created_at)}}}) {
    auto refreshed = co_await engine::update_zororud_index(engine, workspace, question, std::move(key));
    if (!refreshed) co_return std::unexpected(api_error_from_engine(std::move(refreshed.error())));
  }
  core::json::Object answer;
  answer.push_back_unchecked("zororudId", question);
  answer.push_back_unchecked("entry", core::json::write_json_value(entry));
  co_return core::json::Value(std::move(answer));
}

/// The patch as the body's bytes give it, then the record changed by it.
asio::awaitable<OperationAnswer> patch_question(const ApiState& state, const DatasetRequest<OwnerQuery>& call,
                                                std::string_view body) {
  // The patch lives in this frame while update_question borrows it, hence the co_await in the
  // return instead of handing back the inner awaitable.
  auto patch = read_patch(body);
  if (!patch) co_return std::unexpected(std::move(patch.error()));
  co_return co_await update_question(state, call.person, call.workspace, call.id, *patch);
}

}  // namespace zororud_patch_route

// The state is held by value in this coroutine's frame, and the steps below borrow it until the
// response is built.
asio::awaitable<http::Response> handler::patch_zororud(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery>(request);
  if (!call) co_return std::move(call.error());
  auto body = co_await request_bytes(request);
  if (!body) co_return std::move(body.error());
  co_return operation_response(co_await zororud_patch_route::patch_question(state, *call, *body));
}

}  // namespace tabrix::api
