// The file store keeps its secrets in one private JSON document that other JSON readers read as
// written, refuses to overwrite a document it cannot read, and is chosen only by name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/credential_store.hpp"
#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::platform {
namespace {

using tabrix::core::test::TempFolder;

// Gives the nine permission bits, or 01000 when stat fails. That value has a bit outside the 0777
// mask, so a missing path cannot pass for an expected mode.
unsigned credential_mode_of(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 01000;
  return st.st_mode & 0777;
}

std::string credential_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Builds a new store for each call, so the answer rests on what is on disk and not on state held
// in one object. Removing an entry that was not there has to succeed, and the read after it has to
// find nothing. A failed remove skips the read.
bool other_store_removes_quietly(const std::filesystem::path& folder) {
  return make_file_credential_store(folder)->remove("s", "a").has_value() &&
         !make_file_credential_store(folder)->read("s", "a").has_value();
}

// Runs once with a folder the store has to make, parent included, and once with a folder that
// already stands open to others. The write has to leave the same modes in both.
TEST(FileCredentialStore, KeepsItsFileOwnerOnlyInAnOwnerOnlyFolder) {
  TempFolder root;
  for (const bool existed : {false, true}) {
    const auto folder = root.path() / (existed ? "open" : "new") / "data";
    if (existed) {
      // The mode is set by its own chmod because the one create_directories gives depends on the
      // umask. The write below then has to tighten 0755 to 0700.
      std::filesystem::create_directories(folder);
      ::chmod(folder.c_str(), 0755);
    }
    auto store = make_file_credential_store(folder);
    ASSERT_TRUE(store->write("Quorvia Desktop", "connection:c1:0", SecretBytes("pw")));
    EXPECT_EQ(credential_mode_of(folder), 0700u) << existed;
    EXPECT_EQ(credential_mode_of(credential_file_path(folder)), 0600u) << existed;
    EXPECT_EQ(credential_file_path(folder), folder / "credentials.json");
    // Lists the whole folder, so anything left beside credentials.json makes the vectors differ.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"credentials.json"}) << "no temporary file stays";
  }
}

TEST(FileCredentialStore, PythonReadsTheSecretsAsWritten) {
  if (!tabrix::core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  TempFolder root;
  auto store = make_file_credential_store(root.path() / "d");
  // Holds what a JSON writer has to escape or pass through whole: a quote, a backslash, a newline,
  // a control byte, a two-byte and a four-byte UTF-8 character, and a NUL. The NUL is added as a
  // string of its own, because a literal turned into std::string ends at the first one.
  const std::string awkward = std::string("q\"uo\\te\n\x01 \xc3\xa9\xf0\x9f\x94\x91 ") + std::string(1, '\0') + "end";
  ASSERT_TRUE(store->write("Quorvia Desktop", "connection:pg:0", SecretBytes(awkward)));
  ASSERT_TRUE(store->write("Quorvia Desktop", "cookie-jar-key", SecretBytes("key")));
  // Writes the first account again. The expected output has two lines with pg:0 still first, so a
  // second write must replace the secret where it stands and not append an entry.
  ASSERT_TRUE(store->write("Quorvia Desktop", "connection:pg:0", SecretBytes(awkward + "2")));
  // The program's argument is a file that holds the document's path, hence the open and strip
  // before the JSON is loaded. Secrets are printed as hex so that their newline and NUL cannot
  // disturb the lines compared.
  const std::string program =
      "import json,sys\n"
      "path=open(sys.argv[1]).read().strip()\n"
      "doc=json.load(open(path, encoding='utf-8'))\n"
      "for e in doc['entries']: print(e['service'], e['account'], e['secret'].encode('utf-8').hex())\n";
  const std::vector<std::string> lines{credential_file_path(root.path() / "d").string()};
  const auto printed = tabrix::core::test::python_output(program, lines);
  ASSERT_TRUE(printed.has_value());
  EXPECT_EQ(*printed, "Quorvia Desktop connection:pg:0 " + tabrix::core::test::hex_line(awkward + "2") +
                          "\nQuorvia Desktop cookie-jar-key " + tabrix::core::test::hex_line("key") + "\n");
  EXPECT_EQ(store->read("Quorvia Desktop", "connection:pg:0").value().view(), awkward + "2");
}

TEST(FileCredentialStore, ADocumentThatDoesNotReadIsNeitherReadNorOverwritten) {
  // In order: a document cut off before its closing brackets, valid JSON whose top level is an
  // array, a secret that is a number, and entries that are an object instead of an array. The last
  // three parse as JSON, so the shape has to be checked as well.
  const char* damaged[] = {"{\"entries\":[{\"service\":\"s\",\"account\":\"a\",\"secret\":\"x\"}", "[]",
                           "{\"entries\":[{\"service\":\"s\",\"account\":\"a\",\"secret\":7}]}",
                           "{\"entries\":{}}"};
  for (const char* text : damaged) {
    TempFolder root;
    root.write("credentials.json", text);
    auto store = make_file_credential_store(root.path());
    EXPECT_FALSE(store->read("s", "a").has_value()) << text;
    // Account b is in none of the documents. Adding it would still mean writing the whole file
    // anew and losing what could not be read, so the write has to fail too.
    auto written = store->write("s", "b", SecretBytes("new"));
    ASSERT_FALSE(written) << text;
    EXPECT_NE(written.error().find((root.path() / "credentials.json").string()), std::string::npos) << written.error();
    EXPECT_FALSE(store->remove("s", "a")) << text;
    EXPECT_EQ(credential_file_text(root.path() / "credentials.json"), text);
  }
}

TEST(FileCredentialStore, AFifoInTheFilesPlaceIsRefusedWithoutAWait) {
  TempFolder root;
  // Opening a FIFO for reading normally blocks until a writer opens the other end, and no writer
  // ever comes here.
  ASSERT_EQ(::mkfifo((root.path() / "credentials.json").c_str(), 0600), 0);
  auto store = make_file_credential_store(root.path());
  // A read that waited for a writer would stop the program here rather than hang it.
  ::alarm(20);
  EXPECT_FALSE(store->read("s", "a").has_value());
  auto written = store->write("s", "a", SecretBytes("new"));
  ::alarm(0);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "the credential file " + (root.path() / "credentials.json").string() +
                                 ": cannot be opened: not a regular file");
  // A write that renamed a new file over the path would leave a regular file here.
  EXPECT_TRUE(std::filesystem::is_fifo(root.path() / "credentials.json")) << "nothing replaces what did not read";
}

// Each change reads, edits and writes the whole file: two processes changing it at once keep each
// other's entries.
TEST(FileCredentialStore, TwoProcessesWritingAtOnceLoseNoEntry) {
  TempFolder root;
  const auto folder = root.path() / "d";
  // The document exists before either child starts, so both begin from a file whose entry has to
  // survive their 50 writes.
  ASSERT_TRUE(make_file_credential_store(folder)->write("s", "first", SecretBytes("0")));
  tabrix::core::test::StartGate gate;
  std::vector<tabrix::core::test::ChildProcess> writers;
  for (int w = 0; w < 2; ++w) {
    // Takes w by value, since the loop goes on changing it, and the rest by reference. The
    // lambda's result is what wait() gives the parent: 1 at the first failed write, 0 after all
    // 25.
    writers.emplace_back([&, w] {
      gate.wait_in_child();
      auto store = make_file_credential_store(folder);
      for (int i = 0; i < 25; ++i) {
        if (!store->write("s", "w" + std::to_string(w) + ":" + std::to_string(i), SecretBytes(std::to_string(i))))
          return 1;
      }
      return 0;
    });
  }
  // Both children are held until here, so that their writes overlap instead of one finishing
  // before the other begins.
  gate.open();
  for (auto& writer : writers) EXPECT_EQ(writer.wait(), 0);
  auto store = make_file_credential_store(folder);
  for (int w = 0; w < 2; ++w) {
    for (int i = 0; i < 25; ++i) {
      const auto secret = store->read("s", "w" + std::to_string(w) + ":" + std::to_string(i));
      ASSERT_TRUE(secret.has_value()) << w << ":" << i;
      EXPECT_EQ(secret->view(), std::to_string(i));
    }
  }
  EXPECT_TRUE(store->read("s", "first").has_value());
}

TEST(FileCredentialStore, IsChosenOnlyByNameAndThenWarnsOfItsFile) {
  TempFolder root;
  const auto chosen = choose_credential_store(root.path(), "file");
  ASSERT_TRUE(chosen.warning.has_value());
  EXPECT_NE(chosen.warning->find((root.path() / "credentials.json").string()), std::string::npos) << *chosen.warning;
  ASSERT_TRUE(chosen.store->write("s", "a", SecretBytes("x")));
  EXPECT_TRUE(std::filesystem::exists(root.path() / "credentials.json"));
  // No setting, another store's name and an empty setting must each give some store without the
  // file warning.
  for (const std::optional<std::string_view> setting :
       {std::optional<std::string_view>(), std::optional<std::string_view>("libsecret"),
        std::optional<std::string_view>("")}) {
    const auto other = choose_credential_store(root.path() / "elsewhere", setting);
    EXPECT_FALSE(other.warning.has_value());
    ASSERT_NE(other.store, nullptr);
  }
  // The folder does not exist yet, so this covers remove and read on a store without a document,
  // and the check below shows that neither made one.
  EXPECT_TRUE(other_store_removes_quietly(root.path() / "elsewhere"));
  EXPECT_FALSE(std::filesystem::exists(root.path() / "elsewhere")) << "nothing is made before a write";
}

}  // namespace
}  // namespace qvr::platform
