// The row scope over stored datasets: the directions a connection carries row access in, cycles,
// the chain limit and its one warning, matched fields that are missing or blank, whose rules apply
// to links and embeds (an admin's embed included), how the parts combine, and a failing read.
#include "access/row_scope.hpp"

#include <gtest/gtest.h>

#include "access/row_scope_fixture.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::api {
namespace row_scope_test {
namespace {

using core::AllOf;
using core::AllRows;
using core::ConnectionKind;
using core::KeySet;
using core::NoRows;
using core::RowFilter;
using core::ValueRules;
using test::connection_summary;
using test::embedded;
using test::group;
using test::kTenant;
using test::member;
using test::public_link;
using test::rules;

// Stores small hand-made datasets, rules and connections through the fixture and checks the scope
// computed for a caller, as a filter, as the ids of the rows it lets by, or as both. Between cases
// just the rules or the catalog are written again, so the tables depend on a later write replacing
// the earlier one. Row ids in the expected texts are positions counted from one. The last test
// goes through CountingReads and a cache with a clock moved by hand, while the others pass no
// cache.
constexpr auto kViewer = core::AccountRole::Viewer;

// One rule with one field: the outer braces are the list of rules, the inner ones the rule's
// single entry.
RowFilter values(std::string field, std::vector<std::string> allowed) {
  return ValueRules{{core::ValueRule{{std::move(field), std::move(allowed)}}}};
}

class RowScopeTest : public ::testing::Test, protected test::RowScopeFixture {
 protected:
  // A (1): k and r; B (2): k and v. Person 1 sees A's rows with r = x and B's with v = p. Row 4 of
  // both has a blank k.
  void put_a_and_b() {
    // Rows 1, 3 and 4 have r = x, but row 4's k is blank, so person 1's keys from A are 1 and 3.
    put_dataset(
        1, {"k", "r"},
        {{{"k", "1"}, {"r", "x"}}, {{"k", "2"}, {"r", "y"}}, {{"k", "3"}, {"r", "x"}}, {{"k", ""}, {"r", "x"}}});
    // Rows 1, 2, 4 and 5 have v = p, which gives the keys 1, 2 and 4, again without the blank one.
    // Key 4 is in no row of A.
    put_dataset(2, {"k", "v"},
                {{{"k", "1"}, {"v", "p"}},
                 {{"k", "2"}, {"v", "p"}},
                 {{"k", "3"}, {"v", "q"}},
                 {{"k", ""}, {"v", "p"}},
                 {{"k", "4"}, {"v", "p"}}});
    put_rules(1, rules({"r"}, {{1, {{"r", {"x"}}}}}));
    put_rules(2, rules({"v"}, {{1, {{"v", {"p"}}}}}));
  }
  // Writes a whole new catalog, so the connections of an earlier call are gone, and so are any
  // groups and reports. The chain test needs this to drop its ninth hop.
  void connect(std::vector<core::DatasetConnectionSummary> connections) {
    core::Catalog catalog;
    for (auto& c : connections) catalog.connections.insert_or_assign(c.connection_id, std::move(c));
    put_catalog(catalog);
  }
};

// Checks the filter and then the rows it gives, from both ends of the connection. In the
// one-to-one case A's row 2 has an admitted key but r = y, and B's row 3 has an admitted key but v
// = q, so row 1 is what remains on each side.
TEST_F(RowScopeTest, OneToManyCarriesOneWayAndOneToOneBothWays) {
  put_a_and_b();
  const RowFilter own_a = values("r", {"x"});
  const RowFilter own_b = values("v", {"p"});
  struct Case {
    const char* name;
    std::uint64_t from, to;
    ConnectionKind kind;
    RowFilter on_a, on_b;
    std::string seen_a, seen_b;
  } cases[] = {
      {"one-to-many from A", 1, 2, ConnectionKind::OneToMany, own_a, AllOf{{own_b, KeySet{{"k"}, {"1", "3"}}}}, "1 3 4",
       "1"},
      {"one-to-many from B", 2, 1, ConnectionKind::OneToMany, AllOf{{own_a, KeySet{{"k"}, {"1", "2", "4"}}}}, own_b,
       "1", "1 2 4 5"},
      // Each side recurses into the other once; the way back is cut because it is on the chain.
      {"one-to-one", 1, 2, ConnectionKind::OneToOne, AllOf{{own_a, KeySet{{"k"}, {"1", "2", "4"}}}},
       AllOf{{own_b, KeySet{{"k"}, {"1", "3"}}}}, "1", "1"},
  };
  const core::Principal person = member(1, kViewer);
  for (const Case& c : cases) {
    connect({connection_summary(1, c.from, c.to, c.kind, {{"k", "k"}})});
    EXPECT_EQ(scope_of(person, 1), c.on_a) << c.name;
    EXPECT_EQ(scope_of(person, 2), c.on_b) << c.name;
    EXPECT_EQ(seen(person, 1), c.seen_a) << c.name;
    EXPECT_EQ(seen(person, 2), c.seen_b) << c.name;
  }
}

TEST_F(RowScopeTest, ATenthDatasetOnTheChainIsNoRowsWithOneWarning) {
  // D0 (100) receives from D1, D1 from D2, ... No dataset has rules, nor even rows: a scope that
  // adds nothing reads none.
  std::vector<core::DatasetConnectionSummary> hops;
  // Hop i leads from dataset 101 + i to 100 + i, so D9 is 109, and a case can take the first few
  // hops and still have a chain that ends in D0.
  for (std::uint64_t i = 0; i < 9; ++i)
    hops.push_back(connection_summary(i + 1, 101 + i, 100 + i, ConnectionKind::OneToMany, {{"k", "k"}}));
  struct Case {
    const char* name;
    std::size_t hops;
    RowFilter scope;
    std::size_t warnings;
  } cases[] = {{"D0 to D9", 9, NoRows{}, 1}, {"D0 to D8", 8, AllRows{}, 0}};
  for (const Case& c : cases) {
    connect({hops.begin(), hops.begin() + static_cast<std::ptrdiff_t>(c.hops)});
    // Made anew for each case and after the catalog is stored, so the count covers just the scope
    // computation below.
    core::trace::test::CaptureEvents capture;
    EXPECT_EQ(scope_of(member(1, kViewer), 100), c.scope) << c.name;
    const auto events = capture.events();
    // This has to stop the test on a mismatch, since events[0] is read below.
    ASSERT_EQ(events.size(), c.warnings) << c.name;
    if (c.warnings == 0) continue;
    EXPECT_EQ(events[0].level, core::trace::Level::Warn);
    EXPECT_EQ(events[0].target, "tabrix_api::access");
    EXPECT_EQ(events[0].message, "connection chain too deep to carry row access; no rows");
    EXPECT_EQ(events[0].fields, (std::vector<std::string>{"tenant", "dataset", "depth"}));
    // Datasets 100 to 107 are the eight on the chain when 108, or D8, is reached, and it still
    // receives from 109. With eight hops 108 receives from nothing, so the limit does not apply
    // and no warning is due.
    EXPECT_EQ(events[0].values, (std::vector<std::variant<std::uint64_t, std::string>>{kTenant, 108u, 8u}));
  }
  EXPECT_EQ(scope_of(member(1, core::AccountRole::Admin), 100), RowFilter(AllRows{}));
}

TEST_F(RowScopeTest, AMissingMatchedFieldOrABlankKeyAdmitsNothing) {
  put_a_and_b();
  put_dataset(3, {"j"}, {{{"j", "1"}}, {{"j", "3"}}, {{"j", ""}}, {}});
  const core::Principal person = member(1, kViewer);
  // A's visible rows 1, 3 and 4 give the keys 1 and 3; row 4's blank k gives none, so neither C's
  // blank j nor its row without j is admitted.
  connect({connection_summary(1, 1, 3, ConnectionKind::OneToMany, {{"k", "j"}})});
  EXPECT_EQ(seen(person, 3), "1 2");
  connect({connection_summary(1, 1, 3, ConnectionKind::OneToMany, {{"nope", "j"}})});
  // The part stays a KeySet on j with no keys and does not turn into NoRows, although both admit
  // nothing.
  EXPECT_EQ(scope_of(person, 3), RowFilter(KeySet{{"j"}, {}}));
  EXPECT_EQ(seen(person, 3), "");
  // Seeing every row of A, the connection adds nothing, missing field or not.
  put_rules(1, core::RowAccessDoc{});
  EXPECT_EQ(scope_of(person, 3), RowFilter(AllRows{}));
}

TEST_F(RowScopeTest, LinksAndEmbedsAreJudgedByTheirGroup) {
  // One row for each rule entry: x is person 1's own, y is group 10's, z group 11's and w group
  // 12's, so the ids seen tell which entries were applied.
  put_dataset(1, {"r"}, {{{"r", "x"}}, {{"r", "y"}}, {{"r", "z"}}, {{"r", "w"}}});
  put_rules(1, rules({"r"}, {{1, {{"r", {"x"}}}}}, {{10, {{"r", {"y"}}}}, {11, {{"r", {"z"}}}}, {12, {{"r", {"w"}}}}}));
  core::Catalog catalog;
  // Person 1 is in group 10 alone and group 12 has no members, so a restricted caller reaches row
  // 4 just by naming group 12.
  for (auto g : {group(10, {1}), group(11, {2}), group(12, {})}) catalog.groups.insert_or_assign(g.group_id, g);
  for (std::uint64_t id : {1, 2}) {
    core::ReportSummary report;
    report.report_id = id;
    report.public_link = core::PublicLink{};
    report.public_link->enabled = true;
    // The links in the table claim group 10, while report 1 names 11 and report 2 names none. The
    // expected rows follow the report, not the claim.
    if (id == 1) report.public_link->group_id = 11;
    catalog.reports.insert_or_assign(id, report);
  }
  put_catalog(catalog);
  const core::Principal admin = member(1, core::AccountRole::Admin);
  // Owner in another tenant, to show that a high role there gives nothing in this one.
  core::Principal elsewhere = member(1, core::AccountRole::Owner);
  elsewhere.memberships.front().tenant_id = kTenant + 1;
  // Report and group are those of report 1's link here, so the tenant is the sole reason for the
  // refusal.
  core::Principal other_link = public_link(1, 11);
  other_link.link->tenant_id = kTenant + 1;
  struct Case {
    const char* name;
    core::Principal who;
    // Row ids separated by spaces, an empty text when no row is seen, or the refusal's status and
    // message.
    std::string seen;
  } cases[] = {
      {"a person: own and group rules", member(1, kViewer), "1 2"},
      {"an embed naming a group: that group's alone", embedded(member(1, kViewer), 11), "3"},
      {"an embed without a group: its person", embedded(member(1, kViewer), std::nullopt), "1 2"},
      {"an embed naming a group the catalog lacks", embedded(member(1, kViewer), 99), ""},
      {"an admin sees every row", admin, "1 2 3 4"},
      {"an admin's embed is restricted like its person", embedded(admin, std::nullopt), "1 2"},
      {"an admin's embed naming a group", embedded(admin, 12), "4"},
      {"a link: the group its report's link names now", public_link(1, 10), "3"},
      {"a link whose report's link names no group", public_link(2, 10), ""},
      {"a link to a report the catalog lacks", public_link(7, 10), ""},
      {"a member elsewhere only", elsewhere, "403 not a member of this tenant"},
      {"a link of another workspace", other_link, "403 not a member of this tenant"},
  };
  for (const Case& c : cases) EXPECT_EQ(seen(c.who, 1), c.seen) << c.name;
}

TEST_F(RowScopeTest, PartsCombineInConnectionOrder) {
  // D (4) receives from E (5) over k1 and from F (6) over k2; D's own rules allow r = x.
  put_dataset(4, {"k1", "k2", "r"}, {{{"k1", "a"}, {"k2", "b"}, {"r", "x"}}});
  // E's rule s = 1 leaves its first row, hence the key a in from_e.
  put_dataset(5, {"k", "s"}, {{{"k", "a"}, {"s", "1"}}, {{"k", "c"}, {"s", "2"}}});
  // F's rule t = 2 leaves its second row, hence the key d in from_f. D's one row has k2 = b and
  // would not pass, which does not matter here because filters are compared, not rows.
  put_dataset(6, {"k", "t"}, {{{"k", "b"}, {"t", "1"}}, {{"k", "d"}, {"t", "2"}}});
  connect({connection_summary(1, 5, 4, ConnectionKind::OneToMany, {{"k", "k1"}}),
           connection_summary(2, 6, 4, ConnectionKind::OneToMany, {{"k", "k2"}})});
  const core::RowAccessDoc d_rules = rules({"r"}, {{1, {{"r", {"x"}}}}});
  const core::RowAccessDoc e_rules = rules({"s"}, {{1, {{"s", {"1"}}}}});
  const core::RowAccessDoc f_rules = rules({"t"}, {{1, {{"t", {"2"}}}}});
  // Row access is on but names no fields, which admits no row. The default document in off is the
  // opposite: access is not on, and nothing is restricted.
  const core::RowAccessDoc none_visible = rules({}, {});
  const core::RowAccessDoc off;
  const RowFilter own = values("r", {"x"});
  const RowFilter from_e = KeySet{{"k1"}, {"a"}};
  const RowFilter from_f = KeySet{{"k2"}, {"d"}};
  struct Case {
    const char* name;
    // References to the documents above, which must therefore be declared before the table and
    // live as long as it does.
    const core::RowAccessDoc &d, &e, &f;
    RowFilter scope;
  } cases[] = {
      {"own rules and two restricting connections", d_rules, e_rules, f_rules, AllOf{{own, from_e, from_f}}},
      {"own rules off: one connection part alone", off, e_rules, off, from_e},
      {"a connection that restricts nothing adds nothing", d_rules, off, f_rules, AllOf{{own, from_f}}},
      {"a connected NoRows overrides what others admit", d_rules, e_rules, none_visible, NoRows{}},
      {"nothing restricts", off, off, off, AllRows{}},
  };
  // The three documents are written in each round, so none is left over from the case before. The
  // expected filter also fixes the shape: own rules first, then the parts by connection id, and a
  // single part without an AllOf around it.
  for (const Case& c : cases) {
    put_rules(4, c.d);
    put_rules(5, c.e);
    put_rules(6, c.f);
    EXPECT_EQ(scope_of(member(1, kViewer), 4), c.scope) << c.name;
  }
}

// The engine's reads, counting the views opened and refusing them on demand.
class CountingReads final : public RowScopeReads {
 public:
  explicit CountingReads(std::shared_ptr<engine::Engine> engine)
      : inner_(std::move(engine), engine::ReadScope::for_request()) {}
  boost::asio::awaitable<std::expected<std::shared_ptr<const core::Catalog>, ApiError>> catalog(
      std::uint64_t tenant) override {
    // Hands on the inner awaitable as it is, so inner_ must still exist when it is awaited; the
    // same goes for row_access.
    return inner_.catalog(tenant);
  }
  boost::asio::awaitable<std::expected<std::shared_ptr<const core::RowAccessDoc>, ApiError>> row_access(
      std::uint64_t tenant, std::uint64_t dataset) override {
    return inner_.row_access(tenant, dataset);
  }
  boost::asio::awaitable<std::expected<std::shared_ptr<engine::GenerationView>, ApiError>> current_view(
      std::uint64_t tenant, std::uint64_t dataset) override {
    // Counted before the refusal, so views is the number of attempts and not of views that were
    // opened.
    ++views;
    if (refuse_views) co_return std::unexpected(ApiError{500, "internal", "view refused", std::nullopt});
    co_return co_await inner_.current_view(tenant, dataset);
  }
  int views = 0;
  bool refuse_views = false;

