// Public link tokens and tracked recipients over the catalog of tenant 3 on a manual clock: what
// the first and later calls write, which stored links keep their token, the link index at every
// step (read back, and by Python's json module), a rival minting in between, failures of the
// index writes, and two processes minting at once.
#include "tabrix-engine/reports/public_links.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "catalog_fixture.hpp"
#include "tabrix-core/text/utf8.hpp"
#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::engine {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kLinkTenant = 3;  // the catalog fixture's
constexpr std::uint64_t kLinkReport = 21;
constexpr std::uint64_t kDeletedReport = 22;
// The caller's id differs from user 4, who set up the links of old_link, and from user 5, the
// rival minter. An expected created_by or set_by of 9 therefore shows that the call under test
// wrote the field.
constexpr std::uint64_t kCaller = 9;

// Gives the same byte every time: every token it makes is the one character over and over.
class SameByteTokenSource final : public qvr::platform::TokenSource {
 public:
  explicit SameByteTokenSource(std::uint8_t byte) : byte_(byte) {}
  // With byte 0 the engine's tokens come out as a run of 'A', which is why the index test can file
  // an index under the next token before it is minted.
  void fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), byte_); }

 private:
  std::uint8_t byte_;
};

// Report 21 with `link`, and report 22 deleted.
core::Catalog catalog_with(std::optional<core::PublicLink> link) {
  core::Catalog c;
  core::ReportSummary live;
  live.report_id = kLinkReport;
  live.name = "Sales";
  live.public_link = std::move(link);
  c.reports.emplace(kLinkReport, live);
  // Report 22 is present in the catalog with its deleted flag set, so it tests another case than
  // an id such as 40, which the catalog does not hold at all.
  core::ReportSummary deleted;
  deleted.report_id = kDeletedReport;
  deleted.name = "Old";
  deleted.deleted = true;
  c.reports.emplace(kDeletedReport, deleted);
  return c;
}

class PublicLinksTest : public ::testing::Test, protected test::CatalogFixture {
 protected:
  // Counts from now_ and not from the clock, so advancing the clock leaves these times where they
  // were. Negative durations give times in the past: at(-24h) is a day before now_.
  core::UtcDateTime at(std::chrono::nanoseconds from_now) const {
    return core::UtcDateTime::from_sys_time(*now_.to_sys_time() + from_now);
  }
  std::expected<PublicLinkView, EngineError> ensure(std::uint64_t report = kLinkReport) {
    return run(ensure_link_token(*engine, kLinkTenant, report, kCaller, now_));
  }
  // Without a tag the call adds a recipient under a new tag. With one it changes the recipient
  // already stored under that tag, and an unknown tag is an error rather than an addition.
  std::expected<SavedLinkRecipient, EngineError> save(std::string label, std::optional<std::string> tag = {}) {
    return run(save_link_recipient(*engine, kLinkTenant, kLinkReport, kCaller, now_, std::move(label), std::move(tag)));
  }
  // The catalog must hold report 21, since the result of find is used without a test for the end.
  // An empty result means that the report is there and has no link.
  std::optional<core::PublicLink> stored_link() { return catalog().reports.find(kLinkReport)->second.public_link; }
  // Tests compare this value before and after a call to show that the catalog was not written.
  // Without a catalog it is empty, so two empty results also count as unchanged.
  std::optional<store::ObjectVersion> catalog_version() {
    auto got = run(store.get_object(catalog_path(kLinkTenant))).value();
    if (!got) return std::nullopt;
    return got->version;
  }
  /// The tokens that have an index, in path order.
  std::vector<std::string> indexed_tokens() {
    // The token is what remains of a path between the directory and the extension:
    // "directory/links/abc.json" gives "abc", the 5 being the length of ".json". The result is
    // sorted here so that tests can compare whole vectors without relying on the order of the
    // listing.
    std::vector<std::string> tokens;
    const std::vector<store::ObjectEntry> listed = run(store.list_objects("directory/links")).value();
    for (const store::ObjectEntry& entry : listed) {
      std::string_view name = entry.path;
      name.remove_prefix(std::string_view("directory/links/").size());
      EXPECT_TRUE(name.ends_with(".json")) << entry.path;
      name.remove_suffix(5);
      tokens.emplace_back(name);
    }
    std::sort(tokens.begin(), tokens.end());
    return tokens;
  }
  std::optional<LinkIndexDoc> index_of(const std::string& token) {
    auto got = run(store::get_json<LinkIndexDoc>(store, link_index_path(token))).value();
    if (!got) return std::nullopt;
    return got->document;
  }
  void put_index(const std::string& token) {
    // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper: the
    // test is marked failed but runs on.
    ASSERT_TRUE(run(store::create_json(store, link_index_path(token), LinkIndexDoc{kLinkTenant, kLinkReport})));
  }
  /// A link as the routes leave it: a group, opens, a recipient, set and created a day ago.
  core::PublicLink old_link(std::optional<std::string> token) const {
    // No expiry is set, so a token given here is valid until a test adds expires_at. The group,
    // the opening times and the recipient with its count of 3 all differ from the defaults, so a
    // replacement that dropped any of them would fail the comparison with the expected link.
    core::PublicLink link;
    link.enabled = true;
    link.group_id = 12;
    link.set_by = 4;
    link.set_at = at(-24h);
    link.token = std::move(token);
    link.created_by = 4;
    link.created_at = at(-24h);
    link.opened_at = at(-1h);
    link.recipients.emplace("AAAAAAAAAAAA", core::LinkRecipient{"Ann", 4, at(-24h), std::nullopt, at(-1h), 3});
    return link;
  }

