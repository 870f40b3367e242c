// The write paths the test of the killed program drives, each a `Kind` of one client: the routes
// it writes through, step after step, and the routes it reads its state back with. Every name a
// client makes carries its own prefix, so that clients of one kind share the workspace's documents
// (its folders, reports and catalog) without reading each other's things.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "killed_program_world.hpp"
#include "tabrix-core/json/write.hpp"

namespace tabrix::server::test {

/// The program's answer to `GET target` as JSON; nothing when it does not answer 200 with JSON,
/// which `seen` then holds as unreadable.
inline std::optional<core::json::Value> read_json(Client& client, const std::string& target, Seen& seen) {
  // Both failures, no answer at all and a status other than 200, leave a text in `seen.unreadable`
  // naming the target. A caller can therefore return early on nothing without losing the reason.
  const auto answer = client.call({"GET", target});
  if (!answer || answer->status != 200) {
    seen.unreadable.push_back(target + " answered " +
                              (answer ? std::to_string(answer->status) + " " + answer->body : std::string("nothing")));
    return std::nullopt;
  }
  auto value = json_of(answer->body);
  // The body is cut to 200 characters to keep the report short, and the empty value is still
  // returned, so callers test one optional for every failure.
  if (!value) seen.unreadable.push_back(target + " is not JSON: " + answer->body.substr(0, 200));
  return value;
}

/// The number after `prefix` at the start of `name` and the rest after it; nothing when `name`
/// does not start so.
inline std::optional<std::pair<std::uint64_t, std::string>> numbered(std::string_view name, std::string_view prefix) {
  // With the prefix "f1-", "f1-4b" gives {4, "b"} and "f1-12" gives {12, ""}. The prefixes that
  // carry a client number end in a dash, which keeps client 1 from taking client 12's names:
  // "f12-4" does not start with "f1-".
  if (!name.starts_with(prefix)) return std::nullopt;
  std::size_t at = prefix.size();
  std::uint64_t n = 0;
  const std::size_t start = at;
  while (at < name.size() && name[at] >= '0' && name[at] <= '9') n = n * 10 + static_cast<std::uint64_t>(name[at++] - '0');
  // A prefix with no digit after it is no match, so 0 comes back just for a name that really says
  // 0.
  if (at == start) return std::nullopt;
  return std::pair{n, std::string(name.substr(at))};
}

/// The rows of a records page or export: each line's object, the "__next" line apart; nothing
/// (and `seen` told) when a line does not read or the "__next" line is missing.
inline std::optional<std::vector<core::json::Value>> read_rows(Client& client, const std::string& target, Seen& seen) {
  const auto answer = client.call({"GET", target});
  if (!answer || answer->status != 200) {
    seen.unreadable.push_back(target + " answered " +
                              (answer ? std::to_string(answer->status) + " " + answer->body : std::string("nothing")));
    return std::nullopt;
  }
  std::vector<core::json::Value> rows;
  // Set by the "__next" line, which has to be the last. It tells a complete body from one cut
  // short, whose missing rows would otherwise look like rows the dataset had lost.
  bool ended = false;
  std::istringstream lines(answer->body);
  for (std::string line; std::getline(lines, line);) {
    auto row = json_of(line);
    // `ended` is tested before the line is looked at as a cursor, so a second "__next" line is
    // refused just as a row after the first one is.
    if (!row || ended) {
      seen.unreadable.push_back(target + " has a line that does not read or follows the last: " + line.substr(0, 200));
      return std::nullopt;
    }
    if (member(&*row, "__next") != nullptr) {
      ended = true;
      continue;
    }
    rows.push_back(std::move(*row));
  }
  // A dataset without rows still has its "__next" line and gives an empty vector, which callers
  // can tell from the nothing returned here.
  if (!ended) {
    seen.unreadable.push_back(target + " has no \"__next\" line");
    return std::nullopt;
  }
  return rows;
}

/// Keeps the id that an answer holds under `member_name` (inside its member `within` when given)
/// as `ids[n]`; whether it held one.
inline std::function<bool(const core::json::Value&)> learn_id(std::map<std::uint64_t, std::uint64_t>& ids,
                                                              std::uint64_t n, std::string_view member_name,
                                                              std::string_view within = {}) {
  // The function keeps a reference to `ids` and views of the two names. The map has to outlive it,
  // as a member of the kind does, and the names have to be literals or live as long.
  return [&ids, n, member_name, within](const core::json::Value& answer) {
    const auto id = number_member(within.empty() ? &answer : member(&answer, within), member_name);
    // An id already held for `n` is overwritten. An answer without an id leaves the map alone and
    // makes the function return false.
    if (id) ids[n] = *id;
    return id.has_value();
  };
}

// A fragment of a JSON object, spliced in after the name by the kinds that create datasets. The
// rows of imports and commits fill these two fields, and their reads look for them by name.
inline constexpr std::string_view kKilledFields =
    R"("fields":[{"name":"Region","type":"text"},{"name":"Amount","type":"number"}])";

/// A path over a dataset of its own, made by its first step: the key "dataset" says it is there.
class OnItsDataset : public Kind {
 protected:
  // The name is compared whole in `find_dataset`, so it needs no dash after the client's number:
  // "ra1" and "ra12" differ as they stand.
  OnItsDataset(std::string path, std::string dataset_name) : Kind(std::move(path)), name_(std::move(dataset_name)) {}

  // Id 0 in the target asks for a new dataset. The answer holds the new id inside "schema", unlike
  // the listing, where each dataset has it at the top. The function captures `this`, so the kind
  // must outlive the Write.
  Write dataset_write() {
    return {{"PUT", "/v1/datasets/0", R"({"name":")" + name_ + R"(",)" + std::string(kKilledFields) + "}"},
            {{"dataset", "made"}},
            [this](const core::json::Value& answer) {
              id_ = number_member(member(&answer, "schema"), "datasetId");
              return id_.has_value();
            }};
  }

