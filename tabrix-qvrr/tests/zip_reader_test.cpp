/*
 * Compares the zip reader with Python's zipfile and with zipinfo on packages that Python made,
 * then checks how it refuses damaged ones. The refusal tests copy a shared package, find an
 * entry's offsets, patch a field and compare the error text of the read. Further tests set size
 * limits and build tiny archives by hand to see which open. The bomb test reads in a forked child
 * and measures the child's peak memory. The packages are shared between tests, so a patch has to
 * go into a copy.
 */
#include "tabrix-qvrr/zip_reader.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <sstream>

#include <fmt/format.h>

#include "tabrix-core/text/utf8.hpp"
#include "members.hpp"
#include "zip_test_support.hpp"

namespace tabrix::qvrr::zip_reader_test {

using zip_test::entry_of;
using zip_test::oracle_packages;
using zip_test::store_le;

// `-1` prints one name per line and nothing else. A failed run gives an empty list, which the
// caller notices when it compares the sizes.
std::vector<std::string> zipinfo_lines(const std::filesystem::path& package) {
  const auto printed = core::test::run_program("zipinfo -1 '" + package.string() + "'");
  std::vector<std::string> lines;
  if (!printed) return lines;
  std::istringstream in(*printed);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// `-t` unpacks in memory and checks the checksums, and an exit status other than 0 counts as a
// failure. A missing unzip would also give false, so callers look for the program first.
bool unzip_test_passes(const std::string& package) {
  core::test::TempFolder folder;
  const auto path = folder.write("package.zip", package);
  return std::system(("unzip -tqq '" + path.string() + "' >/dev/null 2>&1").c_str()) == 0;
}

// The one decoding of names: where Python takes code page 437 for stored bytes that are UTF-8
// without bit 11, the reader keeps the UTF-8 (so that a package re-zipped without the bit still
// names its folders as written); everywhere else it agrees with Python.
std::string expected_name(const zip_test::PythonMember& m) {
  // The lone byte 0x81 is not well-formed UTF-8, so Python's ü is expected. The bytes C3 A4 are
  // well-formed, so they stay ä where Python lists ├ñ. Plain ASCII names read the same either way.
  const bool utf8_unflagged = (m.flags & 0x800) == 0 && core::utf8::is_well_formed(m.stored);
  return utf8_unflagged ? m.stored : m.name;
}

TEST(ZipReaderOracleTest, PythonPackagesListAndReadAsPythonReadsThem) {
  TABRIX_NEED_ORACLE_PACKAGES();
  const auto& packages = oracle_packages();
  for (const char* package : zip_test::kPackageNames) {
    SCOPED_TRACE(package);
    auto archive = open_package(packages.bytes.at(package));
    ASSERT_TRUE(archive) << archive.error().to_string();
    const auto& python = packages.python_reads.at(package);
    const std::vector<std::string> names = list_member_names(*archive);
    // The loop pairs members by index, so a differing count has to stop the test here.
    ASSERT_EQ(names.size(), python.size());
    for (std::size_t i = 0; i < python.size(); ++i) {
      EXPECT_EQ(names[i], expected_name(python[i]));
      // The index must be the member's place in the directory, so a name that came up twice in a
      // package would fail here.
      EXPECT_EQ(archive->find(names[i]), i) << "a listed name is found again";
      auto bytes = read_required_member(*archive, names[i]);
      ASSERT_TRUE(bytes) << bytes.error().to_string();
      // Compared inside EXPECT_TRUE, so a mismatch reports the member's name and not its whole
      // contents.
      EXPECT_TRUE(*bytes == python[i].data) << names[i];
    }
  }
}

TEST(ZipReaderOracleTest, ListingFollowsZipinfo) {
  TABRIX_NEED_ORACLE_PACKAGES();
  if (!core::test::has_program("zipinfo")) GTEST_SKIP() << "zipinfo is not installed";
  const auto& packages = oracle_packages();
  for (const char* package : zip_test::kPackageNames) {
    SCOPED_TRACE(package);
    auto archive = open_package(packages.bytes.at(package));
    ASSERT_TRUE(archive);
    const auto names = list_member_names(*archive);
    // zipinfo needs a file on disk, so it reads the package from the shared folder while the
    // reader gets the same package as bytes.
    const auto lines = zipinfo_lines(packages.folder.path() / package);
    ASSERT_EQ(lines.size(), names.size());
    const auto& python = packages.python_reads.at(package);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // zipinfo prints the stored bytes of a package made on Unix: our name where they are UTF-8,
      // else the bytes whose code page 437 reading we list.
      if (core::utf8::is_well_formed(lines[i])) {
        EXPECT_EQ(names[i], lines[i]);
      } else {
        EXPECT_EQ(lines[i], python[i].stored);
        EXPECT_EQ(names[i], python[i].name);
      }
    }
  }
}

TEST(ZipReaderOracleTest, NamesDecodeOnceForListingAndLookup) {
  TABRIX_NEED_ORACLE_PACKAGES();
  auto archive = open_package(oracle_packages().bytes.at("names.zip"));
  ASSERT_TRUE(archive);
  const auto names = list_member_names(*archive);
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], "\u00fc-437.txt") << "0x81 is u with diaeresis";
  EXPECT_EQ(names[1], "datasets/1-Ums\u00e4tze/schema.json") << "UTF-8 without bit 11 stays UTF-8";
  // Shows that this entry really lacks bit 11, so its name above was recognised by its bytes and
  // not by the flag.
  EXPECT_EQ(archive->members()[1].flags & 0x800, 0);
  EXPECT_EQ(names[2], "flagged-\u00fc.txt");
  auto schema = read_optional_member(*archive, "datasets/1-Ums\u00e4tze/schema.json");
  // The outer check is for an error, the inner one for a member of that name; both have to hold
  // before the double dereference below.
  ASSERT_TRUE(schema && *schema);
  EXPECT_EQ(**schema, R"({"name":"x"})");
  EXPECT_FALSE(archive->find("\x81-437.txt")) << "lookups compare the decoded names";
}

