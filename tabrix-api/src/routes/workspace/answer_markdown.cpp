/*
 * Renders a stored question record as a Markdown download and serves it through one route.
 * answer_file opens the record and hands it to render_answer_markdown, which writes the front
 * matter, title, body and evidence into one growing string. The small readers at the top (member,
 * text_of, array_of) turn an absent or differently typed member into a default, so the rendering
 * code has no error path. What they return borrows from the record, which must therefore outlive
 * the rendering.
 */
#include "routes/workspace/answer_markdown.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "routes/workspace/zororud_access.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-core/text/utf8.hpp"
#include "tabrix-engine/live/zororuds.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace answer_markdown {

using core::json::Array;
using core::json::Object;
using core::json::Value;

constexpr std::size_t kFileNameChars = 80;

// Accepts null and returns null for anything but an object, so lookups nest without checks in
// between: with no "context", the inner call gives null and the outer lookup of "pinnedVersions"
// gives null too.
const Value* member(const Value* of, std::string_view name) {
  const Object* object = of ? of->if_object() : nullptr;
  return object ? object->find(name) : nullptr;
}

// The returned view points into the value or into otherwise, so neither may be a temporary that
// ends before the view is used.
std::string_view text_of(const Value* value, std::string_view otherwise = {}) {
  if (value == nullptr) return otherwise;
  return value->if_text().value_or(otherwise);
}

std::string_view trimmed_text(const Value* value) { return core::trim_white_space(text_of(value)); }

const Array& array_of(const Value* value) {
  // The empty list is static because a reference is returned; a local one would be gone by the
  // time the caller iterates over it.
  static const Array kNone;
  const Array* array = value ? value->if_array() : nullptr;
  return array ? *array : kNone;
}

std::string json_string(std::string_view text) {
  std::string out;
  core::json::write_string(out, text);
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text. With "|" becoming "\|", the replacement holds the
  // searched text itself, and resuming at the same place would find it again without end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string cell_text(const Value& value) {
  if (value.is_null()) return {};
  if (const auto text = value.if_text()) {
    std::string out(*text);
    // A bare "|" would end the table cell early and shift the cells after it.
    replace_all(out, "|", "\\|");
    // A line break would end the table row. Each character is replaced on its own, so CR LF
    // becomes two spaces.
    for (char& c : out)
      if (c == '\r' || c == '\n') c = ' ';
    return out;
  }
  std::string out = core::json::to_compact(value);
  replace_all(out, "|", "\\|");
  return out;
}

std::string source_label(const Value& source) {
  if (const std::string_view name = text_of(member(&source, "name")); !name.empty()) return std::string(name);
  const Value* id = member(&source, "id");
  // A source with id 7 and neither name nor kind gives "dataset:7". A text id keeps its JSON
  // quotes, and a missing id reads "null".
  return std::string(text_of(member(&source, "kind"), "dataset")) + ":" + (id ? core::json::to_compact(*id) : "null");
}

// Works in two passes: unwanted characters first become spaces, then runs of spaces collapse to
// one. "Sales: Q1/Q2" turns into "Sales  Q1 Q2", then "Sales Q1 Q2", and is saved as "Sales Q1
// Q2.md".
std::string file_name_of(std::string_view title) {
  std::string spaced;
  for (std::size_t at = 0; at < title.size();) {
    const core::utf8::Unit unit = core::utf8::decode(title.substr(at));
    // Bytes that do not decode become a space as well, so the name stays valid UTF-8. The loop
    // advances by unit.size and needs it to be at least 1 to end.
    const bool kept = unit.well_formed && (core::is_alphabetic(unit.value) || core::is_numeric_char(unit.value) ||
                                           unit.value == '-' || unit.value == '_');
    if (kept)
      spaced.append(title.substr(at, unit.size));
    else
      spaced.push_back(' ');
    at += unit.size;
  }
  // Every character left but the spaces is a letter, a number, "-" or "_", none of them white space.
  std::string joined;
  for (std::size_t at = 0; at < spaced.size();) {
    const std::size_t start = spaced.find_first_not_of(' ', at);
    if (start == std::string::npos) break;
    // find gives npos for the last word, which min turns into the end of the text.
    const std::size_t end = std::min(spaced.find(' ', start), spaced.size());
    if (!joined.empty()) joined.push_back(' ');
    joined.append(spaced, start, end - start);
    at = end;
  }
  // The cut can fall right after a joining space: with a first word of 79 letters the 80th
  // character is that space, and the second trim removes it. The ".md" comes on top of the 80.
  std::string name(core::trim_white_space(core::utf8::first_chars(joined, kFileNameChars)));
  if (name.empty()) name = "answer";
  return name + ".md";
}

// The cell callable turns a value into its finished text, so escaping is its duty and not done
// here. An empty list still gives a line, "|  |".
void append_row(std::string& out, const Array& cells, auto cell) {
  out.append("| ");
  bool first = true;
  for (const Value& value : cells) {
    if (!first) out.append(" | ");
    first = false;
    out.append(cell(value));
  }
  out.append(" |\n");
}