  /// Finds the dataset by its name when its id is not known (its making went unanswered); whether
  /// it is there.
  bool find_dataset(Client& client, Seen& seen) {
    // The listing is read just while the id is unknown. Once it is known the dataset counts as
    // made without another look, and a loss would have to show in the caller's own reads through
    // `dataset_target`.
    if (!id_) {
      const auto listed = read_json(client, "/v1/datasets", seen);
      if (!listed) return false;
      for (const core::json::Value& dataset : elements(&*listed)) {
        if (text_member(&dataset, "name") != name_) continue;
        // A second dataset of the same name means that one creation took effect twice. It is
        // recorded as doubled, and the search goes on with the later one.
        if (id_) seen.doubled.push_back("dataset " + name_);
        id_ = number_member(&dataset, "datasetId");
      }
    }
    if (id_) seen.put("dataset", "made");
    return id_.has_value();
  }

  // Needs `id_` to be set, since it is dereferenced unchecked. Reads call this after
  // `find_dataset` has returned true, and writes after step 0, when the creation's answer or a
  // read has supplied the id.
  [[nodiscard]] std::string dataset_target(std::string_view rest) const {
    return "/v1/datasets/" + std::to_string(*id_) + std::string(rest);
  }

  std::string name_;
  std::optional<std::uint64_t> id_;
};

/// Reports and their versions: a report made, saved again and again under its edit lock, with
/// saved versions of it made and removed. Keys "V:<k>" (the k-th save's version is listed),
/// "current" (the name the report shows) and "S:<step>" (the version number a saved version holds).
/// A save that died leaves its number unused (the next save steps over it), so versions are known
/// by their names "rv<client>-<k>", listed newest first.
class ReportVersionsKind final : public Kind {
 public:
  /// How many versions the listing of a report's versions holds at most, the newest.
  static constexpr std::size_t kListedVersions = 200;

  explicit ReportVersionsKind(int client)
      : Kind("report-versions"), prefix_("rv" + std::to_string(client) + "-"),
        saved_prefix_("sv" + std::to_string(client) + "-") {}

 protected:
  // Steps run in a cycle of eight. From the start, with every write answered: 0 makes the report,
  // 1 takes the lock, 2 saves, 3 makes the saved version "S:3", 4 to 6 save, and 7 removes "S:3".
  // Taking the lock uses up a step that would otherwise save.
  Write write_for(std::uint64_t step) override {
    if (step == 0) return save();
    if (step % 4 != 3) {
      if (locked_) return save();
      // The lock is not part of the state that is read back, so the list of changes is empty. The
      // answer moves `locked_` alone, and an answer without "holder" leaves it false, so the next
      // such step asks again.
      return {{"POST", report_target("/lock")}, {}, [this](const core::json::Value& answer) {
                return locked_ = member(&answer, "holder") != nullptr;
              }, false};
    }
    // The value expected is the version number the report has now. In the check, `learn` runs
    // before the version is compared, so the id is kept for a later removal even if the version
    // turns out to be another.
    if (step % 8 == 3)
      return {{"POST", report_target("/saved-versions"), R"({"name":")" + saved_prefix_ + std::to_string(step) + R"("})"},
              {{"S:" + std::to_string(step), std::to_string(current_)}},
              [this, step, learn = learn_id(saved_, step, "savedVersionId")](const core::json::Value& answer) {
                return learn(answer) && number_member(&answer, "definitionVersion") == current_;
              }};
    // Takes the first saved version in the ledger whose id is known. One whose creation went
    // unanswered has no id until `read` finds it by name, and is passed over until then.
    for (const auto& [key, value] : ledger().values()) {
      const auto saved = numbered(key, "S:");
      if (!saved || !saved_.contains(saved->first)) continue;
      return {{"DELETE", report_target("/saved-versions/" + std::to_string(saved_.at(saved->first)))},
              {{key, std::nullopt}}};
    }
    // With no saved version to remove, the step returns an empty Write.
    return {};
  }

  Seen read(Client& client) override {
    Seen seen;
    // The report's name changes with each save, so it is looked for by its prefix rather than by a
    // whole name. This is needed when the answer to its creation did not arrive.
    if (!id_) {
      const auto workspace = read_json(client, "/v1/workspace", seen);
      if (!workspace) return seen;
      for (const core::json::Value& report : elements(member(&*workspace, "reports"))) {
        if (!numbered(text_member(&report, "name").value_or(""), prefix_)) continue;
        if (id_) seen.doubled.push_back("report " + prefix_);
        id_ = number_member(&report, "reportId");
      }
      // Without an id the targets below would all ask for report 0, so the reading ends here and
      // no key is put.
      if (!id_) return seen;
    }
    if (const auto versions = read_json(client, report_target("/versions"), seen)) {
      // Both bounds start at the highest value so that the first entry passes. After it, version
      // numbers and save numbers must each fall strictly; gaps are allowed, a repeat or a rise is
      // not.
      std::uint64_t above = UINT64_MAX, save_above = UINT64_MAX;
      // Kept whole because its length matters afterwards. With saves 1 to 205 and a full listing
      // of 6 to 205, "V:1" to "V:5" are put as the ledger has them, because this listing can
      // neither confirm nor deny them. A listing below the limit leaves such keys out, and they
      // count as not seen.
      const auto listed = elements(&*versions);
      for (const core::json::Value& version : listed) {
        const std::uint64_t number = number_member(&version, "version").value_or(0);
        const auto save = numbered(text_member(&version, "name").value_or(""), prefix_);
        if (!save || number >= above || save->first >= save_above) {
          // The rest of the listing is given up at the first entry out of order, so the keys of
          // later entries may be missing as well.
          seen.unreadable.push_back("versions not newest first, or of no name made here: " + core::json::to_compact(version));
          break;
        }
        above = number;
        save_above = save->first;
        // The value is empty because being listed is all this key says. The name shown now has a
        // key of its own.
        seen.put("V:" + std::to_string(save->first), "");
      }
      // The listing holds the newest versions only; those below it are beyond its reach.
      if (listed.size() >= kListedVersions)
        for (const auto& [key, value] : ledger().values())
          if (const auto save = numbered(key, "V:"); save && save->first < save_above) seen.put(key, value);
    }
    // `current_` is taken afresh from the program here. After a save that took effect but went
    // unanswered, the next save must name the version now stored in "editedFromVersion", not the
    // older one last heard of.
    if (const auto view = read_json(client, report_target(""), seen)) {
      seen.put("current", text_member(member(&*view, "report"), "name").value_or("(no name)"));
      current_ = number_member(member(&*view, "report"), "version").value_or(0);
    }
    if (const auto saved = read_json(client, report_target("/saved-versions"), seen))
      for (const core::json::Value& version : elements(&*saved)) {
        const auto step = numbered(text_member(&version, "name").value_or(""), saved_prefix_);
        const auto id = number_member(&version, "savedVersionId");
        if (!step || !id) {
          seen.unreadable.push_back("a saved version of no known name or id");
          continue;
        }
        // Refreshing the id here lets a saved version be removed later even if the answer to its
        // creation was lost.
        saved_[step->first] = *id;
        seen.put("S:" + std::to_string(step->first),
                 std::to_string(number_member(&version, "definitionVersion").value_or(0)));
      }
    return seen;
  }

