// The synchronous commands through the dispatcher, over a real local API and desktop state on a
// temporary data folder: exact answers and errors, the file-carrying commands' headers before
// their bodies, and the store and folders left as the edge cases say.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ipc/shell_world.hpp"
#include "platform/secret_bytes.hpp"
#include "qvr-desktop-core/desktop/background_settings.hpp"
#include "qvr-desktop-core/connections/connection_secrets.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace qvr::shell {
namespace {

namespace fs = std::filesystem;
using test::json_call;
using test::raw_call;
using test::ShellWorld;
using test::failure;
using test::success;
using test::bytes;

// The message is pasted into the JSON as it is, so it must hold no quote or backslash.
IpcAnswer bad_request(std::string_view message) {
  return failure(fmt::format(R"({{"code":"badRequest","message":"{}"}})", message));
}

// Binary mode keeps each byte as it is on disk. A file that cannot be opened reads as an empty
// string, so a missing file shows up as a mismatch in the comparison.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each refused call has one thing more in order than the one before it, so the error it gets shows
// which check comes first.
TEST(RawBodyCommands, ReadTheirHeadersBeforeTheirBodies) {
  ShellWorld world;
  // The body is wrong as well, being JSON and not bytes, yet the answer names the header: the
  // header is looked at first.
  EXPECT_EQ(world.answer(json_call("recovery_save", "{}")), bad_request("missing x-qvr-id"));
  EXPECT_EQ(world.answer(raw_call("recovery_save", "copy", {{"x-qvr-id", "r-1"}})), success("null"));
  const IpcAnswer listed = world.call("recovery_list", "{}");
  // The rest of the entry is the time it was saved, which differs from run to run, so only the
  // part before it is compared. The path is empty because the call sent an id and no path.
  EXPECT_TRUE(listed.body.starts_with(R"([{"id":"r-1","path":"","savedAt":")")) << listed.body;
  EXPECT_EQ(world.call("recovery_read", R"({"id":"r-1"})"), bytes("copy"));

  const fs::path docs = world.scratch() / "docs";
  fs::create_directories(docs);
  // The header carries the path percent-encoded: a%20b.qvrr in it stands for the file "a b.qvrr"
  // on disk. The later checks look for the decoded name.
  const std::string target = (docs / "a%20b.qvrr").string();
  EXPECT_EQ(world.answer(json_call("document_write", "{}")), bad_request("missing x-qvr-path"));
  // With the header present, the kind of the body is the next thing refused.
  IpcCall json_body = json_call("document_write", "{}");
  json_body.headers = {{"x-qvr-path", target}};
  EXPECT_EQ(world.answer(std::move(json_body)), bad_request("send the file as bytes"));
  // A control character makes the header's value unusable, and the answer is the same as for a
  // header that was not sent.
  EXPECT_EQ(world.answer(raw_call("document_write", "x", {{"x-qvr-path", target + "\x01"}})),
            bad_request("missing x-qvr-path"));
  // Checked before the first good write, so it covers the refused calls above: none of them
  // created the file.
  EXPECT_FALSE(fs::exists(docs / "a b.qvrr"));

  // The header's name is sent in mixed case here and in lower case above, and both have to be
  // found.
  EXPECT_EQ(world.answer(raw_call("document_write", "first bytes", {{"X-Qvr-Path", target}})), success("null"));
  EXPECT_EQ(file_text(docs / "a b.qvrr"), "first bytes");
  // From here on the path is the decoded one, since the JSON commands take a path as plain text
  // and not percent-encoded.
  const std::string written = (docs / "a b.qvrr").string();
  EXPECT_EQ(world.call("document_read", fmt::format(R"({{"path":"{}"}})", written)), bytes("first bytes"));
  const IpcAnswer recent = world.call("recent_list", "{}");
  // The name shown is the file's name without its extension. The time of opening follows, so the
  // comparison stops before it.
  EXPECT_TRUE(recent.body.starts_with(fmt::format(R"([{{"path":"{}","name":"a b","openedAt":")", written)))
      << recent.body;
  EXPECT_EQ(world.call("recent_forget", fmt::format(R"({{"path":"{}"}})", written)), success("null"));
  // The list is empty after one path is forgotten, so the write and the read of that file left
  // nothing else in it.
  EXPECT_EQ(world.call("recent_list", "{}"), success("[]"));

  EXPECT_EQ(world.call("recovery_discard", R"({"id":"r-1"})"), success("null"));
  EXPECT_EQ(world.call("recovery_list", "{}"), success("[]"));
}

// The checks run in order: the header is there, the body is bytes, the workspace is a number, and
// then its library is looked up.
TEST(RawBodyCommands, AReportFileIsAddedFromBytesToTheWorkspaceItsHeaderNames) {
  ShellWorld world;
  EXPECT_EQ(world.answer(json_call("document_add_to_library", "{}")), bad_request("missing x-qvr-workspace"));
  IpcCall json_body = json_call("document_add_to_library", "{}");
  json_body.headers = {{"x-qvr-workspace", "99"}};
  EXPECT_EQ(world.answer(std::move(json_body)), bad_request("send the file as bytes"));
  // The whole value has to be a number: "9a" is refused and not read as 9.
  EXPECT_EQ(world.answer(raw_call("document_add_to_library", "PK", {{"x-qvr-workspace", "9a"}})),
            bad_request("bad workspace"));
  // A sign and leading zeros are accepted, so "+0099" gets past the number check and fails only at
  // the library. The two bytes "PK" are no complete report, yet the answer is about the library,
  // which is therefore settled before the content is judged.
  EXPECT_EQ(world.answer(raw_call("document_add_to_library", "PK", {{"X-Qvr-Workspace", "+0099"}})).body,
            R"({"code":"noLibrary","message":"This library belongs to the members of its workspace: sign in as one )"
            R"(of them to open it."})");
}

// The name is checked by a program outside this code, so a mistake made the same way in writing
// and in reading back cannot hide.
TEST(RawBodyCommands, APercentEncodedNameIsTheFileThePythonListingShows) {
  if (!tabrix::core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  ShellWorld world;
  const fs::path docs = world.scratch() / "named";
  fs::create_directories(docs);
  // The length is given because the text starts with a zero byte, at which a plain C string would
  // end. The 15 are the two raw bytes and the 13 characters of " report bytes".
  const std::string sent("\x00\xff report bytes", 15);
  EXPECT_EQ(world.answer(raw_call("document_write", sent, {{"x-qvr-path", (docs / "caf%C3%A9.qvrr").string()}})),
            success("null"));
  // os.fsencode gives the names as the raw bytes on disk, whatever the locale. The folder is put
  // between single quotes for the shell, so its path must not contain one.
  const auto listing = tabrix::core::test::run_program(
      "python3 -c 'import os,sys; sys.stdout.buffer.write(os.fsencode(\"\\n\".join(os.listdir(sys.argv[1]))))' '" +
      docs.string() + "'");
  ASSERT_TRUE(listing.has_value());
  // %C3%A9 became the two UTF-8 bytes of one letter. As the listing is compared whole, it also
  // shows that no temporary file and no file with the undecoded name was left beside it.
  EXPECT_EQ(*listing, "caf\xc3\xa9.qvrr");
  EXPECT_EQ(file_text(docs / "caf\xc3\xa9.qvrr"), sent);
}

// One world serves all the steps, so their order matters: the libraries listed below come from the
// identity that was set before them.
TEST(SyncCommands, AnswerTheirRecordsAndErrorsExactly) {
  ShellWorld world;
  EXPECT_EQ(world.call("identity_status", "{}"), success(R"({"identity":null,"signedIn":false})"));
  constexpr std::string_view kAnn =
      R"({"userId":7,"name":"Ann","workspaces":[{"workspaceId":3,"name":"Sales","role":"editor"}]})";
  // The identity comes back in its written form, every member of a workspace written.
  const std::string written = R"({"identity":{"userId":7,"name":"Ann","workspaces":[{"workspaceId":3,"name":"Sales",)"
                              R"("role":"editor","ownerId":null,"saveAsDataset":false}]},"signedIn":true})";
  EXPECT_EQ(world.call("identity_set", fmt::format(R"({{"identity":{}}})", kAnn)), success(written));
  EXPECT_EQ(world.call("identity_status", "{}"), success(written));
  const IpcAnswer libraries = world.call("library_list", "{}");
  // The folder in the middle depends on the computer, so only the two ends of the answer are
  // compared.
  EXPECT_TRUE(libraries.body.starts_with(R"([{"workspaceId":3,"workspaceName":"Sales","folder":")")) << libraries.body;
  EXPECT_TRUE(libraries.body.ends_with(R"(","mounted":false,"shared":false,"exists":false}])")) << libraries.body;

  // One id has a slash and the other is 65 characters long. Both are refused as ids and not
  // reported as copies that were not found.
  for (const std::string& id : {std::string("a/b"), std::string(65, 'a')}) {
    EXPECT_EQ(world.call("recovery_read", fmt::format(R"({{"id":"{}"}})", id)), bad_request("bad recovery id")) << id;
  }
  EXPECT_EQ(world.call("writeback_state", R"({"writebackRunId":99})"),
            failure(R"({"code":"notFound","message":"There is no write-back run 99 in this session."})"));
  // The numbers count up from just above 9000000000000, and each call takes a new one, so two new
  // stagings never share an id.
  EXPECT_EQ(world.call("staging_new", "{}"), success("9000000000001"));
  EXPECT_EQ(world.call("staging_new", "{}"), success("9000000000002"));

  // Taking the files also empties the queue: the first call gets both in the order they were
  // added, the second gets an empty list and not an error.
  const std::vector<std::string> files = {"/x/a.qvrr", "/x/b.qvrr"};
  world.desktop().add_pending_files(files);
  EXPECT_EQ(world.call("host_take_pending_files", "{}"), success(R"(["/x/a.qvrr","/x/b.qvrr"])"));
  EXPECT_EQ(world.call("host_take_pending_files", "{}"), success("[]"));

  // The path is never created. The error repeats it in full, so it is built from the same string
  // as the call.
  const std::string missing = (world.scratch() / "nothing").string();
  EXPECT_EQ(world.call("folder_read", fmt::format(R"({{"path":"{}"}})", missing)),
            failure(fmt::format(R"({{"code":"notFound","message":"{} is not a folder"}})", missing)));
}

// Both calls pass the same connection and differ in their text, so it is the DELETE that turns the
// answer into a refusal.
TEST(SyncCommands, ApproveATypedReadAndRefuseATextThatWrites) {
  ShellWorld world;
  constexpr std::string_view kConnection = R"({"sourceType":"postgresql","host":"db","database":"sales"})";
  const IpcAnswer approved = world.call(
      "typed_text_approve",
      fmt::format(R"({{"connection":{},"name":"By region","text":"SELECT 1","parameters":[]}})", kConnection));
  ASSERT_EQ(approved.kind, IpcAnswerKind::Success) << approved.body;
  // The hash itself is not compared, only that the answer opens with one and names the statement's
  // kind further on.
  EXPECT_TRUE(approved.body.starts_with(R"({"textHash":")")) << approved.body;
  EXPECT_NE(approved.body.find(R"("statementKind":"select")"), std::string::npos) << approved.body;
  const IpcAnswer refused = world.call(
      "typed_text_approve",
      fmt::format(R"({{"connection":{},"name":"x","text":"DELETE FROM t","parameters":[]}})", kConnection));
  EXPECT_EQ(refused.kind, IpcAnswerKind::Failure);
  EXPECT_TRUE(refused.body.starts_with(R"({"code":"textRefused",)")) << refused.body;
}

// No identity is set in this world, so the commands act as account 0, the number the direct reads
// and writes of the store below use.
TEST(SecretCommands, StoreUnderTheActingAccountAndRefuseBadIdsWithoutTouchingTheStore) {
  ShellWorld world;
  // An id of 129 characters and one of spaces alone are both refused with the same message.
  for (const std::string& id : {std::string(129, 'c'), std::string("   ")}) {
    EXPECT_EQ(world.call("secret_set", fmt::format(R"({{"connectionId":"{}","password":"pw"}})", id)),
              bad_request("bad connection id"));
  }
  // The store counts its changes, so zero shows that the refused ids never got as far as a write.
  EXPECT_EQ(world.credentials().changes, 0);
  const int changes_before = world.credentials().changes;

  {
    // The password read out of the call lives in a secret, wiped when it goes, on both paths.
    platform::SecretReleaseLog log({"s3cret-pw"});
    EXPECT_EQ(world.call("secret_set", R"({"connectionId":"   ","password":"s3cret-pw"})"), bad_request("bad connection id"));
    EXPECT_EQ(world.call("secret_set", R"({"connectionId":"c0","password":"s3cret-pw"})"), success("null"));
    const auto releases = log.releases();
    // At least two: one from the refused call and one from the stored one. More are allowed, since
    // a call may hold the password in more than one secret.
    EXPECT_GE(std::ranges::count_if(releases, [](const auto& r) { return r.held_watched; }), 2);
    for (const auto& release : releases) EXPECT_EQ(release.after, std::string(release.after.size(), '\0'));
  }
  EXPECT_EQ(world.credentials().changes, changes_before + 1) << "only the good id was stored";
  EXPECT_EQ(world.call("secret_set", R"({"connectionId":"c1","password":" pw "})"), success("null"));
  // Read from the store directly, because the commands used here only tell whether a password
  // exists and do not give it back.
  const auto stored = desktop::read_connection_secret(world.credentials(), "c1", 0);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->view(), " pw ") << "kept as sent, not trimmed";
  EXPECT_EQ(world.call("secret_has", R"({"connectionId":"c1"})"), success("true"));
  EXPECT_EQ(world.call("secret_clear", R"({"connectionId":"c1"})"), success("null"));
  EXPECT_EQ(world.call("secret_has", R"({"connectionId":"c1"})"), success("false"));
  // Clearing a password that is already gone succeeds, so a caller need not ask first.
  EXPECT_EQ(world.call("secret_clear", R"({"connectionId":"c1"})"), success("null"));

  // The same connection id under account 5 is a different entry: secret_has answers false until
  // one is stored under account 0 as well.
  ASSERT_TRUE(desktop::write_connection_secret(world.credentials(), "c2", 5, platform::SecretBytes("pw")));
  EXPECT_EQ(world.call("secret_has", R"({"connectionId":"c2"})"), success("false"));
  ASSERT_TRUE(desktop::write_connection_secret(world.credentials(), "c2", 0, platform::SecretBytes("pw")));
  EXPECT_EQ(world.call("secret_has", R"({"connectionId":"c2"})"), success("true"));
}

// The same close command is sent twice and answers null both times, so only the list of open
// libraries shows whether it closed anything.
TEST(SyncCommands, CloseAScheduledLibraryOnlyOnceKeepRunningIsOff) {
  ShellWorld world;
  const fs::path folder = world.scratch() / "sales-library";
  auto opened = boost::asio::co_spawn(world.io(), world.api().open_library("Sales", folder, 7), boost::asio::use_future).get();
  ASSERT_TRUE(opened.has_value());
  world.desktop().set_scheduled_library(7, true);
  // Asks the API afresh each time it is called. Exactly one entry counts as open, so a library
  // listed twice would fail too.
  const auto open = [&] { return std::ranges::count(world.api().list_open_libraries(), 7u) == 1; };

  EXPECT_EQ(world.call("library_close", R"({"workspaceId":7})"), success("null"));
  EXPECT_TRUE(open()) << "keep-running unset keeps a scheduled library open";
  // The refusal to remove the folder confirms from another command that the library is still in
  // use after the first close.
  EXPECT_EQ(world.call("library_remove_folder", fmt::format(R"({{"folder":"{}"}})", folder.string())),
            failure(R"({"code":"inUse","message":"That library is open; close it first."})"));

  (void)world.desktop().change_background_settings(qvr::desktop::BackgroundSettingsChange{false, {}, {}});
  // The first member of the change, false, switched keep-running off, and the library is still
  // marked as scheduled. That setting alone makes this close take effect.
  EXPECT_EQ(world.call("library_close", R"({"workspaceId":7})"), success("null"));
  EXPECT_FALSE(open());
}

// The command names no window in its arguments; the log shows that the print went to "main", the
// window the call came from.
TEST(SyncCommands, PrintTheCallingWindowAndAnswerThePrintError) {
  ShellWorld world;
  world.handle().add_window({"main"});
  EXPECT_EQ(world.call("window_print", "{}"), success("null"));
  // From here the fake handle fails each print with this text, which has to arrive unchanged as
  // the error's message.
  world.handle().fail_print("no printer is set up");
  EXPECT_EQ(world.call("window_print", "{}"), failure(R"({"code":"print","message":"no printer is set up"})"));
  // The failed print is logged like the good one, so two equal entries mean that each call reached
  // the window once and none was repeated.
  const std::vector<testing::FakeAction> printed = {{"print", "main", ""}, {"print", "main", ""}};
  EXPECT_EQ(world.handle().log_of("print"), printed);
}

}  // namespace
}  // namespace qvr::shell
