/*
 * Decides whether a write action may be saved by holding it against what exists now. The target's
 * kind picks the path: a replay is compared with the parameters of its query document, a QVQL text
 * is parsed, split into tokens and matched with the catalog, and other targets need the catalog
 * alone. Checks run one after another and the first failure ends the call, so later steps rely on
 * what earlier ones established. The replay path also writes to the action it checks, which is why
 * that parameter is not const.
 */
#include "writeback/action_validation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "access/access_requests.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "engine_errors.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/workspace/membership.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/queries/queries.hpp"
#include "tabrix-query/syntax/lexer.hpp"
#include "tabrix-query/syntax/source_text.hpp"
#include "writeback/action_checks.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace write_action_validation {

std::string quoted(std::string_view name) { return fmt::format("'{}'", name); }

// The result points into `doc.params`, so it is good only while `doc` lives unchanged; null means
// no match. If two parameters differ only in case, the first one answers.
const core::ReplayParamDoc* find_replay_param(const core::ReplayQueryDoc& doc, std::string_view name) {
  const auto found = std::ranges::find_if(
      doc.params, [name](const core::ReplayParamDoc& param) { return core::equal_ignoring_ascii_case(param.name, name); });
  return found == doc.params.end() ? nullptr : &*found;
}

std::expected<void, ApiError> check_replay_bindings(const std::string& label, const core::WriteAction& action,
                                                    const core::ReplayQueryDoc& doc) {
  // Bindings and parameters are compared in both directions. This pass catches a binding that
  // names nothing; the one below catches a parameter that nothing binds.
  for (const core::Binding& binding : action.bindings) {
    const core::ReplayParamDoc* param = find_replay_param(doc, binding.parameter);
    if (param == nullptr)
      return std::unexpected(
          invalid_error(fmt::format("{}: [{}] has no parameter {}", label, doc.name, binding.parameter)));
    // The space belongs to the suffix: "NUMBER LIST" passes, while "LIST" alone or "number list"
    // does not.
    if (binding.list_mode == core::ListMode::Native && !param->type.ends_with(" LIST"))
      return std::unexpected(invalid_error(
          fmt::format("{}: {} is not a LIST parameter, so a list can't go to it natively", label, param->name)));
  }
  for (const core::ReplayParamDoc& param : doc.params) {
    if (param.default_value) continue;
    // The comparison must stay the same as in `find_replay_param`; otherwise a binding accepted by
    // the first pass could be missed here and its parameter reported as unbound.
    const bool bound = std::ranges::any_of(action.bindings, [&param](const core::Binding& binding) {
      return core::equal_ignoring_ascii_case(binding.parameter, param.name);
    });
    if (!bound)
      return std::unexpected(invalid_error(
          fmt::format("{}: {} of [{}] has no default, so it needs a binding", label, param.name, doc.name)));
  }
  return {};
}

// Leading "@"s are dropped from the binding only, so "region", "@region" and "@@region" all bind
// the variable `region`. Replay bindings get no such trimming in `find_replay_param`.
bool binds_variable(const core::WriteAction& action, std::string_view variable) {
  return std::ranges::any_of(action.bindings, [variable](const core::Binding& binding) {
    std::string_view parameter = binding.parameter;
    while (parameter.starts_with('@')) parameter.remove_prefix(1);
    return core::equal_ignoring_ascii_case(parameter, variable);
  });
}

// Walks the tokens of the text and looks each variable up among the bindings, stopping at the
// first one missing in text order. It does not look the other way, so a binding that no token uses
// passes.
std::expected<void, ApiError> check_variables_bound(const std::string& label, const core::WriteAction& action,
                                                    std::string_view text) {
  const query::SourceText source = query::build_source_text(text);
  auto tokens = query::tokenize(source, 0, source.size());
  if (!tokens) return std::unexpected(invalid_error(std::move(tokens.error().message)));
  for (const query::Token& token : *tokens) {
    if (token.kind != query::TokenKind::VarName || binds_variable(action, token.text)) continue;
    return std::unexpected(invalid_error(fmt::format("{}: @{} is not bound", label, token.text)));
  }
  return {};
}