  // With the flag cleared, the next step that would save takes the lock again first.
  void restarted() override { locked_ = false; }

 private:
  [[nodiscard]] std::string report_target(std::string_view rest) const {
    return "/v1/reports/" + std::to_string(id_.value_or(0)) + std::string(rest);
  }

  /// The next save: the report made, or a version saved from the current one.
  Write save() {
    // The next number is the highest in the ledger plus one, not the count of keys, so a gap is
    // not filled again: "V:1", "V:2" and "V:4" lead to 5. With no key at all the save is the
    // creation.
    std::uint64_t saves = 0;
    for (const auto& [key, value] : ledger().values())
      if (const auto save = numbered(key, "V:")) saves = std::max(saves, save->first);
    const std::string name = prefix_ + std::to_string(saves + 1);
    // The closing brace is left off until the request is built, so that "editedFromVersion" can be
    // added for every save but the first.
    std::string body = R"({"definition":{"reportName":")" + name + R"(","datasets":[]})";
    if (saves > 0) body += R"(,"editedFromVersion":)" + std::to_string(current_);
    // One save changes two keys together, the new version's and "current". Seeing one of them
    // without the other would mean a save that was half done.
    return {{"PUT", saves == 0 ? "/v1/reports/0" : report_target(""), body + "}"},
            {{"V:" + std::to_string(saves + 1), ""}, {"current", name}},
            [this, saves](const core::json::Value& answer) {
              // `saves` was captured by value when the write was built, so the answer is judged by
              // what the ledger held then, even if it has changed since.
              if (saves == 0) id_ = number_member(&answer, "reportId");
              const auto version = number_member(&answer, "version");
              // The version has to rise but need not rise by one, because a save that died may
              // have used up a number. For the creation `current_` is 0, so any version from 1 up
              // is accepted.
              if (!id_ || !version || *version <= current_) return false;
              current_ = *version;
              return true;
            }};
  }

  std::string prefix_;
  std::string saved_prefix_;
  // Empty until the creation is answered or `read` finds the report. `report_target` puts 0 in its
  // place meanwhile.
  std::optional<std::uint64_t> id_;
  /// The report's version number as last answered or read.
  std::uint64_t current_ = 0;
  bool locked_ = false;
  /// Saved version ids by the step that made them.
  std::map<std::uint64_t, std::uint64_t> saved_;
};

/// Folders made, renamed, moved under another and removed with what they hold, and reports made
/// in the workspace, moved into folders and removed. Keys "F:<n>" ("<name>|<parent's n>") and
/// "R:<n>" (the n of the folder that holds it, empty at the top).
class FoldersKind final : public Kind {
 public:
  // Neither prefix begins the other, "f1-" and "fr1-", so a folder's name cannot be read as a
  // report's or the reverse.
  explicit FoldersKind(int client)
      : Kind("folders"), folder_prefix_("f" + std::to_string(client) + "-"),
        report_prefix_("fr" + std::to_string(client) + "-") {}