TEST(ZipReaderOracleTest, Zip64AndDataDescriptorsAreRead) {
  TABRIX_NEED_ORACLE_PACKAGES();
  const auto& packages = oracle_packages();
  const std::string& zip64 = packages.bytes.at("zip64.zip");
  const auto rows = entry_of(zip64, "datasets/1-sales/rows.ndjson");
  // All ones in the 32-bit size field means that the real size stands in the ZIP64 extra field.
  // This makes sure that the package puts the reader to that test.
  ASSERT_EQ(zip_test::load_le(zip64, rows.central + zip_test::kCentralUncompressed, 4), 0xFFFFFFFFu);
  ASSERT_NE(zip64.find(std::string_view("PK\x06\x06", 4)), std::string::npos) << "a ZIP64 end record";
  auto archive = open_package(zip64);
  ASSERT_TRUE(archive);
  // Member 1 is the rows entry. Taking the 32-bit field at its word would give 4294967295 here.
  EXPECT_EQ(archive->members()[1].uncompressed_size, packages.python_reads.at("zip64.zip")[1].data.size());

  auto descriptor = open_package(packages.bytes.at("descriptor.zip"));
  ASSERT_TRUE(descriptor);
  // Bit 3 says that the checksum and sizes follow the data, so the local header need not hold
  // them.
  for (const ZipMember& m : descriptor->members()) EXPECT_NE(m.flags & 0x8, 0) << m.name;
}

// --- Refusals: one field of a Python-made package changed at a time.

struct Refusal {
  const char* label;
  const char* package;
  const char* member;
  // Gets a copy of the package and the offsets of `member` in it. The change must leave the
  // package able to open, since the test expects the refusal only when the member is read.
  std::function<void(std::string& bytes, const zip_test::EntryAt& at)> patch;
  const char* text;  ///< the damaged-file text of reading the member
};

// Flipping the lowest bit always gives a different checksum. Both headers get the same new value,
// so they still agree with each other and only the data contradicts them.
void set_crc(std::string& bytes, const zip_test::EntryAt& at) {
  const auto crc = zip_test::load_le(bytes, at.central + zip_test::kCentralCrc, 4) ^ 1;
  store_le(bytes, at.central + zip_test::kCentralCrc, crc, 4);
  store_le(bytes, at.local + zip_test::kLocalCrc, crc, 4);
}

// Changes the central directory only. A negative delta wraps around as an unsigned number and the
// sum wraps back: 70000 with a delta of -1 is stored as 69999.
void add_to_declared_size(std::string& bytes, const zip_test::EntryAt& at, std::int64_t delta) {
  const auto size = zip_test::load_le(bytes, at.central + zip_test::kCentralUncompressed, 4);
  store_le(bytes, at.central + zip_test::kCentralUncompressed, size + static_cast<std::uint64_t>(delta), 4);
}