  // Read once when the fixture is built, after its base has made the engine. Each call through
  // ensure and save is given this same time, so stored times can be compared exactly even after
  // the clock has moved.
  const core::UtcDateTime now_ = utc_now(*engine);
  const std::string old_token_ = std::string(kPublicLinkTokenLength, 'o');
};

TEST_F(PublicLinksTest, TheFirstCallFilesTheIndexThenNamesTheTokenAndASecondCallWritesNothing) {
  put_catalog(catalog_with(std::nullopt));
  const auto first = ensure();
  ASSERT_TRUE(first) << first.error().to_string();
  const std::string token = first->token;
  EXPECT_TRUE(is_url_safe_token(token, kPublicLinkTokenLength)) << token;

  // The fields not set here keep their defaults. In particular enabled stays false: minting a
  // token for a report without a link does not open it to the public.
  core::PublicLink expected;
  expected.set_by = kCaller;
  expected.set_at = now_;
  expected.token = token;
  expected.created_by = kCaller;
  expected.created_at = now_;
  EXPECT_EQ(stored_link(), expected);
  EXPECT_EQ(*first, public_link_view(expected, kLinkTenant, kLinkReport, now_));
  EXPECT_FALSE(first->enabled);
  // Each call of catalog_notices counts only what has come since the one before. This one takes
  // the notice of the first mint, so the zero expected after the second call of ensure speaks for
  // that call alone.
  EXPECT_EQ(catalog_notices(), 1u);

  EXPECT_EQ(indexed_tokens(), std::vector<std::string>{token});
  EXPECT_EQ(index_of(token), (LinkIndexDoc{kLinkTenant, kLinkReport}));
  const std::string index_bytes = bytes(link_index_path(token)).value();
  EXPECT_EQ(index_bytes, R"({"tenantId":3,"reportId":21})");
  // The comparison of bytes above runs everywhere, while this block is left out where python3 is
  // not installed. It shows that a foreign parser reads the tenant id as a number and not as text,
  // and meets the keys in the order written.
  if (core::test::has_program("python3")) {
    const std::vector<std::string> lines{index_bytes};
    EXPECT_EQ(core::test::python_output(R"(import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    d = json.loads(line)
    print(list(d), type(d["tenantId"]).__name__, d["tenantId"], d["reportId"])
)",
                                        lines),
              "['tenantId', 'reportId'] int 3 21\n");
  }

  const auto version = catalog_version();
  clock->advance(1h);
  const auto second = ensure();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(catalog_version(), version);
  EXPECT_EQ(catalog_notices(), 0u);
  EXPECT_EQ(indexed_tokens(), std::vector<std::string>{token});
}