 protected:
  // Six steps serve each number `n`: make a folder, make a report, rename the folder, file the
  // report in it, move the folder under folder n-1, and remove something. A step whose folder or
  // report is gone, or whose id is not known, returns an empty Write.
  Write write_for(std::uint64_t step) override {
    const std::uint64_t n = step / 6;
    const std::string folder = "F:" + std::to_string(n), report = "R:" + std::to_string(n);
    const auto alive = [&](const std::string& key) { return ledger().value(key).has_value(); };
    switch (step % 6) {
      case 0:
        // The part after the bar is the parent's number, empty for a folder at the top: "f1-4|".
        return {{"PUT", "/v1/folders/0", R"({"name":")" + folder_prefix_ + std::to_string(n) + R"("})"},
                {{folder, folder_prefix_ + std::to_string(n) + "|"}},
                learn_id(folder_ids_, n, "folderId")};
      case 1:
        return {{"PUT", "/v1/reports/0",
                 R"({"definition":{"reportName":")" + report_prefix_ + std::to_string(n) + R"(","datasets":[]}})"},
                {{report, ""}},
                learn_id(report_ids_, n, "reportId")};
      case 2: {
        if (!alive(folder) || !folder_ids_.contains(n)) return {};
        // The "b" goes after the digits, so the new name still gives the same number through
        // `numbered`, while the whole name in the value shows whether the rename took effect.
        const std::string name = folder_prefix_ + std::to_string(n) + "b";
        // The parent is carried over from the ledger, since renaming sends the name alone and has
        // to leave the folder where it is.
        return {{"PUT", "/v1/folders/" + std::to_string(folder_ids_.at(n)), R"({"name":")" + name + R"("})"},
                {{folder, name + "|" + parent_of(n)}}};
      }
      case 3:
        if (!alive(folder) || !alive(report) || !folder_ids_.contains(n) || !report_ids_.contains(n)) return {};
        return {{"PUT", "/v1/reports/" + std::to_string(report_ids_.at(n)) + "/meta",
                 R"({"folderId":)" + std::to_string(folder_ids_.at(n)) + "}"},
                {{report, std::to_string(n)}}};
      case 4: {
        // For n = 0 the subtraction wraps to the largest number. That is harmless here because the
        // key is just a text, and the n == 0 test comes first in the condition below.
        const std::string parent = "F:" + std::to_string(n - 1);
        if (n == 0 || !alive(folder) || !alive(parent) || !folder_ids_.contains(n) || !folder_ids_.contains(n - 1))
          return {};
        // Just the part after the bar changes: "f1-2b|" becomes "f1-2b|1". A rename that was
        // skipped is kept as well, since the name comes from the ledger.
        const std::string value = *ledger().value(folder);
        return {{"PUT", "/v1/folders/" + std::to_string(folder_ids_.at(n)),
                 R"({"parentId":)" + std::to_string(folder_ids_.at(n - 1)) + "}"},
                {{folder, value.substr(0, value.find('|')) + "|" + std::to_string(n - 1)}}};
      }
      default:
        // Every third number removes a folder that holds another. At n = 2, folder 2 has just been
        // moved under folder 1, so removing 1 takes 2 and its report along. Folder 3 then finds no
        // parent to move under and stays at the top. When n % 3 is 2, n is at least 2 and n-1
        // cannot wrap.
        if (n % 3 == 2 && alive("F:" + std::to_string(n - 1)) && folder_ids_.contains(n - 1))
          return {{"DELETE", "/v1/folders/" + std::to_string(folder_ids_.at(n - 1))}, removed_with(n - 1)};
        // At n = 1, 4, 7 and so on the report goes while the folder it was filed in stays, which
        // tells removing a report from removing a folder with its contents.
        if (n % 3 == 1 && alive(report) && report_ids_.contains(n))
          return {{"DELETE", "/v1/reports/" + std::to_string(report_ids_.at(n))}, {{report, std::nullopt}}};
        return {};
    }
  }

  Seen read(Client& client) override {
    Seen seen;
    const auto workspace = read_json(client, "/v1/workspace", seen);
    if (!workspace) return seen;
    // Folder ids to our numbers, for the parents.
    std::map<std::uint64_t, std::uint64_t> numbers;
    // The numbers of all folders are gathered before any parent is looked up, because a folder may
    // be listed ahead of its parent. The same pass recovers ids whose answers were lost.
    for (const core::json::Value& folder : elements(member(&*workspace, "folders"))) {
      const auto mine = numbered(text_member(&folder, "name").value_or(""), folder_prefix_);
      if (const auto id = number_member(&folder, "folderId"); mine && id) {
        numbers[*id] = mine->first;
        folder_ids_[mine->first] = *id;
      }
    }
    // No parent, or null, gives the empty text the ledger uses for the top. An unknown id gives a
    // text that no ledger value can equal, so a misplaced folder or report shows up as a
    // difference.
    const auto number_of = [&](const core::json::Value* id) -> std::string {
      if (id == nullptr || id->is_null()) return "";
      const auto it = id->if_unsigned() ? numbers.find(*id->if_unsigned()) : numbers.end();
      return it == numbers.end() ? "(a folder not made here)" : std::to_string(it->second);
    };
    for (const core::json::Value& folder : elements(member(&*workspace, "folders"))) {
      const std::string name = text_member(&folder, "name").value_or("");
      // The name goes into the value as it is listed, the "b" of a rename included, and not as
      // rebuilt from the number.
      if (const auto mine = numbered(name, folder_prefix_))
        seen.put("F:" + std::to_string(mine->first), name + "|" + number_of(member(&folder, "parentId")));
    }
    for (const core::json::Value& report : elements(member(&*workspace, "reports"))) {
      const auto mine = numbered(text_member(&report, "name").value_or(""), report_prefix_);
      if (!mine) continue;
      if (const auto id = number_member(&report, "reportId")) report_ids_[mine->first] = *id;
      seen.put("R:" + std::to_string(mine->first), number_of(member(&report, "folderId")));
    }
    return seen;
  }

 private:
  // A folder the ledger does not hold is treated as "|", which gives the empty parent.
  [[nodiscard]] std::string parent_of(std::uint64_t n) const {
    const std::string value = ledger().value("F:" + std::to_string(n)).value_or("|");
    return value.substr(value.find('|') + 1);
  }

  /// Everything that goes with folder `n`: it, the folders below it and the reports they hold.
  [[nodiscard]] Changes removed_with(std::uint64_t n) const {
    // Grows the set until a pass adds nothing, since one pass may meet a folder before its parent
    // has joined. With "F:1" under 0, "F:2" under 1 and n = 1, the set grows from {1} to {1, 2}.
    // Folders at the top have an empty parent, which is never in the set, so they stay.
    std::set<std::string> gone{std::to_string(n)};
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [key, value] : ledger().values()) {
        const auto folder = numbered(key, "F:");
        // `insert` reports whether the number was new. Without that test a folder already in the
        // set would set `grew` on every pass and the loop would not end.
        if (folder && gone.contains(value.substr(value.find('|') + 1)) && gone.insert(std::to_string(folder->first)).second)
          grew = true;
      }
    }
    // Changes are gathered once the set is complete. A report's value is the bare number of its
    // folder, so it is compared whole, while a folder is judged by its own number.
    Changes changes;
    for (const auto& [key, value] : ledger().values()) {
      if (const auto folder = numbered(key, "F:"); folder && gone.contains(std::to_string(folder->first)))
        changes.push_back({key, std::nullopt});
      if (key.starts_with("R:") && gone.contains(value)) changes.push_back({key, std::nullopt});
    }
    return changes;
  }

  std::string folder_prefix_;
  std::string report_prefix_;
  std::map<std::uint64_t, std::uint64_t> folder_ids_;
  std::map<std::uint64_t, std::uint64_t> report_ids_;
};

