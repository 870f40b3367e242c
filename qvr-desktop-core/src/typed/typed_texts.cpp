/*
 * Checks typed query texts, records their approval and looks it up again. make_typed_text is the
 * common gate: approving a text and checking a report file both go through it, so they accept the
 * same statements. An approval is an entry in the settings made of account, text hash and target,
 * and a text counts as approved only when all three match. A text without one is refused with an
 * error whose detail describes the text and its target.
 */
#include "qvr-desktop-core/typed/typed_texts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include "approvals/cmd_errors.hpp"
#include "qvr-connect/text/bound_text.hpp"
#include "approvals/text_rules.hpp"
#include "qvr-desktop-core/command_error.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/source/binding_source.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/utf8.hpp"
#include "tabrix-qvrr/reader.hpp"
#include "typed/report_file_limits.hpp"

namespace qvr::desktop {

namespace core = tabrix::core;
namespace json = tabrix::core::json;
using connect::CmdError;

namespace {

core::UtcDateTime typed_approval_time(const DesktopState& state) {
  return core::UtcDateTime::from_sys_time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(state.clock()->wall_now()));
}

// Why the classifier took the statement for no single read, in the words the detail carries.
std::string typed_refusal_reason(const std::optional<json::Value>& detail) {
  const json::Object* object = detail ? detail->if_object() : nullptr;
  const std::optional<std::string_view> reason = object ? object->find_text("reason") : std::nullopt;
  // A reason can only come from an object, so past this check `object` is not null.
  if (!reason) return "it isn't a read";
  const json::Value* line = object->find("line");
  if (line != nullptr && line->if_unsigned() != nullptr) return fmt::format("{} (line {})", *reason, *line->if_unsigned());
  if (line != nullptr && line->if_signed() != nullptr) return fmt::format("{} (line {})", *reason, *line->if_signed());
  return std::string(*reason);
}

}  // namespace

std::expected<connect::LocalText, CmdError> make_typed_text(core::SourceType source, std::string_view name,
                                                         std::string statement,
                                                         std::vector<core::TextParameter> parameters) {
  const std::string_view trimmed = core::trim_white_space(name);
  connect::TextInput input;
  // A blank name becomes "Typed query", and a long one is cut to kMaxTextNameChars, so the name
  // alone needs no error of its own here.
  input.name = trimmed.empty() ? std::string("Typed query") : std::string(core::utf8::first_chars(trimmed, kMaxTextNameChars));
  input.kind = "read";
  input.text = std::move(statement);
  input.parameters = std::move(parameters);
  input.typed = true;
  // The time of a typed text's check is never kept: its record only carries the checks' verdict.
  auto checked = check_query_text(source, input, core::UtcDateTime{});
  if (!checked) {
    CmdError error = std::move(checked.error());
    // Only this code gets the new message, built from the classifier's detail. The code and the
    // detail stay as they were, and other errors pass through untouched.
    if (error.code == "textRefused") {
      error.message = fmt::format(
          "This query can't run here: {}. A typed query is one read: a SELECT (or WITH), or an EXEC of a procedure.",
          typed_refusal_reason(error.detail));
    }
    return std::unexpected(std::move(error));
  }
  checked->review_state = "clear";
  return std::move(*checked);
}

// The result is part of the key of an approval, used both when storing and when looking up.
// Changing how it is formed would make the approvals already saved stop matching.
std::string typed_text_target(const core::Connection& connection) {
  std::string label = core::connection_label(connection.settings);
  if (core::is_blank(label)) return connection.name;
  return label;
}

// Nothing is recorded unless the text passes make_typed_text. The hash stored is the one that
// check produced, and it is also returned to the caller.
std::expected<connect::TypedTextCheck, CmdError> approve_typed_text(DesktopState& state,
                                                                 const core::Connection& connection,
                                                                 std::string_view name, std::string statement,
                                                                 std::vector<core::TextParameter> parameters) {
  const core::SourceType source = connection.settings.source_type;
  auto made = make_typed_text(source, name, std::move(statement), std::move(parameters));
  if (!made) return std::unexpected(std::move(made.error()));
  std::string target = typed_text_target(connection);
  const std::uint64_t account = state.current_account_number();
  TypedTextApproval approval{account, made->text_hash, target, typed_approval_time(state)};
  state.with_settings([&](Settings& settings) {
    auto& list = settings.typed_texts;
    // Approving the same text again replaces its entry, which moves to the end with the new time,
    // so there are no duplicates. This has to run before `approval` is moved into the list.
    std::erase_if(list, [&](const TypedTextApproval& a) {
      return a.user_id == approval.user_id && a.text_hash == approval.text_hash && a.target == approval.target;
    });
    list.push_back(std::move(approval));
    // New entries go to the end, so the surplus at the front is the oldest: one entry over the
    // limit erases just the first.
    if (list.size() > kMaxTypedTextApprovals)
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kMaxTypedTextApprovals));
  });
  // The lambda changed only the settings in memory; this call is what saves them.
  state.save_settings();
  return connect::TypedTextCheck{made->text_hash, made->statement_kind,
                              qvr::connect::list_text_parameters(source, made->text), std::move(made->findings),
                              std::move(target)};
}

