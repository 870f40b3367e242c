/*
 * Simulates power loss on a real folder. Operations act on the disk at once, while `nodes_` holds
 * a second picture of what would survive: file bytes enter it when the file is synced, names when
 * their folder is synced. `live_` ties a file's device and inode to its node, so a rename does not
 * lose it. Changing operations pass `admit`, which counts them and can stop or fail a chosen one,
 * and are written to the journal. A test arms a stop, runs its code until the stop, then restarts
 * from the surviving picture or from the disk as it stands.
 */
#include "tabrix-testing/power_loss_file_system.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace qvr::platform::test {

namespace {

// Drops a trailing slash so that equal folders compare equal: "/a/b/" becomes "/a/b", while "/"
// stays as it is.
std::filesystem::path normal_absolute(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::path out = std::filesystem::absolute(path, ignored).lexically_normal();
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
  return out;
}

// Where a descriptor's file is named now; empty when the system does not say.
std::filesystem::path descriptor_path(int fd) {
  std::error_code err;
  std::filesystem::path named = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), err);
  if (err) return {};
  constexpr std::string_view kDeleted = " (deleted)";
  std::string text = named.native();
  // Linux marks an unlinked file this way; "/r/a.tmp (deleted)" is cut back to "/r/a.tmp" so that
  // the journal shows the name it had.
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  return text;
}

}  // namespace

// Keeps the root both as given and with links resolved, because paths read from /proc are resolved
// ones. What is in the folder now counts as durable; the snapshot throws if there is no folder.
PowerLossFileSystem::PowerLossFileSystem(const std::filesystem::path& root)
    : root_(normal_absolute(root)), resolved_root_(std::filesystem::weakly_canonical(root_)), disk_(real_file_system()) {
  std::lock_guard lock(mutex_);
  take_snapshot();
}

PowerLossFileSystem::~PowerLossFileSystem() = default;

std::uint64_t PowerLossFileSystem::operations() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::vector<std::string> PowerLossFileSystem::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

// Operations count from 1 after a snapshot or restart, and 0 switches the stop off. A restart
// clears it, so it has to be armed again afterwards.
void PowerLossFileSystem::stop_at(std::uint64_t k) {
  std::lock_guard lock(mutex_);
  stop_at_ = k;
}

// Fails the one operation with `err` and lets the following ones through, unlike a stop.
void PowerLossFileSystem::fail_at(std::uint64_t k, int err) {
  std::lock_guard lock(mutex_);
  fail_at_ = k;
  fail_error_ = err;
}

bool PowerLossFileSystem::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

// Decides whether an operation may run; the caller holds `mutex_`. With `stop_at_` 3, operations 1
// and 2 run, the third gets EIO, and after it uncounted reads are refused too. If both limits name
// the same operation, the stop wins.
bool PowerLossFileSystem::admit(bool counted, int& err) {
  if (stopped_) {
    err = EIO;
    return false;
  }
  if (!counted) return true;
  ++count_;
  if (stop_at_ != 0 && count_ >= stop_at_) {
    stopped_ = true;
    err = EIO;
    return false;
  }
  if (fail_at_ != 0 && count_ == fail_at_) {
    err = fail_error_;
    return false;
  }
  return true;
}

// Refused operations get no line. As long as none has been refused, the fifth line is operation 5,
// which lets a test pick a number for `stop_at` from the journal of a full run.
void PowerLossFileSystem::note(std::string line) { journal_.push_back(std::move(line)); }

std::optional<std::filesystem::path> PowerLossFileSystem::below_root(const std::filesystem::path& path) const {
  const std::filesystem::path absolute = normal_absolute(path);
  for (const auto& root : {root_, resolved_root_}) {
    const std::filesystem::path relative = absolute.lexically_relative(root);
    // Under root "/r", "/r/a" gives "a" and "/x" gives "../x", which is turned down. The root
    // itself gives "." and so counts as inside.
    if (!relative.empty() && *relative.begin() != "..") return relative;
  }
  return std::nullopt;
}

std::string PowerLossFileSystem::shown(const std::filesystem::path& path) const {
  if (auto relative = below_root(path)) return relative->string();
  return path.string();
}

// Starts a node without bytes, meaning a file whose content was never synced. The disk may reuse
// an inode number after an unlink, so the `live_` entry is overwritten; the old node stays, since
// a synced listing may still hold its index.
std::size_t PowerLossFileSystem::new_node(const FileStatus& st, NodeKind kind) {
  nodes_.push_back(Node{kind, std::nullopt, {}, {}});
  live_[{st.device, st.inode}] = nodes_.size() - 1;
  return nodes_.size() - 1;
}