/// A report's sharing: person grants set and removed, its public link switched on and off, and
/// tracked links made. Keys "report", "G:<grantee>" (the mode), "public" and "T:<round>".
class SharingKind final : public Kind {
 public:
  // Each client uses four grantee ids from its own block of ten, 610 to 613 for client 1, so the
  // grants of two clients name different people.
  explicit SharingKind(int client)
      : Kind("sharing"), name_("sh" + std::to_string(client)), label_prefix_("l" + std::to_string(client) + "-"),
        first_grantee_(600 + 10 * static_cast<std::uint64_t>(client)) {}

 protected:
  Write write_for(std::uint64_t step) override {
    if (step == 0)
      return {{"PUT", "/v1/reports/0", R"({"definition":{"reportName":")" + name_ + R"(","datasets":[]}})"},
              {{"report", "made"}},
              [this](const core::json::Value& answer) { return (id_ = number_member(&answer, "reportId")).has_value(); }};
    // Step 0 makes the report, so rounds count from step 1: steps 1 to 4 are round 0, steps 5 to 8
    // round 1.
    const std::uint64_t round = (step - 1) / 4;
    static constexpr std::string_view kModes[] = {"view", "edit", "manage"};
    switch ((step - 1) % 4) {
      case 0: {
        // Four grantees against three modes means that a grantee who comes round again gets
        // another mode: the first one gets "view" in round 0, "edit" in round 4 and "manage" in
        // round 8.
        const std::string grantee = std::to_string(first_grantee_ + round % 4);
        const std::string mode(kModes[round % 3]);
        return {{"PUT", report_target("/permissions/" + grantee), R"({"mode":")" + mode + R"("})"},
                {{"G:" + grantee, mode}}};
      }
      case 1: {
        // Even rounds switch the link on and odd ones off, so each of these writes changes the
        // value.
        const bool on = round % 2 == 0;
        return {{"PUT", report_target("/public"), on ? R"({"enabled":true})" : R"({"enabled":false})"},
                {{"public", on ? "true" : "false"}}};
      }
      case 2: {
        // Removes the grant made two rounds before: round 2 takes (2 + 2) % 4 = 0, the grantee of
        // round 0. In rounds 0 and 1 the grantee has no grant yet, and the removal is sent all the
        // same.
        const std::string grantee = std::to_string(first_grantee_ + (round + 2) % 4);
        return {{"DELETE", report_target("/permissions/" + grantee)}, {{"G:" + grantee, std::nullopt}}};
      }
      default:
        // Tracked links are not removed by any step, so their keys add up, one for each round.
        return {{"POST", report_target("/link/recipients"),
                 R"({"label":")" + label_prefix_ + std::to_string(round) + R"("})"},
                {{"T:" + std::to_string(round), ""}}};
    }
  }

  Seen read(Client& client) override {
    Seen seen;
    if (!id_) {
      const auto workspace = read_json(client, "/v1/workspace", seen);
      if (!workspace) return seen;
      for (const core::json::Value& report : elements(member(&*workspace, "reports"))) {
        if (text_member(&report, "name") != name_) continue;
        if (id_) seen.doubled.push_back("report " + name_);
        id_ = number_member(&report, "reportId");
      }
      if (!id_) return seen;
    }
    seen.put("report", "made");
    if (const auto grants = read_json(client, report_target("/permissions"), seen))
      for (const core::json::Value& grant : elements(&*grants))
        seen.put("G:" + std::to_string(number_member(&grant, "granteeId").value_or(0)),
                 text_member(&grant, "mode").value_or("(no mode)"));
    if (const auto view = read_json(client, report_target(""), seen)) {
      // No link yet means no "public" key, as in the ledger before the first switch. A link
      // switched off is still a link and is put as "false", so the two states stay apart.
      const core::json::Value* link = member(&*view, "publicLink");
      if (link != nullptr && !link->is_null()) {
        const core::json::Value* enabled = member(link, "enabled");
        seen.put("public", enabled == nullptr || enabled->if_bool() == nullptr ? "(no state)"
                           : *enabled->if_bool()                              ? "true"
                                                                              : "false");
      }
    }
    if (const auto tracked = read_json(client, report_target("/link/recipients"), seen))
      for (const core::json::Value& link : elements(&*tracked)) {
        // A label of another form is put under a key the ledger cannot hold, so it counts as
        // something unexpected instead of being passed over.
        const auto round = numbered(text_member(&link, "label").value_or(""), label_prefix_);
        seen.put(round ? "T:" + std::to_string(round->first) : "T:(label not made here)", "");
      }
    return seen;
  }

 private:
  [[nodiscard]] std::string report_target(std::string_view rest) const {
    return "/v1/reports/" + std::to_string(id_.value_or(0)) + std::string(rest);
  }

  std::string name_;
  std::string label_prefix_;
  std::uint64_t first_grantee_;
  std::optional<std::uint64_t> id_;
};

/// A dataset's row-access rules saved version after version, and groups made, given members and
/// removed. Keys "dataset", "doc" ("<version>|<user>|<value>") and "Gr:<round>" (its members).
class RowAccessKind final : public OnItsDataset {
 public:
  explicit RowAccessKind(int client)
      : OnItsDataset("row-access", "ra" + std::to_string(client)),
        group_prefix_("g" + std::to_string(client) + "-") {}

