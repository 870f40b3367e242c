// The session file against an outside reader and writer of the same cipher and JSON (Python's
// cryptography and json), against damage, and against many saves at once.

#include "cloud/cloud_session.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::shell::cloud {
namespace {

using namespace std::chrono_literals;
using platform::Cookie;
using platform::CookieJar;
using platform::CookieUrl;
using platform::ManualClock;
using platform::SecretBytes;
using tabrix::core::test::has_program;
using tabrix::core::test::hex_line;
using tabrix::core::test::python_output;
using tabrix::core::test::TempFolder;

// 2027-01-01T00:00:00Z.
const platform::Clock::wall_time_point kStart{std::chrono::seconds(1798761600)};
// Cookies are stored as if this URL had answered. It supplies the host of a cookie without Domain,
// and the default path of one without Path: /api/v1/session gives /api/v1, which the expected JSON
// below shows.
const CookieUrl kApi{"https", "api.quorvia.localhost", 443, "/api/v1/session"};

// Builds 32 repeatable bytes, so the same key can go to both the session file and Python. Each
// byte is 7 more than the one before, cut to eight bits: from 'k' (107) the last is 107 + 217 =
// 324, which becomes 68. Two different seeds differ in every byte.
std::string key_bytes(char seed) {
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(seed + i * 7));
  return key;
}

SecretBytes key(char seed = 'k') { return SecretBytes(key_bytes(seed)); }

// Binary mode keeps the sealed bytes as they are. A missing file reads as an empty string, so a
// caller that must tell it from an empty file has to check for existence itself.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Opening truncates, so nothing of a longer earlier file remains. The stream is a temporary and
// closes at the end of the statement, so the bytes are written out before the caller loads the
// file.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A signed-in jar: a host-only cookie with a fixed date, a domain cookie with a lifetime and a
// session cookie.
std::shared_ptr<CookieJar> signed_in(std::shared_ptr<ManualClock> clock) {
  // The jar shares the test's clock, so the lifetime of 3600 seconds counts from kStart and ends
  // at 01:00:00Z. The value of sid holds a quote and a backslash to exercise the JSON escaping.
  auto jar = std::make_shared<CookieJar>(std::move(clock));
  EXPECT_TRUE(jar->store("sid=a\"b\\c; Expires=Wed, 01 Jun 2033 10:00:00 GMT; Path=/; Secure; HttpOnly", kApi));
  EXPECT_TRUE(jar->store("pref=dark; Max-Age=3600; Domain=quorvia.localhost; SameSite=Lax", kApi));
  EXPECT_TRUE(jar->store("tmp=1", kApi));
  return jar;
}

// Computes what a save should keep, by dropping the cookies that have no expiry. The jar's order
// is preserved, so the result can be compared directly with a loaded jar.
std::vector<Cookie> long_lived(CookieJar& jar) {
  std::vector<Cookie> out = jar.cookies();
  std::erase_if(out, [](const Cookie& c) { return !c.expires; });
  return out;
}

// The order of the members matters: path is built from folder, so folder has to be declared first.
// Each test gets its own fixture, and with it its own folder and clock.
struct SessionTest : ::testing::Test {
  TempFolder folder;
  std::filesystem::path path = folder.path() / "cloud-session.bin";
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
};

// Decrypts the file with the key (both as hex lines), checks that the plaintext is the pretty form
// Python writes of the same JSON, and prints each record compactly, a line each.
constexpr std::string_view kDecrypt = R"(
import json, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, data = [bytes.fromhex(line.strip()) for line in open(sys.argv[1])]
plain = AESGCM(key).decrypt(data[:12], data[12:], None).decode('utf-8')
records = json.loads(plain)
assert plain == json.dumps(records, indent=2, ensure_ascii=False) + '\n', plain
for r in records:
    assert list(r) == ['raw_cookie', 'path', 'domain', 'expires'], r
    print(json.dumps(r, separators=(',', ':'), ensure_ascii=False))
)";

// Looks for the interpreter first and tries the import only if it is there. Tests that need the
// module skip themselves when this is false.
bool has_python_cryptography() {
  return has_program("python3") &&
         tabrix::core::test::run_program("python3 -c 'import cryptography.hazmat.primitives.ciphers.aead'").has_value();
}