TEST_F(PublicLinksTest, AValidTokenStaysAndAMissingOrExpiredOneIsReplacedWithItsIndex) {
  // expires_in is an offset from now_, and nothing means no expiry. The boundary belongs to the
  // expired side: an expiry 1ns after now_ keeps the token, while 0ns replaces it. Replacing an
  // expired token also switches the link off, so a link that had ended does not open again by
  // itself, whereas a link that merely lacked a token keeps its switch. Rows with kept set do not
  // use enabled_after.
  struct Case {
    std::string label;
    std::optional<std::string> token;
    bool enabled;
    std::optional<std::chrono::nanoseconds> expires_in;
    bool kept;
    bool enabled_after;  ///< for a replaced token
  } cases[] = {
      {"a token without expiry, enabled", old_token_, true, std::nullopt, true, true},
      {"a token without expiry, disabled", old_token_, false, std::nullopt, true, false},
      {"a token expiring a nanosecond from now", old_token_, true, 1ns, true, true},
      {"a token expiring now is expired: replaced, and the link disabled", old_token_, true, 0ns, false, false},
      {"a token expired an hour ago", old_token_, false, -1h, false, false},
      {"a link without a token keeps its switch", std::nullopt, true, std::nullopt, false, true},
      {"a link without a token whose expiry passed is disabled", std::nullopt, true, -1s, false, false},
      {"an empty token is none: no index could be filed under it", "", true, std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Indexes left by the row before would show up in indexed_tokens and break the comparisons
    // with a single token.
    ASSERT_TRUE(run(store.delete_prefix("directory")));
    core::PublicLink before = old_link(c.token);
    before.enabled = c.enabled;
    if (c.expires_in) before.expires_at = at(*c.expires_in);
    put_catalog(catalog_with(before));
    // Only rows that store old_token_ get an index. The rows with no token or an empty one start
    // without any, so the single index found afterwards must be the new one.
    if (c.token == old_token_) put_index(old_token_);
    const auto version = catalog_version();

    const auto view = ensure();
    ASSERT_TRUE(view) << view.error().to_string();
    const core::PublicLink after = stored_link().value();
    EXPECT_EQ(*view, public_link_view(after, kLinkTenant, kLinkReport, now_));
    if (c.kept) {
      // The whole link is compared, so this also shows that asking for the token of a disabled
      // link does not switch it on.
      EXPECT_EQ(after, before);
      EXPECT_EQ(catalog_version(), version);
      EXPECT_EQ(catalog_notices(), 0u);
      EXPECT_EQ(indexed_tokens(), std::vector<std::string>{old_token_});
      continue;
    }
    EXPECT_TRUE(is_url_safe_token(view->token, kPublicLinkTokenLength)) << view->token;
    EXPECT_NE(view->token, old_token_);
    // Starting from the earlier link means that each field not changed below must survive. The
    // expiry has to go along with the old token, since keeping a past one would make the new token
    // expired from the start.
    core::PublicLink expected = before;
    expected.enabled = c.enabled_after;
    expected.expires_at.reset();
    expected.token = view->token;
    expected.created_by = expected.set_by = kCaller;
    expected.created_at = expected.set_at = now_;
    EXPECT_EQ(after, expected);  // the group, the opens and the recipients stay
    EXPECT_FALSE(view->expired);
    EXPECT_EQ(catalog_notices(), 1u);
    EXPECT_EQ(indexed_tokens(), std::vector<std::string>{view->token});  // the old index is gone
    EXPECT_EQ(index_of(view->token), (LinkIndexDoc{kLinkTenant, kLinkReport}));
  }
}

TEST_F(PublicLinksTest, AMissingOrDeletedReportIsNotFoundAndLeavesNoIndex) {
  struct Case {
    std::string label;
    bool catalog;
    std::uint64_t report;
    bool deleted_meanwhile;  ///< the report is deleted between the look and the catalog change
  } cases[] = {
      {"no catalog", false, kLinkReport, false},
      {"a report the catalog lacks", true, 40, false},
      {"a deleted report", true, kDeletedReport, false},
      {"a report deleted after the look, once the index is filed", true, kLinkReport, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Removes the catalog of tenant 3, so that the first row really has none. The indexes under
    // "directory" are not touched, so one left behind by a row would also fail the rows after it.
    ASSERT_TRUE(run(store.delete_prefix("u3")));
    if (c.catalog) put_catalog(catalog_with(std::nullopt));
    const auto version = catalog_version();
    racing->watched = catalog_path(kLinkTenant);
    // With 1 the rival acts after the call's first read of the catalog, and with 0 it does not
    // act. In the last row the call thus sees a live report and files its index, and only the
    // catalog change meets the deletion. The index must then be taken back, or it would name a
    // token that no link holds.
    racing->races = c.deleted_meanwhile ? 1 : 0;
    racing->after_read = [](store::ObjectStore& inner) {
      rival_change(inner, [](core::Catalog& rival) { rival.reports.find(kLinkReport)->second.deleted = true; });
    };
    const auto view = ensure(c.report);
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().kind, EngineError::Kind::NotFound);
    EXPECT_EQ(view.error().text, fmt::format("report {}", c.report));
    EXPECT_TRUE(indexed_tokens().empty());
    // In the last row the rival's own write changes the version, so it can only be compared in the
    // others.
    if (!c.deleted_meanwhile) {
      EXPECT_EQ(catalog_version(), version);
    }
    EXPECT_EQ(catalog_notices(), 0u);
  }
}

TEST_F(PublicLinksTest, ATokenARivalMintedMeanwhileIsKeptAndOurIndexRemoved) {
  put_catalog(catalog_with(std::nullopt));
  const std::string rival_token(kPublicLinkTokenLength, 'r');
  racing->watched = catalog_path(kLinkTenant);
  racing->races = 1;  // after our look, which found no token
  racing->after_read = [&](store::ObjectStore& inner) {
    // The rival files its index before it names the token in the catalog, the same order that the
    // engine keeps. A token that can be read from the catalog then has an index already.
    const auto index_path = store::ObjectPath::parse(link_index_path(rival_token)).value();
    ASSERT_TRUE(inner.put(index_path, store::encode_json(LinkIndexDoc{kLinkTenant, kLinkReport}),
                          store::PutMode::overwrite()));
    rival_change(inner, [&](core::Catalog& rival) {
      core::PublicLink link;
      link.token = rival_token;
      link.set_by = link.created_by = 5;
      link.set_at = at(-1s);
      link.created_at = at(-1s);
      rival.reports.find(kLinkReport)->second.public_link = link;
    });
  };
  const auto view = ensure();
  ASSERT_TRUE(view) << view.error().to_string();
  EXPECT_EQ(view->token, rival_token);
  // The answer comes from the link as stored and not from the values this call had prepared, which
  // carried user 9.
  EXPECT_EQ(view->created_by, 5u);
  EXPECT_EQ(stored_link()->token, rival_token);
  EXPECT_EQ(indexed_tokens(), std::vector<std::string>{rival_token});
  EXPECT_EQ(catalog_notices(), 1u);  // the catalog is still saved
}

TEST_F(PublicLinksTest, AnIndexThatCannotBeFiledLeavesTheCatalogAlone) {
  put_catalog(catalog_with(std::nullopt));
  const auto version = catalog_version();
  // Every token of this engine is "AAA...": the second mint finds an index under it already.
  engine = std::make_shared<Engine>(store, EngineSettings{}, clock, qvr::platform::entropy_random(),
                                    std::make_shared<SameByteTokenSource>(0));
  // Notices come from the events of one engine, so the replacement needs its own subscription.
  // With the old listener the count of zero below would prove nothing.
  listener = engine->events().subscribe(io.get_executor());
  const std::string token(kPublicLinkTokenLength, 'A');
  // The index is created and not overwritten, so an index already under this token makes the mint
  // fail. As the index comes before the catalog, the failure leaves the report without a link.
  put_index(token);
  auto taken = ensure();
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, EngineError::Kind::Store);
  EXPECT_TRUE(taken.error().store->is_already_exists()) << taken.error().to_string();

  // With the earlier index gone, the next failure can only come from the hook. The hook acts
  // before the write, so nothing lands and the list of indexes must end up empty.
  ASSERT_TRUE(run(store.delete_object(link_index_path(token))));
  faults->add_hook({"index", "directory/links/*", store::HookPoint::When::Before, store::HookPoint::Action::Fail});
  auto refused = ensure();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EngineError::Kind::Store);
  EXPECT_EQ(catalog_version(), version);
  EXPECT_EQ(catalog_notices(), 0u);
  EXPECT_TRUE(indexed_tokens().empty());
}