 protected:
  Write write_for(std::uint64_t step) override {
    if (step == 0) return dataset_write();
    const std::uint64_t round = (step - 1) / 3;
    const std::string group = "Gr:" + std::to_string(round);
    switch ((step - 1) % 3) {
      case 0: {
        // The value carries the version to edit from. With "3|701|r4" in the ledger, round 5 sends
        // 3 as "editedFromVersion" and expects "4|702|r5". Before the first save "0|" stands in,
        // which gives version 0.
        const std::string doc = ledger().value("doc").value_or("0|");
        const std::uint64_t version = std::stoull(doc.substr(0, doc.find('|')));
        const std::string user = std::to_string(700 + round % 3), value = "r" + std::to_string(round);
        return {{"PUT", dataset_target("/row-access"),
                 R"({"enabled":true,"fieldNames":["Region"],"users":{")" + user + R"(":{"Region":[")" + value +
                     R"("]}},"editedFromVersion":)" + std::to_string(version) + "}"},
                {{"doc", std::to_string(version + 1) + "|" + user + "|" + value}}};
      }
      case 1:
        return {{"PUT", "/v1/groups/0", R"({"name":")" + group_prefix_ + std::to_string(round) + R"("})"},
                {{group, ""}},
                learn_id(groups_, round, "groupId")};
      default: {
        // In round 0 this number wraps, but the round % 4 test below comes first and keeps it from
        // being used.
        const std::string earlier = "Gr:" + std::to_string(round - 1);
        // Round 3 removes the group of round 2 and so leaves its own group without a member. If
        // the earlier group is gone or its id unknown, the step goes on to add a member instead.
        if (round % 4 == 3 && ledger().value(earlier) && groups_.contains(round - 1))
          return {{"DELETE", "/v1/groups/" + std::to_string(groups_.at(round - 1))}, {{earlier, std::nullopt}}};
        if (!ledger().value(group) || !groups_.contains(round)) return {};
        const std::string user = std::to_string(800 + round);
        // The group's value goes from empty to its single member's id, so a group whose member was
        // lost differs from one that was filled.
        return {{"PUT", "/v1/groups/" + std::to_string(groups_.at(round)) + "/members/" + user}, {{group, user}}};
      }
    }
  }

  Seen read(Client& client) override {
    Seen seen;
    if (!find_dataset(client, seen)) return seen;
    if (const auto rules = read_json(client, dataset_target("/row-access"), seen)) {
      const std::uint64_t version = number_member(&*rules, "version").value_or(0);
      const core::json::Value* users = member(&*rules, "users");
      // Version 0, or none given, means that no rules have been saved. The key is then left out,
      // as the ledger has none before the first save.
      if (version > 0) {
        std::string value = std::to_string(version) + "|";
        // Each save sends a document of exactly one user with one value. Any other shape is
        // written into the value as a text that cannot match the ledger, so rules mixed from two
        // saves are noticed.
        if (users == nullptr || users->if_object() == nullptr || users->if_object()->size() != 1) {
          value += "(not one user)";
        } else {
          const auto& [user, rule] = *users->if_object()->begin();
          const auto values = elements(member(&rule, "Region"));
          value += std::string(user.view()) + "|" +
                   (values.size() == 1 && values[0].if_text() ? std::string(*values[0].if_text()) : "(not one value)");
        }
        seen.put("doc", value);
      }
    }
    if (const auto groups = read_json(client, "/v1/groups", seen))
      for (const core::json::Value& group : elements(&*groups)) {
        const auto round = numbered(text_member(&group, "name").value_or(""), group_prefix_);
        // The groups of other clients are in the same listing and are passed over.
        if (!round) continue;
        if (const auto id = number_member(&group, "groupId")) groups_[round->first] = *id;
        // All members are joined, so one too many shows as well: "800,801" does not equal the
        // "800" expected.
        std::string members;
        for (const core::json::Value& user : elements(member(&group, "members")))
          members += (members.empty() ? "" : ",") + std::to_string(user.if_unsigned() ? *user.if_unsigned() : 0);
        seen.put("Gr:" + std::to_string(round->first), members);
      }
    return seen;
  }

 private:
  std::string group_prefix_;
  std::map<std::uint64_t, std::uint64_t> groups_;
};

/// Datasets made, filed in a folder of the catalog and removed. Keys "D:<n>" (the folder, empty
/// at the top).
class DatasetsKind final : public Kind {
 public:
  explicit DatasetsKind(int client) : Kind("datasets"), prefix_("d" + std::to_string(client) + "-") {}

 protected:
  // Three steps serve each number: make dataset n, file it in a folder, remove dataset n-1. Steps
  // 3 to 5 make "D:1", file it under "fo1" and remove "D:0". The newest dataset thus outlives its
  // own round, and a removal always has a neighbour that must not be touched.
  Write write_for(std::uint64_t step) override {
    const std::uint64_t n = step / 3;
    const std::string key = "D:" + std::to_string(n);
    switch (step % 3) {
      case 0:
        return {{"PUT", "/v1/datasets/0",
                 R"({"name":")" + prefix_ + std::to_string(n) + R"(",)" + std::string(kKilledFields) + "}"},
                {{key, ""}},
                learn_id(ids_, n, "datasetId", "schema")};
      case 1: {
        if (!ledger().value(key) || !ids_.contains(n)) return {};
        const std::string folder = "fo" + std::to_string(n % 3);
        return {{"PUT", "/v1/datasets/" + std::to_string(ids_.at(n)) + "/folder", R"({"folder":")" + folder + R"("})"},
                {{key, folder}}};
      }
      default: {
        // For n = 0 the key is built from a wrapped number, which does no harm, because the next
        // line returns before anything is looked up.
        const std::string earlier = "D:" + std::to_string(n - 1);
        if (n == 0 || !ledger().value(earlier) || !ids_.contains(n - 1)) return {};
        return {{"DELETE", "/v1/datasets/" + std::to_string(ids_.at(n - 1))}, {{earlier, std::nullopt}}};
      }
    }
  }

