// A report file of one dataset of 1M rows: written by `write_report_file` (its members zipped by
// Python's zipfile, as a download's ZIP writer would store them) and read back by
// `open_report_file`, against Python's zipfile reading the same file with json.loads per line.
// Each side runs in a process of its own, so that its peak resident memory is its own.
//
// Goal: reading at least as fast as Python's, in no more memory than Python's.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "forked_run.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-qvrr/reader.hpp"
#include "report_document.hpp"
#include "tabrix-qvrr/writer.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = tabrix::core::json;
namespace qvrr = tabrix::qvrr;
using tabrix::bench::ChildRun;
using tabrix::bench::in_child;
using tabrix::bench::read_file;

// Times one generated report through a chain of steps that share a temporary folder. A first child
// process builds and writes the members, a Python script zips them into `report.qvrr`, and then a
// second child and another Python script each read that same file. Each step needs the files left
// by the one before, so their order is fixed. Results come back to `main` as short lines of text,
// which it parses into the figures it prints. The exit status depends on the steps working and the
// row counts matching, not on the speed or memory goal.
constexpr std::size_t kRows = 1'000'000;

// Every value is derived from the row index, so each run measures the same content.
qvrr::ReportFile sample_file() {
  qvrr::ReportFileDataset dataset;
  dataset.schema.dataset_id = 7;
  dataset.schema.name = "Sales";
  const char* names[] = {"id", "region", "amount", "sold"};
  const tabrix::core::FieldType types[] = {tabrix::core::FieldType::Number, tabrix::core::FieldType::Text,
                                           tabrix::core::FieldType::Number, tabrix::core::FieldType::Date};
  for (std::uint32_t i = 0; i < 4; ++i) {
    tabrix::core::FieldDef field;
    field.field_id = i + 1;
    field.name = names[i];
    field.type = types[i];
    dataset.schema.fields.push_back(field);
  }
  // One past the highest id given above: the four fields take ids 1 to 4.
  dataset.schema.next_field_id = 5;
  dataset.schema.binding.home = tabrix::core::BindingHome::Document;
  dataset.schema.binding.mode = tabrix::core::BindingMode::Kept;
  const char* regions[] = {"EU", "North America", "Asia Pacific", "Latin America"};
  dataset.rows.reserve(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    json::Object row;
    // Row ids start at 1 while the "id" column starts at 0, so the first row has `__rowId` 1 and
    // id 0.
    row.insert("__rowId", json::Value(i + 1));
    row.insert("__version", json::Value(1));
    row.insert("id", json::Value(i));
    row.insert("region", json::Value(regions[i % 4]));
    // Repeats every 10,000 rows and always has a fraction: row 3 gives 4.25, row 9,999 gives
    // 12499.25.
    row.insert("amount", json::Value(static_cast<double>(i % 10'000) * 1.25 + 0.5));
    // The day runs from 10 to 29, so it has two digits without padding and is always a valid day
    // of May.
    row.insert("sold", json::Value("2024-05-" + std::to_string(10 + i % 20)));
    dataset.rows.emplace_back(std::move(row));
  }
  json::Object report;
  report.insert("reportName", json::Value("Sales overview"));
  report.insert("kind", json::Value("dashboard"));
  return qvrr::new_report_file({std::move(dataset)}, json::Value(std::move(report)),
                               "2026-12-19T10:00:00+00:00");
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Line i of `order` names the member whose bytes are in the file called i. The printed seconds
// include reading those files.
constexpr const char* kZipMembers = R"py(
import os, sys, time, zipfile
folder, target = sys.argv[1], sys.argv[2]
names = open(os.path.join(folder, 'order')).read().split('\n')
start = time.perf_counter()
with zipfile.ZipFile(target, 'w', zipfile.ZIP_DEFLATED) as z:
    for i, name in enumerate(names):
        with open(os.path.join(folder, str(i)), 'rb') as f:
            z.writestr(name, f.read())
print(f'{time.perf_counter() - start:.3f}')
)py";

// Prints seconds, row count and peak memory in the order `main` scans them. `values` holds all
// parsed rows of a dataset at once, so the peak covers the whole content, and blank lines are
// skipped because json.loads would reject them.
constexpr const char* kPythonRead = R"py(
import json, resource, sys, time, zipfile
start = time.perf_counter()
with open(sys.argv[1], 'rb') as f:
    data = f.read()
import io
rows = 0
with zipfile.ZipFile(io.BytesIO(data)) as z:
    manifest = json.loads(z.read('manifest.json'))
    report = json.loads(z.read('report.json'))
    for entry in manifest['datasets']:
        schema = json.loads(z.read(entry['dir'] + '/schema.json'))
        text = z.read(entry['dir'] + '/rows.ndjson').decode('utf-8')
        values = [json.loads(line) for line in text.split('\n') if line.strip()]
        rows += len(values)
elapsed = time.perf_counter() - start
print(f'{elapsed:.3f} {rows} {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}')
)py";

/// Runs the Python script `source` with `arguments` (paths without quotes) and gives its first line.
std::optional<std::string> run_python(const fs::path& folder, const char* name, const char* source,
                                      const std::string& arguments) {
  const fs::path script = folder / name;
  // The temporary stream closes at the end of this statement, so the script is completely on disk
  // before python3 opens it.
  std::ofstream(script) << source;
  FILE* pipe = ::popen(("python3 '" + script.string() + "' " + arguments).c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  // `pclose` stands first in the condition so that the process is waited for even when it printed
  // nothing. A script that prints a line but exits with an error still counts as failed.
  if (::pclose(pipe) != 0 || !read) return std::nullopt;
  return std::string(line);
}

}  // namespace

int main() {
  // The process id keeps simultaneous runs out of each other's files.
  const fs::path folder = fs::temp_directory_path() / ("report_file_bench-" + std::to_string(::getpid()));
  fs::create_directories(folder / "members");

  const ChildRun writing = in_child([&]() -> std::string {
    const qvrr::ReportFile file = sample_file();
    const auto start = std::chrono::steady_clock::now();
    auto members = qvrr::write_report_file(file);
    // Taken before the members go to disk, so the figure covers `write_report_file` alone.
    const double took = seconds_since(start);
    if (!members) return {};
    std::string order;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < members->size(); ++i) {
      const qvrr::ReportFileMember& member = (*members)[i];
      // Files are named by index because member names can contain slashes, as in a dataset's
      // `/rows.ndjson`, which would need subfolders.
      std::ofstream(folder / "members" / std::to_string(i), std::ios::binary) << member.bytes;
      // The newline goes between names, never after the last: the script's split would turn a
      // trailing one into an extra empty name with no file behind it.
      order += (i == 0 ? "" : "\n") + member.name;
      bytes += member.bytes.size();
    }
    std::ofstream(folder / "members" / "order", std::ios::binary) << order;
    return std::to_string(took) + " " + std::to_string(bytes);
  });
  if (!writing.ok) {
    std::fprintf(stderr, "write_report_file failed\n");
    return 1;
  }
  double write_seconds = 0;
  std::size_t member_bytes = 0;
  std::sscanf(writing.output.c_str(), "%lf %zu", &write_seconds, &member_bytes);

  const fs::path target = folder / "report.qvrr";
  const auto zipped = run_python(folder, "zip.py", kZipMembers, "'" + (folder / "members").string() + "' '" + target.string() + "'");
  if (!zipped) {
    std::fprintf(stderr, "python3 could not zip the members (is python3 installed?)\n");
    return 1;
  }

  const ChildRun reading = in_child([&]() -> std::string {
    // The file's bytes stay in memory while it is opened, so they count towards this process's
    // peak, as `data` does in the Python reader.
    const std::string bytes = read_file(target);
    const auto start = std::chrono::steady_clock::now();
    auto file = qvrr::open_report_file(bytes);
    const double took = seconds_since(start);
    if (!file || file->datasets.size() != 1) return {};
    return std::to_string(took) + " " + std::to_string(file->datasets[0].rows.size());
  });
  double read_seconds = 0;
  std::size_t read_rows = 0;
  // After a failed read the zeros stay, so the report is still printed and the row check at the
  // end gives exit status 1.
  if (reading.ok) std::sscanf(reading.output.c_str(), "%lf %zu", &read_seconds, &read_rows);

  const auto python_out = run_python(folder, "read.py", kPythonRead, "'" + target.string() + "'");
  double python_seconds = 0;
  std::size_t python_rows = 0;
  long python_kib = 0;
  if (python_out) std::sscanf(python_out->c_str(), "%lf %zu %ld", &python_seconds, &python_rows, &python_kib);

  std::printf("report file of %zu rows: members %.1f MB, file %.1f MB (Python's zipfile, deflate: %.2f s)\n", kRows,
              member_bytes / 1e6, static_cast<double>(fs::file_size(target)) / 1e6, std::atof(zipped->c_str()));
  std::printf("write_report_file: %.3f s (peak RSS of the writing process, content included: %.0f MiB)\n", write_seconds,
              writing.peak_kib / 1024.0);
  std::printf("open_report_file:  %.3f s, %zu rows, peak RSS %.0f MiB\n", read_seconds, read_rows,
              reading.peak_kib / 1024.0);
  std::printf("Python zipfile + json.loads per line: %.3f s, %zu rows, peak RSS %.0f MiB\n", python_seconds, python_rows,
              python_kib / 1024.0);
  // Skipped when either divisor is zero. The ratios run opposite ways: Python at 3 s against 1.5 s
  // here prints 2.00x speed, while 300 MiB here against Python's 600 prints 0.50x memory.
  if (read_seconds > 0 && python_kib > 0)
    std::printf("reading: %.2fx Python's speed, %.2fx Python's memory (goal: speed >= 1, memory <= 1)\n",
                python_seconds / read_seconds, static_cast<double>(reading.peak_kib) / python_kib);
  // Has to follow the report, which still asks for the size of the zipped file.
  fs::remove_all(folder);
  return reading.ok && read_rows == kRows && python_rows == kRows ? 0 : 1;
}