TEST_F(PublicLinksTest, AReplacedIndexThatCannotBeRemovedIsAWarningAndTheCallSucceeds) {
  core::PublicLink expired = old_link(old_token_);
  expired.expires_at = now_;
  put_catalog(catalog_with(expired));
  put_index(old_token_);
  // The path names the old index alone. A pattern over the whole directory would also stop the new
  // index from being filed, and the call would then fail before it reached the removal.
  faults->add_hook({"old index", "directory/links/" + old_token_ + ".json", store::HookPoint::When::Before,
                    store::HookPoint::Action::Fail});
  core::trace::test::CaptureEvents captured;
  const auto view = ensure();
  ASSERT_TRUE(view) << view.error().to_string();
  EXPECT_EQ(stored_link()->token, view->token);
  EXPECT_EQ(catalog_notices(), 1u);
  std::vector<std::string> both{old_token_, view->token};
  // The new token is random and may sort before or after the run of 'o', so the expected pair is
  // put in the same order as indexed_tokens gives.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(indexed_tokens(), both);  // the old one stays behind, opening nothing

  const auto events = captured.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, core::trace::Level::Warn);
  EXPECT_EQ(events[0].target, "tabrix_engine::sharing");
  EXPECT_EQ(events[0].message, "removing a replaced link token's index failed; it opens nothing");
  EXPECT_EQ(events[0].fields, (std::vector<std::string>{"tenant", "report", "error"}));
  ASSERT_EQ(events[0].values.size(), 3u);
  // The values stand in the order of the field names above: the two ids are kept as numbers and
  // the error as text.
  EXPECT_EQ(events[0].values[0], (std::variant<std::uint64_t, std::string>(std::uint64_t{3})));
  EXPECT_EQ(events[0].values[1], (std::variant<std::uint64_t, std::string>(std::uint64_t{21})));
  EXPECT_TRUE(std::get<std::string>(events[0].values[2]).starts_with("store: ")) << std::get<1>(events[0].values[2]);
}

