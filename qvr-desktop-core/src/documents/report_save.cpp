/*
 * Saves a report by checking its texts, writing it through a temporary file beside the destination
 * and then noting it as recent. Saves that use the same temporary file take turns across the
 * process, so two of them can't write into it at once. The check and the disk work run on the
 * blocking pool, which gives two layers of result: the outer says whether the call itself ran
 * through, the inner what it found.
 */
#include "qvr-desktop-core/documents/report_save.hpp"

#include <functional>
#include <memory>
#include <utility>

#include "platform/atomic_replace.hpp"
#include "platform/keyed_mutex.hpp"
#include "qvr-desktop-core/command_error.hpp"
#include "qvr-desktop-core/documents/documents.hpp"
#include "qvr-desktop-core/typed/typed_texts.hpp"

namespace qvr::desktop {
namespace {

namespace fs = std::filesystem;
using qvr::connect::CmdError;

// One per process: saves from every state and task meet here, since they meet at the same files.
platform::KeyedAsyncMutex& save_turns() {
  static platform::KeyedAsyncMutex turns;
  return turns;
}

// `/a/b/` and `/a/..` name a folder, not a file to replace.
bool names_a_report_file(const fs::path& destination) {
  const fs::path name = destination.filename();
  return !name.empty() && name != "." && name != "..";
}

}  // namespace

fs::path report_save_temp_path(const fs::path& destination) {
  // The extension is replaced whatever it is, so `sales.qvrr` and `sales.txt` both give
  // `sales.qvrr.saving`. That is why save_report_file takes its turn by this path and not by the
  // destination.
  fs::path temp = destination;
  temp.replace_extension(".qvrr.saving");
  return temp;
}

boost::asio::awaitable<std::expected<void, CmdError>> save_report_file(DesktopState& state,
                                                                     platform::BlockingPool& pool,
                                                                     fs::path destination, std::string bytes) {
  // The calls own what they read: a call handed to the pool runs to its end even when this
  // coroutine is gone.
  const auto file = std::make_shared<const std::string>(std::move(bytes));
  auto checking = pool.run([file] { return check_report_file_typed_texts(*file); });
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(command_error_failed(checked.error().message));
  if (!*checked) co_return std::unexpected(std::move(checked->error()));
  if (!names_a_report_file(destination)) {
    co_return std::unexpected(command_error_io(std::make_error_code(std::errc::is_a_directory)));
  }

  const fs::path temp = report_save_temp_path(destination);
  // Keys are hashes: two destinations that share one only wait for each other.
  auto turn = save_turns().lock(std::hash<std::string>{}(temp.native()));
  platform::KeyedMutexGuard held = co_await std::move(turn);
  auto writing = pool.run([file, destination, temp, files = &state.file_system()] {
    platform::AtomicReplaceOptions options;
    options.file_system = files;
    return platform::atomic_replace(destination, temp, *file, options);
  });
  auto written = co_await std::move(writing);
  // Released as soon as the write has ended, so the next save of this file needn't wait for the
  // recent list.
  held.unlock();
  if (!written) co_return std::unexpected(command_error_failed(written.error().message));
  if (!*written) co_return std::unexpected(command_error_io(written->error().error));

  // `state` is captured by reference, so it must outlive the pool call, even if this coroutine is
  // dropped meanwhile.
  auto noting = pool.run([&state, destination] { note_recent_document(state, destination.native()); });
  auto noted = co_await std::move(noting);
  if (!noted) co_return std::unexpected(command_error_failed(noted.error().message));
  co_return std::expected<void, CmdError>{};
}

boost::asio::awaitable<std::expected<void, CmdError>> document_write(DesktopState& state,
                                                                   platform::BlockingPool& pool,
                                                                   CommandRequest request) {
  // Path and body are both taken from the request before anything is written, so a missing header
  // or a bad body ends here.
  auto encoded = required_header(request, kDocumentPathHeader);
  if (!encoded) co_return std::unexpected(std::move(encoded.error()));
  fs::path destination(decoded_path(*encoded));
  auto bytes = take_raw_body(request);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto saving = save_report_file(state, pool, std::move(destination), std::move(*bytes));
  co_return co_await std::move(saving);
}

}  // namespace qvr::desktop