// A local header has 30 fixed bytes, followed by the name and the extra field, whose lengths stand
// at offsets 26 and 28. For the 28-byte name datasets/1-sales/rows.ndjson with no extra field, the
// data starts 58 bytes after the header does. The lengths are taken from the local header because
// its extra field may differ from the central one.
std::size_t data_of(const std::string& bytes, const zip_test::EntryAt& at) {
  return at.local + 30 + zip_test::load_le(bytes, at.local + 26, 2) + zip_test::load_le(bytes, at.local + 28, 2);
}

TEST(ZipReaderRefusalTest, EachDamageHasItsOwnWords) {
  TABRIX_NEED_ORACLE_PACKAGES();
  // In the block type case the first deflate byte becomes 0xFF, whose low three bits read as a
  // last block of type 3, a type that deflate reserves. The 2^62 case writes through zip64_values,
  // so it needs an entry of zip64.zip, and it is refused for its declared size although the member
  // itself is small.
  const Refusal cases[] = {
      {"bit 0, data not encrypted at all", "deflated.zip", "manifest.json",
       [](std::string& b, const zip_test::EntryAt& at) { b[at.central + zip_test::kCentralFlags] |= 1; },
       "manifest.json: unsupported Zip archive: Password required to decrypt file"},
      {"method 12", "deflated.zip", "manifest.json",
       [](std::string& b, const zip_test::EntryAt& at) { store_le(b, at.central + zip_test::kCentralMethod, 12, 2); },
       "manifest.json: compression method not supported: 12"},
      {"stored, CRC flipped", "stored.zip", "noise.bin", set_crc, "noise.bin: Invalid checksum"},
      {"deflated, CRC flipped", "deflated.zip", "datasets/1-sales/rows.ndjson", set_crc,
       "datasets/1-sales/rows.ndjson: Invalid checksum"},
      {"stored, one byte past the declared size", "stored.zip", "noise.bin",
       [](std::string& b, const zip_test::EntryAt& at) { add_to_declared_size(b, at, -1); },
       "noise.bin: File is larger than its declared uncompressed size"},
      {"deflated, one byte past the declared size", "deflated.zip", "datasets/1-sales/rows.ndjson",
       [](std::string& b, const zip_test::EntryAt& at) { add_to_declared_size(b, at, -1); },
       "datasets/1-sales/rows.ndjson: File is larger than its declared uncompressed size"},
      {"local signature", "deflated.zip", "noise.bin", [](std::string& b, const zip_test::EntryAt& at) { b[at.local] = 'X'; },
       "noise.bin: invalid Zip archive: Invalid local file header"},
      {"local header past the end", "deflated.zip", "noise.bin",
       [](std::string& b, const zip_test::EntryAt& at) {
         // Leaves 29 bytes after the offset, one fewer than the fixed part of a local header.
         store_le(b, at.central + zip_test::kCentralLocalOffset, b.size() - 29, 4);
       },
       "noise.bin: invalid Zip archive: local file header cut short by the end of the file"},
      {"deflate data cut short", "deflated.zip", "datasets/1-sales/rows.ndjson",
       [](std::string& b, const zip_test::EntryAt& at) {
         // With half of its input the inflater runs out before the stream's last block has ended.
         const auto size = zip_test::load_le(b, at.central + zip_test::kCentralCompressed, 4);
         store_le(b, at.central + zip_test::kCentralCompressed, size / 2, 4);
       },
       "datasets/1-sales/rows.ndjson: incomplete deflate stream"},
      {"deflate data with a block type that does not exist", "deflated.zip", "datasets/1-sales/rows.ndjson",
       [](std::string& b, const zip_test::EntryAt& at) { b[data_of(b, at)] = '\xFF'; },
       "datasets/1-sales/rows.ndjson: corrupt deflate stream"},
      {"a 1 KiB member declaring 2^62 bytes", "zip64.zip", "datasets/1-sales/rows.ndjson",
       [](std::string& b, const zip_test::EntryAt& at) { store_le(b, *at.zip64_values, std::uint64_t{1} << 62, 8); },
       "datasets/1-sales/rows.ndjson: unpacks to 4611686018427387904 bytes, more than the 1 GiB this app reads of "
       "one member"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.label);
    // A copy, so the patch does not reach the shared package that other tests read.
    std::string bytes = oracle_packages().bytes.at(c.package);
    c.patch(bytes, entry_of(bytes, c.member));
    auto archive = open_package(bytes);
    // Opening still succeeds: these faults concern one member and come to light when it is read.
    ASSERT_TRUE(archive) << archive.error().to_string();
    auto read = read_required_member(*archive, c.member);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), ReportFileError::damaged(c.text).to_string());
    // An optional read forgives only a name that is not there; a member that is present but
    // damaged is an error, with the same text.
    auto optional = read_optional_member(*archive, c.member);
    ASSERT_FALSE(optional) << "an optional read fails alike";
    EXPECT_EQ(optional.error().to_string(), read.error().to_string());
  }
}

