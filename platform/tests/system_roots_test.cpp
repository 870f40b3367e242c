// The system's trust anchors by OpenSSL's own rule: each variable replaces its own default alone,
// so naming the file keeps the built-in folder and naming the folders keeps the built-in file.
#include "platform/system_roots.hpp"

#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "environment_table.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::platform {
namespace {

using tabrix::core::test::TempFolder;
using Paths = std::vector<std::filesystem::path>;

using test::environment;

TEST(SystemRoots, EachVariableReplacesItsOwnDefaultAlone) {
  // Asked of the linked OpenSSL, since the built-in paths depend on how it was built.
  const std::string default_file = X509_get_default_cert_file();
  const std::string default_folder = X509_get_default_cert_dir();
  const struct {
    std::string_view what;
    std::map<std::string, std::string, std::less<>> env;
    std::string file;
    // Empty pieces of a folder list are dropped: "/r1::/r2:" gives /r1 and /r2. A variable that is
    // set but empty gives no folders at all, not the default one.
    Paths folders;
  } rows[] = {
      {"neither", {}, default_file, {default_folder}},
      {"the file alone", {{"SSL_CERT_FILE", "/roots/a.pem"}}, "/roots/a.pem", {default_folder}},
      {"the folders alone", {{"SSL_CERT_DIR", "/r1::/r2:"}}, default_file, {"/r1", "/r2"}},
      {"both", {{"SSL_CERT_FILE", "/roots/a.pem"}, {"SSL_CERT_DIR", "/r1"}}, "/roots/a.pem", {"/r1"}},
      {"an empty folder list names none", {{"SSL_CERT_DIR", ""}}, default_file, {}},
  };
  for (const auto& row : rows) {
    const SystemRootPlaces places = system_root_places(environment(row.env));
    EXPECT_EQ(places.file, row.file) << row.what;
    EXPECT_EQ(places.folders, row.folders) << row.what;
    EXPECT_EQ(places.file_named, row.env.contains("SSL_CERT_FILE")) << row.what;
    // Being set is what counts, not having content: the row with an empty SSL_CERT_DIR still
    // expects true.
    EXPECT_EQ(places.folders_named, row.env.contains("SSL_CERT_DIR")) << row.what;
  }
}

TEST(SystemRoots, FilesComeInOpenSslsOrderUnderTheNamesItLooksUp) {
  TempFolder root;
  const auto bundle = root.write("bundle.pem", "x");
  std::filesystem::create_directories(root.path() / "one");
  std::filesystem::create_directories(root.path() / "two");
  for (const char* name : {"one/bbbbbbbb.1", "one/aaaaaaaa.0", "one/AAAAAAAA.0", "one/aaaaaaaa.r0", "one/ca.pem",
                           "two/0123abcd.10"})
    root.write(name, "x");
  const auto one = root.path() / "one";
  const auto two = root.path() / "two";

  SystemRootFiles found = system_root_files({bundle, {one, two}, true, true});
  // The bundle leads, then the folders in the order given, sorted by name within each, so
  // two/0123abcd.10 stays behind the files of `one`. A name needs eight lowercase hex digits and a
  // number of one or more digits, which leaves out AAAAAAAA.0, aaaaaaaa.r0 and ca.pem.
  EXPECT_EQ(found.files, (Paths{bundle, one / "aaaaaaaa.0", one / "bbbbbbbb.1", two / "0123abcd.10"}));
  EXPECT_TRUE(found.errors.empty());

  // What a person named and is not there is read (and its failure told); a default is optional.
  const auto absent = root.path() / "absent";
  found = system_root_files({absent / "roots.pem", {absent, two}, true, true});
  // The missing file stays listed without an error here, leaving the failure to whoever reads it;
  // the missing folder can't be listed, so it gives the one error, and `two` is still searched.
  EXPECT_EQ(found.files, (Paths{absent / "roots.pem", two / "0123abcd.10"}));
  // An assert, because the next line indexes the first error.
  ASSERT_EQ(found.errors.size(), 1u);
  EXPECT_TRUE(found.errors[0].starts_with(absent.string() + ": ")) << found.errors[0];
  // The same paths, now flagged as defaults: both missing ones are passed over silently.
  found = system_root_files({absent / "roots.pem", {absent, two}, false, false});
  EXPECT_EQ(found.files, (Paths{two / "0123abcd.10"}));
  EXPECT_TRUE(found.errors.empty());
}

}  // namespace
}  // namespace qvr::platform
