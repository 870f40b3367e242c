// The streaming ZIP writer: exact bytes of small archives, the chunk sizes it hands on, its
// refusals, and random archives read back by Python's zipfile and by unzip.
#include "zip/zip_stream_writer.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::api::zip_writer_test {
namespace {

namespace asio = boost::asio;
using core::test::has_program;
using core::test::hex_line;
using store::test::run_on;
using core::test::run_program;
using core::test::TempFolder;

/// 2024-03-05 14:07:09 UTC: DOS time 0x70E4, date 0x5865.
const std::chrono::system_clock::time_point kZipWriterNow =
    std::chrono::sys_days(std::chrono::year(2024) / 3 / 5) + std::chrono::hours(14) + std::chrono::minutes(7) +
    std::chrono::seconds(9);

/// Collects every chunk; after `open_chunks` chunks the receiving side is gone.
struct ZipWriterChunks {
  std::vector<std::string> chunks;
  // With 1, the first chunk is kept and the second refused.
  std::size_t open_chunks = SIZE_MAX;
  [[nodiscard]] std::string joined() const {
    std::string out;
    for (const std::string& c : chunks) out += c;
    return out;
  }
};

// The closure shares ownership of `into`, so a test can still read the chunks afterwards. The
// coroutine reaches `into` through the closure, not through its own frame, so the sink has to
// outlive each call it has begun. A refused chunk is not stored.
ZipChunkSink zip_writer_sink(const std::shared_ptr<ZipWriterChunks>& into) {
  return [into](std::string chunk) -> asio::awaitable<bool> {
    if (into->chunks.size() >= into->open_chunks) co_return false;
    into->chunks.push_back(std::move(chunk));
    co_return true;
  };
}

/// One step of an archive: a whole file, a streamed entry's start, or a write into it.
struct ZipWriterStep {
  // `Whole` uses both strings, `Start` only the name and `Write` only the data.
  enum Kind { Whole, Start, Write } kind;
  std::string name;
  std::string data;
};

// Both references are held across suspensions, so the caller keeps the writer and the steps alive
// until the coroutine is done. The first failing step ends the run without `finish()`.
asio::awaitable<ZipStreamWriter::Done> zip_writer_steps(ZipStreamWriter& writer, const std::vector<ZipWriterStep>& steps) {
  for (const ZipWriterStep& step : steps) {
    ZipStreamWriter::Done done;
    if (step.kind == ZipWriterStep::Whole) {
      done = co_await writer.add_file(step.name, step.data);
    } else if (step.kind == ZipWriterStep::Start) {
      done = co_await writer.start_entry(step.name);
    } else {
      done = co_await writer.write(step.data);
    }
    if (!done) co_return done;
  }
  ZipStreamWriter::Done finished = co_await writer.finish();
  co_return finished;
}

/// The archive the steps make, and each chunk it went out in.
std::shared_ptr<ZipWriterChunks> zip_writer_archive(const std::vector<ZipWriterStep>& steps) {
  asio::io_context io;
  auto chunks = std::make_shared<ZipWriterChunks>();
  ZipStreamWriter writer(zip_writer_sink(chunks), kZipWriterNow);
  const ZipStreamWriter::Done done = run_on(io, zip_writer_steps(writer, steps));
  EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().message);
  return chunks;
}