  Seen read(Client& client) override {
    Seen seen;
    if (const auto listed = read_json(client, "/v1/datasets", seen))
      for (const core::json::Value& dataset : elements(&*listed)) {
        const auto mine = numbered(text_member(&dataset, "name").value_or(""), prefix_);
        // The listing also holds the datasets of the other kinds and clients, whose names lack
        // this prefix.
        if (!mine) continue;
        if (const auto id = number_member(&dataset, "datasetId")) ids_[mine->first] = *id;
        seen.put("D:" + std::to_string(mine->first), text_member(&dataset, "folder").value_or(""));
      }
    return seen;
  }

 private:
  std::string prefix_;
  std::map<std::uint64_t, std::uint64_t> ids_;
};

/// Imports that replace a dataset's rows, each under an import id that a retry repeats. Key
/// "rows": "<step>x<count>", the import whose rows the dataset holds.
class ImportsKind final : public OnItsDataset {
 public:
  explicit ImportsKind(int client)
      : OnItsDataset("imports", "im" + std::to_string(client)), client_(std::to_string(client)) {}

 protected:
  Write write_for(std::uint64_t step) override {
    if (step == 0) return dataset_write();
    // The count runs through 1, 2 and 3, so two imports in a row differ in size. Step 4 sends the
    // two rows "i4-0" and "i4-1" and expects "4x2".
    const std::uint64_t count = 1 + step % 3;
    std::string lines;
    for (std::uint64_t row = 0; row < count; ++row)
      lines += R"({"Region":"i)" + std::to_string(step) + "-" + std::to_string(row) + R"(","Amount":)" +
               std::to_string(step) + "}\n";
    // The import id comes from the client and the step alone, so building the same step again
    // gives the same id. "recordCount" must equal this import's own count, which would fail if
    // rows were added to the earlier ones.
    return {{"POST", dataset_target("/import?importId=i" + client_ + "-" + std::to_string(step)), lines, {},
             "application/x-ndjson"},
            {{"rows", std::to_string(step) + "x" + std::to_string(count)}},
            [count](const core::json::Value& answer) { return number_member(&answer, "recordCount") == count; },
            true,
            true};
  }

  Seen read(Client& client) override {
    Seen seen;
    if (!find_dataset(client, seen)) return seen;
    const auto rows = read_rows(client, dataset_target("/records?limit=10000"), seen);
    // A dataset without rows puts no "rows" key, as in the ledger before the first import.
    if (!rows || rows->empty()) return seen;
    std::set<std::uint64_t> imports;
    std::set<std::string> regions;
    for (const core::json::Value& row : *rows) {
      const std::string region = text_member(&row, "Region").value_or("");
      const auto import = numbered(region, "i");
      // A row of another form counts as import 0. Step 0 makes the dataset and imports nothing, so
      // 0 cannot be mistaken for a real import.
      imports.insert(import ? import->first : 0);
      if (!regions.insert(region).second) seen.doubled.push_back("row " + region);
    }
    // Rows of one import give its step and the number of distinct rows. Rows of two imports side
    // by side, a replacement half done, give a text that no ledger value equals. Repeated rows do
    // not raise the count; they are told apart in `seen.doubled`.
    seen.put("rows", imports.size() == 1 ? std::to_string(*imports.begin()) + "x" + std::to_string(regions.size())
                                         : "rows of " + std::to_string(imports.size()) + " imports");
    return seen;
  }

 private:
  std::string client_;
};

/// Commits that add rows and change earlier ones, each under an operation id that a retry
/// repeats. Keys "C:<step>": the row's amount.
class CommitsKind final : public OnItsDataset {
 public:
  explicit CommitsKind(int client)
      : OnItsDataset("commits", "cm" + std::to_string(client)), client_(std::to_string(client)) {}

 protected:
  Write write_for(std::uint64_t step) override {
    if (step == 0) return dataset_write();
    // The array and its object are left open here, and each of the two bodies below closes them
    // with its own end.
    const std::string operation = R"([{"operationId":"c)" + client_ + "-" + std::to_string(step) + R"(",)";
    const std::string amount = std::to_string(step);
    const auto applied = [](const core::json::Value& answer) {
      const auto receipts = elements(member(&answer, "receipts"));
      return receipts.size() == 1 && text_member(&receipts[0], "status") == "applied";
    };
    // Every fourth step changes the row added three steps before: step 8 sets the amount of "C:5"
    // to 8. Since step - 3 leaves 1 when divided by 4, it is always a step that added a row. If
    // that row or its id is unknown, the step adds a row of its own instead.
    if (step % 4 == 0 && step > 3) {
      const std::string earlier = "C:" + std::to_string(step - 3);
      if (ledger().value(earlier) && rows_.contains(step - 3))
        return {{"POST", dataset_target("/commit"),
                 operation + R"("recordId":)" + std::to_string(rows_.at(step - 3)) + R"(,"fields":{"Amount":)" +
                     amount + "}}]"},
                {{earlier, amount}},
                applied,
                true,
                true};
    }
    return {{"POST", dataset_target("/commit"),
             operation + R"("fields":{"Region":"c)" + amount + R"(","Amount":)" + amount + "}}]"},
            {{"C:" + amount, amount}},
            [this, step, applied](const core::json::Value& answer) {
              // The row's id is kept before the receipt is judged, and its absence alone does not
              // refuse the answer, because `read` can find the id again.
              const auto receipts = elements(member(&answer, "receipts"));
              if (receipts.size() == 1)
                if (const auto row = number_member(&receipts[0], "recordId")) rows_[step] = *row;
              return applied(answer);
            },
            true,
            true};
  }

