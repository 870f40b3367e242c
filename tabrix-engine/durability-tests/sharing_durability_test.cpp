// Grants and public links cut at every file operation: a report's person and group grants, a
// folder's grant, a group made for them, the link's token minted and replaced and a recipient
// added read as a state of the line; every token the catalog names has its index naming the
// report; the next grant is taken, and reads back with the rest of the sharing and the report.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "durability_support.hpp"
#include "tabrix-engine/reports/folders.hpp"
#include "tabrix-engine/access/groups.hpp"
#include "tabrix-engine/reports/public_links.hpp"
#include "tabrix-core/workspace/membership.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine::test {
namespace {

// The preparation makes the report under this id, and the grants, the link steps and the
// observation all look it up by the same id.
constexpr std::uint64_t kSharedReport = 12;

// Each grant becomes a space, the grantee's id, a colon and the access level, so user 7 with View
// reads " 7:view". The expected states are compared as text, so this exact spacing matters, and an
// empty set gives " -" to keep its place in the line visible.
std::string shown_grants(const core::Grants& grants) {
  std::string out;
  for (const auto& [who, grant] : grants) out += fmt::format(" {}:{}", who, core::access_level_text(grant.mode));
  return out.empty() ? " -" : out;
}

// When the link was minted, as hours after the library's start: the time each minting is given.
std::string shown_minted(const std::optional<core::UtcDateTime>& at) {
  // A link may carry no minting time, and this word keeps that apart from a link minted at hour 0.
  if (!at) return "never";
  const auto start = core::UtcDateTime::from_sys_time(crash_library_start());
  // Whole hours by integer division: a token minted 3600 seconds after the start gives 3600 / 3600
  // and reads "+1h", while anything under an hour later would still read "+0h".
  return fmt::format("+{}h", (at->unix_seconds() - start.unix_seconds()) / 3600);
}

// Minting times are counted from the library's fixed start and not from a running clock, so the
// expected texts are the same at each crash point.
core::UtcDateTime hours_after_start(int hours) {
  return core::UtcDateTime::from_sys_time(crash_library_start() + std::chrono::hours(hours));
}

// Builds the line from one catalog read, then follows the link's token into the store. A failed
// read or a broken link between catalog and index returns an error instead of a state, so it
// cannot be mistaken for one of the expected lines.
std::expected<std::string, std::string> observe_sharing(CrashLibrary& library) {
  auto catalog = library.run(load_catalog(*library.engine, kTenant));
  if (!catalog) return std::unexpected("the catalog fails: " + catalog.error().to_string());
  const auto report = catalog->reports.find(kSharedReport);
  if (report == catalog->reports.end()) return std::unexpected("the report's entry is gone");
  const core::ReportSummary& entry = report->second;
  std::string state = "report" + shown_grants(entry.grants) + ", groups" + shown_grants(entry.group_grants);
  // The folder is looked up with at(), so the home folder must be in the catalog; there is no
  // error text for its absence as there is for the report.
  state += ", folder" + shown_grants(catalog->folders.at(kHomeFolder).grants) + ", group list";
  for (const auto& [id, group] : catalog->groups) state += fmt::format(" {} {}", id, group.name);
  // Before the mint step the entry has no link, and the line ends here just as the prepared state
  // does.
  if (!entry.public_link) return state + ", no link";
  const core::PublicLink& link = *entry.public_link;
  state += ", link minted " + shown_minted(link.created_at) + " for";
  // Only the labels are shown. With no recipients the line ends in "for", and after Ann is added
  // it ends in "for Ann".
  for (const auto& [tag, recipient] : link.recipients) state += " " + recipient.label;
  // Without a token there is no index path to follow, so the state is complete.
  if (!link.token) return state;
  // The result has two layers: the outer one fails when the read fails, the inner one is empty
  // when no document exists. Since a missing index is an error, a cut between the two writes
  // passes only if the index is stored before the catalog names its token.
  auto index = library.run(store::get_json<LinkIndexDoc>(library.store, link_index_path(*link.token)));
  if (!index) return std::unexpected("the link's index fails: " + index.error().to_string());
  if (!*index) return std::unexpected("the catalog names a token without an index");
  // Tenant and report must both match. The token itself never enters the state text.
  if ((*index)->document != LinkIndexDoc{kTenant, kSharedReport})
    return std::unexpected("the link's index opens another report");
  return state;
}

// A person's or group's grant on the report, as the sharing routes give one: one catalog update.
bool granted(CrashLibrary& library, bool group, std::uint64_t who, std::optional<core::AccessLevel> mode) {
  // Both branches set an end result, a grant in place or no grant, so applying the change twice
  // leaves the same grants as applying it once. The lambda captures by value and so carries its
  // own copies of the grantee and mode.
  auto updated = library.run(update_catalog(*library.engine, kTenant, CatalogChange([=](core::Catalog& c) {
    core::ReportSummary& entry = c.reports.at(kSharedReport);
    core::Grants& grants = group ? entry.group_grants : entry.grants;
    if (mode)
      grants.insert_or_assign(who, core::Grant{*mode, kEditor, std::nullopt, std::nullopt});
    else
      grants.erase(who);
    // An empty expected reports success, which tells the update that the change was made.
    return std::expected<void, EngineError>{};
  })));
  return updated.has_value();
}

// The steps build on each other and their order matters: group G must exist as id 1 before it is
// granted, and the link must be minted before it gets a recipient or a new token. Each expected
// text is the whole line after that step, so a step that disturbs another part of the sharing
// shows up too.
TEST(DurabilitySharing, GrantsAndPublicLinks) {
  using core::AccessLevel;
  const std::string before = "report -, groups -, folder -, group list";
  expect_durable(stepped_crash_path(SteppedPath{
      .name = "sharing",
      .prepare = [](CrashLibrary& library) { ASSERT_TRUE(prepare_report(library, kSharedReport)); },
      .prepared_state = before + ", no link",
      .steps =
          {
              {"grant user 7", [](CrashLibrary& l) { return granted(l, false, 7, AccessLevel::View); },
               "report 7:view, groups -, folder -, group list, no link"},
              {"create group G",
               [](CrashLibrary& l) { return l.run(save_group(*l.engine, kTenant, 0, "G", kEditor)).has_value(); },
               "report 7:view, groups -, folder -, group list 1 G, no link"},
              {"grant group 1", [](CrashLibrary& l) { return granted(l, true, 1, AccessLevel::Edit); },
               "report 7:view, groups 1:edit, folder -, group list 1 G, no link"},
              {"grant user 8 the folder",
               [](CrashLibrary& l) {
                 // The grant goes on the folder alone, so user 8 appears in the folder part while
                 // the report's own grants stay at 7:view.
                 return l.run(set_folder_grant(*l.engine, kTenant, kHomeFolder, 8, AccessLevel::View, kEditor))
                     .has_value();
               },
               "report 7:view, groups 1:edit, folder 8:view, group list 1 G, no link"},
              {"mint the link",
               [](CrashLibrary& l) {
                 return l.run(ensure_link_token(*l.engine, kTenant, kSharedReport, kEditor, hours_after_start(0)))
                     .has_value();
               },
               "report 7:view, groups 1:edit, folder 8:view, group list 1 G, link minted +0h for"},
              {"add the recipient Ann",
               [](CrashLibrary& l) {
                 return l.run(save_link_recipient(*l.engine, kTenant, kSharedReport, kEditor, hours_after_start(0),
                                                  "Ann", std::nullopt))
                     .has_value();
               },
               "report 7:view, groups 1:edit, folder 8:view, group list 1 G, link minted +0h for Ann"},
              {"replace the token",
               [](CrashLibrary& l) {
                 // The hour differs from the minting on purpose: the token is not shown, so with
                 // hour 0 again the states before and after this step would read the same. Ann has
                 // to survive the replacement.
                 return l.run(reset_link(*l.engine, kTenant, kSharedReport, kEditor, hours_after_start(1))).has_value();
               },
               "report 7:view, groups 1:edit, folder 8:view, group list 1 G, link minted +1h for Ann"},
              {"take user 7's grant", [](CrashLibrary& l) { return granted(l, false, 7, std::nullopt); },
               "report -, groups 1:edit, folder 8:view, group list 1 G, link minted +1h for Ann"},
          },
      .observe = observe_sharing,
      .next_write = [](CrashLibrary& library, const CrashLedger&) -> std::string {
        // No step grants user 9 anything, so this grant is new whichever state the cut left.
        return granted(library, false, 9, AccessLevel::Edit) ? std::string() : "the next grant fails";
      },
      .read_back = [](CrashLibrary& library, const CrashLedger&, const std::string& state) -> std::string {
        // The grant may follow user 7's or stand alone, depending on the cut, so only its own
        // piece is searched for. User 9 is granted nowhere else, which ties the match to the
        // report part.
        if (!state.starts_with("report ") || state.find(" 9:edit,") == std::string::npos)
          return "the next grant does not read back: " + state;
        // No step saves the report, so it is enough that its history can still be read.
        auto history = read_report_history(library, kSharedReport);
        return history ? std::string() : history.error();
      },
  }));
}

}  // namespace
}  // namespace tabrix::engine::test