TEST(ZipStreamWriter, SmallArchivesAreExactBytes) {
  using S = ZipWriterStep;
  // In the mixed case two writes of 4 bytes make one 8-byte streamed entry, which the next whole
  // file closes without a call of its own. The data `\x00\xff` needs its explicit length, as a
  // plain literal would end at the zero byte.
  struct Case {
    const char* label;
    std::vector<ZipWriterStep> steps;
    std::string hex;
  };
  // Built field by field with Python's struct and zlib.crc32.
  const std::vector<Case> cases = {
      {"empty", {}, "504b0506000000000000000000000000000000000000"},
      {"one whole file",
       {{S::Whole, "a.txt", "hello"}},
       "504b0304140000080000e470655886a61036050000000500000005000000612e74787468656c6c6f504b01021400140000080000e47065"
       "5886a610360500000005000000050000000000000000000000000000000000612e747874504b0506000000000100010033000000280000"
       "000000"},
      {"one empty streamed entry",
       {{S::Start, "s", ""}},
       "504b0304140008080000e47065580000000000000000000000000100000073504b0708000000000000000000000000504b0102140014000808"
       "0000e470655800000000000000000000000001000000000000000000000000000000000073504b050600000000010001002f0000002f00"
       "00000000"},
      {"mixed",
       {{S::Whole, "a.txt", "hello"},
        {S::Start, "dir/b.csv", ""},
        {S::Write, "", "x,y\n"},
        {S::Write, "", "1,2\n"},
        {S::Whole, "dir/", ""},
        {S::Start, "\u00e9t\u00e9.txt", ""},
        {S::Write, "", std::string("\x00\xff", 2)}},
       "504b0304140000080000e470655886a61036050000000500000005000000612e74787468656c6c6f504b0304140008080000e47065580000"
       "00000000000000000000090000006469722f622e637376782c790a312c320a504b070823df72000800000008000000504b030414000008"
       "0000e4706558000000000000000000000000040000006469722f504b0304140008080000e470655800000000000000000000000009000000"
       "c3a974c3a92e74787400ff504b070872fddb6c0200000002000000504b01021400140000080000e470655886a6103605000000050000000500"
       "00000000000000000000000000000000612e747874504b01021400140008080000e470655823df720008000000080000000900000000000000"
       "000000000000280000006469722f622e637376504b01021400140000080000e47065580000000000000000000000000400000000000000000"
       "000000000670000006469722f504b01021400140008080000e470655872fddb6c02000000020000000900000000000000000000000000890000"
       "00c3a974c3a92e747874504b05060000000004000400d3000000c20000000000"},
  };
  for (const Case& c : cases) {
    const auto chunks = zip_writer_archive(c.steps);
    EXPECT_EQ(hex_line(chunks->joined()), c.hex) << c.label;
    // These archives are far below 64 KiB, so all their bytes wait for `finish()` and leave
    // together, even the bare 22-byte end record of the empty one.
    EXPECT_EQ(chunks->chunks.size(), 1u) << c.label;
  }
}

TEST(ZipStreamWriter, EveryChunkButTheLastHoldsAtLeast64KiB) {
  using S = ZipWriterStep;
  std::vector<ZipWriterStep> steps;
  std::mt19937 random(7);
  for (int i = 0; i < 200; ++i) {
    // About a third of the entries may reach 199999 bytes and the rest stay under 3000, so some
    // overfill a chunk alone while small ones have to be gathered.
    const std::size_t size = random() % 3 == 0 ? random() % 200000 : random() % 3000;
    if (i % 2 == 0) {
      steps.push_back({S::Whole, "w" + std::to_string(i), std::string(size, 'w')});
    } else {
      steps.push_back({S::Start, "s" + std::to_string(i), ""});
      for (std::size_t left = size; left > 0;) {
        const std::size_t piece = std::min<std::size_t>(left, 1 + random() % 9000);
        steps.push_back({S::Write, "", std::string(piece, 's')});
        left -= piece;
      }
    }
  }
  const auto chunks = zip_writer_archive(steps);
  // Without this, an archive sent as one chunk would pass the loop below without a single check.
  ASSERT_GT(chunks->chunks.size(), 10u);
  // The last chunk is left out because it holds whatever remains and may be short.
  for (std::size_t i = 0; i + 1 < chunks->chunks.size(); ++i) EXPECT_GE(chunks->chunks[i].size(), 65536u) << i;
  EXPECT_FALSE(chunks->chunks.back().empty());
}

