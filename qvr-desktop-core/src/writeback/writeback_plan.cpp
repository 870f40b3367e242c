/*
 * Turns a dataset's stored write actions and a set of changed rows into an ordered list of steps,
 * and reads the direct edit's answers back into receipts. Settings come out of the manifest, are
 * filtered by the kinds of row present, sorted, and then grouped by connection key; whether an
 * action is the engine's or a connection's decides which step it becomes. The functions share no
 * state and hand back values of their own, so the input can go once they return.
 */
#include "writeback/writeback_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/record_dialect.hpp"
#include "tabrix-core/text/text.hpp"

namespace qvr::desktop {

namespace core = tabrix::core;
namespace json = tabrix::core::json;
using core::WriteAction;

namespace {

// Joins the lambdas given to `std::visit` into one visitor. A step type added to the variant
// without a lambda of its own then fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Null means the target kind has no connection at all, while a pointer to an empty optional means
// one could be named but isn't. The pointer reaches into `target` and lives no longer than it
// does.
const std::optional<std::string>* target_connection(const core::WriteTarget& target) {
  if (const auto* t = std::get_if<core::TableTarget>(&target)) return &t->connection_id;
  if (const auto* p = std::get_if<core::ProcedureTarget>(&target)) return &p->connection_id;
  if (const auto* x = std::get_if<core::TextTarget>(&target)) return &x->connection_id;
  return nullptr;
}

core::WritebackReceipt plan_receipt(std::uint32_t row_index, core::WriteOutcome outcome, std::uint64_t affected,
                                    std::string message) {
  return core::WritebackReceipt{row_index, outcome, affected, std::move(message)};
}

}  // namespace

core::WritebackSettings manifest_writeback(const json::Value& manifest) {
  const json::Object* answer = manifest.if_object();
  const json::Value* schema = answer != nullptr ? answer->find("schema") : nullptr;
  const json::Object* schema_object = schema != nullptr ? schema->if_object() : nullptr;
  const json::Value* writeback = schema_object != nullptr ? schema_object->find("writeback") : nullptr;
  // A manifest that is no object, or that lacks either level, ends here with default settings. The
  // caller can still plan a direct edit from those.
  if (writeback == nullptr) return {};
  auto read = json::read_json_value<core::WritebackSettings>(*writeback, json::kDesktopManifestDialect);
  return read ? std::move(*read) : core::WritebackSettings{};
}

bool is_engine_target(const core::WriteTarget& target) noexcept {
  return std::holds_alternative<core::ReplayTarget>(target) || std::holds_alternative<core::QvqlTarget>(target);
}

std::string plan_connection_key(const core::WriteTarget& target) {
  const std::optional<std::string>* id = target_connection(target);
  // An id of "  " gives "", but " c1 " stays as it is with its spaces: blankness is tested,
  // nothing is trimmed.
  if (id == nullptr || !id->has_value() || core::is_blank(**id)) return {};
  return **id;
}

std::vector<WriteAction> select_row_actions(std::span<const WriteAction> actions,
                                            std::span<const core::ChangeRow> rows) {
  // Indexed by the value of the operation, so the enumerators must stay within 0 to 2; a fourth
  // kind needs a larger array.
  bool kinds[3] = {false, false, false};
  for (const core::ChangeRow& row : rows) kinds[static_cast<std::size_t>(row.kind)] = true;
  std::vector<WriteAction> kept;
  for (const WriteAction& action : actions) {
    if (action.enabled && kinds[static_cast<std::size_t>(action.operation)]) kept.push_back(action);
  }
  return kept;
}

std::vector<WriteStep> build_writeback_plan(std::span<const WriteAction> actions, bool direct,
                                            std::span<const core::ChangeRow> rows) {
  std::vector<WriteAction> ordered = select_row_actions(actions, rows);
  // Actions with equal `order` keep their stored sequence, which settles both the order of writes
  // and which actions end up side by side.
  std::ranges::stable_sort(ordered, {}, &WriteAction::order);
  std::vector<WriteStep> steps;
  for (WriteAction& action : ordered) {
    if (is_engine_target(action.target)) {
      steps.emplace_back(EngineStep{std::move(action)});
      continue;
    }
    std::string key = plan_connection_key(action.target);
    // Points into `steps` and is used only before the next `emplace_back`, which may move the
    // elements. With A and B on c1, an engine action E, then C on c1, the steps are [A, B], [E],
    // [C]: E is the last step when C comes, so C can't join the first.
    ConnectionStep* last = steps.empty() ? nullptr : std::get_if<ConnectionStep>(&steps.back());
    if (!key.empty() && last != nullptr && last->connection_id == key) {
      last->actions.push_back(std::move(action));
      continue;
    }
    ConnectionStep step{std::move(key), {}};
    step.actions.push_back(std::move(action));
    steps.emplace_back(std::move(step));
  }
  // Added even when no action was selected, so a directly edited dataset without actions still
  // gets one step.
  if (direct) steps.emplace_back(DirectEditStep{});
  return steps;
}

std::string plan_step_name(const WriteStep& step) {
  return std::visit(Overloaded{
                        [](const EngineStep& s) { return s.action.name; },
                        [](const ConnectionStep& s) {
                          std::string name;
                          for (std::size_t i = 0; i < s.actions.size(); ++i) {
                            if (i > 0) name += ", ";
                            name += s.actions[i].name;
                          }
                          return name;
                        },
                        [](const DirectEditStep&) { return std::string(kDirectEditName); },
                    },
                    step);
}

core::WritebackReceipt direct_edit_receipt(std::uint32_t row_index, const json::Value* receipt) {
  using core::WriteOutcome;
  if (receipt == nullptr) {
    return plan_receipt(row_index, WriteOutcome::Error, 0, "The local store answered no receipt.");
  }
  const json::Object* fields = receipt->if_object();
  const std::optional<std::string_view> status = fields ? fields->find_text("status") : std::nullopt;
  // A missing status is an empty optional and equals neither word, so it falls through to the
  // rejection below, as does an answer that is no object.
  if (status == "applied") return plan_receipt(row_index, WriteOutcome::Ok, 1, "");
  if (status == "noOp") return plan_receipt(row_index, WriteOutcome::Ok, 0, "");
  std::string_view reason;
  std::optional<std::string_view> detail;
  if (const json::Value* rejection = fields ? fields->find("rejection") : nullptr) {
    if (const json::Object* why = rejection->if_object()) {
      reason = why->find_text("reason").value_or("");
      detail = why->find_text("detail");
    }
  }
  // Tested before the named reasons, so a rejection with a detail but no reason gets this general
  // message and its detail is dropped.
  if (reason.empty()) return plan_receipt(row_index, WriteOutcome::Error, 0, "The local store refused the row.");
  if (reason == "deleted" || reason == "notFound") {
    return plan_receipt(row_index, WriteOutcome::NotFound, 0, "The row no longer exists.");
  }
  if (reason == "rowAccess") return plan_receipt(row_index, WriteOutcome::RowAccess, 0, "Outside your rows.");
  if (reason == "invalidValue" || reason == "unknownField") {
    return plan_receipt(row_index, WriteOutcome::InvalidValue, 0, fmt::format("{}: {}", reason, detail.value_or("")));
  }
  if (detail) return plan_receipt(row_index, WriteOutcome::Error, 0, fmt::format("{}: {}", reason, *detail));
  return plan_receipt(row_index, WriteOutcome::Error, 0, std::string(reason));
}

}  // namespace qvr::desktop
