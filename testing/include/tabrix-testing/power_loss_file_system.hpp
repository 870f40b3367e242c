#pragma once
// A file system for crash tests: the machine's own file operations over a real folder, with a
// record, for every file and folder under that folder, of what its last successful sync made
// durable, so that a test can rebuild the folder as a power loss at that moment would leave it.
//
// The model is the strict one that POSIX promises, not the kinder one a journaling file system
// happens to give:
// - a file's bytes are durable as they were at its last `sync` or `sync_data`; a file that was never
//   synced comes back empty;
// - a name exists after the power loss only if the last synced listing of its folder held it: a
//   create, rename, link or unlink in a folder is durable only once `sync_folder` of that folder
//   returned, and a new folder exists only once its parent was synced after it was made;
// - what the folder held when the layer was made (or last restarted) counts as durable.
// A file made under the folder by other means than this layer (a writer that bypasses it) is
// known to the model only by a folder sync that lists it, and then as never synced: it comes back
// empty, which is how a crash suite finds a write path that goes around the layer.
//
// Every call that can change the disk or make something durable is counted: `open` with O_CREAT
// or O_TRUNC, `write_all`, `write_all_at`, `copy_all`, `truncate`, `sync`, `sync_data`, `sync_folder`,
// `make_folder`, `rename`, `link`, `unlink` and `remove_folder`; `sync_all` counts as a `sync` of
// each of its files in turn, so a stop can fall between two of them. A test stops the writer at the k-th
// of them (`stop_at`): that call and every later one, counted or not, fail with EIO and change
// nothing, as if the process had died just before it (`close` still closes the descriptor, so
// nothing leaks). Then it restarts the folder as after a power loss (`restart_after_power_loss`)
// or as after the process was killed (`restart_after_kill`: everything written is kept), and
// opens it again with fresh objects of the code under test. Whatever used the layer before the
// restart must be dropped, not used again.
//
// Runs in the test's own process. Safe from any number of threads: each call holds the layer's
// lock while it runs, so calls through it are serialized (locks taken on its descriptors are not
// its calls and do not hold it).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_system.hpp"

namespace qvr::platform::test {

class PowerLossFileSystem final : public FileSystem {
 public:
  /// Stands over `root`, an existing folder; everything in it now counts as durable.
  explicit PowerLossFileSystem(const std::filesystem::path& root);
  ~PowerLossFileSystem() override;

  [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }

  /// How many counted calls were made since the layer was made or last restarted, the one that
  /// stopped the writer among them.
  [[nodiscard]] std::uint64_t operations() const;
  /// The counted calls that were carried out, in order, one line each ("rename a/x.tmp a/x", paths
  /// below the root): what a failing crash test prints.
  [[nodiscard]] std::vector<std::string> journal() const;
  /// The `k`-th counted call since the start or the last restart (1 for the first) stops the
  /// writer: it and every call after it fail with EIO and change nothing. 0 takes the stop away.
  void stop_at(std::uint64_t k);
  /// The `k`-th counted call alone fails with `err` and changes nothing; the calls after it run.
  void fail_at(std::uint64_t k, int err);
  /// Whether a planned stop was reached.
  [[nodiscard]] bool stopped() const;

  /// Makes the folder hold exactly what a power loss now would leave (see the header comment),
  /// with files of the default permissions, hard links kept as links. Then the layer starts again:
  /// no stop planned, the count at 0, everything in the folder durable.
  void restart_after_power_loss();
  /// Keeps every byte and name the writer made (the system had them; only the process died) and
  /// starts again with no stop planned and the count at 0. What was not durable stays so.
  void restart_after_kill();

  std::expected<int, int> open(const std::filesystem::path& path, int flags, unsigned mode) override;
  int close(int fd) noexcept override;
  int write_all(int fd, std::string_view bytes) override;
  int write_all_at(int fd, std::uint64_t offset, std::string_view bytes) override;
  std::expected<std::size_t, int> read_at(int fd, std::uint64_t offset, std::span<char> into) override;
  std::expected<std::uint64_t, int> copy_all(int from, int to) override;
  int truncate(int fd, std::uint64_t size) override;
  int sync(int fd) override;
  int sync_data(int fd) override;
  std::expected<FileStatus, int> status(int fd) override;
  std::expected<FileStatus, int> status(const std::filesystem::path& path, bool follow_links) override;
  std::expected<std::vector<std::string>, int> list_folder(const std::filesystem::path& folder) override;
  int make_folder(const std::filesystem::path& folder, unsigned mode) override;
  int rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  int link(const std::filesystem::path& from, const std::filesystem::path& to) override;
  int unlink(const std::filesystem::path& path) override;
  int remove_folder(const std::filesystem::path& folder) override;
  int sync_folder(const std::filesystem::path& folder) override;

 private:
  enum class NodeKind { file, folder, symbolic_link };
  // One file or folder as the disk knows it durably. Nodes are never reused: a new file that gets
  // the inode of a removed one is a node of its own, so an old name still durable in some listing
  // keeps the old bytes.
  struct Node {
    NodeKind kind = NodeKind::file;
    /// A file's bytes at its last sync; none when never synced.
    std::optional<std::string> bytes;
    /// A folder's names at its last sync, each with its node.
    std::map<std::string, std::size_t> entries;
    /// A symbolic link's target, durable with its name.
    std::string target;
  };
  using Identity = std::pair<std::uint64_t, std::uint64_t>;

  // Whether the next call may run: false (and `err` set) when the writer is stopped or this
  // counted call is the one to fail. Counts the call when `counted`.
  bool admit(bool counted, int& err);
  void note(std::string line);
  // Runs a counted call that the model needs to know nothing of (its effect is durable only by a
  // later sync), noting `line` in the journal when it is admitted.
  int carry_out(const std::function<std::string()>& line, const std::function<int()>& call);
  [[nodiscard]] std::string shown(const std::filesystem::path& path) const;
  [[nodiscard]] std::optional<std::filesystem::path> below_root(const std::filesystem::path& path) const;
  std::size_t new_node(const FileStatus& st, NodeKind kind);
  // The node of the file or folder with `st`, made as never synced when the model has none.
  std::size_t node_of(const FileStatus& st);
  std::size_t snapshot(const std::filesystem::path& path, const FileStatus& st);
  void take_snapshot();
  int sync_descriptor(int fd, bool data_only);

  std::filesystem::path root_;
  /// The root with its links resolved, as the system names a descriptor's file.
  std::filesystem::path resolved_root_;
  std::shared_ptr<FileSystem> disk_;
  mutable std::mutex mutex_;
  std::vector<Node> nodes_;
  std::map<Identity, std::size_t> live_;
  std::size_t root_node_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t stop_at_ = 0;
  std::uint64_t fail_at_ = 0;
  int fail_error_ = 0;
  bool stopped_ = false;
  std::vector<std::string> journal_;
};

/// What `root` holds, read straight from the disk: each file's path below it ("a/b.json") with its
/// bytes, each folder's path with a "/" at its end ("a/") and no bytes, each symbolic link's path
/// with "-> " and its target. What a crash test compares with what it expects.
[[nodiscard]] std::map<std::string, std::string> folder_contents(const std::filesystem::path& root);

}  // namespace qvr::platform::test
