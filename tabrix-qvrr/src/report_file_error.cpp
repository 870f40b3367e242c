/*
 * Puts a `ReportFileError` into words by visiting its variant with one overload per case. Because
 * `std::visit` must accept each alternative, a case without a text here does not compile. An
 * engine error keeps its own wording.
 */
#include "tabrix-qvrr/report_file_error.hpp"

#include <fmt/format.h>

namespace tabrix::qvrr {

namespace {
struct MessageOf {
  std::string operator()(const ReportFileError::NotAReport& e) const {
    return fmt::format("this is not a report file: {}", e.text);
  }
  std::string operator()(const ReportFileError::OtherVersion& e) const {
    return fmt::format("this file was saved by another version of the format ({}); this app reads format {}",
                       e.version, kFormatVersion);
  }
  std::string operator()(const ReportFileError::Damaged& e) const {
    return fmt::format("the file is damaged: {}", e.text);
  }
  std::string operator()(const ReportFileError::DatasetNotSavable& e) const {
    return fmt::format("dataset '{}' can't be saved in this file ({})", e.dataset, e.code);
  }
  std::string operator()(const engine::EngineError& e) const { return e.to_string(); }
};
}  // namespace

// Returns a reference, so the cases without a text share a static empty string that outlives the
// call. A damaged file's text is good only while this error lives unchanged.
const std::string& ReportFileError::damaged_text() const noexcept {
  static const std::string kNone;
  const auto* damaged = std::get_if<Damaged>(&error);
  return damaged != nullptr ? damaged->text : kNone;
}

std::string ReportFileError::to_string() const { return std::visit(MessageOf{}, error); }

std::string fmt_report_file_error(const ReportFileError& e) { return e.to_string(); }

}  // namespace tabrix::qvrr