TEST(ZipReaderRefusalTest, AFlippedChecksumFailsUnzipToo) {
  TABRIX_NEED_ORACLE_PACKAGES();
  if (!core::test::has_program("unzip")) GTEST_SKIP() << "unzip is not installed";
  for (const char* package : {"stored.zip", "deflated.zip"}) {
    std::string bytes = oracle_packages().bytes.at(package);
    // The untouched package has to pass first, so that the failure below can only come from the
    // changed checksum.
    ASSERT_TRUE(unzip_test_passes(bytes)) << package;
    set_crc(bytes, entry_of(bytes, "datasets/1-sales/rows.ndjson"));
    EXPECT_FALSE(unzip_test_passes(bytes)) << package;
    auto archive = open_package(bytes);
    ASSERT_TRUE(archive);
    EXPECT_EQ(read_required_member(*archive, "datasets/1-sales/rows.ndjson").error().damaged_text(),
              "datasets/1-sales/rows.ndjson: Invalid checksum");
  }
}

TEST(ZipReaderTest, AShorterMemberWithAMatchingChecksumIsReturned) {
  TABRIX_NEED_ORACLE_PACKAGES();
  for (const char* package : {"stored.zip", "deflated.zip"}) {
    SCOPED_TRACE(package);
    std::string bytes = oracle_packages().bytes.at(package);
    // Declares 70010 bytes for a member of 70000. Too few bytes are no error as long as the
    // checksum matches, while one byte too many is refused in the cases above.
    add_to_declared_size(bytes, entry_of(bytes, "noise.bin"), 10);
    auto archive = open_package(bytes);
    ASSERT_TRUE(archive);
    auto read = read_required_member(*archive, "noise.bin");
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->size(), 70000u);
  }
}

TEST(ZipReaderTest, ThePackageTotalIsALimitToo) {
  TABRIX_NEED_ORACLE_PACKAGES();
  const std::string& bytes = oracle_packages().bytes.at("deflated.zip");
  const auto& python = oracle_packages().python_reads.at("deflated.zip");
  // Member 1 is the rows entry; its size is the base for both limits below.
  const std::uint64_t rows = python[1].data.size();
  const std::string past_total = fmt::format("bytes, more than the {} bytes this app reads of one file", rows + 100);
  // The member limit equals the size of the rows, which are still read, so a limit includes its
  // own value. After the rows, 100 bytes of the total are left.
  auto archive = open_package(bytes, ZipLimits{.member_bytes = rows, .total_bytes = rows + 100});
  ASSERT_TRUE(archive);
  // The members in directory order: the manifest, the rows, then what takes the total past its limit.
  const auto first_past = archive->first_past_limits();
  ASSERT_TRUE(first_past);
  EXPECT_EQ(archive->members()[first_past->first].name, "noise.bin");
  EXPECT_EQ(first_past->second, "unpacks to 70000 " + past_total);
  // The order of these reads matters, because each success is taken off the total. The rows leave
  // 100 bytes and the manifest fits into them, but the 70000 bytes of noise.bin do not. Nor does a
  // second read of the rows.
  EXPECT_TRUE(read_required_member(*archive, "datasets/1-sales/rows.ndjson"));
  EXPECT_TRUE(read_required_member(*archive, "manifest.json")) << "within what is left";
  EXPECT_EQ(read_required_member(*archive, "noise.bin").error().damaged_text(), "noise.bin: unpacks to 70000 " + past_total);
  EXPECT_EQ(read_required_member(*archive, "datasets/1-sales/rows.ndjson").error().damaged_text(),
            fmt::format("datasets/1-sales/rows.ndjson: unpacks to {} {}", rows, past_total))
      << "a second read counts again";

  // One byte less than the rows need, and the default total, so the text speaks of one member and
  // not of one file.
  auto small = open_package(bytes, ZipLimits{.member_bytes = rows - 1});
  ASSERT_TRUE(small);
  const std::string past_member =
      fmt::format("unpacks to {} bytes, more than the {} bytes this app reads of one member", rows, rows - 1);
  EXPECT_EQ(read_required_member(*small, "datasets/1-sales/rows.ndjson").error().damaged_text(),
            "datasets/1-sales/rows.ndjson: " + past_member);
  ASSERT_TRUE(small->first_past_limits());
  EXPECT_EQ(small->first_past_limits()->second, past_member);
  EXPECT_FALSE(open_package(bytes)->first_past_limits()) << "every member fits the default limits";
}