/// What a failing step answers, given the steps before it.
ZipError zip_writer_failure(const std::vector<ZipWriterStep>& before, const ZipWriterStep& failing,
                            std::size_t open_chunks = SIZE_MAX) {
  asio::io_context io;
  auto chunks = std::make_shared<ZipWriterChunks>();
  chunks->open_chunks = open_chunks;
  ZipStreamWriter writer(zip_writer_sink(chunks), kZipWriterNow);
  auto run = [&]() -> asio::awaitable<ZipStreamWriter::Done> {
    // `before` holds whole files and starts only, as this loop takes anything else for a start.
    // `finish()` is not called, so the error has to come from a step and not from closing the
    // archive.
    for (const ZipWriterStep& step : before) {
      ZipStreamWriter::Done done;
      if (step.kind == ZipWriterStep::Whole) {
        done = co_await writer.add_file(step.name, step.data);
      } else {
        done = co_await writer.start_entry(step.name);
      }
      if (!done) co_return done;
    }
    ZipStreamWriter::Done done;
    if (failing.kind == ZipWriterStep::Whole) {
      done = co_await writer.add_file(failing.name, failing.data);
    } else if (failing.kind == ZipWriterStep::Start) {
      done = co_await writer.start_entry(failing.name);
    } else {
      done = co_await writer.write(failing.data);
    }
    co_return done;
  };
  const ZipStreamWriter::Done done = run_on(io, run());
  EXPECT_FALSE(done.has_value());
  // A step that succeeds against expectation has no error to read, so a default `ZipError` is
  // returned in its place.
  return done ? ZipError{} : done.error();
}

TEST(ZipStreamWriter, RefusalsNameTheirKindAndText) {
  using S = ZipWriterStep;
  // Two ways lead to this answer: no entry was begun at all, or the last one was a whole file,
  // which `add_file` leaves closed.
  const ZipError no_entry{ZipErrorKind::Other, "no zip entry is open"};
  EXPECT_EQ(zip_writer_failure({}, {S::Write, "", "x"}), no_entry);
  EXPECT_EQ(zip_writer_failure({{S::Whole, "a", "1"}}, {S::Write, "", "x"}), no_entry);
  EXPECT_EQ(zip_writer_failure({}, {S::Start, "C:/x", ""}),
            (ZipError{ZipErrorKind::InvalidInput, "bad zip entry name 'C:/x'"}));
  EXPECT_EQ(zip_writer_failure({}, {S::Whole, "a/../b", "1"}),
            (ZipError{ZipErrorKind::InvalidInput, "bad zip entry name 'a/../b'"}));
  // The receiving side took one chunk, then left.
  EXPECT_EQ(zip_writer_failure({{S::Whole, "a", std::string(70000, 'a')}}, {S::Whole, "b", std::string(70000, 'b')}, 1),
            (ZipError{ZipErrorKind::BrokenPipe, "the download was closed"}));
}

TEST(ZipStreamWriter, AWholeFileOf4GiBMinusOneMustBeStreamed) {
  // Address space only: the refusal reads none of it.
  const std::size_t size = 0xFFFFFFFFu;
  // Untouched pages cost almost no memory, where a `std::string` of this size would fill 4 GiB.
  // 0xFFFFFFFF is the value that marks a 32-bit ZIP size field as moved to ZIP64, so it is the
  // first size a plain header cannot state.
  void* pages = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  asio::io_context io;
  auto chunks = std::make_shared<ZipWriterChunks>();
  ZipStreamWriter writer(zip_writer_sink(chunks), kZipWriterNow);
  const std::string_view data(static_cast<const char*>(pages), size);
  const ZipStreamWriter::Done done = run_on(io, writer.add_file("big", data));
  ::munmap(pages, size);
  // The pages are unmapped before this line because a failed ASSERT leaves the test at once.
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), (ZipError{ZipErrorKind::InvalidInput, "a whole file over 4 GiB must be streamed"}));
  // A total of 0 shows that the refusal came before a local header was counted.
  EXPECT_EQ(writer.total(), 0u);
}

