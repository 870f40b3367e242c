/*
 * Checks the marker kept as library.json in a library folder, the errors of working with such a
 * folder, and the reading of a lease record. Markers go through encode and decode as text, so no
 * folder needs to exist; the path given serves the error sentences. Errors are examined in two
 * parts, the context sentence and the cause, and then as the joined string. Marker and lease tests
 * share one fixed moment, 2024-03-05T14:07:09Z.
 */
#include <gtest/gtest.h>

#include <system_error>

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/storage/lease_doc.hpp"
#include "qvr-connect/desktop/library_records.hpp"
#include "tabrix-testing/dataset_fixtures.hpp"

namespace tabrix::core {
namespace {

using namespace qvr::connect;

// The result is dereferenced without a check while the program starts, so the constant must be a
// time that UtcDateTime can hold. It is 1709647629 in Unix seconds, the number that the lease test
// offers as an integer and sees refused.
const UtcDateTime kMarch5At = *UtcDateTime::from_unix_seconds(test::kMarch5);

TEST(LibraryMarker, WrittenIndentedAndReadInEitherForm) {
  const LibraryMarker marker{1, 3, "Sales", kMarch5At};
  const std::string text = encode_library_marker(marker);
  EXPECT_EQ(text,
            "{\n  \"formatVersion\": 1,\n  \"workspaceId\": 3,\n  \"workspaceName\": \"Sales\",\n"
            "  \"createdAt\": \"2024-03-05T14:07:09Z\"\n}");
  EXPECT_EQ(decode_library_marker("/libs/sales", text).value(), marker);
  // The array form follows the order of the fields, and 15:07:09 at +01:00 is the same moment as
  // 14:07:09Z, so the markers compare equal.
  EXPECT_EQ(decode_library_marker("/libs/sales", R"([1,3,"Sales","2024-03-05T15:07:09+01:00"])").value(), marker);
  // The format version is passed on unchecked.
  for (std::uint32_t version : {2u, 4294967295u}) {
    // The space after the closing brace is deliberate: white space may follow the marker, while
    // anything else, such as the {} in the next test, counts as trailing characters.
    const std::string with_version =
        R"({"formatVersion":)" + std::to_string(version) + R"(,"workspaceId":3,"workspaceName":"Sales","createdAt":"2024-03-05T14:07:09Z"} )";
    EXPECT_EQ(decode_library_marker("/libs/sales", with_version).value(), (LibraryMarker{version, 3, "Sales", kMarch5At}));
  }
}

TEST(LibraryMarker, EveryReadingFailureIsADamagedMarkerWithTheReadingErrorAsCause) {
  struct Case {
    std::string_view text;
    std::string_view cause;
  } cases[] = {
      {R"({"formatVersion":4294967296,"workspaceId":3,"workspaceName":"Sales","createdAt":"2024-03-05T14:07:09Z"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {R"({"formatVersion":1,"workspaceId":3,"createdAt":"2024-03-05T14:07:09Z"})",
       "missing field `workspaceName` at line 1 column 70"},
      {R"({"formatVersion":1,"workspaceId":3,"workspaceName":"Sales","createdAt":"2024-03-05T14:07:09Z"}{})",
       "trailing characters at line 1 column 95"},
      {R"({"formatVersion":1,"workspaceId":3,"workspaceName":"Sales","createdAt":"2024-03-05"})",
       "premature end of input at line 1 column 83"},
      {R"([1,3,"Sales"])", "invalid length 3, expected struct LibraryMarker with 4 elements at line 1 column 13"},
      {R"("Sales")", "invalid type: string \"Sales\", expected struct LibraryMarker at line 1 column 7"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // The folder's path goes in and the context names library.json inside it, the same for every
  // kind of damage; what went wrong is told by the cause alone, with its line and column.
  for (const auto& c : cases) {
    auto read = decode_library_marker("/libs/sales", c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().context, "/libs/sales/library.json is damaged") << c.text;
    // Must hold before the next line, because std::get throws if the cause is of another kind.
    ASSERT_TRUE(std::holds_alternative<json::Error>(read.error().cause)) << c.text;
    EXPECT_EQ(std::get<json::Error>(read.error().cause).to_string(), c.cause) << c.text;
  }
}

// These errors name the path exactly as given; unlike the decoder, they add no file name to it.
TEST(LibraryMarker, FolderOperationErrorsPutTheirContextBeforeTheCause) {
  // One error code serves all rows, since the sentence is what differs between them.
  const auto missing = std::make_error_code(std::errc::no_such_file_or_directory);
  struct Case {
    LibraryFolderError error;
    std::string_view context;
  } cases[] = {
      {LibraryFolderError::not_a_library_folder("/libs/x", missing), "/libs/x is not a library folder"},
      {LibraryFolderError::could_not_create("/libs/new", missing), "could not create /libs/new"},
      {LibraryFolderError::could_not_write("/libs/new/library.json", missing), "could not write /libs/new/library.json"},
      {LibraryFolderError::could_not_remove("/libs/old/a.bin", missing), "could not remove /libs/old/a.bin"},
      {LibraryFolderError::could_not_copy("/libs/old/b.bin", missing), "could not copy /libs/old/b.bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.context, c.context);
    EXPECT_EQ(c.error.cause, LibraryFolderError::Cause(missing));
    // The system's wording varies by platform, so it is taken from the code and not written out.
    EXPECT_EQ(c.error.to_string(), std::string(c.context) + ": " + missing.message());
  }
}

TEST(LibraryMarker, RefusalsWithoutACauseAreTheirSentenceAlone) {
  const std::pair<LibraryFolderError, std::string_view> cases[] = {
      {LibraryFolderError::cloud_synced("/h/Dropbox/l"),
       "/h/Dropbox/l is inside a cloud-synced folder (OneDrive, Dropbox, Google Drive or iCloud). A library there "
       "would be corrupted by the sync; choose a local folder or a network share"},
      {LibraryFolderError::no_exclusive_creation("/nfs/l"),
       "/nfs/l does not support exclusive file creation (an NFS v3 mount or an old NAS?). Libraries need SMB 3 or "
       "NFS v4"},
      {LibraryFolderError::holds_other_files("/l"), "/l already holds other files; choose an empty folder for the library"},
      {LibraryFolderError::other_workspace("/l", "Sales"),
       "/l is the library of another workspace (Sales); choose an empty folder or that workspace's own"},
  };
  for (const auto& [error, text] : cases) {
    // An empty cause is what makes to_string stop after the sentence, without a colon.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(error.cause)) << text;
    EXPECT_EQ(error.to_string(), text);
  }
  // Two further cases with a cause: the first joins sentence and cause with a colon, the second
  // has no sentence, so the system's message stands alone.
  const auto denied = std::make_error_code(std::errc::permission_denied);
  EXPECT_EQ(LibraryFolderError::cannot_be_written("/l", denied).to_string(), "/l cannot be written: " + denied.message());
  EXPECT_EQ(LibraryFolderError::io(denied).to_string(), denied.message());
}

// Neither field has a default, and the expiry must be an RFC 3339 string; a count of seconds is
// refused.
TEST(LeaseDocRead, BothKeysRequiredInEitherForm) {
  EXPECT_EQ(json::read_json_text<LeaseDoc>(R"(["h","2024-03-05T14:07:09Z"])").value(), (LeaseDoc{"h", kMarch5At}));
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"holder":"h"})", "missing field `expiresAt` at line 1 column 14"},
      {R"({"holder":"h","expiresAt":"soon"})", "input contains invalid characters at line 1 column 32"},
      {R"({"holder":"h","expiresAt":1709647629})",
       "invalid type: integer `1709647629`, expected an RFC 3339 formatted date and time string at line 1 column 36"},
      {R"(["h"])", "invalid length 1, expected struct LeaseDoc with 2 elements at line 1 column 5"},
      {"null", "invalid type: null, expected struct LeaseDoc at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto read = json::read_json_text<LeaseDoc>(c.text);
    // If a bad text were accepted, "read" would be compared with the expected message, so the row
    // fails without touching an error that is not there.
    EXPECT_EQ(read ? "read" : read.error().to_string(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace tabrix::core
