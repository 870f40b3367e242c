#pragma once
// Report files as a user's disk holds them: made by tabrix-qvrr's writer and zipped by Python's
// zipfile, a packer that shares nothing with the reader under test.

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "tabrix-qvrr/writer.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::desktop::report_file_testing {

inline constexpr std::string_view kZipReportMembers = R"py(
import sys, zipfile
listing, out = sys.argv[1], sys.argv[2]
with open(listing) as f, zipfile.ZipFile(out, 'w') as z:
    for line in f:
        name, data = line.rstrip('\n').split(' ')
        info = zipfile.ZipInfo(bytes.fromhex(name).decode('utf-8'), date_time=(2024, 5, 1, 10, 0, 0))
        z.writestr(info, bytes.fromhex(data), compress_type=zipfile.ZIP_DEFLATED)
)py";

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

}  // namespace qvr::desktop::report_file_testing