TEST_F(PublicLinksTest, AResetReplacesEveryTokenWithItsIndexAndKeepsTheRestOfTheLink) {
  struct Case {
    std::string label;
    std::optional<core::PublicLink> link;
    bool enabled_after;
  };
  // A reset replaces even a valid token and drops the end date in both cases. They differ in the
  // switch: a link whose end is an hour away stays enabled, while one that ends exactly at now_
  // counts as expired and is switched off.
  core::PublicLink lasting = old_link(old_token_);
  lasting.expires_at = at(1h);
  core::PublicLink expired = old_link(old_token_);
  expired.expires_at = now_;
  const Case cases[] = {
      {"no link", std::nullopt, false},
      {"a valid token, switched on", old_link(old_token_), true},
      {"an end date to come", lasting, true},
      {"an end date now", expired, false},
      {"a link without a token", old_link(std::nullopt), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(run(store.delete_prefix("u3")));
    ASSERT_TRUE(run(store.delete_prefix("directory")));
    put_catalog(catalog_with(c.link));
    if (c.link && c.link->token) put_index(*c.link->token);
    (void)catalog_notices();

    const auto reset = run(reset_link(*engine, kLinkTenant, kLinkReport, kCaller, now_));
    ASSERT_TRUE(reset) << reset.error().to_string();
    EXPECT_TRUE(is_url_safe_token(reset->token, kPublicLinkTokenLength));
    EXPECT_NE(reset->token, old_token_);
    // A report without a link is treated as having a default one, so a reset gives it a token but
    // leaves it disabled.
    core::PublicLink expected = c.link.value_or(core::PublicLink{});
    expected.enabled = c.enabled_after;
    expected.expires_at.reset();
    expected.token = reset->token;
    expected.created_by = expected.set_by = kCaller;
    expected.created_at = expected.set_at = now_;
    EXPECT_EQ(stored_link(), expected);
    EXPECT_EQ(*reset, public_link_view(expected, kLinkTenant, kLinkReport, now_));
    EXPECT_EQ(indexed_tokens(), std::vector<std::string>{reset->token}) << "the old index removed";
    EXPECT_EQ(index_of(reset->token), (LinkIndexDoc{kLinkTenant, kLinkReport}));
    EXPECT_EQ(catalog_notices(), 1u);
  }
}

TEST_F(PublicLinksTest, AResetOfADeletedReportRemovesItsNewIndexAgain) {
  for (const bool deleted_meanwhile : {false, true}) {
    SCOPED_TRACE(deleted_meanwhile ? "deleted after the index is filed" : "deleted before");
    ASSERT_TRUE(run(store.delete_prefix("u3")));
    put_catalog(catalog_with(old_link(old_token_)));
    put_index(old_token_);
    // Report 22 is deleted from the start. For the other round report 21 is live at the first read
    // of the catalog and is deleted by the rival straight after it.
    const std::uint64_t report = deleted_meanwhile ? kLinkReport : kDeletedReport;
    racing->watched = catalog_path(kLinkTenant);
    racing->races = deleted_meanwhile ? 1 : 0;
    racing->after_read = [](store::ObjectStore& inner) {
      rival_change(inner, [](core::Catalog& rival) { rival.reports.find(kLinkReport)->second.deleted = true; });
    };
    const auto reset = run(reset_link(*engine, kLinkTenant, report, kCaller, now_));
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().kind, EngineError::Kind::NotFound);
    EXPECT_EQ(reset.error().text, fmt::format("report {}", report));
    EXPECT_EQ(indexed_tokens(), std::vector<std::string>{old_token_}) << "only the old index is left";
    // This reads report 21 in both rounds. A refused reset leaves the link as it was, even when
    // the report itself was marked deleted meanwhile.
    EXPECT_EQ(stored_link()->token, old_token_);
    // The old index lies outside "u3", so the clearing at the top of the loop does not reach it,
    // and the next put_index would find the path taken.
    ASSERT_TRUE(run(store.delete_object(link_index_path(old_token_))));
  }
}

