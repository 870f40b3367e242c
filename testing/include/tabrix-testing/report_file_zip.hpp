#pragma once
// Report files as a user's disk holds them: made by tabrix-qvrr's writer and zipped by Python's
// zipfile, a packer that shares nothing with the reader under test.

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tabrix-core/json/parse.hpp"
#include "tabrix-qvrr/report_file.hpp"
#include "tabrix-qvrr/writer.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::qvrr::report_file_testing {

inline constexpr std::string_view kZipReportMembers = R"py(
import sys, zipfile
listing, out = sys.argv[1], sys.argv[2]
with open(listing) as f, zipfile.ZipFile(out, 'w') as z:
    for line in f:
        name, data = line.rstrip('\n').split(' ')
        info = zipfile.ZipInfo(bytes.fromhex(name).decode('utf-8'), date_time=(2024, 5, 1, 10, 0, 0))
        z.writestr(info, bytes.fromhex(data), compress_type=zipfile.ZIP_DEFLATED)
)py";

/// A report file of `datasets`, its report listing each by id and name.
inline tabrix::qvrr::ReportFile report_file_of(std::vector<tabrix::qvrr::ReportFileDataset> datasets) {
  tabrix::qvrr::ReportFile file;
  file.created_at = "2024-05-01T10:00:00+00:00";
  std::string entries;
  for (const auto& d : datasets) {
    if (!entries.empty()) entries += ',';
    entries += R"({"datasetId":)" + std::to_string(d.schema.dataset_id) + R"(,"datasetName":")" + d.schema.name + "\"}";
  }
  file.datasets = std::move(datasets);
  file.report = *tabrix::core::json::parse_value(R"({"reportName":"R","datasets":[)" + entries + "]}");
  return file;
}

/// The bytes of `file` as a report file on disk; nothing when the writer refuses it or python3 is
/// missing or fails (a caller skips only for the missing program: `has_program("python3")`).
inline std::optional<std::string> zipped_report_file(const tabrix::qvrr::ReportFile& file) {
  namespace test = tabrix::core::test;
  auto members = tabrix::qvrr::write_report_file(file);
  if (!members || !test::has_program("python3")) return std::nullopt;
  std::string listing;
  for (const tabrix::qvrr::ReportFileMember& m : *members)
    listing += test::hex_line(m.name) + ' ' + test::hex_line(m.bytes) + '\n';
  test::TempFolder folder;
  const auto script = folder.write("zip.py", kZipReportMembers);
  const auto list = folder.write("members", listing);
  const auto out = folder.path() / "file.qvrr";
  if (!test::run_program("python3 '" + script.string() + "' '" + list.string() + "' '" + out.string() + "'"))
    return std::nullopt;
  std::ifstream in(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tabrix::qvrr::report_file_testing
