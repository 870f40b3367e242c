// The built program refuses a field name that begins with two underscores, the names under which
// row objects carry their hidden columns, wherever a request gives field names: a dataset's
// creation, a merge and a replacement of its fields, and the datasets of an imported report file.
// A dataset stored with such a field before still opens and takes a merge that lists it again.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "program_process.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-testing/http_client.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "two_programs.hpp"

namespace tabrix::server::field_names_program_test {
namespace {

namespace fs = std::filesystem;
using test::kShutdownBound;
using test::ProgramProcess;

constexpr std::uint64_t kComputer = 9'000'000'000'000;  // the desktop person's own workspace
constexpr std::string_view kOwner = "?owner=9000000000000";

// Python's zipfile copies the archive named on the first line into the path on the second, with
// the field "Region" renamed "__x" in every member.
constexpr std::string_view kRenameField = R"py(
import sys, zipfile
source, target = open(sys.argv[1]).read().splitlines()
with zipfile.ZipFile(source) as z, zipfile.ZipFile(target, 'w', zipfile.ZIP_DEFLATED) as out:
    for member in z.infolist():
        out.writestr(member.filename, z.read(member).replace(b'"Region"', b'"__x"'))
print(len(z.infolist()))
)py";

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One running program and a client that speaks with its launch key: each answer as "{status} {body}".
struct Program {
  Program(const fs::path& data, const fs::path& errors) : process({data.string()}, errors) {
    if (auto lines = process.started()) {
      client.emplace(lines->port);
      key = lines->key;
    }
  }
  std::string ask(std::string method, std::string target, std::string body = {}) {
    if (!client) return "not started: " + process.errors();
    std::vector<std::pair<std::string, std::string>> fields{{"authorization", "Bearer " + key}};
    if (!body.empty() && body.front() == '{') fields.emplace_back("content-type", "application/json");
    auto answer = client->exchange({std::move(method), std::move(target), std::move(fields), std::move(body)});
    if (!answer) return "no answer: " + process.errors();
    return std::to_string(answer->status) + " " + answer->body;
  }
  ProgramProcess process;
  std::optional<core::test::HttpClient> client;
  std::string key;
};

// The first number a JSON answer gives for `key`, or nothing.
std::optional<std::string> member_number(const std::string& answer, const std::string& key) {
  std::smatch found;
  if (!std::regex_search(answer, found, std::regex("\"" + key + "\":(\\d+)"))) return std::nullopt;
  return found[1].str();
}

TEST(FieldNamesProgram, ANameOfTwoLeadingUnderscoresIsRefusedWhereverFieldsAreGivenAndAStoredOneStillOpens) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is missing";
  core::test::TempFolder folder;
  const fs::path data = folder.path() / "data";
  auto program = std::make_unique<Program>(data, folder.path() / "first.err");
  ASSERT_TRUE(program->client) << program->process.errors();

  const std::string created = program->ask("PUT", "/v1/datasets/0" + std::string(kOwner),
                                           R"({"name":"Sales","fields":[{"name":"Region","type":"text"}]})");
  const auto sales = member_number(created, "datasetId");
  ASSERT_TRUE(created.starts_with("200 ") && sales) << created;
  const std::string saved = program->ask(
      "PUT", "/v1/reports/0" + std::string(kOwner),
      R"({"definition":{"reportName":"Board","datasets":[{"datasetName":"Sales","datasetId":)" + *sales + "}]}}");
  const auto report = member_number(saved, "reportId");
  ASSERT_TRUE(saved.starts_with("200 ") && report) << saved;
  const std::string exported = program->ask("GET", "/v1/reports/" + *report + "/export" + std::string(kOwner));
  ASSERT_TRUE(exported.starts_with("200 ")) << exported.substr(0, 200);
  const fs::path file = folder.write("board.qvrr", exported.substr(4));
  const fs::path renamed = folder.path() / "renamed.qvrr";
  const std::vector<std::string> paths{file.string(), renamed.string()};
  ASSERT_TRUE(core::test::python_output(kRenameField, paths)) << "python could not rewrite the report file";

  const std::string refused =
      R"(400 {"error":"invalid","message":"invalid: field '__x': the name cannot begin with two underscores"})";
  const std::string both = R"({"name":"Sales","fields":[{"name":"Region","type":"text"},{"name":"__x","type":"text"}]})";
  struct Case {
    const char* what;
    std::string method;
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {"creation", "PUT", "/v1/datasets/0" + std::string(kOwner), R"({"name":"Hidden","fields":[{"name":"__x","type":"text"}]})"},
      {"merge", "PUT", "/v1/datasets/" + *sales + std::string(kOwner), both},
      {"replacement", "PUT", "/v1/datasets/" + *sales + std::string(kOwner) + "&fields=replace", both},
      {"report file import", "POST", "/v1/reports/import" + std::string(kOwner), file_text(renamed)},
  };
  for (const Case& c : cases) EXPECT_EQ(program->ask(c.method, c.target, c.body), refused) << c.what;
  const std::string unchanged = program->ask("GET", "/v1/datasets/" + *sales + std::string(kOwner));
  EXPECT_EQ(unchanged.find("__x"), std::string::npos) << unchanged;

  // A schema stored with such a field, as builds before the rule could store it.
  program->process.send(SIGTERM);
  ASSERT_EQ(program->process.exit_within(kShutdownBound), 0) << program->process.errors();
  const fs::path schema = data / "documents" / engine::dataset_schema_path(kComputer, std::stoull(*sales));
  std::string text = file_text(schema);
  const std::size_t at = text.find(R"("Region")");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, 8, R"("__x")");
  std::ofstream(schema, std::ios::binary | std::ios::trunc) << text;

  program = std::make_unique<Program>(data, folder.path() / "again.err");
  const std::string opened = program->ask("GET", "/v1/datasets/" + *sales + std::string(kOwner));
  EXPECT_TRUE(opened.starts_with("200 ")) << opened;
  EXPECT_NE(opened.find(R"("name":"__x")"), std::string::npos) << opened;
  const std::string merged =
      program->ask("PUT", "/v1/datasets/" + *sales + std::string(kOwner),
                   R"({"name":"Sales","fields":[{"name":"__x","type":"text"},{"name":"Note","type":"text"}]})");
  EXPECT_TRUE(merged.starts_with("200 ")) << merged;
  EXPECT_NE(merged.find(R"("name":"Note")"), std::string::npos) << merged;
}

}  // namespace
}  // namespace tabrix::server::field_names_program_test