TEST(ZipStreamWriter, RefusedEntriesLeaveNoBytesAndTheOpenOneIsCompleted) {
  asio::io_context io;
  auto chunks = std::make_shared<ZipWriterChunks>();
  ZipStreamWriter writer(zip_writer_sink(chunks), kZipWriterNow);
  auto run = [&]() -> asio::awaitable<ZipStreamWriter::Done> {
    ZipStreamWriter::Done step = co_await writer.start_entry("s");
    EXPECT_TRUE(step);
    step = co_await writer.write("abc");
    EXPECT_TRUE(step);
    // The name is refused while `s` is open with 3 bytes written. The refusal answers this call
    // only: `finish()` below still succeeds, and `s` gets its descriptor and central header.
    step = co_await writer.add_file("/bad", "zzz");
    EXPECT_FALSE(step);
    ZipStreamWriter::Done finished = co_await writer.finish();
    co_return finished;
  };
  ASSERT_TRUE(run_on(io, run()));
  // Local header (31), data (3), descriptor (16), one central header (47), end (22).
  EXPECT_EQ(chunks->joined().size(), 31u + 3 + 16 + 47 + 22);
  EXPECT_EQ(chunks->joined().find("zzz"), std::string::npos);
}

TEST(ZipStreamWriter, DosStampIsUtcWithTheYearClamped) {
  // DOS time packs hours, minutes and half seconds: 14 * 2048 + 7 * 32 + 4 = 28900 = 0x70E4, so
  // second 9 is stored as 4.
  EXPECT_EQ(zip_dos_stamp(kZipWriterNow).time, 0x70E4);
  // Years count from 1980: 44 * 512 + 3 * 32 + 5 = 22629 = 0x5865.
  EXPECT_EQ(zip_dos_stamp(kZipWriterNow).date, 0x5865);
  const auto before = std::chrono::sys_days(std::chrono::year(1970) / 1 / 2);
  // 1970 becomes 1980, stored as year 0; the month and day stay as they were.
  EXPECT_EQ(zip_dos_stamp(before).date, 1 * 32 + 2);
  const auto after = std::chrono::sys_days(std::chrono::year(2200) / 12 / 31) + std::chrono::seconds(86399);
  // 2200 becomes 2107, as the 7 bits of the year end at 127.
  EXPECT_EQ(zip_dos_stamp(after).date, 127 * 512 + 12 * 32 + 31);
  EXPECT_EQ(zip_dos_stamp(after).time, 23 * 2048 + 59 * 32 + 29);
}

// Prints one line per member in directory order, for the test to compare as a whole. The number
// before the dash finds the original, so `d2//7-é.bin` is compared with the file `7`. Flag value 8
// tells a streamed entry from a whole one. A member that fails `testzip()` is printed too, so the
// comparison shows its name.
constexpr const char* kZipWriterReadBack = R"(
import sys, zipfile, os
archive, originals = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(archive) as z:
    bad = z.testzip()
    if bad is not None:
        print('bad', bad); sys.exit(0)
    for info in z.infolist():
        index = info.filename.split('/')[-1].split('-')[0]
        with open(os.path.join(originals, index), 'rb') as f:
            same = z.read(info) == f.read()
        print(info.filename, 'same' if same else 'differs', 'descriptor' if info.flag_bits & 8 else 'whole')
)";