TEST_F(SessionTest, PythonDecryptsTheFileToTheLongLivedRecordsInPrettyJson) {
  if (!has_python_cryptography()) GTEST_SKIP() << "python3 with the cryptography module is not installed";
  auto jar = signed_in(clock);
  const CloudSessionFile file(path, key());
  file.save(*jar);

  const std::vector<Cookie> cookies = jar->cookies();
  ASSERT_EQ(cookies.size(), 3u);
  // The script unpacks exactly two lines, the key and then the file. It takes the first 12 file
  // bytes as the nonce and the rest as ciphertext with its tag.
  const auto printed = python_output(kDecrypt, std::vector{hex_line(key_bytes('k')), hex_line(read_file(path))});
  ASSERT_TRUE(printed.has_value());
  // The rendered cookie sits inside a JSON string, so quotes and backslashes gain a backslash:
  // a"b\c becomes a\"b\\c.
  const auto raw = [](const Cookie& c) {
    std::string escaped;
    for (const char ch : platform::render_set_cookie(c)) {
      if (ch == '"' || ch == '\\') escaped.push_back('\\');
      escaped.push_back(ch);
    }
    return escaped;
  };
  // Two records are expected for three cookies, because tmp has no expiry and is not saved. The
  // flag beside the path is true where the cookie named its Path and false where the path came
  // from the URL. A lifetime is written as a date: 3600 seconds after kStart is
  // 2027-01-01T01:00:00Z.
  EXPECT_EQ(*printed, R"({"raw_cookie":")" + raw(cookies[0]) +
                          R"(","path":["/",true],"domain":{"HostOnly":"api.quorvia.localhost"},)"
                          R"("expires":{"AtUtc":"2033-06-01T10:00:00Z"}})" "\n"
                          R"({"raw_cookie":")" + raw(cookies[1]) +
                          R"(","path":["/api/v1",false],"domain":{"Suffix":"quorvia.localhost"},)"
                          R"("expires":{"AtUtc":"2027-01-01T01:00:00Z"}})" "\n");

  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask removes the file type bits and leaves the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "cloud-session.tmp"));
}

// AES-GCM loses its protection when a nonce is used twice under one key, so even an unchanged jar
// must be sealed with a new one.
TEST_F(SessionTest, EverySaveDrawsAFreshNonce) {
  auto jar = signed_in(clock);
  const CloudSessionFile file(path, key());
  file.save(*jar);
  const std::string first = read_file(path);
  file.save(*jar);
  const std::string second = read_file(path);
  // The same jar gives a plaintext of the same length, so the sizes agree and the first 12 bytes
  // are what has to differ.
  ASSERT_EQ(first.size(), second.size());
  EXPECT_NE(first.substr(0, 12), second.substr(0, 12));
}

// Seals each plaintext under the key and the nonce (hex lines: key, nonce, the plaintexts) and
// prints each file as a hex line.
constexpr std::string_view kSeal = R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, nonce, *plains = [bytes.fromhex(line.strip()) for line in open(sys.argv[1])]
for plain in plains:
    print((nonce + AESGCM(key).encrypt(nonce, plain, None)).hex())
)";

TEST_F(SessionTest, ReadsWhatPythonSealsAndNothingOfASealedTextThatIsNotTheRecords) {
  if (!has_python_cryptography()) GTEST_SKIP() << "python3 with the cryptography module is not installed";
  // The first date has a fraction and an offset: it means 2029-12-31T22:00:00.5Z, well after the
  // clock's 2027. The second lies in 2026 and has already passed.
  const std::string records =
      R"([{"raw_cookie":"sid=s1; Secure","path":["/",true],"domain":{"HostOnly":"api.quorvia.localhost"},)"
      R"("expires":{"AtUtc":"2030-01-01T00:00:00.5+02:00"}},)"
      R"({"raw_cookie":"gone=1","path":["/",false],"domain":{"Suffix":"quorvia.localhost"},)"
      R"("expires":{"AtUtc":"2026-01-01T00:00:00Z"}},)"
      R"({"raw_cookie":"run=1","path":["/",false],"domain":{"HostOnly":"api.quorvia.localhost"},)"
      R"("expires":"SessionEnd"},)"
      R"({"raw_cookie":"nobody=1","path":["/",false],"domain":"NotPresent","expires":"SessionEnd"}])";
  struct Case {
    std::string plaintext;
    std::vector<std::string> cookies;  // the "cookie" header's pieces for https://api.quorvia.localhost/
  };
  // Every text here is sealed correctly, so the tag alone cannot decide. After the full records
  // come an empty text, an empty list, a list without its closing bracket, an object where a list
  // belongs, and a record with a wrongly shaped path. None of these may yield a cookie.
  const Case cases[] = {
      // The expired record is dropped, the session-end one read, the one of no host skipped.
      {records, {"sid=s1; run=1"}},
      // Exactly 28 bytes: the tag verifies, and the empty text is no JSON.
      {"", {}},
      {"[]", {}},
      {records.substr(0, records.size() - 1), {}},
      {R"({"raw_cookie":"sid=s1"})", {}},
      {R"([{"raw_cookie":"sid=s1","path":"/","domain":"Empty","expires":"SessionEnd"}])", {}},
  };
  // The nonce text is exactly 12 bytes long, and the script puts it in front of each sealed text.
  std::vector<std::string> lines = {hex_line(key_bytes('k')), hex_line("nonce-twelve")};
  // The plaintexts go in by case order and the script prints one line for each, so reading line by
  // line below pairs every file with its case.
  for (const Case& c : cases) lines.push_back(hex_line(c.plaintext));
  const auto sealed = python_output(kSeal, lines);
  ASSERT_TRUE(sealed.has_value());
  std::istringstream files(*sealed);
  for (const Case& c : cases) {
    std::string hex;
    std::getline(files, hex);
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    // Sealing adds 12 nonce bytes and 16 tag bytes, and the ciphertext is as long as the
    // plaintext. A lost or shifted output line would show up here.
    ASSERT_EQ(bytes.size(), 28 + c.plaintext.size());
    write_file(path, bytes);
    const auto jar = CloudSessionFile(path, key()).load(clock);
    const auto header = jar->cookie_header({"https", "api.quorvia.localhost", 443, "/"});
    // A missing header becomes an empty list, so no cookies at all is distinct from a header with
    // empty text.
    EXPECT_EQ(header ? std::vector{*header} : std::vector<std::string>{}, c.cookies) << c.plaintext;
  }
}

