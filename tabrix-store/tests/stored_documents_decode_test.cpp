// One decoder for every stored document type: the document's one value, then only white space; a
// failure is the corrupt-document error naming the path.
#include <gtest/gtest.h>

#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/storage/pins.hpp"
#include "tabrix-core/report/report_manifest.hpp"
#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-core/dataset/schedule.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::store {
namespace {

using core::Pins;
using core::Pointer;

template <class T>
std::string decode_error(std::string_view path, std::string_view bytes) {
  auto r = decode_json<T>(path, bytes);
  return r ? "decoded" : r.error().to_string();
}

TEST(StoredDocumentDecode, TrailingWhiteSpaceIsAcceptedAndAnythingElseRefused) {
  EXPECT_EQ(decode_json<Pointer>("reports/7/pointer.json", "{\"manifest\":3}\n \n\t\r\n").value(), Pointer{3});
  EXPECT_EQ(decode_json<Pins>("datasets/4/pins.json", " [7]\n").value(), (Pins{7, {}, {}, {}, {}, {}, 2, 1}));
  EXPECT_EQ(decode_json<core::JobsDocument>("jobs.json", "{}").value(), core::JobsDocument{});
  EXPECT_EQ(decode_json<core::RowAccessDoc>("datasets/4/row-access.json", "[]").value(), core::RowAccessDoc{});

  struct Case {
    std::string (*decode)(std::string_view, std::string_view);
    std::string_view path;
    std::string_view bytes;
    std::string_view error;
  } cases[] = {
      {decode_error<Pointer>, "reports/7/pointer.json", "{}", "corrupt json at reports/7/pointer.json: missing field `manifest` at line 1 column 2"},
      {decode_error<Pointer>, "reports/7/pointer.json", "{\"manifest\":3}{\"manifest\":4}",
       "corrupt json at reports/7/pointer.json: trailing characters at line 1 column 15"},
      {decode_error<Pins>, "datasets/4/pins.json", "{\"current\":1}\n;",
       "corrupt json at datasets/4/pins.json: trailing characters at line 2 column 1"},
      {decode_error<Pins>, "datasets/4/pins.json", "", "corrupt json at datasets/4/pins.json: EOF while parsing a value at line 1 column 0"},
      {decode_error<core::JobsDocument>, "jobs.json", "[]", "corrupt json at jobs.json: invalid type: sequence, expected a map at line 1 column 0"},
      {decode_error<core::DatasetManifest>, "datasets/4/manifests/00000000000000000001.json", "\n\n  ",
       "corrupt json at datasets/4/manifests/00000000000000000001.json: EOF while parsing a value at line 3 column 2"},
      {decode_error<core::RowAccessDoc>, "datasets/4/row-access.json", "7",
       "corrupt json at datasets/4/row-access.json: invalid type: integer `7`, expected struct RowAccessDoc at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.path, c.bytes), c.error) << c.bytes;
}

}  // namespace
}  // namespace tabrix::store