 private:
  EngineRowScopeReads inner_;
};

TEST_F(RowScopeTest, ConnectedValuesComeFromTheCacheAndFailuresStoreNothing) {
  put_a_and_b();
  // Replaces A's rules so that person 2 sees r = y, which is row 2 with key 2, while person 1
  // keeps the keys 1 and 3.
  put_rules(1, rules({"r"}, {{1, {{"r", {"x"}}}}, {2, {{"r", {"y"}}}}}));
  // With B's own rules off, the scope is the connection's KeySet alone.
  put_rules(2, core::RowAccessDoc{});
  connect({connection_summary(1, 1, 2, ConnectionKind::OneToMany, {{"k", "k"}})});
  auto now = std::chrono::steady_clock::time_point{};
  // The clock function holds now by reference, so moving now forward ages the entries without
  // waiting.
  ConnectedValuesCache cache(std::chrono::seconds(30), [&now] { return now; });
  const auto scope = [&](CountingReads& reads, std::uint64_t person) {
    return run(dataset_row_scope(reads, &cache, member(person, kViewer), kTenant, 2));
  };
  // The failing read comes first, while the cache is empty, so anything it stored would show in
  // size().
  CountingReads failing(engine);
  failing.refuse_views = true;
  const auto refused = scope(failing, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "view refused");
  EXPECT_EQ(cache.size(), 0u);

  CountingReads reads(engine);
  EXPECT_EQ(scope(reads, 1), RowFilter(KeySet{{"k"}, {"1", "3"}}));
  EXPECT_EQ(scope(reads, 1), RowFilter(KeySet{{"k"}, {"1", "3"}}));
  // Still one view after two equal answers: the second came from the cache, and B's own view was
  // not needed for its scope.
  EXPECT_EQ(reads.views, 1);
  // Another person's scope on A is another key, hence another set.
  EXPECT_EQ(scope(reads, 2), RowFilter(KeySet{{"k"}, {"2"}}));
  EXPECT_EQ(reads.views, 2);
  // Thirty seconds is exactly the cache's lifetime. An entry of that age is no longer used, so
  // person 1's keys are read again and views goes from 2 to 3.
  now += std::chrono::seconds(30);
  EXPECT_EQ(scope(reads, 1), RowFilter(KeySet{{"k"}, {"1", "3"}}));
  EXPECT_EQ(reads.views, 3);
}

}  // namespace
}  // namespace row_scope_test
}  // namespace tabrix::api