asio::awaitable<std::expected<void, ApiError>> validate_replay(const ApiState& state, std::uint64_t workspace,
                                                               core::WriteAction& action, const std::string& label) {
  // `std::get` throws on any other alternative, so the caller must have tested the target's kind.
  // The result is a reference into the action, and the assignments to it below change the caller's
  // object.
  auto& target = std::get<core::ReplayTarget>(action.target);
  const std::uint64_t replay_id = target.replay_query_id;
  auto doc = co_await engine::load_replay_query(state.engine->store(), workspace, replay_id);
  if (!doc)
    co_return std::unexpected(invalid_error(fmt::format("{}: replay query {} does not exist", label, replay_id)));
  target.folder = doc->folder;
  target.name = doc->name;
  co_return check_replay_bindings(label, action, *doc);
}

// The checks that need only the action come first, then the catalog lookup, and the schema is read
// last and only when the key field rule applies. `person` may be null.
asio::awaitable<std::expected<void, ApiError>> validate_qvql(const ApiState& state, const core::Principal* person,
                                                             std::uint64_t workspace, const core::Catalog& catalog,
                                                             const core::WriteAction& action,
                                                             const std::string& label) {
  const std::string& text = std::get<core::QvqlTarget>(action.target).text;
  auto parsed = parse_qvql_target(text);
  if (!parsed) co_return std::unexpected(invalid_error(fmt::format("{}: {}", label, parsed.error())));
  if (parsed->operation != action.operation)
    co_return std::unexpected(invalid_error(fmt::format("{} is an {} action, but its statement is an {}", label,
                                                        core::write_operation_word(action.operation),
                                                        core::write_operation_word(parsed->operation))));
  // `bound` holds an error inside this branch and is returned whole, since both functions share
  // one result type.
  if (auto bound = check_variables_bound(label, action, text); !bound) co_return bound;
  // The pointer leads into `catalog`, which the caller keeps alive while this coroutine is
  // suspended.
  const core::DatasetSummary* written = find_dataset_by_name(catalog, parsed->reference.folder, parsed->reference.name);
  if (written == nullptr)
    co_return std::unexpected(invalid_error(
        fmt::format("{}: there is no dataset named {}", label, reference_display_name(parsed->reference))));
  const auto* update = std::get_if<query::stmt::Update>(&parsed->statement.node);
  // The null test must stand before `*person` is read. Inserts, deletes, saves without a person
  // and admins or owners all end here, without a schema read.
  if (update == nullptr || person == nullptr || is_admin_or_owner(core::membership_level_of(*person, workspace)))
    co_return std::expected<void, ApiError>{};
  auto schema = co_await engine::dataset_schema(*state.engine, workspace, written->dataset_id);
  if (!schema) co_return std::unexpected(api_error_from_engine(std::move(schema.error())));
  // A dataset without write-back settings names no key fields, so there is nothing an assignment
  // could break.
  if (!(*schema)->writeback) co_return std::expected<void, ApiError>{};
  const std::vector<std::string>& keys = (*schema)->writeback->key_fields;
  // With the key field "OrderId", "SET orderid = 5" is refused, and the message shows the column
  // as the statement spells it.
  for (const query::Assignment& assignment : update->assignments) {
    const bool is_key = std::ranges::any_of(
        keys, [&assignment](const std::string& key) { return core::equal_ignoring_ascii_case(key, assignment.column); });
    if (is_key) co_return std::unexpected(forbidden_error(fmt::format("{}: {} is a key field", label, assignment.column)));
  }
  co_return std::expected<void, ApiError>{};
}

}  // namespace write_action_validation

asio::awaitable<std::expected<void, ApiError>> validate_write_action(const ApiState& state,
                                                                     const core::Principal* person,
                                                                     std::uint64_t workspace,
                                                                     core::WriteAction& action) {
  const std::string label = write_action_validation::quoted(action.name);
  // The result stays in this frame until the awaited check ends, which keeps the reference passed
  // as `**catalog` valid across every suspension. Even a target that needs no further check fails
  // when the catalog can't be read.
  auto catalog = co_await cached_catalog(state, workspace);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  if (std::holds_alternative<core::ReplayTarget>(action.target))
    co_return co_await write_action_validation::validate_replay(state, workspace, action, label);
  if (std::holds_alternative<core::QvqlTarget>(action.target))
    co_return co_await write_action_validation::validate_qvql(state, person, workspace, **catalog, action, label);
  co_return std::expected<void, ApiError>{};
}

}  // namespace tabrix::api