TEST(ZipReaderTest, PackagesThatDoNotOpen) {
  // The end record alone: 4 bytes of signature and 18 zero bytes make the 22 bytes of an archive
  // without members.
  std::string empty_archive("PK\x05\x06", 4);
  empty_archive.append(18, '\0');
  std::string two_disks = empty_archive;
  // Offset 4 holds the number of this disk, and anything but 0 means that the package is split.
  two_disks[4] = 1;
  std::string commented = empty_archive;
  // Offset 20 holds the comment's length, which has to match the five letters added next.
  commented[20] = 5;
  commented += "hello";
  std::string comment_too_long = commented;
  // Declares 5 bytes of comment with 4 left, so the record does not fit and is not taken for an
  // end record.
  comment_too_long.pop_back();

  struct Case {
    const char* label;
    std::string bytes;
    const char* error;  ///< nullptr: opens with no members
  };
  const Case cases[] = {
      {"empty", "", "invalid Zip archive: Could not find EOCD"},
      {"the signature alone", std::string("PK\x05\x06", 4), "invalid Zip archive: Could not find EOCD"},
      {"text", "this is not a package at all, only words", "invalid Zip archive: Could not find EOCD"},
      {"a comment longer than what follows", comment_too_long, "invalid Zip archive: Could not find EOCD"},
      {"the 22-byte empty archive", empty_archive, nullptr},
      {"an empty archive with a comment", commented, nullptr},
      {"over two disks", two_disks, "unsupported Zip archive: a package split over several disks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto archive = open_package(c.bytes);
    if (c.error == nullptr) {
      ASSERT_TRUE(archive) << archive.error().to_string();
      EXPECT_TRUE(list_member_names(*archive).empty());
      // In an archive without members the name is simply absent, which gives an empty optional and
      // no error.
      EXPECT_EQ(read_optional_member(*archive, "manifest.json"), std::nullopt);
    } else {
      ASSERT_FALSE(archive);
      EXPECT_EQ(archive.error().to_string(), ReportFileError::damaged(c.error).to_string());
    }
  }
}

TEST(ZipReaderTest, ACentralDirectoryCutShortDoesNotOpen) {
  TABRIX_NEED_ORACLE_PACKAGES();
  std::string bytes = oracle_packages().bytes.at("deflated.zip");
  // Searches from the back, since the end record stands behind the members and the directory.
  const std::size_t end = bytes.rfind(std::string_view("PK\x05\x06", 4));
  // Both counts claim more entries than the directory holds, so reading them runs past its end.
  // 0xFFFF is also the value with which ZIP64 marks a count that is stored elsewhere.
  for (const std::uint64_t entries : {5u, 0xFFFFu}) {
    // Offsets 8 and 10 hold the entries on this disk and in total; both are changed so that they
    // still agree.
    store_le(bytes, end + 8, entries, 2);
    store_le(bytes, end + 10, entries, 2);
    auto archive = open_package(bytes);
    ASSERT_FALSE(archive) << entries;
    EXPECT_TRUE(archive.error().damaged_text().starts_with("invalid Zip archive: ")) << archive.error().to_string();
  }
}

// --- Zip bombs, read in a child of their own so that its peak memory is its own.

// The peak resident memory of running `body` in a child, above what the child inherited; the
// child's exit status is `body`'s.
struct ChildPeak {
  // Peak resident memory of the child less what the parent had resident before the fork, in KiB.
  long grown_kib = 0;
  // Stays -1 when the child did not exit by itself, for example when a signal ended it.
  int exit = -1;
  // What `body` returned, carried over a pipe.
  std::string said;
};

// The second number in statm is the count of resident pages: with pages of 4096 bytes, 5000 of
// them give 20000 KiB. If the file can't be read the result is 0, so nothing is subtracted from
// the child's peak and the check only becomes stricter.
long resident_kib() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0;
  long resident = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Runs `body` in a forked child and collects its text, exit status and peak memory. The child
// leaves through _exit, so it neither returns into the test runner nor runs the exit handlers it
// inherited.
ChildPeak run_measured(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  // Taken before the fork, because the child starts out with the parent's pages and they would
  // otherwise count as its own growth.
  const long before = resident_kib();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string said = body();
    // A write that fails or stops short gives exit status 1, so a cut text can't pass for the
    // whole one.
    const bool written = ::write(fds[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  ChildPeak peak;
  char buffer[512];
  // Reads until the end of the pipe, which comes only because the parent has closed its own
  // writing end. It reads before it waits: a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) peak.said.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  // wait4 reports the usage of this very child, whereas getrusage for children would give the
  // largest peak of those already waited for, earlier cases included.
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  peak.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Linux gives ru_maxrss in KiB, the unit of resident_kib: a peak of 60000 with 20000 before the
  // fork is a growth of 40000.
  peak.grown_kib = usage.ru_maxrss - before;
  return peak;
}

TEST(ZipReaderBombTest, BombsAreRefusedWithinBoundedMemory) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  core::test::TempFolder folder;
  // 128 MiB of zeros deflate to about 128 KiB.
  const auto script = folder.write("bomb.py", R"py(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    with z.open('bomb.bin', 'w') as f:
        chunk = bytes(1 << 20)
        for _ in range(128):
            f.write(chunk)
)py");
  const auto path = folder.path() / "bomb.zip";
  ASSERT_TRUE(core::test::run_program("python3 '" + script.string() + "' '" + path.string() + "'"));
  const std::string honest = zip_test::read_file(path);
  // Under 1 MiB on disk for 128 MiB of content, so what the child's memory shows is the unpacking
  // and not the package.
  ASSERT_LT(honest.size(), 1u << 20);
  ASSERT_EQ(zip_test::load_le(honest, entry_of(honest, "bomb.bin").central + zip_test::kCentralUncompressed, 4),
            128u << 20);

  std::string lying = honest;  // declares 16 MiB
  // Only the central size is lowered. 16 MiB lies within the default limits, so the declaration
  // passes and the refusal has to come while inflating.
  store_le(lying, entry_of(lying, "bomb.bin").central + zip_test::kCentralUncompressed, 16u << 20, 4);

  struct Case {
    const char* label;
    const std::string* bytes;
    ZipLimits limits;
    const char* text;
  };
  // The first two cases set one limit each and are refused on the declared 134217728 bytes. Limits
  // of a whole number of MiB are printed in that unit, unlike the odd ones in the total limit test
  // above.
  const Case cases[] = {
      {"declared past the member limit", &honest, ZipLimits{.member_bytes = 32u << 20},
       "bomb.bin: unpacks to 134217728 bytes, more than the 32 MiB this app reads of one member"},
      {"declared past the total limit", &honest, ZipLimits{.total_bytes = 32u << 20},
       "bomb.bin: unpacks to 134217728 bytes, more than the 32 MiB this app reads of one file"},
      {"inflating past its declaration", &lying, ZipLimits{},
       "bomb.bin: File is larger than its declared uncompressed size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The outcome is returned as text because a failed expectation inside the child would not
    // reach the parent's test result.
    const ChildPeak peak = run_measured([&] {
      auto archive = open_package(*c.bytes, c.limits);
      if (!archive) return archive.error().to_string();
      auto read = read_required_member(*archive, "bomb.bin");
      return read ? std::string("read") : std::string(read.error().damaged_text());
    });
    EXPECT_EQ(peak.exit, 0);
    EXPECT_EQ(peak.said, c.text);
    // 64 MiB is half of what the member unpacks to, so a reader that held the whole content in
    // memory would go over it.
    EXPECT_LT(peak.grown_kib, 64 * 1024) << "peak resident memory grew by " << peak.grown_kib << " KiB";
  }
}

}  // namespace tabrix::qvrr::zip_reader_test