// Has no case for symbolic links, which would come out as files; `sync_folder` sends new links to
// `snapshot` instead.
std::size_t PowerLossFileSystem::node_of(const FileStatus& st) {
  if (auto at = live_.find({st.device, st.inode}); at != live_.end()) return at->second;
  return new_node(st, st.kind == FileKind::folder ? NodeKind::folder : NodeKind::file);
}

// Records a whole tree as durable, as it is on the disk now. Looking in `live_` first gives two
// hard links to one file the same node.
std::size_t PowerLossFileSystem::snapshot(const std::filesystem::path& path, const FileStatus& st) {
  if (auto at = live_.find({st.device, st.inode}); at != live_.end()) return at->second;
  if (st.kind == FileKind::symbolic_link) {
    const std::size_t id = new_node(st, NodeKind::symbolic_link);
    std::error_code ignored;
    // A link's target is fixed when it is made, so it is recorded at once and needs no sync of its
    // own.
    nodes_[id].target = std::filesystem::read_symlink(path, ignored).native();
    return id;
  }
  if (st.kind == FileKind::folder) {
    const std::size_t id = new_node(st, NodeKind::folder);
    // Collected apart from the node, because the recursion appends to `nodes_` and can move its
    // elements.
    std::map<std::string, std::size_t> entries;
    if (auto names = disk_->list_folder(path)) {
      for (const auto& name : *names) {
        auto child = disk_->status(path / name, false);
        if (child && child->kind != FileKind::other) entries[name] = snapshot(path / name, *child);
      }
    }
    nodes_[id].entries = std::move(entries);
    return id;
  }
  const std::size_t id = new_node(st, NodeKind::file);
  if (auto fd = disk_->open(path, O_RDONLY, 0)) {
    if (auto bytes = read_whole_file(*disk_, *fd)) nodes_[id].bytes = std::move(*bytes);
    (void)disk_->close(*fd);
  }
  return id;
}

// Starts over with the disk as the durable state, and clears the journal, the count and the armed
// limits. The caller holds `mutex_`.
void PowerLossFileSystem::take_snapshot() {
  nodes_.clear();
  live_.clear();
  journal_.clear();
  count_ = 0;
  stop_at_ = 0;
  fail_at_ = 0;
  stopped_ = false;
  auto st = disk_->status(root_, true);
  if (!st || st->kind != FileKind::folder) throw std::runtime_error("no folder at " + root_.string());
  root_node_ = snapshot(root_, *st);
}

// Empties the root and rebuilds it from the nodes reachable through synced listings. A file that
// was synced while its folder was not is gone; one whose folder was synced but whose bytes were
// not comes back empty.
void PowerLossFileSystem::restart_after_power_loss() {
  std::lock_guard lock(mutex_);
  if (auto names = disk_->list_folder(root_)) {
    for (const auto& name : *names) std::filesystem::remove_all(root_ / name);
  }
  // Remembers where each file node was first written, so that its further names become hard links
  // to it and not copies.
  std::map<std::size_t, std::filesystem::path> made_files;
  std::set<std::size_t> made_folders{root_node_};
  // A folder has one name, but listings synced at different times may each hold it (moved, and
  // only the new parent synced): it comes back under the first, and a cycle cannot form.
  auto rebuild = [&](auto& self, const std::filesystem::path& folder, std::size_t id) -> void {
    for (const auto& [name, child] : nodes_[id].entries) {
      const std::filesystem::path path = folder / name;
      const Node& node = nodes_[child];
      switch (node.kind) {
        case NodeKind::file:
          if (auto made = made_files.find(child); made != made_files.end()) {
            std::filesystem::create_hard_link(made->second, path);
          } else {
            std::ofstream(path, std::ios::binary) << node.bytes.value_or("");
            made_files.emplace(child, path);
          }
          break;
        case NodeKind::folder:
          if (!made_folders.insert(child).second) break;
          std::filesystem::create_directory(path);
          self(self, path, child);
          break;
        case NodeKind::symbolic_link:
          std::filesystem::create_symlink(node.target, path);
          break;
      }
    }
  };
  rebuild(rebuild, root_, root_node_);
  // The rebuilt files have new inodes, so `live_` has to be made anew.
  take_snapshot();
}