void append_evidence(std::string& out, const Value& item) {
  out.append("\n### ");
  out.append(text_of(member(&item, "requestId"), "?"));
  out.append(": ");
  out.append(trimmed_text(member(&item, "purpose")));
  // A missing status reads as "ok" and a stored empty one stays empty; both leave the heading
  // without a suffix, while "failed" adds " (failed)".
  const std::string_view status = text_of(member(&item, "status"), "ok");
  if (!status.empty() && status != "ok") {
    out.append(" (");
    out.append(status);
    out.push_back(')');
  }
  out.push_back('\n');
  if (const std::string_view query = trimmed_text(member(&item, "query")); !query.empty()) {
    // Three backticks on a line of the query would close a fence of three, so such a query is
    // fenced with four.
    const std::string_view fence = query.find("```") == std::string_view::npos ? "```" : "````";
    out.push_back('\n');
    out.append(fence);
    out.append("qvql\n");
    out.append(query);
    out.push_back('\n');
    out.append(fence);
  }
  const Array& columns = array_of(member(&item, "columns"));
  // Without columns there is no table, and any rows the item holds are not written.
  if (columns.size() == 0) return;
  // After a query this ends the line of the closing fence; without one it makes the empty line
  // between heading and table.
  out.push_back('\n');
  append_row(out, columns, [](const Value& column) {
    const Value* name = member(&column, "name");
    // A column given as plain text serves as its own heading, and an object without "name" shows
    // as its compact JSON.
    return cell_text(name ? *name : column);
  });
  out.push_back('|');
  // Three columns give "|---|---|---|", one cell per heading, which Markdown tables need to be
  // recognised as such.
  for (std::size_t i = 0; i < columns.size(); ++i) out.append(i == 0 ? "---" : "|---");
  out.append("|\n");
  static const Array kNoCells;
  // Rows are written with the cells they have, neither padded nor cut to the number of columns.
  for (const Value& row : array_of(member(&item, "rows"))) {
    const Array* cells = row.if_array();
    append_row(out, cells ? *cells : kNoCells, cell_text);
  }
}

}  // namespace answer_markdown

AnswerMarkdown render_answer_markdown(const core::json::Value& record) {
  using namespace answer_markdown;
  const Value* answer = member(&record, "answer");
  const std::string_view question = text_of(member(&record, "question"));
  std::string_view title = trimmed_text(member(answer, "headline"));
  if (title.empty()) title = core::trim_white_space(question);

  Array labels;
  for (const Value& source : array_of(member(&record, "sources"))) labels.push_back(Value(source_label(source)));
  Array filters;
  // A record the engine does not parse still renders; its filters line then reads "[]".
  if (auto entry = engine::parse_question_record(record))
    for (const std::string& filter : entry->filters) filters.push_back(Value(filter));
  const Value* pinned = member(member(&record, "context"), "pinnedVersions");

  std::string out = "---\n";
  // Written as a JSON string so that quotes and line breaks in the question stay escaped on this
  // one front matter line.
  out.append("question: ").append(json_string(question)).push_back('\n');
  out.append("askedBy: ").append(std::to_string(record_user_id(record))).push_back('\n');
  out.append("askedAt: ").append(text_of(member(&record, "createdAt"))).push_back('\n');
  out.append("sources: ").append(core::json::to_compact(Value(std::move(labels)))).push_back('\n');
  out.append("filters: ").append(core::json::to_compact(Value(std::move(filters)))).push_back('\n');
  out.append("model: ").append(json_string(text_of(member(&record, "model")))).push_back('\n');
  out.append("dataAsOf: ")
      .append(pinned && pinned->if_object() ? core::json::to_compact(*pinned) : std::string("{}"))
      .push_back('\n');
  out.append("---\n\n");
  out.append("# ").append(title).append("\n\n");
  std::string_view body = trimmed_text(member(answer, "markdown"));
  if (body.empty()) body = trimmed_text(member(answer, "summary"));
  if (!body.empty()) out.append(body).append("\n\n");
  const Array& evidence = array_of(member(&record, "evidence"));
  if (evidence.size() != 0) {
    out.append("## Evidence\n");
    for (const Value& item : evidence) append_evidence(out, item);
  }
  // title views the record or a literal-free empty text, never out, so moving out does not disturb
  // it. With neither headline nor question it is empty and the file is named "answer.md".
  return {file_name_of(title), std::move(out)};
}

namespace answer_markdown {

// A refusal from opening the record is passed on before anything is rendered. The rendered strings
// are owned copies, so the response does not depend on the record.
asio::awaitable<ResponseAnswer> answer_file(const ApiState& state, const DatasetRequest<OwnerQuery>& call) {
  auto record = co_await open_question_record(state, call.person, call.workspace, call.id);
  if (!record) co_return std::unexpected(std::move(record.error()));
  AnswerMarkdown rendered = render_answer_markdown(*record);
  co_return attachment_response("text/markdown; charset=utf-8", std::move(rendered.text), rendered.file_name);
}

}  // namespace answer_markdown

namespace handler {

boost::asio::awaitable<http::Response> get_zororud_answer_md(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, NoBody, &answer_markdown::answer_file>(std::move(state), request);
}

}  // namespace handler

}  // namespace tabrix::api