TEST_F(SessionTest, ARestartHasTheLongLivedCookiesUntilTheyExpire) {
  auto jar = signed_in(clock);
  const std::vector<Cookie> saved = long_lived(*jar);
  ASSERT_EQ(saved.size(), 2u);
  CloudSessionFile(path, key()).save(*jar);

  struct Case {
    std::chrono::seconds later;
    std::size_t kept;  // how many of `saved`, from the first
  };
  // The lifetime of pref is 3600 seconds, so it is kept at 3599 and gone at 3601, counted from
  // when it was stored and not from the load. Seven times 365 days from 2027-01-01 reaches the end
  // of December 2033, past the date of sid in June.
  for (const Case c : {Case{0s, 2}, Case{3599s, 2}, Case{3601s, 1}, Case{std::chrono::hours(24 * 365 * 7), 0}}) {
    // A new file object, jar and clock stand in for a restart; only the file on disk carries over.
    const auto again = CloudSessionFile(path, key()).load(std::make_shared<ManualClock>(kStart + c.later));
    // The cookie that lasts longest comes first in the saved list, so the survivors are always its
    // first entries.
    EXPECT_EQ(again->cookies(), std::vector(saved.begin(), saved.begin() + static_cast<std::ptrdiff_t>(c.kept)))
        << c.later.count();
  }
  // The session cookie lives on in this run's jar only.
  EXPECT_EQ(jar->cookies().size(), 3u);
}

