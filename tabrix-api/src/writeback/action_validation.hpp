#pragma once
// A new or changed write action that runs inside the engine, checked against what it will run
// when a person saves it: the replay query it calls and that query's parameters, or the one QVQL
// statement, the variables it uses and the dataset it writes. Its refusals are API errors that the
// save route answers unchanged; every one starts with the action's name in single quotes.
//
// `validate_write_action`, the first refusal answering:
// 1. the workspace's catalog (`cached_catalog`): its error as it is;
// 2. `table`, `procedure` and `text` targets pass;
// 3. `replay`: the replay query's document (any read error: 400 "invalid" "'{name}': replay query
//    {id} does not exist"); the target takes its current `folder` and `name` (so a renamed or moved
//    query is stored as it is now called); each binding, in order, names a parameter of the query
//    (ASCII letters compared without case, nothing removed, so "@a" is not "a"): "'{name}':
//    [{query}] has no parameter {parameter}"; a `native` list binding needs a type ending in " LIST"
//    exactly: "'{name}': {parameter} is not a LIST parameter, so a list can't go to it natively";
//    each parameter without a default, in the query's order, needs a binding: "'{name}':
//    {parameter} of [{query}] has no default, so it needs a binding";
// 4. `qvql`: `parse_qvql_target` ("'{name}': {reason}"); the statement's operation is the
//    action's ("'{name}' is an {action's} action, but its statement is an {statement's}"); every
//    `@variable` token of the text, wherever it stands and even when the text declares it, is
//    bound (a binding's parameter without its leading "@"s, ASCII case ignored): "'{name}':
//    @{variable} is not bound" (a text that does not split into tokens: the tokenizer's message);
//    the written dataset exists in the catalog: "'{name}': there is no dataset named {display
//    name}"; an UPDATE by a person given here who is neither admin nor owner of the workspace may
//    not set a key field of that dataset (its write-back `keyFields`, ASCII case ignored): 403
//    "forbidden" "'{name}': {column} is a key field" (the schema's read error through
//    `api_error_from_engine`).
// Refusals other than the catalog's are 400 "invalid" unless said. Nothing is stored.
//
// Runs on the request's task and holds no lock across its awaits; everything is borrowed until the
// returned coroutine ends.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "tabrix-api/error.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-core/writeback/write_action.hpp"

namespace tabrix::api {

struct ApiState;

/// The checks of the header on `action` in `workspace`, for `person` (null: no person, as when the
/// save re-checks an unchanged action); a `replay` action's target is brought up to date even when
/// a later check refuses it.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ApiError>> validate_write_action(
    const ApiState& state, const core::Principal* person, std::uint64_t workspace, core::WriteAction& action);

}  // namespace tabrix::api
