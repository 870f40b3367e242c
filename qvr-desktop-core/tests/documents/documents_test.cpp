// The recent list, document reads and folder blocks: names, what the list keeps, and the block
// read back by Python's struct module, which shares nothing with the writer.
#include "qvr-desktop-core/documents/documents.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <expected>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "desktop/fake_library_host.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-qvrr/writer.hpp"
#include "tabrix-testing/heap_count.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/report_file_zip.hpp"

namespace qvr::desktop::documents_test {
namespace {

namespace fs = std::filesystem;
namespace core = tabrix::core;
using core::test::TempFolder;

// The parse result is dereferenced without a check, so the text must be a valid RFC 3339 UTC time.
core::UtcDateTime documents_time(std::string_view text) { return *core::parse_rfc3339_utc(text); }

// Members are initialised in declaration order, and the state's initialiser uses both the folder
// and the clock, so these two must stay above it.
struct DocumentsWorld {
  TempFolder folder;
  // The clock stands at 07:08:09 UTC until a test advances it, which lets the tests compare the
  // times in the recent list exactly.
  std::shared_ptr<platform::ManualClock> clock =
      std::make_shared<platform::ManualClock>(*documents_time("2025-05-06T07:08:09Z").to_sys_time());
  std::shared_ptr<DesktopState> state = DesktopState::open(
      {folder.path(), "http://app.localhost", std::make_shared<testing::FakeLibraryHost>(), clock});