  Seen read(Client& client) override {
    Seen seen;
    if (!find_dataset(client, seen)) return seen;
    const auto rows = read_rows(client, dataset_target("/records?limit=10000"), seen);
    if (!rows) return seen;
    for (const core::json::Value& row : *rows) {
      const auto step = numbered(text_member(&row, "Region").value_or(""), "c");
      const core::json::Value* amount = member(&row, "Amount");
      const auto id = number_member(&row, "__rowId");
      // The row has to have all three: the step in its region, an id, and an amount that reads as
      // a number. One that lacks any of them is told as unreadable and the rest are still read.
      if (!step || !id || amount == nullptr || !amount->as_f64()) {
        seen.unreadable.push_back("a row of no form made here");
        continue;
      }
      rows_[step->first] = *id;
      // Amounts are step numbers, so the cast loses nothing and gives the text "8" that the ledger
      // holds, where printing the double would give "8.000000".
      seen.put("C:" + std::to_string(step->first), std::to_string(static_cast<std::int64_t>(*amount->as_f64())));
    }
    return seen;
  }

 private:
  std::string client_;
  /// Row ids by the step that added the row.
  std::map<std::uint64_t, std::uint64_t> rows_;
};

/// Write-back audit posts of one to three entries, every other one dated in the month before, so
/// that both month files grow. A post whose entries span two months is appended month by month
/// and can be cut between them, which no post here does. Keys "A:<step>": the post's entries that
/// the audit lists, by their place in it.
class AuditKind final : public OnItsDataset {
 public:
  explicit AuditKind(int client) : OnItsDataset("writeback-audit", "au" + std::to_string(client)) {}

 protected:
  Write write_for(std::uint64_t step) override {
    if (step == 0) return dataset_write();
    // One to three entries by step: step 4 posts "a4-0" and "a4-1" and expects "0,1".
    const std::uint64_t count = 1 + step % 3;
    std::string entries;
    for (std::uint64_t entry = 0; entry < count; ++entry) {
      // The date depends on the step and not on the entry, which is what keeps a post within one
      // month. The two times are one second apart, on either side of the month's end.
      const std::string at = step % 2 == 0 ? "2026-12-31T23:59:59Z" : "2027-01-01T00:00:00Z";
      entries += std::string(entry == 0 ? "" : ",") + R"({"runId":)" + std::to_string(step) + R"(,"at":")" + at +
                 R"(","invokerUserId":1,"authorUserId":1,"operation":"update","outcome":"ok","message":"a)" +
                 std::to_string(step) + "-" + std::to_string(entry) + R"("})";
    }
    return {{"POST", dataset_target("/writeback/audit"), R"({"entries":[)" + entries + "]}",
             {{"x-requested-with", "qzd"}}},
            {{"A:" + std::to_string(step), count == 1 ? "0" : count == 2 ? "0,1" : "0,1,2"}},
            [count](const core::json::Value& answer) { return number_member(&answer, "appended") == count; }};
  }

  Seen read(Client& client) override {
    Seen seen;
    if (!find_dataset(client, seen)) return seen;
    std::map<std::uint64_t, std::string> posts;
    std::set<std::string> messages;
    std::string cursor;
    // The bound on pages keeps a cursor that never runs out from holding the test forever.
    for (int page = 0; page < 1000; ++page) {
      const auto listed = read_json(client, dataset_target("/writeback/audit?limit=500" + cursor), seen);
      // Keys are put after the last page, so a page that cannot be read leaves every "A:" key out,
      // with the failure told in `seen.unreadable`.
      if (!listed) return seen;
      for (const core::json::Value& entry : elements(member(&*listed, "entries"))) {
        const std::string message = text_member(&entry, "message").value_or("");
        const auto post = numbered(message, "a");
        if (!post) {
          seen.unreadable.push_back("an audit entry not posted here: " + message);
          continue;
        }
        if (!messages.insert(message).second) seen.doubled.push_back("audit entry " + message);
        std::string& places = posts[post->first];
        // What follows the number in "a4-1" is "-1", and dropping the dash leaves the place. A
        // repeated entry is added again, so the value differs too, as "0,0,1" does from "0,1".
        places += (places.empty() ? "" : ",") + post->second.substr(1);
      }
      const auto next = text_member(&*listed, "next");
      if (!next) break;
      cursor = "&cursor=" + *next;
    }
    for (auto& [post, places] : posts) {
      // Listed newest month first: the places of a post across two months come back in order.
      std::vector<std::string> sorted;
      // The bound includes the size so that the last place, with no comma after it, is taken too.
      // For "1,0": "1" is cut at 0, "0" at 2, and `at` becomes 4, past the size of 3.
      for (std::size_t at = 0; at <= places.size();) {
        const std::size_t comma = std::min(places.find(',', at), places.size());
        sorted.push_back(places.substr(at, comma - at));
        at = comma + 1;
      }
      // Sorting as text is enough, because the places are the single digits 0 to 2.
      std::sort(sorted.begin(), sorted.end());
      std::string joined;
      for (const std::string& place : sorted) joined += (joined.empty() ? "" : ",") + place;
      seen.put("A:" + std::to_string(post), joined);
    }
    return seen;
  }
};

/// One client of every kind, numbered `client`.
inline std::vector<std::unique_ptr<Kind>> every_kind(int client) {
  // The kinds share no state in memory, and each finds its own things in the common listings by
  // its prefix or name. Two clients with the same number in one workspace would therefore read
  // each other's things.
  std::vector<std::unique_ptr<Kind>> kinds;
  kinds.push_back(std::make_unique<ReportVersionsKind>(client));
  kinds.push_back(std::make_unique<FoldersKind>(client));
  kinds.push_back(std::make_unique<SharingKind>(client));
  kinds.push_back(std::make_unique<RowAccessKind>(client));
  kinds.push_back(std::make_unique<DatasetsKind>(client));
  kinds.push_back(std::make_unique<ImportsKind>(client));
  kinds.push_back(std::make_unique<CommitsKind>(client));
  kinds.push_back(std::make_unique<AuditKind>(client));
  return kinds;
}

}  // namespace tabrix::server::test
