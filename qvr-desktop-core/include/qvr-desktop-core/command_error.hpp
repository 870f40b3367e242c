#pragma once
// The one failure value of every desktop command, `CmdError` (tabrix-core's
// desktop/command_result.hpp), made from the errors of the layers below: the engine, the
// connector, the report-file reader, the file system and the checks that carry their own code.
// Each conversion takes its error by value and never fails; the web view tests `code` (stable
// words) and shows `message`.
//
// Everything here is pure and safe to call from any thread.

#include <concepts>
#include <string>
#include <system_error>
#include <utility>

#include "qvr-connect/values/connector_error.hpp"
#include "qvr-connect/desktop/command_result.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-qvrr/report_file_error.hpp"

namespace qvr::desktop {

using qvr::connect::CmdError;

/// An engine error by its kind: not found → "notFound", a version conflict or a concurrent update
/// → "version", an invalid request → "badRequest", each with the error's own text (without the
/// kind's prefix); any other kind → "failed" with the whole display form, prefix included, since
/// the kind then says what the code does not.
[[nodiscard]] CmdError command_error_from_engine(tabrix::engine::EngineError error);

/// A connector error: `code` is its kind's word ("timeout", "tlsUntrusted", …; "unknown" for a
/// kind that has none), `message`, `driverCode` and `certificate` taken over unchanged, no `detail`.
[[nodiscard]] CmdError with_kind_text(qvr::connect::ConnectorError error);

/// "failed" with `display`, the error's own description.
[[nodiscard]] CmdError command_error_failed(std::string display);

/// "failed" with the display form of any error that describes itself in text.
template <class E>
  requires requires(const E& e) {
    { e.to_string() } -> std::convertible_to<std::string>;
  }
[[nodiscard]] CmdError command_error_failed(const E& error) {
  return command_error_failed(std::string(error.to_string()));
}

/// "io" with the file-system error's description.
[[nodiscard]] CmdError command_error_io(std::error_code error);

/// A report-file error: "notAReport", "otherVersion", "damaged", "bindingProblem" (with `detail`
/// {"dataset":…,"code":…}) or, for an engine error met while reading, "failed"; the message is the
/// reader's display form in every case.
[[nodiscard]] CmdError command_error_from_report_file(tabrix::qvrr::ReportFileError error);

/// An error that already names its code and message: both taken over as they are.
template <class E>
concept CodedError = requires(E e) {
  { std::move(e.code) } -> std::convertible_to<std::string>;
  { std::move(e.message) } -> std::convertible_to<std::string>;
};

template <CodedError E>
[[nodiscard]] CmdError command_error_from_coded(E error) {
  return CmdError{std::string(std::move(error.code)), std::string(std::move(error.message)), std::nullopt,
                  std::nullopt, std::nullopt};
}

}  // namespace qvr::desktop