TEST(LinkRecipientRows, ListEveryRecipientByTagAndNoneForALinkWithoutAny) {
  EXPECT_TRUE(link_recipient_rows(21, std::nullopt).empty());
  core::PublicLink link;
  EXPECT_TRUE(link_recipient_rows(21, link).empty());
  const core::LinkRecipient ann{"Ann", 4, core::UtcDateTime{}, std::nullopt, std::nullopt, 3};
  const core::LinkRecipient bob{"Bob", 5, core::UtcDateTime{}, std::nullopt, std::nullopt, 0};
  link.recipients.emplace("b", bob);
  // Inserted second but expected first: tags are ordered by their bytes, and 'B' (0x42) comes
  // before 'b' (0x62). The two tags differ only in case and are still separate recipients.
  link.recipients.emplace("B", ann);
  EXPECT_EQ(link_recipient_rows(21, link),
            (std::vector<LinkRecipientRow>{{21, "B", ann}, {21, "b", bob}}));
}

TEST_F(PublicLinksTest, RecipientLabelsAreTrimmedAndCountedInCharacters) {
  // Here n counts characters and not bytes: 255 of a 4-byte character make 1020 bytes and are
  // still accepted, while 256 of a 2-byte one are refused at 512 bytes.
  auto repeat = [](std::string_view character, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += character;
    return out;
  };
  struct Case {
    std::string label;
    // The limit applies to what is left after trimming. The row of 255 letters between spaces has
    // 259 characters as given, yet it is stored, without the four around it.
    std::optional<std::string> stored;  ///< nothing: refused
  } cases[] = {
      // Refusals first, while the report has no link: a refused label mints no token either.
      {repeat("\xC3\xA9", 256), std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"\xE2\x80\xA8\t\xE3\x80\x80", std::nullopt},  // U+2028, a tab, U+3000
      {repeat("\xC3\xA9", 255), repeat("\xC3\xA9", 255)},                  // é: 510 bytes
      {repeat("\xF0\x9D\x84\x9E", 255), repeat("\xF0\x9D\x84\x9E", 255)},  // a 4-byte character
      {" \xE3\x80\x80" + repeat("a", 255) + "\xC2\xA0\n", repeat("a", 255)},  // U+3000, U+00A0 trimmed
      {" Ann ", "Ann"},
  };
  put_catalog(catalog_with(std::nullopt));
  for (const Case& c : cases) {
    // Twelve is a count of bytes, and such a cut can fall inside a multi-byte character, so
    // malformed ends are replaced before the text goes into the trace.
    SCOPED_TRACE(core::utf8::replace_malformed(c.label.substr(0, 12)));
    const auto before = catalog_version();
    const auto saved = save(c.label);
    if (!c.stored) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().kind, EngineError::Kind::Invalid);
      EXPECT_EQ(saved.error().text, "say who the link is for, in up to 255 characters");
      EXPECT_EQ(catalog_version(), before);
      EXPECT_FALSE(stored_link());
      continue;
    }
    ASSERT_TRUE(saved) << saved.error().to_string();
    EXPECT_EQ(saved->recipient.label, *c.stored);
    EXPECT_EQ(stored_link()->recipients.at(saved->tag), saved->recipient);
  }
  // Four labels were accepted, but only the first of them minted a token. The others found it
  // valid and used it again.
  EXPECT_EQ(indexed_tokens().size(), 1u);
}

