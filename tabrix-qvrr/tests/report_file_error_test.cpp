/*
 * Compares the text that fmt_report_file_error gives with the expected sentence for a table of
 * errors; an engine error held inside a ReportFileError must come out as that error's own
 * to_string().
 */
#include "tabrix-qvrr/report_file_error.hpp"

#include <gtest/gtest.h>

namespace tabrix::qvrr::report_file_error_test {

TEST(ReportFileErrorTest, EveryKindShowsItsOwnSentence) {
  struct Case {
    ReportFileError error;
    std::string message;
  };
  const Case cases[] = {
      {ReportFileError::not_a_report("a dashboard file"), "this is not a report file: a dashboard file"},
      {ReportFileError::other_version(5),
       "this file was saved by another version of the format (5); this app reads format 6"},
      {ReportFileError::damaged("no report.json"), "the file is damaged: no report.json"},
      {ReportFileError::dataset_not_savable("Sales", "keptInPrintableDocument"),
       "dataset 'Sales' can't be saved in this file (keptInPrintableDocument)"},
      {ReportFileError{engine::EngineError::invalid("no")}, engine::EngineError::invalid("no").to_string()},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run shows the outcome
  // for the whole table.
  for (const Case& c : cases) EXPECT_EQ(fmt_report_file_error(c.error), c.message);
}

}  // namespace tabrix::qvrr::report_file_error_test
