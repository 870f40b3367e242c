/*
 * Follows trust data from text to use: a key text becomes PEM and then a verification key, a
 * parsed blob is installed as key sets and revocation maps, and lookups answer from them.
 * reload_trust_blob does this for the stored object and compares e-tags to skip a copy it already
 * holds; the refresh task repeats the reload on a clock and hands each set of changes to an
 * announcer. A missing or broken blob leaves the installed state alone. Several tests walk one
 * store through successive states, so their steps cannot be reordered.
 */
#include "tabrix-auth/trust.hpp"

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "tabrix-testing/trace_capture.hpp"
#include "trust_fixture.hpp"

namespace tabrix::auth {
namespace {

namespace asio = boost::asio;
using core::trace::test::CapturedEvent;
using core::trace::test::CaptureEvents;
using test::key_json;
using test::kP256PemA;
using test::kP256PemB;
using test::kP384Pem;
using test::kRsaPem;
using test::TrustFixture;

// The events of the trust store, as "LEVEL message field=value ...".
std::vector<std::string> trust_lines(const CaptureEvents& capture) {
  std::vector<std::string> lines;
  for (const CapturedEvent& e : capture.events()) {
    // Keeps the events of the trust store alone, so the expected lists need not know what other
    // components log.
    if (e.target != "tabrix_auth::trust") continue;
    std::string line = std::string(core::trace::level_name(e.level)) + " " + e.message;
    for (std::size_t i = 0; i < e.fields.size(); ++i) {
      line += " " + e.fields[i] + "=";
      // Values are texts or unsigned numbers; std::get throws on any other type, which makes an
      // unexpected field fail the test.
      if (const auto* text = std::get_if<std::string>(&e.values[i]))
        line += *text;
      else
        line += std::to_string(std::get<std::uint64_t>(e.values[i]));
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// The base64 body of a PEM text, on one line.
std::string pem_body(std::string_view pem) {
  std::string body;
  for (std::string_view rest = pem; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    // Without a line break `end` is npos, and substr then takes everything that is left.
    const std::string_view line = rest.substr(0, end);
    // The BEGIN and END lines are recognised by their dashes, which do not occur in base64 text.
    if (line.find("-----") == std::string_view::npos) body += line;
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the same
    // text again and the loop would not end.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return body;
}

core::UtcDateTime at(std::int64_t unix_seconds, std::uint32_t nanos = 0) {
  // The second must lie in the range UtcDateTime can hold, since the result is dereferenced
  // unchecked.
  return *core::UtcDateTime::from_unix_seconds(unix_seconds, nanos);
}

core::TrustKey report_key(std::string kid, std::string_view pem) {
  return {std::move(kid), "ES256", std::string(pem), core::TrustKeyUse::Report};
}

// A text that contains BEGIN is returned untouched, even when it is no PEM at all; judging it is
// left to VerificationKey::from_pem. Any other text loses its blanks, is cut into lines of 64
// characters and gets the two marker lines. 64 characters fill one line without an empty one after
// it, and 65 leave a single character on the second.
TEST(TrustKeyPem, BareBodiesAreWrappedAsPem) {
  const std::string body = pem_body(kP256PemA);
  std::string spaced;  // broken over lines, with tabs, spaces and Unicode spaces between the pieces
  // Pieces of 20 characters start at 0, 20, 40 and so on, so the remainder by 40 alternates
  // between ASCII blanks and the ideographic space U+3000.
  for (std::size_t i = 0; i < body.size(); i += 20) spaced += body.substr(i, 20) + (i % 40 == 0 ? "\n\t " : "\xE3\x80\x80\r\n");
  struct Case {
    std::string text;
    std::string pem;
  } cases[] = {
      {std::string(kP256PemA), std::string(kP256PemA)},
      {"junk before BEGIN is kept", "junk before BEGIN is kept"},
      {body, std::string(kP256PemA)},
      {"  " + body + "\n", std::string(kP256PemA)},
      {spaced, std::string(kP256PemA)},
      {std::string(64, 'A'), "-----BEGIN PUBLIC KEY-----\n" + std::string(64, 'A') + "\n-----END PUBLIC KEY-----\n"},
      {std::string(65, 'A'),
       "-----BEGIN PUBLIC KEY-----\n" + std::string(64, 'A') + "\nA\n-----END PUBLIC KEY-----\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(trust_key_pem(c.text), c.pem) << c.text;
}

TEST(VerificationKey, OnlyP256PublicKeysParse) {
  EXPECT_TRUE(VerificationKey::from_pem(kP256PemA));
  struct Case {
    std::string pem;
    // A prefix is enough, so a message may go on with details of its own.
    std::string_view error_starts;
  } cases[] = {
      {std::string(kP384Pem), "not a key on the P-256 curve"},
      {std::string(kRsaPem), "not an elliptic-curve key"},
      {"", "not a PEM public key"},
      {trust_key_pem("bm90IGEga2V5"), "not a PEM public key"},
      {std::string(kP256PemA).replace(40, 1, "!"), "not a PEM public key"},
      // A public key is never encrypted: no passphrase is asked for, the key is refused.
      {"-----BEGIN PUBLIC KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n" +
           pem_body(kP256PemA) + "\n-----END PUBLIC KEY-----\n",
       "not a PEM public key"},
  };
  for (const Case& c : cases) {
    const auto key = VerificationKey::from_pem(c.pem);
    // Fatal, because the lines below read the error.
    ASSERT_FALSE(key) << c.pem;
    EXPECT_TRUE(key.error().starts_with(c.error_starts)) << key.error();
    // The searched text is how the body of kP256PemA begins, so this bears on the rows built from
    // that key.
    EXPECT_EQ(key.error().find("MFkw"), std::string::npos) << "the key text is never quoted";
  }
}

// Each of the seven keys is judged on its own: two are usable and five leave one log line each, in
// the order of the blob. Use and algorithm are compared with case, so "Report" and "es256" are
// unknown. The algorithm is looked at before the key itself, which is why the RSA key is reported
// for RS256 and not for its type.
TEST(InstallTrustBlob, UnusableKeysAreLoggedAndSkipped) {
  TrustFixture f;
  CaptureEvents capture;
  const auto blob = parse_trust_blob(
      "{\"keys\":[" + key_json("good", kP256PemA) + "," + key_json("upper", kP256PemB, "Report") + "," +
      key_json("embed-use", kP256PemB, "embed") + "," + key_json("lower-alg", kP256PemB, "report", "es256") + "," +
      key_json("rsa-alg", kRsaPem, "connector", "RS256") + "," + key_json("curve", kP384Pem) + "," +
      key_json("conn", pem_body(kP256PemB), "connector") + "]}");
  ASSERT_TRUE(blob) << blob.error().to_string();
  const TrustChanges changes = install_trust_blob(*f.trust, *blob, "e1");
  EXPECT_TRUE(changes.installed);
  EXPECT_TRUE(changes.report_keys_changed);
  EXPECT_EQ(f.trust->key_ids(KeyUse::Report), std::vector<std::string>{"good"});
  // This key came as a bare body without marker lines, so the installation has to wrap it before
  // parsing.
  EXPECT_EQ(f.trust->key_ids(KeyUse::Connector), std::vector<std::string>{"conn"});
  EXPECT_EQ(f.trust->etag(), "e1");
  EXPECT_EQ(trust_lines(capture), (std::vector<std::string>{
                                      "ERROR ignoring trust key with an unknown use kid=upper",
                                      "ERROR ignoring trust key with an unknown use kid=embed-use",
                                      "ERROR ignoring trust key error=key lower-alg has unsupported alg es256",
                                      "ERROR ignoring trust key error=key rsa-alg has unsupported alg RS256",
                                      "ERROR ignoring trust key error=key curve: not a key on the P-256 curve",
                                  }));
}

TEST(InstallTrustBlob, KeySetsByUseAndId) {
  TrustFixture f;
  install_trust_blob(*f.trust,
                     {{report_key("k", kP256PemA), report_key("k", kP256PemB),
                       {"k", "ES256", std::string(kP256PemA), core::TrustKeyUse::Connector},
                       report_key("", kP256PemA)},
                      {},
                      {}},
                     "e1");
  // The repeated id is listed once, and the ids come back sorted rather than in the order of the
  // blob. An empty id is a legal one.
  EXPECT_EQ(f.trust->key_ids(KeyUse::Report), (std::vector<std::string>{"", "k"}));
  EXPECT_EQ(f.trust->key_ids(KeyUse::Connector), std::vector<std::string>{"k"});
  // The same id under two uses gives two separate keys, so a connector key cannot answer for a
  // report token.
  EXPECT_NE(f.trust->find_key(KeyUse::Report, "k"), f.trust->find_key(KeyUse::Connector, "k"));
  EXPECT_EQ(f.trust->find_key(KeyUse::Report, "K"), nullptr);
  EXPECT_EQ(f.trust->find_key(KeyUse::Connector, ""), nullptr);

  // An empty blob empties every set and map.
  install_trust_blob(*f.trust, {{report_key("k", kP256PemA)}, {{7, at(2'000'000'000)}}, {{"c", at(2'000'000'000)}}},
                     "e2");
  // Makes sure that there is a revocation to lose; without it the checks after the empty blob
  // would prove nothing.
  ASSERT_TRUE(is_user_revoked(*f.trust, 7, 0));
  const TrustChanges changes = install_trust_blob(*f.trust, *parse_trust_blob("{}"), "e3");
  EXPECT_TRUE(changes.report_keys_changed);
  EXPECT_TRUE(f.trust->key_ids(KeyUse::Report).empty());
  EXPECT_TRUE(f.trust->key_ids(KeyUse::Connector).empty());
  EXPECT_FALSE(is_user_revoked(*f.trust, 7, 0));
  EXPECT_FALSE(is_client_revoked(*f.trust, "c", 0));
}

// An entry is news when its id is not held or its bound is later than the held one. User 7 moving
// from 1000 to 1001 is news, user 8 moving back to 999 is not, and one nanosecond is enough. Just
// the set in force counts: user 8, dropped in one step, is news again in the next with its old
// bound of 1000. The report keys are compared by id, so new material under the same id is no
// change, while a removed id is.
TEST(InstallTrustBlob, ReportsRevocationNewsAndKeySetChanges) {
  TrustFixture f;
  const core::TrustKey conn{"c1", "ES256", std::string(kP256PemB), core::TrustKeyUse::Connector};
  const core::Revocation u7{7, at(1'000)};
  const core::Revocation u8{8, at(1'000)};
  const core::ClientRevocation desk{"desk", at(1'000)};

  // All steps run on one store, so the changes of each are measured against the blob of the step
  // before.
  struct Step {
    std::string_view what;
    core::TrustBlob blob;
    TrustChanges changes;
  } steps[] = {
      {"first installation: everything is news",
       {{report_key("a", kP256PemA)}, {u7, u8}, {desk}},
       {{u7, u8}, {desk}, true, true}},
      {"the same again", {{report_key("a", kP256PemA)}, {u7, u8}, {desk}}, {{}, {}, true, false}},
      {"one user later, one earlier; client by a nanosecond",
       {{report_key("a", kP256PemA)}, {{7, at(1'001)}, {8, at(999)}}, {{"desk", at(1'000, 1)}}},
       {{{7, at(1'001)}}, {{"desk", at(1'000, 1)}}, true, false}},
      {"new material under the same id; a connector key added",
       {{report_key("a", kP256PemB), conn}, {{7, at(1'001)}}, {}},
       {{}, {}, true, false}},
      {"a report key added; a dropped user returns",
       {{report_key("a", kP256PemB), report_key("b", kP256PemA)}, {{7, at(1'001)}, u8}, {}},
       {{u8}, {}, true, true}},
      {"a report key removed", {{report_key("b", kP256PemA)}, {{7, at(1'001)}, u8}, {}}, {{}, {}, true, true}},
  };
  // Gives every step an e-tag of its own. The second step repeats the blob and still counts as
  // installed, because install_trust_blob does not skip equal content.
  int etag = 0;
  for (const Step& step : steps)
    EXPECT_EQ(install_trust_blob(*f.trust, step.blob, std::to_string(++etag)), step.changes) << step.what;
}

// The entry that comes last in the list wins, not the one with the larger time. User 7 ends with
// 1000, so a token of 2000 stands; client "c" ends with 5000, so it is revoked. The connector
// revocation file differs here: it keeps the larger bound.
TEST(InstallTrustBlob, ALaterRevocationOfTheSameIdWins) {
  TrustFixture f;
  install_trust_blob(*f.trust, {{}, {{7, at(5'000)}, {7, at(1'000)}}, {{"c", at(1'000)}, {"c", at(5'000)}}}, "e");
  EXPECT_FALSE(is_user_revoked(*f.trust, 7, 2'000));
  EXPECT_TRUE(is_client_revoked(*f.trust, "c", 2'000));
}

// The bound is cut to whole seconds before the comparison. With a bound of 00:00:00.900, a token
// issued in second 00:00:00 stands, although it may be older than the bound by a fraction; the
// second before is revoked. A negative issue time is simply an early one.
TEST(Revocations, TheRevocationSecondItselfStands) {
  TrustFixture f;
  const auto blob = parse_trust_blob(R"({"revocations":[{"userId":42,"issuedBefore":"2026-01-01T00:00:00.900Z"}],
      "clientRevocations":[{"clientId":"desk-7","issuedBefore":"2026-01-01T00:00:00.900Z"}]})");
  ASSERT_TRUE(blob) << blob.error().to_string();
  install_trust_blob(*f.trust, *blob, "e");
  constexpr std::int64_t kNewYear = 1'767'225'600;  // 2026-01-01T00:00:00Z
  struct Case {
    std::int64_t issued_at;
    bool revoked;
  } cases[] = {{kNewYear - 1, true}, {kNewYear, false}, {kNewYear + 1, false}, {-1, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(is_user_revoked(*f.trust, 42, c.issued_at), c.revoked) << c.issued_at;
    EXPECT_EQ(is_client_revoked(*f.trust, "desk-7", c.issued_at), c.revoked) << c.issued_at;
  }
  EXPECT_FALSE(is_user_revoked(*f.trust, 43, 0));
  EXPECT_FALSE(is_client_revoked(*f.trust, "DESK-7", 0));
  // Client ids are matched exactly, without folding case or trimming blanks.
  EXPECT_FALSE(is_client_revoked(*f.trust, "desk-7 ", 0));
}

TEST(ParseTrustBlob, OneValueOfTheBlobsForm) {
  EXPECT_TRUE(parse_trust_blob(" {}\n"));
  // Refused are a second value after the first, keys that are no array, an empty text, a key
  // without its other members and an array of four values.
  for (std::string_view bad : {"{} {}", "{\"keys\":5}", "", "{\"keys\":[{\"kid\":\"k\"}]}", "[1,2,3,4]"})
    EXPECT_FALSE(parse_trust_blob(bad)) << bad;
}

TEST(ReloadTrustBlob, KeepsTheInstalledCopyThroughMissingAndBrokenBlobs) {
  TrustFixture f;
  CaptureEvents capture;
  const std::string blob_path(core::kTrustBlobFileName);

  // Nothing stored yet: no change, a warning, still empty.
  auto reloaded = f.reload();
  // The result has two layers: the outer one fails on a store error, the inner one is empty when
  // nothing was installed. Each layer is checked separately from here on.
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(*reloaded, std::nullopt);
  EXPECT_EQ(trust_lines(capture),
            std::vector<std::string>{"WARN trust blob is missing; no report token will verify blob=" + blob_path});
  EXPECT_EQ(f.trust->etag(), std::nullopt);

  // Kept in a variable because the same bytes are written again further down, where their e-tag
  // has to match.
  const std::string first = R"({"keys":[)" + key_json("a", kP256PemA) + R"(],"revocations":[{"userId":7,"issuedBefore":"2026-01-01T00:00:00Z"}]})";
  f.write_blob(first);
  reloaded = f.reload();
  ASSERT_TRUE(reloaded && *reloaded);
  EXPECT_EQ(**reloaded, (TrustChanges{{{7, at(1'767'225'600)}}, {}, true, true}));
  const std::optional<std::string> installed_etag = f.trust->etag();
  // The e-tag depends on the content alone, which is what lets a restored blob be recognised
  // later.
  EXPECT_EQ(installed_etag, store::content_etag(first));

  // Unchanged: no installation, nothing logged.
  const std::size_t lines_before = trust_lines(capture).size();
  reloaded = f.reload();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(*reloaded, std::nullopt);
  EXPECT_EQ(trust_lines(capture).size(), lines_before);

  // Broken, then gone: the keys stay, each reload says so again, the e-tag stays the installed one.
  for (const std::string& broken : {std::string(R"({"keys":[)"), std::string(R"({"keys":"a"})")}) {
    f.write_blob(broken);
    // The second round reads the same broken object again. If its e-tag had been remembered, that
    // reload would count as unchanged and say nothing.
    for (int round = 0; round < 2; ++round) {
      reloaded = f.reload();
      ASSERT_TRUE(reloaded);
      EXPECT_EQ(*reloaded, std::nullopt);
      const std::vector<std::string> lines = trust_lines(capture);
      EXPECT_TRUE(lines.back().starts_with("ERROR trust blob is not valid JSON; keeping the previous copy blob=" +
                                           blob_path + " error="))
          << lines.back();
      EXPECT_EQ(f.trust->etag(), installed_etag);
      EXPECT_NE(f.trust->find_key(KeyUse::Report, "a"), nullptr);
    }
  }
  f.delete_blob();
  for (int round = 0; round < 2; ++round) {
    reloaded = f.reload();
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(*reloaded, std::nullopt);
    EXPECT_EQ(trust_lines(capture).back(), "WARN trust blob is missing; no report token will verify blob=" + blob_path);
    // A missing blob does not clear the keys, in contrast to the connector store, where a deleted
    // file empties the state.
    EXPECT_NE(f.trust->find_key(KeyUse::Report, "a"), nullptr);
    EXPECT_TRUE(is_user_revoked(*f.trust, 7, 0));
  }

  // The first blob back, byte for byte: its e-tag is the installed one, so nothing is installed.
  f.write_blob(first);
  reloaded = f.reload();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(*reloaded, std::nullopt);

  // A store failure goes to the caller, logged by nobody.
  f.write_blob("{}");
  const std::size_t lines_now = trust_lines(capture).size();
  // The stored blob is already the empty one, but the failing read keeps it from being seen, so
  // the old keys must still be there.
  f.objects->fail_reads = true;
  reloaded = f.reload();
  ASSERT_FALSE(reloaded);
  EXPECT_NE(reloaded.error().to_string().find("read refused"), std::string::npos) << reloaded.error().to_string();
  EXPECT_EQ(trust_lines(capture).size(), lines_now);
  EXPECT_NE(f.trust->find_key(KeyUse::Report, "a"), nullptr);

  // A valid empty blob does empty the store.
  f.objects->fail_reads = false;
  // The blob left from the failed attempt is now read. An empty object is a valid instruction to
  // drop everything, and so has a different effect from a missing or broken one.
  reloaded = f.reload();
  ASSERT_TRUE(reloaded && *reloaded);
  EXPECT_TRUE((*reloaded)->report_keys_changed);
  EXPECT_EQ(f.trust->find_key(KeyUse::Report, "a"), nullptr);
  EXPECT_FALSE(is_user_revoked(*f.trust, 7, 0));
}

// Runs the periodic refresh on the fixture's context until `done` holds, moving a manual clock on
// by a period whenever the refresh waits for its next tick; then stops it and waits for it to end
// (so that no store call is left in flight).
void run_refresh_until(TrustFixture& f, TrustAnnouncer announce, const std::function<bool()>& done) {
  constexpr std::chrono::seconds kPeriod{60};
  // Every call has its own clock and task, so every call starts with an immediate tick.
  auto clock = std::make_shared<qvr::platform::ManualClock>();
  std::stop_source stop;
  bool ended = false;
  // The handler and the task refer to locals of this function, which must not return while the
  // task is still running.
  asio::co_spawn(f.io, refresh_trust_blob(f.trust, std::move(announce), clock, kPeriod, stop.get_token()),
                 [&](std::exception_ptr) { ended = true; });
  // An earlier reload or run may have left the context stopped for want of work, and run_one_for
  // would then return 0 at once.
  f.io.restart();
  while (!done()) {
    if (clock->waiting() > 0) clock->advance(kPeriod);
    // The 10 seconds are real time and serve as a limit on a hang; the refresh itself follows the
    // manual clock.
    ASSERT_GT(f.io.run_one_for(std::chrono::seconds(10)), 0U) << "the refresh stalled";
  }
  stop.request_stop();
  while (!ended) ASSERT_GT(f.io.run_one_for(std::chrono::seconds(10)), 0U) << "the refresh did not stop";
}

TEST(RefreshTrustBlob, AnnouncesEachInstallationAndOutlivesStoreFailures) {
  TrustFixture f;
  CaptureEvents capture;
  f.write_blob(R"({"keys":[)" + key_json("a", kP256PemA) + "]}");
  std::vector<TrustChanges> announced;
  // The vector is held by reference and outlives each run, since run_refresh_until waits for the
  // task to end.
  const TrustAnnouncer announce = [&announced](TrustChanges changes) -> asio::awaitable<void> {
    announced.push_back(std::move(changes));
    co_return;
  };

  // The first tick is immediate and installs the blob; later ticks find it unchanged.
  std::size_t steps = 0;
  // The count starts after the first announcement, because && skips ++steps before that. Twenty
  // more handlers then run, which gives later ticks the chance to announce again by mistake.
  run_refresh_until(f, announce, [&] { return announced.size() == 1 && ++steps > 20; });
  ASSERT_EQ(announced.size(), 1U);
  EXPECT_TRUE(announced[0].report_keys_changed);
  EXPECT_TRUE(trust_lines(capture).empty());

  // Failing reads are logged at every tick and change nothing; the next blob is installed later.
  f.objects->fail_reads = true;
  // The new task fails at its immediate tick and again one period later, so two lines show that a
  // failure does not end the loop.
  run_refresh_until(f, announce, [&] { return trust_lines(capture).size() >= 2; });
  for (const std::string& line : trust_lines(capture))
    EXPECT_TRUE(line.starts_with("WARN trust blob refresh failed; keeping the previous copy error=")) << line;
  EXPECT_NE(f.trust->find_key(KeyUse::Report, "a"), nullptr);
  f.objects->fail_reads = false;
  f.write_blob(R"({"keys":[)" + key_json("b", kP256PemB) + R"(],"clientRevocations":[{"clientId":"c","issuedBefore":"2026-01-01T00:00:00Z"}]})");
  // The store kept its keys and e-tag between the runs, so the new blob is measured against the
  // one with key "a".
  run_refresh_until(f, announce, [&] { return announced.size() == 2; });
  // The report key ids went from "a" to "b", which counts as a change even though their number is
  // the same.
  EXPECT_EQ(announced[1], (TrustChanges{{}, {{"c", at(1'767'225'600)}}, true, true}));
  EXPECT_EQ(f.trust->key_ids(KeyUse::Report), std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace tabrix::auth