TEST(ZipStreamWriter, RandomArchivesPassZipfileAndUnzipAndReadBackEqual) {
  if (!has_program("python3") || !has_program("unzip")) GTEST_SKIP() << "python3 or unzip is missing";
  using S = ZipWriterStep;
  TempFolder folder;
  std::filesystem::create_directories(folder.path() / "originals");
  std::mt19937_64 random(86);
  std::vector<ZipWriterStep> steps;
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    const std::size_t size = random() % 10 == 0 ? random() % (1u << 20) + 1 : random() % 5000;
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(random());
    { std::ofstream(folder.path() / "originals" / std::to_string(i), std::ios::binary) << data; }
    // Each seventh name gets a folder and a doubled slash, such as `d2//7-é.bin`, which has to
    // come back unchanged. The `é` survives only if the reader takes the name as UTF-8.
    const std::string name = (i % 7 == 0 ? "d" + std::to_string(i % 5) + "//" : "") + std::to_string(i) + "-\u00e9.bin";
    const bool streamed = random() % 2 == 0;
    expected += name + " same " + (streamed ? "descriptor" : "whole") + "\n";
    if (!streamed) {
      steps.push_back({S::Whole, name, std::move(data)});
      continue;
    }
    steps.push_back({S::Start, name, ""});
    for (std::size_t at = 0; at < data.size();) {
      const std::size_t piece = std::min<std::size_t>(data.size() - at, 1 + random() % 100000);
      steps.push_back({S::Write, "", data.substr(at, piece)});
      at += piece;
    }
  }
  const auto chunks = zip_writer_archive(steps);
  steps.clear();
  const std::filesystem::path archive = folder.write("random.zip", chunks->joined());
  chunks->chunks.clear();
  const std::filesystem::path script = folder.write("read_back.py", kZipWriterReadBack);
  const auto read = run_program("python3 '" + script.string() + "' '" + archive.string() + "' '" +
                                (folder.path() / "originals").string() + "'");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, expected);
  const auto tested = run_program("unzip -tq '" + archive.string() + "'");
  ASSERT_TRUE(tested.has_value());
  EXPECT_NE(tested->find("No errors detected"), std::string::npos) << *tested;
}

TEST(ZipStreamWriter, TheZip64EndRecordsComeAt65535Entries) {
  // Without the programs the byte checks still run for both counts, and the skip is reported after
  // the loop.
  const bool outside = has_program("python3") && has_program("unzip");
  // 65535 is 0xFFFF, the value that marks a 16-bit count as moved to the ZIP64 record, so 65534 is
  // the last count the plain end record can state.
  for (const std::size_t count : {std::size_t{65534}, std::size_t{65535}}) {
    std::vector<ZipWriterStep> steps;
    for (std::size_t i = 0; i < count; ++i) steps.push_back({ZipWriterStep::Whole, "e" + std::to_string(i), ""});
    const std::string archive = zip_writer_archive(steps)->joined();
    const bool zip64 = count >= 65535;
    // The subtractions below would wrap on a shorter archive. They step back over the end record
    // (22 bytes), the ZIP64 locator (20) and the ZIP64 end record (56).
    ASSERT_GT(archive.size(), 22u + 20 + 56);
    const std::string end = archive.substr(archive.size() - 22);
    // These 12 bytes are the signature, two disk numbers and the entry count twice; 65534 is
    // 0xFFFE, so `feff` in little-endian order.
    EXPECT_EQ(hex_line(end.substr(0, 12)), zip64 ? "504b050600000000ffffffff" : "504b050600000000fefffeff")
        << count;
    const std::string zip64_end = archive.substr(archive.size() - 22 - 20 - 56, 4);
    EXPECT_EQ(zip64_end == "PK\x06\x06", zip64) << count;
    EXPECT_EQ(archive.find("PK\x06\x07") != std::string::npos, zip64) << count;
    if (!outside) continue;
    TempFolder folder;
    const std::filesystem::path file = folder.write("many.zip", archive);
    const auto listed = run_program(
        "python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); print(z.testzip(), len(z.infolist()))\" '" +
        file.string() + "'");
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(*listed, "None " + std::to_string(count) + "\n");
    const auto tested = run_program("unzip -tq '" + file.string() + "'");
    ASSERT_TRUE(tested.has_value()) << count;
    EXPECT_NE(tested->find("No errors detected"), std::string::npos) << *tested;
  }
  if (!outside) GTEST_SKIP() << "python3 or unzip is missing";
}

