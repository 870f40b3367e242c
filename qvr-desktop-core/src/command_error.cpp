/*
 * Turns failures of the engine, the connectors, report files and the system into a `CmdError`: a
 * short code to branch on and a message to show. The code is chosen from the kind of failure, with
 * "failed" for engine and report file errors that have no code of their own. Only a dataset that
 * can't be saved adds facts in `detail`.
 */
#include "qvr-desktop-core/command_error.hpp"

#include <variant>

namespace qvr::desktop {
namespace {

using tabrix::core::json::Object;
using tabrix::core::json::Value;
using tabrix::engine::EngineError;
using tabrix::qvrr::ReportFileError;

CmdError coded(std::string code, std::string message) {
  return CmdError{std::move(code), std::move(message), std::nullopt, std::nullopt, std::nullopt};
}

}  // namespace

// The kinds named here pass on the error's plain `text`; the others use `to_string()`. A version
// conflict and a lost race share one code, so callers handle both alike.
CmdError command_error_from_engine(EngineError error) {
  switch (error.kind) {
    case EngineError::Kind::NotFound:
      return coded("notFound", std::move(error.text));
    case EngineError::Kind::VersionConflict:
    case EngineError::Kind::ConcurrentUpdate:
      return coded("version", std::move(error.text));
    case EngineError::Kind::Invalid:
      return coded("badRequest", std::move(error.text));
    default:
      return coded("failed", error.to_string());
  }
}

CmdError with_kind_text(qvr::connect::ConnectorError error) {
  CmdError out = qvr::connect::to_cmd_error(error);
  // The web view reads `detail` as an object of facts; the connector's detail is a free text for
  // logs and later layers, so it stays behind.
  out.detail.reset();
  return out;
}

CmdError command_error_failed(std::string display) { return coded("failed", std::move(display)); }

CmdError command_error_io(std::error_code error) { return coded("io", error.message()); }

CmdError command_error_from_report_file(ReportFileError error) {
  std::string message = error.to_string();
  if (const auto* problem = error.get_if<ReportFileError::DatasetNotSavable>()) {
    CmdError out = coded("bindingProblem", std::move(message));
    // Dataset and code travel as separate facts, so the receiver needn't pick them out of the
    // message.
    Object detail;
    detail.insert("dataset", Value(problem->dataset));
    detail.insert("code", Value(problem->code));
    out.detail = Value(std::move(detail));
    return out;
  }
  // An error that matches none of the tests below keeps "failed", so a kind added later needs a
  // test here to get its own code.
  const char* code = "failed";
  if (error.get_if<ReportFileError::NotAReport>() != nullptr) code = "notAReport";
  if (error.get_if<ReportFileError::OtherVersion>() != nullptr) code = "otherVersion";
  if (error.get_if<ReportFileError::Damaged>() != nullptr) code = "damaged";
  return coded(code, std::move(message));
}

}  // namespace qvr::desktop