// A killed process loses nothing it had written, so the disk stays as it is. The nodes stay too:
// what was not synced before the kill can still be lost in a later power loss.
void PowerLossFileSystem::restart_after_kill() {
  std::lock_guard lock(mutex_);
  journal_.clear();
  count_ = 0;
  stop_at_ = 0;
  fail_at_ = 0;
  stopped_ = false;
}

std::expected<int, int> PowerLossFileSystem::open(const std::filesystem::path& path, int flags, unsigned mode) {
  std::lock_guard lock(mutex_);
  // Opening counts when it can change the disk. Truncation leaves the node's bytes alone, so the
  // old content returns after a power loss unless the file is synced.
  const bool counted = (flags & (O_CREAT | O_TRUNC)) != 0;
  int err = 0;
  if (!admit(counted, err)) return std::unexpected(err);
  const bool may_create = (flags & O_CREAT) != 0;
  // Has to be asked before the open, since afterwards a new file and an old one look alike.
  const bool existed = may_create && disk_->status(path, false).has_value();
  auto fd = disk_->open(path, flags, mode);
  if (counted) note(std::string(may_create ? "create " : "truncate ") + shown(path));
  if (fd && may_create && !existed && below_root(path)) {
    if (auto st = disk_->status(*fd)) new_node(*st, NodeKind::file);
  }
  return fd;
}

// Passes even after a stop, so code under test can still give its descriptors back.
int PowerLossFileSystem::close(int fd) noexcept { return disk_->close(fd); }

// Runs an operation that leaves the durable picture alone. The line is built once the operation is
// admitted and before the call, while the descriptor still has its old name; it stays in the
// journal if the disk then reports an error.
int PowerLossFileSystem::carry_out(const std::function<std::string()>& line, const std::function<int()>& call) {
  std::lock_guard lock(mutex_);
  int err = 0;
  if (!admit(true, err)) return err;
  note(line());
  return call();
}

int PowerLossFileSystem::write_all(int fd, std::string_view bytes) {
  return carry_out([&] { return "write " + shown(descriptor_path(fd)); }, [&] { return disk_->write_all(fd, bytes); });
}

int PowerLossFileSystem::write_all_at(int fd, std::uint64_t offset, std::string_view bytes) {
  return carry_out([&] { return "write " + shown(descriptor_path(fd)) + " at " + std::to_string(offset); },
                   [&] { return disk_->write_all_at(fd, offset, bytes); });
}

std::expected<std::size_t, int> PowerLossFileSystem::read_at(int fd, std::uint64_t offset, std::span<char> into) {
  std::lock_guard lock(mutex_);
  int err = 0;
  if (!admit(false, err)) return std::unexpected(err);
  return disk_->read_at(fd, offset, into);
}

std::expected<std::uint64_t, int> PowerLossFileSystem::copy_all(int from, int to) {
  std::lock_guard lock(mutex_);
  int err = 0;
  if (!admit(true, err)) return std::unexpected(err);
  note("copy " + shown(descriptor_path(from)) + " " + shown(descriptor_path(to)));
  return disk_->copy_all(from, to);
}

int PowerLossFileSystem::truncate(int fd, std::uint64_t size) {
  return carry_out([&] { return "truncate " + shown(descriptor_path(fd)) + " to " + std::to_string(size); },
                   [&] { return disk_->truncate(fd, size); });
}

// Both kinds of sync record the file's whole content at this moment, including what other
// descriptors wrote. The caller holds `mutex_`.
int PowerLossFileSystem::sync_descriptor(int fd, bool data_only) {
  int err = 0;
  if (!admit(true, err)) return err;
  const std::filesystem::path named = descriptor_path(fd);
  note((data_only ? "sync data " : "sync ") + shown(named));
  // A sync that fails leaves the bytes of the last good one as the durable content.
  if (int failed = data_only ? disk_->sync_data(fd) : disk_->sync(fd)) return failed;
  auto st = disk_->status(fd);
  if (!st || st->kind != FileKind::regular) return 0;
  // A known file is followed by its inode even after it was moved out of the root or unlinked; an
  // unknown one matters if its name lies inside.
  const bool known = live_.contains({st->device, st->inode});
  if (!known && !below_root(named)) return 0;
  const std::size_t id = node_of(*st);
  // The descriptor may be write-only; the process's own link to it reads whatever it was opened for.
  if (auto reader = disk_->open("/proc/self/fd/" + std::to_string(fd), O_RDONLY, 0)) {
    if (auto bytes = read_whole_file(*disk_, *reader)) nodes_[id].bytes = std::move(*bytes);
    (void)disk_->close(*reader);
  }
  return 0;
}