TEST(ZipStreamWriter, AnEntryPast4GiBGetsTheZip64ExtraFieldAndTheArchiveItsEndRecords) {
  // Keeps only the last chunks: the 4 GiB of zeros before them are counted, not held.
  auto tail = std::make_shared<std::string>();
  ZipChunkSink sink = [tail](std::string chunk) -> asio::awaitable<bool> {
    // The check comes before the append, so the newest chunk is kept whole. The 314 bytes that
    // follow the zeros are what the test needs from it.
    if (tail->size() > (1u << 20)) tail->clear();
    *tail += chunk;
    co_return true;
  };
  asio::io_context io;
  ZipStreamWriter writer(std::move(sink), kZipWriterNow);
  const std::string mebibyte(1u << 20, '\0');
  auto run = [&]() -> asio::awaitable<ZipStreamWriter::Done> {
    ZipStreamWriter::Done step = co_await writer.start_entry("big");
    // 4096 writes of 1 MiB make exactly 2^32 bytes, one more than a 32-bit size field can hold.
    for (int i = 0; step && i < 4096; ++i) step = co_await writer.write(mebibyte);
    if (step) step = co_await writer.add_file("small", "x");
    if (step) step = co_await writer.finish();
    co_return step;
  };
  ASSERT_TRUE(run_on(io, run()));
  const std::uint64_t n = 1ull << 32;
  // Gives a number as little-endian hex: `le(44, 8)` is `2c00000000000000`.
  const auto le = [](std::uint64_t v, int bytes) {
    std::string out;
    put_zip_le(out, v, bytes);
    return hex_line(out);
  };
  std::uint32_t crc = 0;
  // Each call continues the checksum of the one before, so one buffer gives the sum of the whole
  // entry.
  for (int i = 0; i < 4096; ++i) crc = zip_crc32(crc, mebibyte);
  // The small file starts after the big entry's local header (30 + 3 bytes), its data and a
  // descriptor of 24 bytes: signature 4, checksum 4 and two sizes of 8.
  const std::uint64_t small_at = 33 + n + 24;
  const std::uint64_t directory_at = small_at + 36;
  // The small file's sizes would fit in 32 bits, but it starts past 4 GiB, and its header moves
  // both sizes and the offset to the extra field together. Each extra field is thus 4 + 24 = 28
  // bytes, and the directory (46 + 3 + 28) + (46 + 5 + 28) = 156, or 9c. The plain end record
  // still states the 2 entries and the 156 bytes; only the directory's offset is all ones. 44 is
  // the ZIP64 end record's 56 bytes less its signature and length field.
  const std::string expected =
      // the big entry's descriptor, 8-byte sizes
      "504b0708" + le(crc, 4) + le(n, 8) + le(n, 8) +
      // the small whole file
      "504b0304140000080000e47065588316dc8c010000000100000005000000736d616c6c78"
      // central headers, version 45, ZIP64 extra field with sizes and offset
      "504b01022d002d0008080000e4706558" + le(crc, 4) + "ffffffffffffffff03001c00" +
      "00000000000000000000ffffffff626967" + "01001800" + le(n, 8) + le(n, 8) + le(0, 8) +
      "504b01022d002d0000080000e47065588316dc8cffffffffffffffff05001c00" +
      "00000000000000000000ffffffff736d616c6c" + "01001800" + le(1, 8) + le(1, 8) + le(small_at, 8) +
      // the ZIP64 end record, its locator, the end record
      "504b0606" + le(44, 8) + "2d002d000000000000000000" + le(2, 8) + le(2, 8) + le(156, 8) + le(directory_at, 8) +
      "504b0607" + "00000000" + le(directory_at + 156, 8) + "01000000" +
      "504b050600000000020002009c000000ffffffff0000";
  const std::string got = hex_line(*tail);
  ASSERT_GE(got.size(), expected.size());
  EXPECT_EQ(got.substr(got.size() - expected.size()), expected);
  // The total includes the zeros the sink dropped: 4294967389 + 254 = 4294967643 bytes.
  EXPECT_EQ(writer.total(), directory_at + 156 + 56 + 20 + 22);
}

}  // namespace
}  // namespace tabrix::api::zip_writer_test