TEST_F(SessionTest, ADamagedShortOrForeignFileGivesAnEmptyJarAndStays) {
  CloudSessionFile(path, key()).save(*signed_in(clock));
  const std::string good = read_file(path);
  // Proves that the undamaged file loads both cookies; otherwise the empty jars below would prove
  // nothing about the damage.
  ASSERT_EQ(CloudSessionFile(path, key()).load(clock)->cookies().size(), 2u);

  // Works on a copy and changes only the lowest bit of one byte, the smallest damage the tag has
  // to detect.
  const auto flipped = [&](std::size_t at) {
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  struct Case {
    const char* what;
    std::optional<std::string> bytes;  // none: no file
    char key_seed = 'k';
  };
  // A sealed file has at least 12 + 16 = 28 bytes, so 27 cannot hold a nonce and a tag. The 28
  // bytes cut from the good file are long enough, but their last 16 are ciphertext and fail as a
  // tag. One byte more shifts the tag and fails too.
  const Case cases[] = {
      {"a flipped nonce byte", flipped(0)},
      {"a flipped ciphertext byte", flipped(good.size() / 2)},
      {"a flipped tag byte", flipped(good.size() - 1)},
      {"28 bytes", good.substr(0, 28)},
      {"12 bytes", good.substr(0, 12)},
      {"27 bytes", good.substr(0, 27)},
      {"no bytes", std::string()},
      {"a byte more", good + "x"},
      {"no file", std::nullopt},
      {"another key", good, 'f'},
  };
  for (const Case& c : cases) {
    // Removed before each case, so that the case without bytes truly runs with no file.
    std::filesystem::remove(path);
    if (c.bytes) write_file(path, *c.bytes);
    EXPECT_TRUE(CloudSessionFile(path, key(c.key_seed)).load(clock)->cookies().empty()) << c.what;
    // Loading must neither delete nor rewrite a file it cannot open, and must not create one that
    // was missing.
    EXPECT_EQ(std::filesystem::exists(path) ? std::optional(read_file(path)) : std::nullopt, c.bytes) << c.what;
  }
}

TEST_F(SessionTest, AfterTheKeyIsReplacedTheOldFileIsIgnoredAndTheNextSaveSealsUnderTheNewKey) {
  CloudSessionFile(path, key('k')).save(*signed_in(clock));
  const CloudSessionFile renewed(path, key('n'));
  // A file that cannot be opened still yields a usable jar, which can take new cookies and be
  // saved.
  auto jar = renewed.load(clock);
  EXPECT_TRUE(jar->cookies().empty());
  jar->store("sid=again; Max-Age=600", kApi);
  renewed.save(*jar);
  EXPECT_EQ(renewed.load(clock)->cookies(), jar->cookies());
  // The save replaced the whole file, so the old key opens nothing any more.
  EXPECT_TRUE(CloudSessionFile(path, key('k')).load(clock)->cookies().empty());
}

TEST_F(SessionTest, WithoutAKeyNothingIsReadOrWrittenAndClearStillEmpties) {
  CloudSessionFile(path, key()).save(*signed_in(clock));
  const std::string earlier = read_file(path);
  // A key of another length than 32 bytes is no key.
  for (const bool short_key : {false, true}) {
    const CloudSessionFile file(path, short_key ? std::optional(SecretBytes("short")) : std::nullopt);
    EXPECT_FALSE(file.has_key());
    auto jar = signed_in(clock);
    EXPECT_TRUE(file.load(clock)->cookies().empty());
    jar->store("new=1; Max-Age=60", kApi);
    file.save(*jar);
    // Without a key, save leaves the earlier file byte for byte as it was: it is neither
    // overwritten in the clear nor removed.
    EXPECT_EQ(read_file(path), earlier);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "cloud-session.tmp"));
  }
  auto jar = signed_in(clock);
  // Clearing needs no key, since it empties the jar and removes the file without reading it.
  CloudSessionFile(path, std::nullopt).clear(*jar);
  EXPECT_TRUE(jar->cookies().empty());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SessionTest, ClearEmptiesTheJarThenRemovesTheFileAndAMissingFileIsFine) {
  const CloudSessionFile file(path, key());
  auto jar = signed_in(clock);
  file.save(*jar);
  file.clear(*jar);
  EXPECT_TRUE(jar->cookies().empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  // The second call finds no file and an empty jar, and has to pass quietly.
  file.clear(*jar);
  EXPECT_TRUE(file.load(clock)->cookies().empty());
}

TEST_F(SessionTest, SavesAtOnceLeaveEveryReadWholeAndTheLastSnapshotLast) {
  const CloudSessionFile file(path, key());
  auto jar = std::make_shared<CookieJar>(clock);
  // Stored before any save, so every whole file holds at least this cookie, and an empty jar on
  // reading means a broken read.
  jar->store("first=1; Max-Age=600", kApi);
  constexpr int kSavers = 100;

  std::atomic<bool> done = false;
  std::atomic<int> reads = 0;
  std::atomic<int> torn = 0;
  std::thread reader([&] {
    while (!done.load()) {
      // Before the first save there is no file, which is not a torn read. Once it exists it must
      // never disappear, even for a moment, or the load after this check would count as torn.
      if (!std::filesystem::exists(path)) continue;
      if (file.load(clock)->cookies().empty()) ++torn;
      ++reads;
    }
  });
  std::vector<std::thread> savers;
  for (int i = 0; i < kSavers; ++i)
    savers.emplace_back([&, i] {
      // Each thread stores its own cookie before it saves, which the final count of 101 relies on.
      // The index is captured by value because the loop goes on changing it.
      jar->store("c" + std::to_string(i) + "=1; Max-Age=600", kApi);
      file.save(*jar);
    });
  for (std::thread& t : savers) t.join();
  // Set only after all savers are joined, so the reader runs alongside them to the end. Joining
  // the reader without setting this first would wait forever.
  done = true;
  reader.join();

  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  // Every cookie was stored before its own save began, so the save that took the lock last saw them all.
  EXPECT_EQ(file.load(clock)->cookies().size(), std::size_t{kSavers} + 1);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "cloud-session.tmp"));
}

}  // namespace
}  // namespace qvr::shell::cloud