  // Creates the parent folders first, so a name such as "report/sub/x.json" needs no setup. The
  // stream is a temporary that closes at the end of its statement, so the bytes are in the file
  // before the path is returned. Bytes go out by length, so a NUL inside them is kept.
  fs::path put(const std::string& name, std::string_view bytes) const {
    const fs::path file = folder.path() / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }
  [[nodiscard]] std::vector<qvr::desktop::RecentFile> recent() const { return state->settings().recent; }
  // Parses settings.json afresh instead of asking the state, so a change that was made in memory
  // but not saved shows as a difference from recent().
  [[nodiscard]] std::vector<qvr::desktop::RecentFile> recent_on_disk() const {
    return read_settings_file(folder.path() / "settings.json").settings.recent;
  }
};

// Just the last extension goes: "Sales.2024.qvrr" gives "Sales.2024", and "Sales." loses its bare
// dot. A leading dot starts a name, not an extension. A trailing "/" or "/." is ignored, while
// "..", "/" and "." have no name and give an empty string. The backslash is no separator here, so
// a Windows path is one long component. The byte FF is not UTF-8 and comes back as U+FFFD, the
// bytes EF BF BD.
TEST(DocumentsTest, ADocumentIsNamedByItsLastComponentWithoutItsLastExtension) {
  const struct {
    std::string_view path, name;
  } cases[] = {
      {"/d/Sales.qvrr", "Sales"},          {"/d/Sales.2024.qvrr", "Sales.2024"}, {"/d/.report", ".report"},
      {"/d/.report.qvrr", ".report"},     {"/d/Sales", "Sales"},                {"/d/Sales.", "Sales"},
      {"Budget.v2.qvrr", "Budget.v2"},     {"/d/Sales.qvrr/", "Sales"},          {"/d/Sales.qvrr/.", "Sales"},
      {"/d/..", ""},                       {"..", ""},                           {"/", ""},
      {"", ""},                            {".", ""},                            {"/d/a\xFF.qvrr", "a\xEF\xBF\xBD"},
      {"C:\\docs\\Q1.qvrr", "C:\\docs\\Q1"},
  };
  for (const auto& c : cases) EXPECT_EQ(document_name(c.path), c.name) << c.path;
}

// Budget is read at 07:08:09, Older at 07:09:09 and Budget again at 07:10:09. The list must then
// hold two entries, not three: reading a file again moves its entry to the front with the new
// time.
TEST(DocumentsTest, AReadDocumentComesFirstInTheRecentList) {
  DocumentsWorld w;
  const fs::path older = w.put("docs/Older.qvrr", "older");
  const fs::path budget = w.put("docs/Budget.v2.qvrr", "budget bytes");
  ASSERT_EQ(document_read(*w.state, budget.string()), "budget bytes");
  w.clock->advance(std::chrono::minutes(1));
  ASSERT_EQ(document_read(*w.state, older.string()), "older");
  w.clock->advance(std::chrono::minutes(1));
  ASSERT_EQ(document_read(*w.state, budget.string()), "budget bytes");
  const std::vector<qvr::desktop::RecentFile> expected{
      {budget.string(), "Budget.v2", documents_time("2025-05-06T07:10:09Z")},
      {older.string(), "Older", documents_time("2025-05-06T07:09:09Z")},
  };
  EXPECT_EQ(w.recent(), expected);
  EXPECT_EQ(w.recent_on_disk(), expected);

  // A missing file passes on the system's own text for "no such file". The test builds that text
  // from the error code, so it does not depend on the platform's wording.
  const auto missing = document_read(*w.state, (w.folder.path() / "docs/none.qvrr").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "io");
  EXPECT_EQ(missing.error().message, std::make_error_code(std::errc::no_such_file_or_directory).message());
  // A folder exists but cannot be read as a document, and it gives the same code as a missing
  // file.
  EXPECT_EQ(document_read(*w.state, (w.folder.path() / "docs").string()).error().code, "io");
  EXPECT_EQ(w.recent(), expected) << "a failed read notes nothing";
}

// The file itself is well formed, so the refusal comes from its content: a dataset that carries a
// typed query text. The refusal has to come before the read is noted, or the recent list would
// offer a report that did not open.
TEST(DocumentsTest, AReportWhoseTypedTextIsRefusedIsNotHandedOverNorNoted) {
  tabrix::qvrr::ReportFile file;
  file.created_at = "2024-05-01T10:00:00+00:00";
  tabrix::qvrr::ReportFileDataset dataset;
  dataset.schema.dataset_id = 3;
  dataset.schema.name = "Orders";
  dataset.schema.fields = {{0, "Region", core::FieldType::Text}};
  dataset.schema.next_field_id = 1;
  dataset.schema.binding.home = core::BindingHome::Document;
  core::QuerySource query;
  // The connection's second field stays empty; the error expected below says that a typed text
  // needs its database connection.
  query.connection = core::LocalConnection{"c1", std::nullopt};
  query.query.text = core::QueryText{0, "Typed", std::string("SELECT 1"), "", "", {}};
  dataset.schema.binding.source = query;
  file.datasets.push_back(dataset);
  // The report's dataset id 3 and name "Orders" repeat those of the schema above, so the two parts
  // of the file agree.
  file.report = *core::json::parse_value(R"({"reportName":"R","datasets":[{"datasetId":3,"datasetName":"Orders"}]})");
  const auto bytes = tabrix::qvrr::report_file_testing::zipped_report_file(file);
  if (!bytes) GTEST_SKIP() << "python3 zips the report files (package python3)";

  DocumentsWorld w;
  const fs::path path = w.put("Orders.qvrr", *bytes);
  const auto read = document_read(*w.state, path.string());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), (connect::CmdError{"textRefused",
                                          "Orders: a typed query text needs the database connection it reads.",
                                          std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_TRUE(w.recent().empty());
  // Opening the state does not create settings.json, so its absence shows that the refused read
  // saved nothing at all.
  EXPECT_FALSE(fs::exists(w.folder.path() / "settings.json"));
}

// A report file whose "report.json" inflates to 300 MiB of zeros, 1.4 MB on disk; with a second
// argument the central directory declares that many bytes for it instead.
constexpr std::string_view kInflatingReport = R"py(
import struct, sys, zipfile
out = sys.argv[1]
manifest = ('{"formatVersion":6,"kind":"report","createdAt":"2024-05-01T10:00:00+00:00",'
            '"savedBy":{"app":"tabrix-qvrr","version":"0.1.0"},'
            '"report":{"name":"R","kind":"dashboard","pages":0,"visuals":0},"datasets":[]}')
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    z.writestr('manifest.json', manifest)
    with z.open('report.json', 'w') as f:
        chunk = bytes(1 << 20)
        for _ in range(300):
            f.write(chunk)
if len(sys.argv) > 2:
    with open(out, 'r+b') as f:
        b = bytearray(f.read())
        at = b.index(b'PK\x01\x02')
        while b[at + 46:at + 57] != b'report.json':
            at = b.index(b'PK\x01\x02', at + 4)
        struct.pack_into('<I', b, at + 24, int(sys.argv[2]))
        f.seek(0)
        f.write(b)
)py";

// Each file would cost far more memory than its size on disk suggests if it were read or unpacked
// whole. The test checks the exact error and also the heap peak, because a refusal that came after
// unpacking would give the same message.
TEST(DocumentsTest, AReportFilePastItsBoundsIsRefusedWithoutUnpackingIt) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 makes the report files (package python3)";
  DocumentsWorld w;
  const fs::path script = w.folder.write("inflating.py", kInflatingReport);
  const fs::path honest = w.folder.path() / "honest.qvrr";
  const fs::path lying = w.folder.path() / "lying.qvrr";
  // Without a second argument the directory tells the truth: 300 chunks of 1,048,576 bytes are
  // 314,572,800, the number the expected message quotes.
  ASSERT_TRUE(core::test::run_program("python3 '" + script.string() + "' '" + honest.string() + "'"));
  // The directory now declares 1000 bytes, well within the bound, so the declared size alone
  // cannot refuse this file; the error has to come from the unpacked data running past it.
  ASSERT_TRUE(core::test::run_program("python3 '" + script.string() + "' '" + lying.string() + "' 1000"));
  const fs::path sparse = w.folder.path() / "sparse.qvrr";
  {
    // The temporary stream closes at the end of this statement, so "PK" is on disk before truncate
    // extends the file.
    std::ofstream(sparse) << "PK";
    // Extending the file leaves a hole, so 64 GiB take almost no disk space. The shift is done in
    // 64 bits because the value does not fit in an int.
    ASSERT_EQ(::truncate(sparse.c_str(), std::int64_t{64} << 30), 0);
  }
  const struct {
    const char* label;
    fs::path path;
    connect::CmdError error;
  } cases[] = {
      {"a member that unpacks past its bound", honest,
       {"tooLarge",
        "this report file is too large: report.json: unpacks to 314572800 bytes, more than the 256 MiB this app "
        "reads of one member",
        std::nullopt, std::nullopt, std::nullopt}},
      {"a member that unpacks past what it declares", lying,
       {"damaged", "the file is damaged: report.json: File is larger than its declared uncompressed size",
        std::nullopt, std::nullopt, std::nullopt}},
      {"a sparse file of 64 GiB", sparse,
       {"tooLarge", "this report file is larger than the 256 MiB this app opens", std::nullopt, std::nullopt,
        std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::int64_t peak = 0;
    // Declared outside the inner block so that the result outlives the heap watch and can be
    // checked after it.
    std::expected<std::string, connect::CmdError> read;
    {
      // The watch covers this block alone, and the peak must be taken before the block ends. The
      // checks below allocate too, and stay outside the measurement.
      const core::test::HeapWatch heap;
      read = document_read(*w.state, c.path.string());
      peak = heap.peak();
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, c.error.code);
    EXPECT_EQ(read.error().message, c.error.message);
    // The limit is 16 MiB, far below the 256 MiB bound and the 300 MiB member, so holding either
    // in memory would fail here.
    EXPECT_LT(peak, std::int64_t{16} << 20) << "the read held " << peak << " bytes at its peak";
  }
  EXPECT_TRUE(w.recent().empty());
}

// The stored list and the shown list differ on purpose: recent_list leaves out files that are not
// on disk, while settings keep them until recent_forget removes them.
TEST(DocumentsTest, TheRecentListForgetsExactPathsAndShowsThoseThatExist) {
  DocumentsWorld w;
  const fs::path kept = w.put("Kept.qvrr", "k");
  const std::string gone = (w.folder.path() / "Gone.qvrr").string();
  // The entries are noted directly because Gone.qvrr is never created, and a failed document_read
  // would not note it.
  w.state->with_settings([&](Settings& settings) {
    note_recent_file(settings.recent, gone, "Gone", documents_time("2025-01-01T00:00:00Z"));
    note_recent_file(settings.recent, kept.string(), "Kept", documents_time("2025-01-02T00:00:00Z"));
  });
  EXPECT_EQ(recent_list(*w.state), (std::vector<qvr::desktop::RecentFile>{{kept.string(), "Kept", documents_time("2025-01-02T00:00:00Z")}}));
  EXPECT_EQ(w.recent().size(), 2u) << "the list itself keeps entries that are gone";

  std::string other_case = kept.string();
  // "Kept.qvrr" has 9 characters, so size - 9 is where the file name starts; replacing 4
  // characters there gives "KEPT.qvrr" and leaves the folder as it was.
  other_case.replace(other_case.size() - 9, 4, "KEPT");
  recent_forget(*w.state, other_case);
  EXPECT_EQ(w.recent().size(), 2u) << "letter case counts";
  // Forgetting compares paths and does not need the file to exist, so an entry whose file is gone
  // can still be removed.
  recent_forget(*w.state, gone);
  EXPECT_EQ(w.recent(), (std::vector<qvr::desktop::RecentFile>{{kept.string(), "Kept", documents_time("2025-01-02T00:00:00Z")}}));
  EXPECT_EQ(w.recent_on_disk(), w.recent());
}

// Reads a folder block with Python's struct module: one line per record, the name and the
// content in hexadecimal; fails on any byte left over or any length past the end.
constexpr std::string_view kFolderBlockReader = R"py(
import struct, sys
text = open(sys.argv[1]).read().split()
block = bytes.fromhex(text[0]) if text else b''
at = 0
while at < len(block):
    (n,) = struct.unpack_from('<I', block, at); at += 4
    name = block[at:at + n]; at += n
    if len(name) != n: sys.exit(2)
    (m,) = struct.unpack_from('<I', block, at); at += 4
    content = block[at:at + m]; at += m
    if len(content) != m: sys.exit(3)
    print(name.decode('utf-8'), content.hex())
)py";

// The files of the root come first, in byte order, so "A.json" precedes "b.json"; then come the
// subfolders' files, with sub before deep. Left out are the .git folder, the .abf files in either
// letter case, both symbolic links and the pipe.
TEST(DocumentsTest, AFolderBlockHoldsTheTreesFilesInWalkOrder) {
  DocumentsWorld w;
  const fs::path root = w.folder.path() / "report";
  w.put("report/b.json", "bee");
  w.put("report/A.json", "{\"a\":1}");
  // The length is given because a string built from the literal alone would stop at the NUL. The
  // block must carry all three bytes.
  w.put("report/sub/x.json", std::string("x\0y", 3));
  // An empty file still gets a record, with a content length of zero; the reader prints its name,
  // a space and no hexadecimal.
  w.put("report/deep/z.json", "");
  w.put("report/.git/config", "[core]");
  w.put("report/model/cache.ABF", "abf");
  w.put("report/model/data.Abf", "abf");
  w.put("outside.json", "not in the folder");
  fs::create_symlink(w.folder.path() / "outside.json", root / "link.json");
  // This link points at the folder that contains the root, so a walk that followed it would come
  // back to the root again and again.
  fs::create_directory_symlink(w.folder.path(), root / "linked");
  // Opening a pipe for reading waits until something opens it for writing, so a walk that tried to
  // read this one would hang.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  const auto block = folder_read(root.string());
  ASSERT_TRUE(block) << block.error().message;
  const std::string expected_lines = "A.json " + core::test::hex_line("{\"a\":1}") + "\nb.json " +
                                     core::test::hex_line("bee") + "\nsub/x.json " +
                                     core::test::hex_line(std::string("x\0y", 3)) + "\ndeep/z.json \n";
  // The skip comes after folder_read has been checked, so a machine without python3 still tests
  // that the walk ends and succeeds.
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 reads the block (package python3)";
  const std::vector<std::string> lines{core::test::hex_line(*block)};
  EXPECT_EQ(core::test::python_output(kFolderBlockReader, lines), expected_lines);
}

// Two limits are tested at their edge: 5,000 files pass and 5,001 do not, and one byte too many
// for the block is refused.
TEST(DocumentsTest, AFolderBlockHasItsLimitsAndNeedsAFolder) {
  DocumentsWorld w;
  const fs::path root = w.folder.path() / "many";
  fs::create_directories(root / "more");
  EXPECT_EQ(folder_read(root.string()), std::string()) << "folders alone give an empty block";
  // This makes f0 to f4998; the file in the subfolder below is the 5,000th, so the count has to
  // span folders.
  for (int i = 0; i < 4999; ++i) std::ofstream(root / ("f" + std::to_string(i)));
  std::ofstream(root / "more" / "last");
  const auto full = folder_read(root.string());
  ASSERT_TRUE(full);
  // Each record has two 4-byte lengths, so 8 bytes beside its name, and the files are empty. The
  // names are f0 to f9 with 2 characters, 90 with 3, 900 with 4, 3,999 with 5, and "more/last"
  // with 9: 63,894 bytes in all.
  EXPECT_EQ(full->size(), 8u * 5000 + 2 * 10 + 3 * 90 + 4 * 900 + 5 * 3999 + 9)
      << "5,000 files read";
  std::ofstream(root / "more" / "over");
  const auto over = folder_read(root.string());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), (connect::CmdError{"tooLarge", root.string() + " holds more than a report folder should",
                                          std::nullopt, std::nullopt, std::nullopt}));

  // A file past the block's room is refused by its size, before its bytes are read.
  const fs::path big_root = w.folder.path() / "big";
  fs::create_directories(big_root);
  const int fd = ::open((big_root / "rows.ndjson").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // The record needs 8 bytes of lengths and 11 for the name "rows.ndjson"; what remains is the
  // largest content that fits, and the added 1 goes just past it. ftruncate sets the size without
  // writing that many bytes.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kFolderBlockMaxBytes - 8 - 11 + 1)), 0);
  ::close(fd);
  EXPECT_EQ(folder_read(big_root.string()).error().code, "tooLarge");

  const fs::path file = w.put("one.json", "{}");
  // An existing file and a missing path get the same error, so the caller cannot tell them apart
  // by its code.
  for (const std::string& path : {file.string(), (w.folder.path() / "missing").string()}) {
    EXPECT_EQ(folder_read(path).error(),
              (connect::CmdError{"notFound", path + " is not a folder", std::nullopt, std::nullopt, std::nullopt}));
  }
}

}  // namespace
}  // namespace qvr::desktop::documents_test
