#pragma once
// POST "/datasets/{id}/writeback/run": runs one saved `replay` or `qvql` write action of a dataset
// over the rows a person edited, on that person's behalf, under a write-back delegation or a local
// write-back claim (the route's policy admits nothing else).
//
// In order, the first refusal answering and nothing after it read or run:
//  1. the credential: one of another kind is `route_credentials_mismatch("write-back delegation")`;
//  2. the path's dataset (the segment after "datasets", unsigned decimal, one leading "+" allowed)
//     must be the claim's, else 403 "writeback" "{a local write-back claim | a write-back
//     delegation} runs only its own dataset's write action", before the body is read;
//  3. the claim's `invokerUserId` must be the acting person's user id, else 403 "writeback" "this
//     delegation's invoker is not its person": the audit names the invoker, so it must be the one
//     acting;
//  4. the path id (plain-text 400), then the JSON body `WritebackRunBody` (415, 400, 422, 413 at
//     16 MiB); dataset 0 404 "dataset 0"; more than 1000 rows 400 "invalid" "a write-back run sends
//     at most 1000 rows", whatever their kinds;
//  5. the schema read fresh in the claim's workspace (engine errors through
//     `api_error_from_engine`); the action named by the claim's `actionId`, else 404 "notFound"
//     "dataset {id} has no write action {actionId}";
//  6. the action: its author must be the acting person (403 "authorNotYou" "'{name}' was written by
//     someone else, so it runs only where they are signed in" for a local claim, 403 "writeback"
//     "this delegation is not for the author of '{name}'" for a delegation), it must be enabled
//     (409 "actionDisabled" "'{name}' is switched off") and run inside the engine (400 "invalid"
//     "'{name}' writes to a data source; it runs through the connectors"); `check_action_author`'s
//     reason 403 "authorDisabled" "'{name}' can't run: {reason}"; each with the detail "code";
//  7. a request permit of the workspace (429), held to the answer; a `replay` action's query read
//     (any failure 400 "invalid" "the replay query this action runs no longer exists").
// Then the rows whose `kind` is the action's operation run one after the other, each script to its
// end: built by `build_action_script` (its refusal the row's `invalidValue`), run in a query
// context of its own (session and commit label "writeback-{run}-{action}-{row}", the Workbench's
// limits, UTC), judged by `classify_write_run_result`; a `multiple` row makes every later one
// `skipped` "an earlier row stopped this step". Each row's audit entry is appended as soon as its
// outcome is known, before the next row runs, so that a crash or a failed append never leaves a
// written row unrecorded but the one in flight; a failed append ends the run there with its error
// (`api_error_from_engine`), later rows never run.
//
// An action marked `dryRun` runs every row's script on the change path that decides each edit
// against the dataset's current version as a commit does and publishes nothing
// (`RunCaller::dry_run`): the receipts say what would happen, the audit entries carry `dryRun`
// true, and the dataset's versions and files stay as they were.
//
// The answer: 200 {"receipts":[...]} in row order. Requests run independently; two runs of one
// action are serialized only by the commits their scripts make.

#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::api {

struct ApiState;


}  // namespace tabrix::api
