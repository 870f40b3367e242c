#pragma once
// An asked question's answer as a Markdown file to take away: GET "/zororuds/{id}/answer.md".
//
// The route reads, in this order, the person, the path's `id` (`path_id`), `OwnerQuery`; acts in
// `request_workspace`'s workspace; opens the record as `open_question_record` decides (its
// refusals unchanged) and answers 200 with the rendered text, "content-type: text/markdown;
// charset=utf-8", "content-disposition" from `http::attachment_disposition` of the file name and
// "cache-control: no-store". It writes nothing.
//
// Pure functions and a route; any number of requests at once.

#include <string>

#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-core/json/value.hpp"

namespace tabrix::api {

struct ApiState;

/// A rendered answer: the name to save it under and the document, both UTF-8.
struct AnswerMarkdown {
  std::string file_name;
  std::string text;
  friend bool operator==(const AnswerMarkdown&, const AnswerMarkdown&) = default;
};

/// The document of question record `record`, which never fails: a member that is missing or of
/// another type reads as its default (texts empty, `status` "ok", `requestId` "?", lists empty,
/// `pinnedVersions` {}, a source's `kind` "dataset" and `id` null; the filters are those of
/// `engine::parse_question_record`, none for a record it refuses).
///
/// The text, with LF line ends only and no separator added between pieces:
///   "---", then "question: " (the question as a JSON string), "askedBy: " (`record_user_id`),
///   "askedAt: " (`createdAt` as stored, unquoted), "sources: " (a JSON array of the labels: a
///   source's non-empty `name`, else "{kind}:{compact JSON of id}"), "filters: " (a JSON array),
///   "model: " (a JSON string), "dataAsOf: " (`context.pinnedVersions` as compact JSON), each a
///   line, "---" and an empty line;
///   "# {title}" and an empty line, the title being the trimmed `answer.headline`, else the trimmed
///   question;
///   the trimmed `answer.markdown`, else the trimmed `answer.summary`, and an empty line (nothing
///   when both are empty);
///   with evidence, "## Evidence" and per element: an empty line, "### {requestId}: {trimmed
///   purpose}" with " ({status})" for a status neither empty nor "ok"; the trimmed query, when not
///   empty, after an empty line between fences of three backticks ("qvql" after the first; four
///   backticks for a query holding three in a row) with no line feed after the closing one; a
///   non-empty `columns` list as a table (headings: a column object's `name`, else the column
///   itself), a separator row of "---" cells and one row per element of `rows` (a row that is no
///   list has no cells), each line "| a | b |". Cells: null empty, a text with "|" as "\|" and CR
///   and LF each a space, anything else its compact JSON with "|" as "\|".
/// "Trimmed" is without White_Space at either end.
///
/// The file name: the title with every character that is neither a letter nor a number of any
/// script nor "-" nor "_" made a space, its words joined by single spaces, cut to its first 80
/// characters and trimmed again; "answer" when nothing is left; then ".md".
[[nodiscard]] AnswerMarkdown render_answer_markdown(const core::json::Value& record);


}  // namespace tabrix::api