TEST_F(PublicLinksTest, AddingToALinklessReportMintsTheTokenAndTwoRecipientsOfOneLabelGetTwoTags) {
  put_catalog(catalog_with(std::nullopt));
  const auto first = save("Board");
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(is_url_safe_token(first->tag, kTrackedLinkTagLength)) << first->tag;
  EXPECT_EQ(first->recipient, (core::LinkRecipient{"Board", kCaller, now_, std::nullopt, std::nullopt, 0}));
  EXPECT_EQ(catalog_notices(), 2u);  // the token's, then the recipient's

  const core::PublicLink link = stored_link().value();
  ASSERT_TRUE(link.token);
  EXPECT_TRUE(is_url_safe_token(*link.token, kPublicLinkTokenLength));
  EXPECT_EQ(indexed_tokens(), std::vector<std::string>{*link.token});
  EXPECT_EQ(link.recipients.size(), 1u);

  // The tag identifies a recipient and the label does not, so saving the same label again adds an
  // entry instead of finding the first one.
  const auto second = save("Board");
  ASSERT_TRUE(second);
  EXPECT_NE(second->tag, first->tag);
  EXPECT_EQ(catalog_notices(), 1u);  // the token stood
  const core::PublicLink both = stored_link().value();
  EXPECT_EQ(both.token, link.token);
  EXPECT_EQ(both.recipients.size(), 2u);
  EXPECT_EQ(both.recipients.at(first->tag), first->recipient);
  EXPECT_EQ(both.recipients.at(second->tag), second->recipient);
}