// An approval holds for one account and one target: the same text under another account, or
// against a connection with another target, needs its own.
bool is_typed_text_approved(const DesktopState& state, const core::Connection& connection,
                            std::string_view text_hash) {
  const std::uint64_t account = state.current_account_number();
  const std::string target = typed_text_target(connection);
  return state.with_settings([&](const Settings& settings) {
    return std::ranges::any_of(settings.typed_texts, [&](const TypedTextApproval& a) {
      // Hex digits mean the same in either case, so a hash written AB12 matches ab12. The target
      // has to match exactly.
      return a.user_id == account && core::equal_ignoring_ascii_case(a.text_hash, text_hash) && a.target == target;
    });
  });
}

CmdError typed_text_not_approved(const core::Connection& connection, const core::QueryText& text) {
  std::string target = typed_text_target(connection);
  std::string message = fmt::format(
      "This report runs a query typed by its author against {}, which hasn't been approved on this computer.",
      target);
  json::Object detail;
  detail.push_back_unchecked("textHash", json::Value(text.text_hash));
  detail.push_back_unchecked("statement", json::Value(text.statement));
  detail.push_back_unchecked("name", json::Value(text.name));
  detail.push_back_unchecked("parameters", json::write_json_value(text.parameters));
  // Moved only now, because the message above was formatted from it.
  detail.push_back_unchecked("target", json::Value(std::move(target)));
  detail.push_back_unchecked("connectionId", json::Value(connection.connection_id));
  return approvals_error("typedTextNotApproved", std::move(message), json::Value(std::move(detail)));
}

// Runs each inline statement in the file through make_typed_text and stops at the first failure.
// Passing approves nothing: the checked texts are dropped, and approval is still looked up
// separately.
std::expected<void, CmdError> check_report_file_typed_texts(std::string_view bytes) {
  // A zip package starts with PK. Other bytes pass without a finding, since there are no members
  // to look into here.
  if (!bytes.starts_with("PK")) return {};
  // Comes before opening, so that a package past the limits is refused as tooLarge and not with
  // the reader's error.
  if (auto refused = report_members_too_large(bytes)) return std::unexpected(std::move(*refused));
  auto file = tabrix::qvrr::open_report_file(bytes, kReportFileLimits);
  if (!file) return std::unexpected(command_error_from_report_file(std::move(file.error())));
  for (const tabrix::qvrr::ReportFileDataset& dataset : file->datasets) {
    const auto& source = dataset.schema.binding.source;
    const auto* query = source ? std::get_if<core::QuerySource>(&*source) : nullptr;
    // Datasets with another kind of source, or whose query has no inline statement, have nothing
    // to check.
    if (query == nullptr || !query->query.text || !query->query.text->inline_statement) continue;
    const core::QueryText& text = *query->query.text;
    const auto* local = std::get_if<core::LocalConnection>(&query->connection);
    // The check depends on the source type, which is known only from the connection's settings, so
    // a typed text without them is refused.
    if (local == nullptr || !local->connection)
      return std::unexpected(approvals_error(
          "textRefused",
          fmt::format("{}: a typed query text needs the database connection it reads.", dataset.schema.name)));
    auto made = make_typed_text(local->connection->settings.source_type, text.name, *text.inline_statement,
                                text.parameters);
    if (!made) {
      CmdError error = std::move(made.error());
      // The dataset's name goes in front because a file can hold several: a refusal in Sales
      // starts with "Sales: ".
      error.message = fmt::format("{}: {}", dataset.schema.name, error.message);
      return std::unexpected(std::move(error));
    }
  }
  return {};
}

}  // namespace qvr::desktop
