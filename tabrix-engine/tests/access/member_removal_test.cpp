// Taking a person out of a workspace: what each step removes and counts, the notices and bus
// message it sends, and that a second removal finds nothing left to do.
#include "tabrix-engine/access/member_removal.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "catalog_fixture.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::engine {
namespace {

constexpr std::uint64_t kLeaving = 21;
constexpr std::uint64_t kHeir = 1;

core::Grant grant_of(core::AccessLevel mode) { return core::Grant{mode, kHeir, std::nullopt, std::nullopt}; }

struct MemberRemovalTest : ::testing::Test, test::CatalogFixture {
  // Reports 4 (deleted) and 9 grant the person, 6 grants another; folder 2 grants the person;
  // groups 3 and 5 hold the person, 7 does not; datasets 2, 5, 8 are live, 11 is deleted.
  MemberRemovalTest() {
    core::Catalog c;
    for (const std::uint64_t id : {4, 6, 9}) {
      core::ReportSummary r;
      r.report_id = id;
      r.deleted = id == 4;
      r.grants.insert_or_assign(id == 6 ? 30 : kLeaving, grant_of(core::AccessLevel::Edit));
      r.group_grants.insert_or_assign(3, grant_of(core::AccessLevel::View));
      c.reports.insert_or_assign(id, r);
    }
    core::FolderSummary folder;
    folder.folder_id = 2;
    folder.grants.insert_or_assign(kLeaving, grant_of(core::AccessLevel::View));
    c.folders.insert_or_assign(2, folder);
    for (const std::uint64_t id : {3, 5, 7}) {
      core::GroupSummary g;
      g.group_id = id;
      g.members = id == 7 ? std::set<std::uint64_t>{30} : std::set<std::uint64_t>{kLeaving, 30};
      c.groups.insert_or_assign(id, g);
    }
    for (const std::uint64_t id : {2, 5, 8, 11}) {
      core::DatasetSummary d;
      d.dataset_id = id;
      d.deleted = id == 11;
      c.datasets.insert_or_assign(id, d);
    }
    put_catalog(c);
    // 2 (rules off) and 8 name the person, 5 only inside group 3's entry, 11 is deleted.
    put_rules(2, false, {kLeaving, 30}, {});
    put_rules(5, true, {30}, {3});
    put_rules(8, true, {kLeaving}, {5});
    put_rules(11, true, {kLeaving}, {});
    notices();
  }
  void put_rules(std::uint64_t dataset, bool enabled, std::vector<std::uint64_t> users, std::vector<std::uint64_t> groups) {
    core::RowAccessDoc doc;
    doc.version = 3;
    doc.enabled = enabled;
    doc.field_names = {"Region"};
    for (const std::uint64_t user : users) doc.users[user] = {{"Region", {"North"}}};
    for (const std::uint64_t group : groups) doc.groups[group] = {{"Region", {"South"}}};
    ASSERT_TRUE(run(store::put_json(store, dataset_row_access_path(3, dataset), doc)));
  }
  core::RowAccessDoc rules(std::uint64_t dataset) {
    return run(store::get_json<core::RowAccessDoc>(store, dataset_row_access_path(3, dataset))).value().value().document;
  }
  MemberRemoval remove() {
    auto got = run(remove_member(*engine, 3, kLeaving, kHeir, [this](core::BusMsg msg) { bus.push_back(std::move(msg)); }));
    EXPECT_TRUE(got) << got.error().to_string();
    return got.value_or(MemberRemoval{});
  }
  static core::EngineEvent row_access(std::uint64_t dataset) { return core::events::RowAccessChanged{3, dataset, 0, 0}; }

  std::vector<core::BusMsg> bus;
};

TEST_F(MemberRemovalTest, EveryNamedPlaceGoesOnceAndIsCounted) {
  EXPECT_EQ(remove(), (MemberRemoval{2, 1, 2, 2, 0}));
  const std::vector<core::BusMsg> revoked = {core::BusMsg(core::bus::GrantsRevoked{3, {{4, kLeaving}, {9, kLeaving}}})};
  EXPECT_EQ(bus, revoked);
  const std::vector<core::EngineEvent> expected = {
      core::events::CatalogChanged{3}, core::events::CatalogChanged{3},  // report grants, folder grants
      row_access(2), row_access(8),                                      // the rules naming the person
      core::events::CatalogChanged{3},                                   // the groups, in one save
      row_access(5), row_access(8)};  // datasets whose rules name group 3, then group 5
  EXPECT_EQ(notices(), expected);

  const core::Catalog c = catalog();
  for (const std::uint64_t id : {4, 9}) {
    EXPECT_FALSE(c.reports.find(id)->second.grants.contains(kLeaving)) << id;
    EXPECT_TRUE(c.reports.find(id)->second.group_grants.contains(3)) << id;  // group grants stay
  }
  EXPECT_TRUE(c.reports.find(6)->second.grants.contains(30));
  EXPECT_TRUE(c.folders.find(2)->second.grants.empty());
  for (const std::uint64_t id : {3, 5, 7}) EXPECT_EQ(c.groups.find(id)->second.members, std::set<std::uint64_t>{30}) << id;

  EXPECT_EQ(rules(2).version, 4u);
  EXPECT_FALSE(rules(2).users.contains(kLeaving));
  EXPECT_TRUE(rules(2).users.contains(30));
  EXPECT_TRUE(rules(2).updated_at);
  EXPECT_EQ(rules(8).version, 4u);
  EXPECT_EQ(rules(5).version, 3u);   // named only through a group: not written
  EXPECT_EQ(rules(11).version, 3u);  // a deleted dataset is not looked at
}

TEST_F(MemberRemovalTest, ASecondRemovalFindsNothingAndWritesNothing) {
  remove();
  notices();
  bus.clear();
  const auto catalog_version = run(store.get_object(catalog_path(3))).value()->version;
  const auto rules_version = run(store.get_object(dataset_row_access_path(3, 8))).value()->version;
  EXPECT_EQ(remove(), MemberRemoval{});
  EXPECT_TRUE(bus.empty());
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(run(store.get_object(catalog_path(3))).value()->version, catalog_version);
  EXPECT_EQ(run(store.get_object(dataset_row_access_path(3, 8))).value()->version, rules_version);
}

TEST_F(MemberRemovalTest, AnEntryGoneBetweenTheListingAndTheUpdateStillCountsAndIsNotWritten) {
  // Another writer takes the person out of dataset 8's rules right after the listing read them.
  racing->watched = dataset_row_access_path(3, 8);
  racing->races = 1;
  racing->after_read = [](store::ObjectStore& inner) {
    const auto path = store::ObjectPath::parse(dataset_row_access_path(3, 8)).value();
    auto doc = store::decode_json<core::RowAccessDoc>(path.as_str(), inner.get(path, store::GetOptions{}).value().bytes).value();
    doc.users.clear();
    ASSERT_TRUE(inner.put(path, store::encode_json(doc), store::PutMode::overwrite()));
  };
  auto handled = run(remove_row_access_user(*engine, 3, kLeaving));
  ASSERT_TRUE(handled) << handled.error().to_string();
  EXPECT_EQ(*handled, 2u);
  EXPECT_EQ(rules(8).version, 3u);
  EXPECT_EQ(notices(), std::vector<core::EngineEvent>{row_access(2)});
}

}  // namespace
}  // namespace tabrix::engine
