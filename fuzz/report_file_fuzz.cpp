// Any bytes as a report file: opened whole, and read for its schemas alone. What must hold:
// - both refuse only as a file that is no report, of another version or damaged, in words;
// - the steps both take first (recognition, the package, the manifest's version) end both the
//   same way: "not a zip file" exactly when the start is neither ZIP signature, and the same
//   version found by both;
// - a file that opens gives its schemas to the lighter reading too, the same in the same order;
// - what opens is written again, unless a printable report keeps rows of its own; the members,
//   zipped as they come, open to a file that writes the very same members.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "fuzz_support.hpp"
#include "tabrix-qvrr/reader.hpp"
#include "tabrix-qvrr/writer.hpp"
#include "tabrix-qvrr/zip_format.hpp"

namespace {

using namespace tabrix;
namespace zip = qvrr::zip;
using fuzz::check;
using qvrr::ReportFileError;

// Small limits, so that the fuzzer spends its time on the reader and not on inflating bombs.
constexpr qvrr::ZipLimits kReportLimits{.member_bytes = 1u << 20, .total_bytes = 4u << 20};

bool zip_start(std::string_view bytes) {
  return zip::starts_with_signature(bytes, zip::kLocalHeaderSignature) ||
         zip::starts_with_signature(bytes, zip::kEndSignature);
}

void check_reading_refusal(const ReportFileError& e) {
  const bool reading_kind = e.get_if<ReportFileError::NotAReport>() != nullptr ||
                            e.get_if<ReportFileError::OtherVersion>() != nullptr ||
                            e.get_if<ReportFileError::Damaged>() != nullptr;
  check(reading_kind && !e.to_string().empty());
  if (const auto* damaged = e.get_if<ReportFileError::Damaged>()) check(!damaged->text.empty());
}

bool not_a_zip(const ReportFileError& e) {
  const auto* not_a_report = e.get_if<ReportFileError::NotAReport>();
  return not_a_report != nullptr && not_a_report->text == "not a zip file";
}

const std::uint32_t* version_of(const ReportFileError& e) {
  const auto* other = e.get_if<ReportFileError::OtherVersion>();
  return other != nullptr ? &other->version : nullptr;
}

void append_le(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The members as a package of stored entries with UTF-8 names, in their order: what a download's
// writer does at the least.
std::string stored_package(const std::vector<qvrr::ReportFileMember>& members) {
  std::string out;
  std::string central;
  for (const qvrr::ReportFileMember& m : members) {
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(m.bytes.data()), static_cast<uInt>(m.bytes.size()));
    const std::size_t offset = out.size();
    for (std::string* record : {&out, &central}) {
      const bool local = record == &out;
      append_le(*record, local ? zip::kLocalHeaderSignature : zip::kCentralEntrySignature, 4);
      if (!local) append_le(*record, zip::kVersionNeeded, 2);  // made by
      append_le(*record, zip::kVersionNeeded, 2);
      append_le(*record, zip::kFlagUtf8, 2);
      append_le(*record, zip::kMethodStored, 2);
      append_le(*record, 0, 4);               // time and date
      append_le(*record, crc, 4);
      append_le(*record, m.bytes.size(), 4);
      append_le(*record, m.bytes.size(), 4);
      append_le(*record, m.name.size(), 2);
      append_le(*record, 0, 2);  // extra field
      if (!local) {
        append_le(*record, 0, 6);  // comment, disk, internal attributes
        append_le(*record, 0, 4);  // external attributes
        append_le(*record, offset, 4);
      }
      *record += m.name;
      if (local) *record += m.bytes;
    }
  }
  const std::size_t central_at = out.size();
  out += central;
  append_le(out, zip::kEndSignature, 4);
  append_le(out, 0, 4);  // disks
  append_le(out, members.size(), 2);
  append_le(out, members.size(), 2);
  append_le(out, central.size(), 4);
  append_le(out, central_at, 4);
  append_le(out, 0, 2);  // comment
  return out;
}

void check_written_again(const qvrr::ReportFile& file) {
  auto members = qvrr::write_report_file(file);
  if (!members) {
    const auto* refused = members.error().get_if<ReportFileError::DatasetNotSavable>();
    check(refused != nullptr && refused->code == "keptInPrintableDocument");
    return;
  }
  check(!members->empty() && members->front().name == "manifest.json");
  std::set<std::string_view> names;
  std::uint64_t total = 0;
  bool within_limits = members->size() < zip::kZip64Marker16;  // past it a package needs ZIP64 records
  for (const qvrr::ReportFileMember& m : *members) {
    check(names.insert(m.name).second);
    total += m.bytes.size();
    within_limits = within_limits && m.bytes.size() <= kReportLimits.member_bytes;
  }
  // Written members are larger than read ones (indented, escaped), so they may pass the limits.
  if (!within_limits || total > kReportLimits.total_bytes) return;
  auto reopened = qvrr::open_report_file(stored_package(*members), kReportLimits);
  check(reopened.has_value());
  auto again = qvrr::write_report_file(*reopened);
  check(again.has_value() && *again == *members);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  auto file = qvrr::open_report_file(bytes, kReportLimits);
  auto schemas = qvrr::read_report_file_schemas(bytes, kReportLimits);
  if (!file) check_reading_refusal(file.error());
  if (!schemas) check_reading_refusal(schemas.error());

  const bool refused_as_no_zip = !file && not_a_zip(file.error());
  check(refused_as_no_zip == !zip_start(bytes));
  check(refused_as_no_zip == (!schemas && not_a_zip(schemas.error())));
  const std::uint32_t* opened_version = file ? nullptr : version_of(file.error());
  const std::uint32_t* schemas_version = schemas ? nullptr : version_of(schemas.error());
  check((opened_version == nullptr) == (schemas_version == nullptr));
  if (opened_version != nullptr) check(*opened_version == *schemas_version && *opened_version != qvrr::kFormatVersion);

  if (!file) return 0;
  check(schemas.has_value() && schemas->size() == file->datasets.size());
  for (std::size_t i = 0; i < schemas->size(); ++i) check((*schemas)[i] == file->datasets[i].schema);
  check_written_again(*file);
  return 0;
}
