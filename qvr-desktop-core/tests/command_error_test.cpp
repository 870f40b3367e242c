// Every conversion into the desktop's command error, each row compared as the web view receives
// it: the JSON object's whole text, members in order.

#include "qvr-desktop-core/command_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "tabrix-core/json/write.hpp"

namespace qvr::desktop {
namespace {

using qvr::connect::ConnectorError;
using qvr::connect::ConnectorErrorKind;
using tabrix::engine::EngineError;
using tabrix::qvrr::ReportFileError;

// Renders an error through cmd_error_value and the compact writer, so an expected literal pins the
// member order and also the absence of members that are not set. Comparing CmdError fields would
// show neither.
std::string sent(const CmdError& error) { return tabrix::core::json::to_compact(qvr::connect::cmd_error_value(error)); }

// One table row. The conversion runs while the table is being built, so this holds its finished
// result next to the exact JSON text it must give.
struct Conversion {
  CmdError error;
  const char* sent;
};

// Uses EXPECT, so one wrong row does not hide the ones after it. sent() returns a std::string,
// which makes the comparison with the const char* one of content and not of pointers.
void expect_sent(const std::vector<Conversion>& rows) {
  for (const Conversion& row : rows) EXPECT_EQ(sent(row.error), row.sent);
}

// Not found, version conflict, concurrent update and invalid have codes of their own, the middle
// two sharing "version", and their messages are the bare text. Busy and corrupt end as "failed";
// since that code no longer tells the kind, their messages keep the kind as a prefix, as in "busy:
// u3/datasets/7.lease".
TEST(DesktopCommandError, FromEngineByKind) {
  expect_sent({
      {command_error_from_engine(EngineError::not_found("dataset 7 of workspace 3")),
       R"({"code":"notFound","message":"dataset 7 of workspace 3"})"},
      {command_error_from_engine(EngineError::version_conflict("the catalog changed")),
       R"({"code":"version","message":"the catalog changed"})"},
      {command_error_from_engine(EngineError::concurrent_update("kept changing")),
       R"({"code":"version","message":"kept changing"})"},
      {command_error_from_engine(EngineError::invalid("'x' is not a field of Sales")),
       R"({"code":"badRequest","message":"'x' is not a field of Sales"})"},
      {command_error_from_engine(EngineError::busy("u3/datasets/7.lease")),
       R"({"code":"failed","message":"busy: u3/datasets/7.lease"})"},
      {command_error_from_engine(EngineError::corrupt("frame 2 does not decode")),
       R"({"code":"failed","message":"corrupt: frame 2 does not decode"})"},
  });
  // A kind whose display has no prefix still gives its whole sentence.
  const std::uint64_t gib = std::uint64_t{1} << 30;
  // 3 * gib is 3221225472, more than a signed 32-bit integer holds, so the shift starts from a
  // uint64_t. The expected message comes from storage_limit_message with the same three arguments,
  // which leaves the wording to the engine.
  const CmdError full = command_error_from_engine(EngineError::storage_limit(3 * gib, 2 * gib, false));
  EXPECT_EQ(full.code, "failed");
  EXPECT_EQ(full.message, tabrix::engine::storage_limit_message(3 * gib, 2 * gib, false));
}

// The driver's code travels as driverCode and the certificate as a nested object, while the
// top-level code is the word of the kind. An error made from a kind alone brings that kind's
// standard sentence; one made with a message keeps that message.
TEST(DesktopCommandError, FromConnectorKeepsItsFactsButNotItsDetail) {
  ConnectorError timeout = qvr::connect::connect_error_from_kind(ConnectorErrorKind::timeout);
  timeout.code = "57014";
  timeout.certificate = qvr::connect::CertificateInfo{"CN=db1", "CN=Root", "ab", "2024", "2025", {"db1"}, "PEM", false};
  // A query text is set here so that a leak would show: the row compares the whole JSON, and any
  // member or message carrying this detail would break it.
  timeout.detail = "select * from orders";
  // A number with no word in the kind table. It must still convert, to the code "unknown", without
  // losing the message given here.
  ConnectorError odd = qvr::connect::connect_error(static_cast<ConnectorErrorKind>(200), "Something else.");
  expect_sent({
      {with_kind_text(timeout),
       R"({"code":"timeout","message":"The database took too long to answer.","driverCode":"57014",)"
       R"("certificate":{"subject":"CN=db1","issuer":"CN=Root","sha256Thumbprint":"ab","notBefore":"2024",)"
       R"("notAfter":"2025","names":["db1"],"pem":"PEM","selfSigned":false}})"},
      {with_kind_text(qvr::connect::connect_error(ConnectorErrorKind::textRefusedByScanner, "Refused.")),
       R"({"code":"textRefusedByScanner","message":"Refused."})"},
      {with_kind_text(odd), R"({"code":"unknown","message":"Something else."})"},
  });
  // Every kind's word is its code.
  for (const auto& info : qvr::connect::connector_error_kinds())
    EXPECT_EQ(with_kind_text(qvr::connect::connect_error_from_kind(info.kind)).code, info.word);
}

// Has a to_string() and nothing else, which is enough for command_error_failed to take its message
// from.
struct Described {
  std::string to_string() const { return "the pool is closed"; }
};

// Brings its own code, which command_error_from_coded passes on unchanged, unlike
// command_error_failed, where the code is "failed" whatever comes in.
struct Coded {
  std::string code;
  std::string message;
  // Its row sets this to 3 and expects JSON without it: only the code and the message are carried
  // over.
  int extra = 0;
};

// The plain string shows that the message itself is not altered: its quotes are escaped only by
// the JSON writer. The io message is the system's own text for the error code, here the one for
// ENOENT.
TEST(DesktopCommandError, FailedIoAndCoded) {
  expect_sent({
      {command_error_failed(Described{}), R"({"code":"failed","message":"the pool is closed"})"},
      {command_error_failed(EngineError::gone("report 4")), R"({"code":"failed","message":"gone: report 4"})"},
      {command_error_failed(std::string("plain \"text\"")), R"({"code":"failed","message":"plain \"text\""})"},
      {command_error_io(std::error_code(ENOENT, std::generic_category())),
       R"({"code":"io","message":"No such file or directory"})"},
      {command_error_from_coded(Coded{"actionDisabled", "The action 'Close' is disabled.", 3}),
       R"({"code":"actionDisabled","message":"The action 'Close' is disabled."})"},
  });
  // Looks at the value before it becomes text: the two members are code and message, so unset
  // optional facts are left out and not sent as null.
  const CmdError failed = command_error_failed(std::string("x"));
  const tabrix::core::json::Value value = qvr::connect::cmd_error_value(failed);
  ASSERT_NE(value.if_object(), nullptr);
  EXPECT_EQ(value.if_object()->size(), 2u);
}

// A dataset that can't be saved is the row with a detail object, so the receiver gets the
// dataset's name and the reason without parsing the sentence. An engine error wrapped in a
// ReportFileError becomes "failed" with its prefix, not the "notFound" that
// command_error_from_engine gives. The x delimiter in that dataset row is needed because its
// message contains a parenthesis followed by a quote, which would end a plain raw string.
TEST(DesktopCommandError, FromReportFile) {
  expect_sent({
      {command_error_from_report_file(ReportFileError::not_a_report("no manifest")),
       R"({"code":"notAReport","message":"this is not a report file: no manifest"})"},
      {command_error_from_report_file(ReportFileError::other_version(7)),
       R"x({"code":"otherVersion","message":"this file was saved by another version of the format (7); this app reads format 6"})x"},
      {command_error_from_report_file(ReportFileError::damaged("report.json: expected value")),
       R"({"code":"damaged","message":"the file is damaged: report.json: expected value"})"},
      {command_error_from_report_file(ReportFileError::dataset_not_savable("Sales", "liveSource")),
       R"x({"code":"bindingProblem","message":"dataset 'Sales' can't be saved in this file (liveSource)",)x"
       R"("detail":{"dataset":"Sales","code":"liveSource"}})"},
      {command_error_from_report_file(ReportFileError{EngineError::not_found("dataset 7")}),
       R"({"code":"failed","message":"not found: dataset 7"})"},
  });
}

}  // namespace
}  // namespace qvr::desktop
