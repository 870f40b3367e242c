#pragma once
// The error of every operation on a report file: one of five kinds, which callers keep apart (the
// desktop answers each with its own code; the API answers the engine's as it answers any engine
// error and the other four as a refused request).

#include <cstdint>
#include <string>
#include <variant>

#include "tabrix-engine/engine_error.hpp"

namespace tabrix::qvrr {

/// The current (and only readable) version of the report file format.
inline constexpr std::uint32_t kFormatVersion = 6;

struct ReportFileError {
  /// "this is not a report file: {text}"
  struct NotAReport {
    std::string text;
    friend bool operator==(const NotAReport&, const NotAReport&) = default;
  };
  /// "this file was saved by another version of the format ({version}); this app reads format 6"
  struct OtherVersion {
    std::uint32_t version = 0;
    friend bool operator==(const OtherVersion&, const OtherVersion&) = default;
  };
  /// "the file is damaged: {text}"; when a member is concerned the text starts with its name.
  struct Damaged {
    std::string text;
    friend bool operator==(const Damaged&, const Damaged&) = default;
  };
  /// "dataset '{dataset}' can't be saved in this file ({code})"
  struct DatasetNotSavable {
    std::string dataset;
    std::string code;
    friend bool operator==(const DatasetNotSavable&, const DatasetNotSavable&) = default;
  };

  std::variant<NotAReport, OtherVersion, Damaged, DatasetNotSavable, engine::EngineError> error;

  [[nodiscard]] static ReportFileError not_a_report(std::string text) { return {NotAReport{std::move(text)}}; }
  [[nodiscard]] static ReportFileError other_version(std::uint32_t version) { return {OtherVersion{version}}; }
  [[nodiscard]] static ReportFileError damaged(std::string text) { return {Damaged{std::move(text)}}; }
  [[nodiscard]] static ReportFileError dataset_not_savable(std::string dataset, std::string code) {
    return {DatasetNotSavable{std::move(dataset), std::move(code)}};
  }

  template <class K>
  [[nodiscard]] const K* get_if() const noexcept {
    return std::get_if<K>(&error);
  }
  /// The text of a `Damaged` error; empty for the other kinds (tests and callers that add a prefix).
  [[nodiscard]] const std::string& damaged_text() const noexcept;

  /// The message, as `fmt_report_file_error` writes it.
  [[nodiscard]] std::string to_string() const;
};

/// The message of `e`; an engine error shows its own message unchanged.
[[nodiscard]] std::string fmt_report_file_error(const ReportFileError& e);

}  // namespace tabrix::qvrr
