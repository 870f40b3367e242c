// Any bytes as one piece of JSON that a request carries, picked by the first byte:
// - a request body of one body type, through the API's body reader: a refusal is 422 when the
//   reader's error is a data error and 400 otherwise, with the reason, the member path and the
//   placed message; an end-of-input refusal is one of text that is not JSON, and a syntax refusal
//   of well-formed JSON one that a form raises itself (an array form past its record, a word as {});
//   an accepted body is JSON (nested deeper than a parsed value may be only under an unknown name)
//   and comes back equal from the text its writer makes of it;
// - the JSON of a request header (an Ask's scope, a write-back delegation) and the session
//   exchange's body: refusals placed in the bytes, accepted records read back as themselves, and a
//   session request's refusal never quoting a text of the request (its token is a credential);
// - a desktop connection's approvals as a PUT sends them: a record for any object or null (an id
//   of the body's own replaced by the path's), stored as a document that reads back as that record,
//   and a body that reads as the connection's write-back state reading back as itself;
// - the arguments of a web view command: a refusal names the command and the argument, and an
//   accepted argument read back from arguments that hold only it is itself.

#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "ipc/command_args.hpp"
#include "bodies/catalog_bodies.hpp"
#include "bodies/commit_body.hpp"
#include "bodies/dataset_bodies.hpp"
#include "bodies/report_bodies.hpp"
#include "bodies/row_access_bodies.hpp"
#include "bodies/workspace_bodies.hpp"
#include "bodies/writeback_bodies.hpp"
#include "tabrix-api/http/json_body.hpp"
#include "query/run_bodies.hpp"
#include "routes/keep_mark.hpp"
#include "tabrix-core/dataset/ask.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-core/dataset/display.hpp"
#include "tabrix-core/dataset/selection.hpp"
#include "tabrix-core/desktop/connection_approvals.hpp"
#include "tabrix-core/desktop/connection_input.hpp"
#include "qvr-connect/desktop/connection_writeback.hpp"
#include "tabrix-core/documents.hpp"
#include "tabrix-core/json/body_dialect.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-core/workspace/token_claims.hpp"
#include "tabrix-core/writeback/change_set.hpp"
#include "tabrix-core/writeback/write_action.hpp"
#include "tabrix-core/writeback/writeback_audit.hpp"