TEST_F(PublicLinksTest, ARenameSetsTheLabelAndUpdatedAtAndAnUnknownTagWritesNothing) {
  put_catalog(catalog_with(old_link(old_token_)));
  put_index(old_token_);
  const core::LinkRecipient before = stored_link()->recipients.at("AAAAAAAAAAAA");

  const auto renamed = save("  Ann B ", "AAAAAAAAAAAA");
  ASSERT_TRUE(renamed) << renamed.error().to_string();
  core::LinkRecipient expected = before;  // createdBy, createdAt, openedAt, openCount kept
  expected.label = "Ann B";
  expected.updated_at = now_;
  EXPECT_EQ(*renamed, (SavedLinkRecipient{"AAAAAAAAAAAA", expected}));
  EXPECT_EQ(stored_link()->recipients, (std::map<std::string, core::LinkRecipient>{{"AAAAAAAAAAAA", expected}}));
  EXPECT_EQ(catalog_notices(), 1u);

  const auto version = catalog_version();
  // The tags differ from the stored one in the last character, in case, and by being empty. The
  // match is exact, and an empty tag counts as a tag that was given, so it does not turn the call
  // into an addition.
  for (const std::string& tag : {std::string("AAAAAAAAAAAB"), std::string("aaaaaaaaaaaa"), std::string()}) {
    const auto unknown = save("Bob", tag);
    ASSERT_FALSE(unknown) << tag;
    EXPECT_EQ(unknown.error().kind, EngineError::Kind::NotFound);
    EXPECT_EQ(unknown.error().text, "tracked link " + tag);
  }
  EXPECT_EQ(catalog_version(), version);
  EXPECT_EQ(catalog_notices(), 0u);

  // The report is checked for an addition too: the error names the report, and no token is minted
  // for a deleted one.
  const auto gone = run(save_link_recipient(*engine, kLinkTenant, kDeletedReport, kCaller, now_, "Bob", std::nullopt));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "report 22");
}

// One process of the race below: waits at the gate, mints once and writes the token it got to
// `out`. Exit status 0 when it got one, 2 for an error.
int mint_when_released(const std::filesystem::path& root, const std::filesystem::path& out,
                       core::test::StartGate& gate) {
  ::alarm(60);  // never outlive a parent that went away
  // The engine and its io context are made only after the gate opens, so both belong to the child
  // and nothing of them is shared across the fork.
  gate.wait_in_child();
  boost::asio::io_context io;
  auto engine = test::folder_engine(root);
  if (!engine) return 2;
  const core::UtcDateTime now = *core::UtcDateTime::from_unix_seconds(1'709'647'629);
  auto view = test::run_on(io, ensure_link_token(*engine, kLinkTenant, kLinkReport, 7, now));
  if (!view) return 2;
  // The stream is a temporary that closes at the end of this statement, so the token is in the
  // file before the process reports success. No newline is added, because the parent compares the
  // whole content.
  std::ofstream(out) << view->token;
  return 0;
}

TEST(PublicLinkAcrossProcesses, TwoProcessesMintingAtOnceLeaveOneTokenWithOneIndex) {
  test::TempFolder folder;
  core::test::TempFolder outputs;
  {
    // No thread runs yet: the shared file store is written directly.
    auto files = store::SharedFileStore::open(folder.path()).value();
    // The catalog must be in place before the fork, since both children start from a report
    // without a link. The enclosing block then closes the store before they are made.
    ASSERT_TRUE(files->put(store::ObjectPath::parse(catalog_path(kLinkTenant)).value(),
                           store::encode_json(catalog_with(std::nullopt)), store::PutMode::overwrite()));
  }
  const std::filesystem::path out[2] = {outputs.path() / "a", outputs.path() / "b"};
  core::test::StartGate gate;
  // Forked before this process starts any thread of its own.
  core::test::ChildProcess a([&] { return mint_when_released(folder.path(), out[0], gate); });
  core::test::ChildProcess b([&] { return mint_when_released(folder.path(), out[1], gate); });
  // Opened only when both children exist, so that neither gets a head start. The checks below hold
  // for any interleaving: a child that comes late finds the stored token, and one that loses the
  // race takes the winner's.
  gate.open();
  ASSERT_EQ(a.wait(), 0);
  ASSERT_EQ(b.wait(), 0);

  boost::asio::io_context io;
  auto engine = test::folder_engine(folder.path());
  ASSERT_TRUE(engine);
  auto catalog = test::run_on(io, load_catalog(*engine, kLinkTenant));
  ASSERT_TRUE(catalog);
  const std::optional<std::string> token = catalog->reports.find(kLinkReport)->second.public_link->token;
  ASSERT_TRUE(token);
  for (const auto& path : out) {
    std::ifstream in(path);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), *token) << "each process answers the token that won";
  }
  auto listed = test::run_on(io, engine->store().list_objects("directory/links")).value();
  // A second entry would be the index of the losing process, which has to remove its own once it
  // finds another token in the catalog.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path, link_index_path(*token));
}

}  // namespace
}  // namespace tabrix::engine