int PowerLossFileSystem::sync(int fd) {
  std::lock_guard lock(mutex_);
  return sync_descriptor(fd, false);
}

int PowerLossFileSystem::sync_data(int fd) {
  std::lock_guard lock(mutex_);
  return sync_descriptor(fd, true);
}

std::expected<FileStatus, int> PowerLossFileSystem::status(int fd) {
  std::lock_guard lock(mutex_);
  int err = 0;
  if (!admit(false, err)) return std::unexpected(err);
  return disk_->status(fd);
}

std::expected<FileStatus, int> PowerLossFileSystem::status(const std::filesystem::path& path, bool follow_links) {
  std::lock_guard lock(mutex_);
  int err = 0;
  if (!admit(false, err)) return std::unexpected(err);
  return disk_->status(path, follow_links);
}

std::expected<std::vector<std::string>, int> PowerLossFileSystem::list_folder(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  int err = 0;
  if (!admit(false, err)) return std::unexpected(err);
  return disk_->list_folder(folder);
}

int PowerLossFileSystem::make_folder(const std::filesystem::path& folder, unsigned mode) {
  std::lock_guard lock(mutex_);
  int err = 0;
  if (!admit(true, err)) return err;
  note("make folder " + shown(folder));
  if (int failed = disk_->make_folder(folder, mode)) return failed;
  if (below_root(folder)) {
    // The folder starts with no entries, and its own name survives once its parent is synced.
    if (auto st = disk_->status(folder, false)) new_node(*st, NodeKind::folder);
  }
  return 0;
}

// Changes no listing: until the folders concerned are synced, a power loss brings the old name
// back.
int PowerLossFileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return carry_out([&] { return "rename " + shown(from) + " " + shown(to); }, [&] { return disk_->rename(from, to); });
}

int PowerLossFileSystem::link(const std::filesystem::path& from, const std::filesystem::path& to) {
  return carry_out([&] { return "link " + shown(from) + " " + shown(to); }, [&] { return disk_->link(from, to); });
}

int PowerLossFileSystem::unlink(const std::filesystem::path& path) {
  return carry_out([&] { return "unlink " + shown(path); }, [&] { return disk_->unlink(path); });
}

int PowerLossFileSystem::remove_folder(const std::filesystem::path& folder) {
  return carry_out([&] { return "remove folder " + shown(folder); }, [&] { return disk_->remove_folder(folder); });
}

// Makes the folder's names durable but not the content behind them. A file created here and not
// yet synced is listed with a node that has no bytes.
int PowerLossFileSystem::sync_folder(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  int err = 0;
  if (!admit(true, err)) return err;
  note("sync folder " + shown(folder));
  if (int failed = disk_->sync_folder(folder)) return failed;
  if (!below_root(folder)) return 0;
  auto st = disk_->status(folder, true);
  if (!st || st->kind != FileKind::folder) return 0;
  const std::size_t id = node_of(*st);
  std::map<std::string, std::size_t> entries;
  if (auto names = disk_->list_folder(folder)) {
    for (const auto& name : *names) {
      auto child = disk_->status(folder / name, false);
      if (!child || child->kind == FileKind::other) continue;
      if (child->kind == FileKind::symbolic_link && !live_.contains({child->device, child->inode})) {
        entries[name] = snapshot(folder / name, *child);
        continue;
      }
      entries[name] = node_of(*child);
    }
  }
  // Replaces the old listing whole, so names removed or moved away since the last sync vanish from
  // it.
  nodes_[id].entries = std::move(entries);
  return 0;
}

// Flattens a tree into a map that tests can compare. A folder's key ends in "/", which tells an
// empty folder from an empty file, and a link's value is "-> " and its target.
std::map<std::string, std::string> folder_contents(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (auto at = std::filesystem::recursive_directory_iterator(root); at != std::filesystem::recursive_directory_iterator();
       ++at) {
    const std::string relative = at->path().lexically_relative(root).generic_string();
    // Asked first because `is_directory` follows links and would report a link to a folder as a
    // folder.
    if (at->is_symlink()) {
      out[relative] = "-> " + std::filesystem::read_symlink(at->path()).string();
    } else if (at->is_directory()) {
      out[relative + "/"] = "";
    } else {
      std::ifstream in(at->path(), std::ios::binary);
      out[relative] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

}  // namespace qvr::platform::test