namespace {

using namespace tabrix;
using fuzz::check;
namespace json = core::json;

// The syntax errors that a form raises on well-formed JSON, as the reader whose texts the API keeps
// does: an array form longer than its record, a word given as {} or with a second member, and a map
// key that is no number where the keys are numbers.
bool is_syntax_of_a_form(std::string_view message) {
  for (const std::string_view known : {"trailing characters", "expected value",
                                       "invalid value: expected key to be a number in quotes", "expected `\"`",
                                       "invalid number", "number out of range"})
    if (message == known) return true;
  return false;
}

template <class T>
void check_body(std::string_view bytes) {
  const auto decoded = api::decode_json<T>(bytes);
  const auto parsed = json::parse_value(bytes);
  if (!decoded) {
    const auto read = json::read_json_text<T>(bytes, json::request_body_dialect<T>());
    check(!read.has_value());
    const json::Error& error = read.error();
    const bool data = error.category == json::Error::Category::Data;
    const api::BodyRejection& rejection = decoded.error();
    check(rejection.status == (data ? 422 : 400));
    check(rejection.text.starts_with(data ? "Failed to deserialize the JSON body into the target type: "
                                          : "Failed to parse the request body as JSON: "));
    check(rejection.text.ends_with(error.to_string()));
    check(error.path.empty() || rejection.text.find(error.path + ": ") != std::string::npos);
    fuzz::check_placed(bytes, error);
    if (error.category == json::Error::Category::Eof) check(!parsed);
    if (error.category == json::Error::Category::Syntax && parsed) check(is_syntax_of_a_form(error.message));
    return;
  }
  // A value passed over under an unknown name may nest deeper than a parsed value can.
  check(parsed.has_value() || parsed.error().message == "recursion limit exceeded");
  const std::string written = json::write_json_text(*decoded);
  const auto again = api::decode_json<T>(written);
  check(again.has_value());
  // A record without a comparison (a run's parsed statements) is compared by what it writes.
  if constexpr (std::equality_comparable<T>)
    check(*again == *decoded);
  else
    check(json::write_json_text(*again) == written);
}

// A run's statements are checked against its text after reading: a refusal says why, and an
// accepted script keeps its statements.
void check_run_body(std::string_view bytes) {
  check_body<api::RunBody>(bytes);
  auto decoded = api::decode_json<api::RunBody>(bytes);
  if (!decoded) return;
  const bool had_statements = decoded->structured.has_value();
  const auto statements = api::checked_statements(*decoded);
  if (!statements) {
    check(had_statements && !statements.error().to_string().empty());
    return;
  }
  check(statements->has_value() == had_statements);
}

template <auto Read>
void check_header(std::string_view bytes) {
  const auto read = Read(bytes);
  if (!read) {
    fuzz::check_placed(bytes, read.error());
    return;
  }
  const auto again = Read(json::write_json_text(*read));
  check(again.has_value() && *again == *read);
}

constexpr std::string_view kFoundText = "Qx9found";

// Every text and every name but the session request's own in `value` replaced by kFoundText and a
// number, so that any of them quoted in a refusal can be told.
void mark_found_texts(json::Value& value, std::size_t& count) {
  if (value.if_text()) {
    value = json::Value(fmt::format("{}{}", kFoundText, count++));
  } else if (json::Array* array = value.if_array()) {
    for (json::Value& element : *array) mark_found_texts(element, count);
  } else if (json::Object* object = value.if_object()) {
    json::Object marked;
    for (json::Member& member : *object) {
      mark_found_texts(member.value, count);
      const std::string_view name = member.name;
      marked.insert(name == "token" || name == "connectionId" ? json::Name(name)
                                                               : json::Name(fmt::format("{}{}", kFoundText, count++)),
                    std::move(member.value));
    }
    value = json::Value(std::move(marked));
  }
}

void check_session_request(std::string_view bytes) {
  check_header<core::read_session_request>(bytes);
  auto parsed = json::parse_value(bytes);
  if (!parsed) return;
  std::size_t count = 0;
  mark_found_texts(*parsed, count);
  const auto read = core::read_session_request(json::to_compact(*parsed));
  if (!read) check(read.error().message.find(kFoundText) == std::string::npos);
}

constexpr std::string_view kConnectionId = "sales-db";

void check_approvals_body(std::string_view bytes) {
  const auto body = api::decode_json<json::Value>(bytes);
  if (!body) return;
  // The PUT reads the body as the record, its own id once, and stores it under the path's id.
  const auto sent = json::read_json_value<core::ApprovalsDoc>(*body);
  if (!sent) check(sent.error().category == json::Error::Category::Data && sent.error().line == 0);
  const auto doc = core::approvals_doc(std::string(kConnectionId), *body);
  if (sent) check(doc.has_value() && doc->body == sent->body);
  const json::Value::Kind kind = body->kind();
  check(doc.has_value() == (kind == json::Value::Kind::Null || kind == json::Value::Kind::Object));
  if (!doc) {
    check(doc.error().category == json::Error::Category::Data);
    check(doc.error().message.starts_with("can only flatten structs and maps (got "));
    return;
  }
  check(doc->connection_id == kConnectionId);
  const auto written = core::write_connection_approvals(std::string(kConnectionId), *body);
  check(written.has_value());
  const auto stored = core::parse_document<core::ApprovalsDoc>(*written);
  check(stored.has_value() && *stored == *doc);

  const auto writeback = qvr::connect::read_connection_writeback(doc->body);
  if (!writeback) {
    check(writeback.error().line == 0 && !writeback.error().message.empty());
    return;
  }
  const json::Value again = json::write_json_value(*writeback);
  check(again.if_object() != nullptr);
  const auto read_again = qvr::connect::read_connection_writeback(*again.if_object());
  check(read_again.has_value() && *read_again == *writeback);
}

struct CommandArg {
  std::string_view command;
  std::string_view key;
};
constexpr CommandArg kSettingsChange{"background_settings_set", "change"};
constexpr CommandArg kIdentity{"identity_set", "identity"};
constexpr CommandArg kImportJob{"import_run", "job"};
constexpr CommandArg kQueryRead{"query_read", "read"};

template <auto Read, const CommandArg& Arg>
void check_command_arg(std::string_view bytes) {
  const auto args = json::parse_value(bytes);
  if (!args) return;
  const auto read = Read(*args);
  if (!read) {
    const std::string prefix = fmt::format("invalid args `{}` for command `{}`: ", Arg.key, Arg.command);
    check(read.error().starts_with(prefix));
    const json::Object* object = args->if_object();
    if (object == nullptr || object->find(Arg.key) == nullptr)
      check(read.error() ==
            prefix + fmt::format("command {} missing required key {}", Arg.command, Arg.key));
    return;
  }
  json::Object alone;
  alone.insert(json::Name(Arg.key), json::write_json_value(*read));
  const auto again = Read(json::Value(std::move(alone)));
  check(again.has_value() && *again == *read);
}

// The first byte of an input picks its form here: a new form is appended, so that a saved input
// keeps the form it was made for.
using Check = void (*)(std::string_view);
constexpr Check kBodies[] = {
    check_body<core::DatasetInput>,
    check_body<core::RowsPolicyInput>,
    check_body<core::Display>,
    check_body<core::AskSettings>,
    check_body<core::ConnectionInput>,
    check_body<core::DatasetBinding>,
    check_body<std::vector<core::Column>>,
    check_body<core::WritebackSettings>,
    check_body<core::WriteAction>,
    check_body<core::ChangeSet>,
    check_body<std::vector<core::WritebackAuditEntry>>,
    check_body<core::SessionRequest>,
    check_body<core::WritebackDelegation>,
    check_header<core::read_ask_scope>,
    check_header<core::read_writeback_delegation>,
    check_session_request,
    check_approvals_body,
    check_command_arg<qvr::shell::read_background_settings_change_arg, kSettingsChange>,
    check_command_arg<qvr::shell::read_identity_arg, kIdentity>,
    check_command_arg<qvr::shell::read_import_job_arg, kImportJob>,
    check_command_arg<qvr::shell::read_query_read_arg, kQueryRead>,
    check_body<api::CommitBody>,
    check_body<api::CommitOperations>,
    check_body<api::DatasetCopyBody>,
    check_body<api::DatasetFolderBody>,
    check_body<api::RowCountBody>,
    check_body<api::GrantBody>,
    check_body<api::CreateBody>,
    check_body<api::SupportCopyBody>,
    check_body<api::ExpiryBody>,
    check_body<api::LabelBody>,
    check_body<api::FavoriteKey>,
    check_body<api::OrderBody>,
    check_body<api::SaveBody>,
    check_body<api::PublicBody>,
    check_body<api::EmbedBody>,
    check_body<api::MetaBody>,
    check_body<engine::RowAccessInput>,
    check_body<engine::AddedValueInput>,
    check_body<api::AddedValuesInput>,
    check_body<api::IndexInput>,
    check_body<api::IndexesInput>,
    check_body<api::GrantRuleBody>,
    check_body<api::FolderBody>,
    check_body<api::GroupBody>,
    check_body<api::WritebackBody>,
    check_body<api::ExternalBody>,
    check_body<api::WritebackRunBody>,
    check_body<api::AuditBody>,
    check_body<engine::SummaryCalcInput>,
    check_body<engine::SavedQueryEdit>,
    check_run_body,
    check_body<api::CopyMode>,
    check_body<api::SelectionBody>,
    check_body<api::ReplayArgRequest>,
    check_body<api::ReplayRequest>,
    check_body<api::QueryDatasetBody>,
    check_body<api::QueryEditorsBody>,
    check_body<api::LiveShareBody>,
    check_body<api::LivePinBody>,
    check_body<api::KeepBody>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  kBodies[data[0] % std::size(kBodies)](fuzz::as_text(data + 1, size - 1));
  return 0;
}
