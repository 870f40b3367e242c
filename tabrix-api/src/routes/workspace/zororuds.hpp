#pragma once
// The questions members put to the Ask feature, as the routes read and record them. The records
// and their first Ask history index entries are written where a question is asked; these routes
// only list them, read one, and record what became of an answer.
//
// GET "/zororuds" lists one month's entries, never writing. In this order, the first refusal
// answering: the person, the query (`ZororudsQuery`: a repeated key or a bad number plain-text
// 400); the workspace (`request_workspace`); membership (`authorize_dataset_access`, workspace
// target: "not a member of this tenant"); `month` trimmed of White_Space, blank the engine clock's
// UTC month, else it must be "YYYY-MM" (`core::parse_year_month`: 400 "month '{}' is not
// yyyy-MM"); `scope` trimmed, blank "mine", else exactly "mine" or "all" (400 "scope '{}' is mine
// or all"), "all" only for an admin or the owner by role (403 "only the owner and admins can see
// everyone's questions"; a member through `tenants` alone is an editor). Then:
// - "mine": the caller's own index ("u{ws}/zororuds/by-user/{user}.json"); its entries of the
//   month in index order; `previousMonth` the latest month before it of any of its entries;
//   `erasures` empty;
// - "all": the month's index (`engine::questions_month_path`) with its erasures, then the listing
//   of `engine::questions_month_folder`: `previousMonth` the latest month before the listed one
//   that has a file there named "YYYY-MM.json", whether or not it still holds entries;
// - the entries kept by, in this order, `userId` ("all" only; 0 keeps all), `workflow` and
//   `outcome` (trimmed; equal byte for byte), `q` (trimmed; the lower-cased question holds the
//   lower-cased text, full Unicode mapping).
// Answer {"entries","erasures","month","previousMonth" (null when none)}; an absent index reads as
// an empty one, a failed read or listing through `api_error_from_engine`.
//
// GET "/zororuds/{id}" answers the record as stored, to its asker or an admin or the owner
// (`open_question_record`, zororud_access.hpp).
//
// PATCH "/zororuds/{id}" records what became of an answer. The body is read as raw bytes under the
// route's 3 MiB limit and checked before anything is read from the store: JSON (400 "body: {}"
// with the reader's text), an object (400 "the patch is a JSON object"), not empty (400 "the patch
// sets nothing"), and member by member in patch order only the ten members below with a value of
// their type (400 "'{}' can't be changed; only {} can", 400 "'{}' has the wrong type"):
//   outcome text; savedReportId, savedBy, addedAsPageIndex, savedQueryId null or a non-negative
//   JSON integer; savedAt, discardedAt, snapshotAt text or null; decisions, snapshot any value.
// Then `open_question_record`; `snapshot`, `snapshotAt` and `savedQueryId` by the asker alone
// (403 naming what was refused); the snapshot's compact text at most 524,288 bytes (413
// "tooLarge"). The record is then changed by `engine::update_json_document`: on each attempt the
// record as stored now takes the patch's members (a present member keeps its place, a new one goes
// last, every other member is kept), is refused if it no longer reads as a question record ("invalid:
// {}") or names another id, asker or month ("invalid: a patch cannot change who asked or when"),
// and is written over the version read; a stored record that does not read is "corrupt: {}", one
// removed meanwhile 404 "zororud {id}". 40 attempts, each lost one followed by the engine's
// contention pause, then 409 "concurrent update: zororud {id}". After the write the asker's and
// the month's index take the new entry (`engine::update_zororud_index`); a failure there is the
// answer and leaves the record written. Answer {"zororudId","entry"}.
//
// Plain functions; any number of requests at once.

#include <boost/asio/awaitable.hpp>

#include "tabrix-api/http/message.hpp"
#include "tabrix-api/routes/route_request.hpp"
#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::api {

struct ApiState;

// The handler of PATCH "/zororuds/{id}" is `handler::patch_zororud` (routes/route_handlers.hpp).

}  // namespace tabrix::api
