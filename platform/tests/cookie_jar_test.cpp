// The cookie store against RFC 6265 as Python's http.cookiejar keeps it, and tables of the cases
// where the two differ (RFC 6265 holds): cookie dates, what a "set-cookie" value makes, replacement,
// order, expiry against the store's clock, and records that give back the same cookies.
#include "platform/cookie_jar.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tabrix-testing/outside_program.hpp"

namespace qvr::platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using WallTime = Clock::wall_time_point;

// Builds a UTC time from calendar and clock parts. Parts left out are zero, so at(2030, 1, 1) is
// midnight.
WallTime at(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return sys_days{std::chrono::year{y} / m / d} + std::chrono::hours{h} + std::chrono::minutes{mi} +
         std::chrono::seconds{s};
}

// The fixed present of the tables. A relative age counts from here: Max-Age=60 gives an expiry of
// 12:01:00 on this day.
const WallTime kNow = at(2026, 6, 1, 12);

// "scheme://host[:port]/path" as the caller splits it.
CookieUrl url(std::string_view text) {
  CookieUrl u;
  // The text must hold "://"; the steps below count on finding it.
  const std::size_t colon = text.find("://");
  u.scheme = std::string(text.substr(0, colon));
  text.remove_prefix(colon + 3);
  // Without a slash the whole rest is the authority and the path stays empty, which the tables use
  // to test a URL with no path.
  const std::size_t slash = text.find('/');
  std::string_view authority = text.substr(0, slash);
  u.path = slash == std::string_view::npos ? "" : std::string(text.substr(slash));
  const std::size_t port = authority.rfind(':');
  // The last colon marks a port only if no "]" follows it. In "[::1]" it lies inside the address,
  // so that host has no port; in "[::1]:99" it comes after the bracket.
  if (port != std::string_view::npos && authority.find(']', port) == std::string_view::npos) {
    // Without a port in the text the field keeps its default.
    u.port = static_cast<std::uint16_t>(std::stoi(std::string(authority.substr(port + 1))));
    authority = authority.substr(0, port);
  }
  // Case and brackets stay as written, so the code under test has to turn "Example.COM" into
  // "example.com" and "[::1]" into "::1".
  u.host = std::string(authority);
  return u;
}

// A cookie in one line: its Set-Cookie rendering, then its domain kind and domain, then its path.
std::string described(const std::optional<Cookie>& c) {
  // A refused cookie becomes a word of its own, so the tables can hold refusals next to cookies.
  if (!c) return "ignored";
  // The rendering leaves out a domain and a path that came from the request, so both are added
  // here. "a=b" from /dir/page renders as just "a=b", and only the tail shows "host example.com"
  // and "/dir".
  return render_set_cookie(*c) + " | " + (c->host_only ? "host " : "domain ") + c->domain + " | " + c->path;
}

// A date needs a day, a month, a year and a time, in varying order; the weekday is not needed. If
// one part is missing or out of range there is no date at all: 30 February is refused, not moved
// into March.
TEST(CookieDate, ReadsTheTokensOfEveryCommonFormAndRefusesWhatIsNoDate) {
  struct Case {
    std::string_view text;
    std::optional<WallTime> expected;
  };
  // Two-digit years up to 69 fall in the 2000s and from 70 in the 1900s. "006" has a digit too
  // many for a day and "19945" for a year, so those dates lack a part. Years before 1601 are
  // refused, while readable dates outside 1678 to 2261 move to the nearest end of that range,
  // which lies inside what a 64-bit count of nanoseconds from 1970 can hold.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", at(1994, 11, 6, 8, 49, 37)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", at(1994, 11, 6, 8, 49, 37)},
      {"Sun Nov  6 08:49:37 1994", at(1994, 11, 6, 8, 49, 37)},
      {"6 nOVEMBER 2021 1:2:3", at(2021, 11, 6, 1, 2, 3)},
      {"1:2:3 5 Mar 69", at(2069, 3, 5, 1, 2, 3)},
      {"1:2:3 5 Mar 70", at(1970, 3, 5, 1, 2, 3)},
      {"Thu, 29 Feb 2024 00:00:00xyz GMT", at(2024, 2, 29)},
      {"Jan 01 2030 00:00:00 +0200", at(2030, 1, 1)},  // offsets are not read
      {"Wed, 30 Feb 2022 10:00:00 GMT", std::nullopt},
      {"Mon, 01 Jan 1600 00:00:00 GMT", std::nullopt},
      {"Mon, 01 Jan 1601 00:00:00 GMT", at(1678, 1, 1)},
      {"Fri, 31 Dec 9999 23:59:59 GMT", at(2262, 1, 1) - 1s},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 32 Nov 1994 08:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 08:49:37 GMT", std::nullopt},
      {"Sun, 06 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 006 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 19945 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_cookie_date(c.text), c.expected) << c.text;
}

// Without a usable Path the cookie gets the request path up to its last slash, not counting the
// query: /dir/page gives /dir, /a gives /, and /a/b/c?x=/y/z gives /a/b. A bad attribute is mostly
// skipped and the cookie kept, but a Domain the host does not lie under, or a control character
// other than a tab, loses the whole cookie.
TEST(ParseSetCookie, MakesTheCookieRfc6265Makes) {
  struct Case {
    std::string text;
    std::string_view from;
    std::string expected;
  };
  // With the one-byte name "a" this makes 4096 bytes, the most that name and value may have
  // together. The row that adds one more "v" is ignored.
  const std::string long_value(4095, 'v');
  // A Max-Age of zero or less still makes a cookie, one with the earliest expiry, so that the
  // store can use it to remove an older one. A number too large to count ends at the latest expiry
  // instead of overflowing.
  const Case cases[] = {
      {"a=b", "http://example.com/dir/page", "a=b | host example.com | /dir"},
      {" a = b c ;Path= /x ", "http://example.com/", "a=b c; Path=/x | host example.com | /x"},
      {"a=\"q=1\"", "http://Example.COM", "a=\"q=1\" | host example.com | /"},
      {"a=", "http://example.com/a/b/c?x=/y/z", "a= | host example.com | /a/b"},
      {"a=b", "http://example.com/a", "a=b | host example.com | /"},
      {"a=b", "http://example.com/a/", "a=b | host example.com | /a"},
      {"=b", "http://example.com/", "ignored"},
      {"ab; Path=/", "http://example.com/", "ignored"},
      {"a=b\x01", "http://example.com/", "ignored"},
      {"a=b; Path=/\n", "http://example.com/", "ignored"},
      {"a=\tb\t", "http://example.com/", "a=b | host example.com | /"},
      {"a=" + long_value + "v", "http://example.com/", "ignored"},
      {"a=" + long_value + "; Path=/p", "http://example.com/", "a=" + long_value + "; Path=/p | host example.com | /p"},
      // Max-Age wins over Expires wherever it stands; an attribute that does not read is skipped.
      {"a=b; Expires=Thu, 01 Jan 1999 00:00:00 GMT; Max-Age=60", "http://example.com/",
       "a=b; Expires=Mon, 01 Jun 2026 12:01:00 GMT | host example.com | /"},
      {"a=b; Max-Age=60; Expires=Thu, 01 Jan 1999 00:00:00 GMT", "http://example.com/",
       "a=b; Expires=Mon, 01 Jun 2026 12:01:00 GMT | host example.com | /"},
      {"a=b; Max-Age=60; Max-Age=6x; Expires=soon", "http://example.com/",
       "a=b; Expires=Mon, 01 Jun 2026 12:01:00 GMT | host example.com | /"},
      {"a=b; Max-Age=0", "http://example.com/", "a=b; Expires=Sat, 01 Jan 1678 00:00:00 GMT | host example.com | /"},
      {"a=b; Max-Age=-5", "http://example.com/", "a=b; Expires=Sat, 01 Jan 1678 00:00:00 GMT | host example.com | /"},
      {"a=b; Max-Age=99999999999999999999", "http://example.com/",
       "a=b; Expires=Tue, 31 Dec 2261 23:59:59 GMT | host example.com | /"},
      {"a=b; Max-Age=+5; Max-Age=-", "http://example.com/", "a=b | host example.com | /"},
      {"a=b; expires=Fri, 01 Jan 2100 00:00:00 GMT", "http://example.com/",
       "a=b; Expires=Fri, 01 Jan 2100 00:00:00 GMT | host example.com | /"},
      // Domain: its leading dot goes, case does not count, and the request host must lie under it.
      {"a=b; Domain=.Example.COM", "http://www.example.com/", "a=b; Domain=example.com | domain example.com | /"},
      {"a=b; Domain=example.com", "http://example.com/", "a=b; Domain=example.com | domain example.com | /"},
      {"a=b; Domain=other.com", "http://example.com/", "ignored"},
      {"a=b; Domain=ample.com", "http://example.com/", "ignored"},
      {"a=b; Domain=www.example.com", "http://example.com/", "ignored"},
      {"a=b; Domain=", "http://example.com/", "a=b | host example.com | /"},
      {"a=b; Domain=.", "http://example.com/", "a=b | host example.com | /"},
      {"a=b; Domain=example.com; Domain=", "http://www.example.com/", "a=b; Domain=example.com | domain example.com | /"},
      // No public-suffix list: a single label only for the host itself, an address only for itself.
      {"a=b; Domain=com", "http://example.com/", "ignored"},
      {"a=b; Domain=.com", "http://example.com/", "ignored"},
      {"a=b; Domain=localhost", "http://localhost:8080/", "a=b | host localhost | /"},
      {"a=b; Domain=127.0.0.1", "http://127.0.0.1/", "a=b | host 127.0.0.1 | /"},
      {"a=b; Domain=0.0.1", "http://127.0.0.1/", "ignored"},
      {"a=b; Domain=127.0.0.2", "http://127.0.0.1/", "ignored"},
      {"a=b; Domain=::1", "http://[::1]:99/", "a=b | host ::1 | /"},
      // Path: only an absolute value counts, and the last Path decides.
      {"a=b; Path=foo", "http://example.com/d/p", "a=b | host example.com | /d"},
      {"a=b; Path=", "http://example.com/d/p", "a=b | host example.com | /d"},
      {"a=b; Path=/x; Path=y", "http://example.com/d/p", "a=b | host example.com | /d"},
      {"a=b; Path=y; Path=/x/", "http://example.com/d/p", "a=b; Path=/x/ | host example.com | /x/"},
      {"a=b; secure=no; HTTPONLY; SameSite = Lax ; Partitioned", "http://example.com/",
       "a=b; Secure; HttpOnly; SameSite=Lax | host example.com | /"},
      {"a=b; SameSite", "http://example.com/", "a=b; SameSite= | host example.com | /"},
      {"a=b; Path=/" + std::string(1023, 'p'), "http://example.com/",
       "a=b; Path=/" + std::string(1023, 'p') + " | host example.com | /" + std::string(1023, 'p')},
  };
  // The `from` URL matters as much as the text: it supplies the default domain and path and
  // decides whether a Domain is accepted.
  for (const Case& c : cases)
    EXPECT_EQ(described(parse_set_cookie(c.text, url(c.from), kNow)), c.expected) << c.text << " from " << c.from;
  // The slash and 1024 letters make 1025 bytes, one over the limit; the last row of the table has
  // exactly 1024. The cookie survives and falls back to the default path.
  EXPECT_EQ(described(parse_set_cookie("a=b; Path=/" + std::string(1024, 'p'), url("http://example.com/"), kNow)),
            "a=b | host example.com | /")
      << "an attribute value over 1024 bytes is skipped";
}

// Each line "set URL SET-COOKIE" or "get URL"; each "get" prints the cookie header's pieces,
// sorted, joined by "; " (Python orders equally long paths by domain first, not by creation).
constexpr std::string_view kCookieOracle = R"(import sys, email.message, urllib.request
from http.cookiejar import CookieJar, DefaultCookiePolicy
class Answer:
    def __init__(self, value):
        self.message = email.message.Message()
        self.message['Set-Cookie'] = value
    def info(self):
        return self.message
jar = CookieJar(DefaultCookiePolicy(strict_ns_domain=DefaultCookiePolicy.DomainStrictNonDomain))
for line in open(sys.argv[1], encoding='utf-8'):
    words = line.rstrip('\n').split(' ', 2)
    request = urllib.request.Request(words[1])
    if words[0] == 'set':
        jar.extract_cookies(Answer(words[2]), request)
    else:
        jar.add_cookie_header(request)
        header = request.get_header('Cookie')
        print('; '.join(sorted(header.split('; '))) if header else '-')
)";

// Brings a header into the form the Python script prints, so both outputs can be compared as plain
// text. No header becomes "-", as it does there.
std::string sorted_pieces(const std::optional<std::string>& header) {
  if (!header) return "-";
  std::vector<std::string> pieces;
  std::istringstream in(*header);
  // Splitting at ";" leaves a space before each piece but the first. It is dropped, or it would
  // spoil the sorting: "b=2; a=1" becomes "a=1; b=2".
  for (std::string piece; std::getline(in, piece, ';');) pieces.push_back(piece.starts_with(' ') ? piece.substr(1) : piece);
  // Sorting hides the order in which the cookies were sent, so this comparison says nothing about
  // it; the replacement table below checks the order.
  std::ranges::sort(pieces);
  std::string out;
  for (const std::string& p : pieces) out += (out.empty() ? "" : "; ") + p;
  return out;
}

// Python's default policy follows the Netscape rules where RFC 6265 differs, so the table keeps to
// what both agree on: its policy is told to keep cookies without Domain host-only, and the table
// has no Max-Age after an Expires (Python takes the first), no Max-Age that does not read (Python
// drops the cookie), no Path without a leading "/" (Python keeps it as it is), no host without a
// dot (Python adds ".local"), no Domain under an address (Python takes it) and no cookie that
// differs from another only in being host-only (Python keeps both). The tables above hold those.
TEST(CookieJar, SendsTheCookiesPythonsCookieJarSends) {
  // The expected output comes from running Python, so without it there is nothing to compare with.
  if (!tabrix::core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  // All cookies are set before the first "get", so each request sees the final state. "sid=2"
  // replaces "sid=1" because /docs/page and /docs/ both give the path /docs, and "old=2" with
  // Max-Age=0 removes "old". Several requests are near misses: /a/bc is not under /a/b,
  // notexample.com is not under example.com, and 4.10.1.2.3 is not under an address.
  const std::vector<std::string> lines = {
      "set http://example.com/docs/page sid=1",
      "set http://example.com/docs/page lang=en; Path=/",
      "set https://example.com/ tok=s; Secure; HttpOnly",
      "set http://www.example.com/ wide=1; Domain=example.com",
      "set http://www.example.com/a/b deep=1; Path=/a/b/",
      "set http://www.example.com/a/b flat=1; Path=/a/b",
      "set http://example.com/ bad=1; Domain=other.org",
      "set http://example.com/ sub=1; Domain=www.example.com",
      "set http://example.com/ gone=1; Expires=Thu, 01 Jan 1999 00:00:00 GMT",
      "set http://example.com/ old=1; Max-Age=3600",
      "set http://example.com/ old=2; Max-Age=0",
      "set http://example.com/ future=1; Expires=Fri, 01 Jan 2100 00:00:00 GMT",
      "set http://example.com/ life=1; Max-Age=3600; Expires=Thu, 01 Jan 1999 00:00:00 GMT",
      "set http://sub.example.com/x/y host=1",
      "set http://example.com/docs/ sid=2",
      "set http://10.1.2.3/ ip=1",
      "get http://example.com/",
      "get http://example.com/docs/page",
      "get https://example.com/docs/",
      "get http://www.example.com/a/b/c",
      "get http://www.example.com/a/bc",
      "get http://www.example.com/a/b",
      "get http://sub.example.com/x/z",
      "get http://sub.example.com/xy",
      "get http://deeper.sub.example.com/x/",
      "get http://other.org/",
      "get http://notexample.com/",
      "get http://EXAMPLE.com/docs?q=1",
      "get http://10.1.2.3/",
      "get http://4.10.1.2.3/",
  };
  // Python judges expiry by the machine's clock, so the store starts at the same time. It then
  // stands still, which does no harm: the expiries in the table are an hour or years away.
  CookieJar jar(std::make_shared<ManualClock>(std::chrono::system_clock::now()));
  std::string ours;
  for (const std::string& line : lines) {
    // Both commands are four characters long with their space, so the URL starts at 4. A "get"
    // line has no further space: the search gives npos, and the length taken from it still reaches
    // to the end of the line.
    const std::size_t space = line.find(' ', 4);
    const CookieUrl u = url(line.substr(4, space - 4));
    if (line.starts_with("set ")) {
      // The rest of the line is the cookie, with its own spaces untouched.
      jar.store(line.substr(space + 1), u);
    } else {
      ours += sorted_pieces(jar.cookie_header(u)) + "\n";
    }
  }
  const auto theirs = tabrix::core::test::python_output(kCookieOracle, lines);
  // Stops the test if the script gave no output, since the next line reads it.
  ASSERT_TRUE(theirs);
  EXPECT_EQ(ours, *theirs);
}

// Longer paths go first, and among equal paths the cookie created first. Replacing keeps the old
// place: after b=1, a=1, b=2 the header is "b=2; a=1". A different path makes a different cookie,
// so a=1 under /d and a=2 under / are both sent.
TEST(CookieJar, ReplacesByNameDomainAndPathAndOrdersByPathThenCreation) {
  struct Case {
    std::vector<std::string> set;  // all from http://example.com/d/p
    std::string_view to;
    std::string_view header;
  };
  // An expired replacement removes the cookie it matches. Secure cookies go to https in either
  // case of letters but not to wss, and a URL without a path is matched as "/".
  const Case cases[] = {
      {{"a=1", "b=1; Path=/", "c=1; Path=/d/p"}, "http://example.com/d/p", "c=1; a=1; b=1"},
      {{"b=1; Path=/", "a=1; Path=/", "b=2; Path=/"}, "http://example.com/", "b=2; a=1"},
      // Host-only or not, the same name, domain and path is the same cookie.
      {{"a=1", "x=1", "a=2; Domain=example.com"}, "http://www.example.com/d", "a=2"},
      {{"a=1; Domain=example.com", "x=1", "a=2"}, "http://example.com/d", "a=2; x=1"},
      {{"a=1", "a=2; Path=/"}, "http://example.com/d", "a=1; a=2"},
      {{"a=1", "a=2; Max-Age=0"}, "http://example.com/d", ""},
      {{"a=1", "a=2; Expires=Thu, 01 Jan 1999 00:00:00 GMT", "b=1"}, "http://example.com/d", "b=1"},
      {{"a=1; Secure", "b=1"}, "http://example.com/d", "b=1"},
      {{"a=1; Secure", "b=1"}, "HTTPS://example.com/d", "a=1; b=1"},
      {{"a=1; Secure", "b=1"}, "wss://example.com/d", "b=1"},
      {{"a=1; Domain=example.com"}, "http://127.0.0.1/d", ""},
      {{"a=1; Path=/d/"}, "http://example.com/d", ""},
      {{"a=1; Path=/d/"}, "http://example.com/d/", "a=1"},
      {{"a=1"}, "http://example.com", ""},
      {{"a=1; Path=/"}, "http://example.com", "a=1"},
  };
  for (const Case& c : cases) {
    // A fresh store for each row, so no cookie carries over. Its clock stands still, so creation
    // order cannot come from differing times; it has to follow the order of the `store` calls.
    CookieJar jar(std::make_shared<ManualClock>(kNow));
    for (const std::string& s : c.set) jar.store(s, url("http://example.com/d/p"));
    // No header and an empty one look alike here; the expiry test checks that an empty store gives
    // no header.
    EXPECT_EQ(jar.cookie_header(url(c.to)).value_or(""), c.header) << c.set.back() << " to " << c.to;
  }
}

// A cookie is gone at the very instant of its expiry, not just after it. One without an expiry
// stays until the store is cleared.
TEST(CookieJar, ForgetsCookiesAsTheClockPassesTheirExpiry) {
  auto clock = std::make_shared<ManualClock>(kNow);
  CookieJar jar(clock);
  const CookieUrl u = url("http://example.com/");
  // The last value has no name and is refused, so four values store three cookies.
  const std::string_view values[] = {"s=1", "m=1; Max-Age=60", "e=1; Expires=Mon, 01 Jun 2026 12:02:00 GMT", "=x"};
  EXPECT_EQ(jar.store(values, u), 3u);
  EXPECT_EQ(jar.cookie_header(u), "s=1; m=1; e=1");
  // Now it is 12:01:00, exactly the expiry of "m".
  clock->advance(60s);
  EXPECT_EQ(jar.cookie_header(u), "s=1; e=1");
  // At 12:01:59 "e" has one second left. The records still hold it, together with "s", which has
  // no expiry.
  clock->advance(59s);
  EXPECT_EQ(jar.records().size(), 2u);
  // Reaches 12:02:00, where "e" ends.
  clock->advance(1s);
  EXPECT_EQ(jar.cookie_header(u), "s=1");
  EXPECT_EQ(jar.cookies().size(), 1u);
  jar.clear();
  EXPECT_EQ(jar.cookie_header(u), std::nullopt);
}

TEST(CookieJar, KeepsAtMostItsBoundAndForgetsTheEarliestFirst) {
  CookieJar jar(std::make_shared<ManualClock>(kNow));
  const CookieUrl u = url("http://example.com/");
  // The loop includes its upper end and so stores one cookie more than the bound. The names make
  // it visible which one went.
  for (std::size_t i = 0; i <= CookieJar::kMaxCookies; ++i) jar.store("c" + std::to_string(i) + "=1", u);
  const auto cookies = jar.cookies();
  ASSERT_EQ(cookies.size(), CookieJar::kMaxCookies);
  // The cookies come in order of creation: c0 was dropped to make room, which leaves c1 in front
  // and the newest at the back.
  EXPECT_EQ(cookies.front().name, "c1");
  EXPECT_EQ(cookies.back().name, "c" + std::to_string(CookieJar::kMaxCookies));
}

TEST(CookieRecords, HoldEveryFieldAndGiveBackTheSameCookies) {
  auto clock = std::make_shared<ManualClock>(kNow);
  CookieJar jar(clock);
  // Between them these cover a cookie for a whole domain with every attribute, one with an "=" in
  // its value, one without an expiry, and one with a Path equal to the default path.
  const std::string_view values[] = {
      "sid=abc; Domain=Example.com; Path=/api; Max-Age=3600; Secure; HttpOnly; SameSite=Lax",
      "pref=x=y; Expires=Fri, 01 Jan 2100 00:00:00 GMT",
      "run=1",
      "deep=1; Path=/api/v1",
  };
  ASSERT_EQ(jar.store(values, url("https://www.example.com/api/v1/items")), 4u);
  const auto records = jar.records();
  ASSERT_EQ(records.size(), 4u);
  // The raw text is the cookie rendered anew, not the text received. Max-Age=3600 has become the
  // fixed time 13:00:00, so a record read back later does not begin a new hour.
  EXPECT_EQ(records[0], (CookieRecord{
                            .raw_cookie = "sid=abc; Expires=Mon, 01 Jun 2026 13:00:00 GMT; Domain=example.com; "
                                          "Path=/api; Secure; HttpOnly; SameSite=Lax",
                            .path = "/api",
                            .path_from_attribute = true,
                            .domain = {CookieDomainKind::suffix, "example.com"},
                            .expires = kNow + 1h,
                        }));
  // The value "x=y" is whole, since only the first "=" separates it from the name. The path was
  // worked out from the request URL, so the flag is false and the raw text does not mention it.
  EXPECT_EQ(records[1], (CookieRecord{
                            .raw_cookie = "pref=x=y; Expires=Fri, 01 Jan 2100 00:00:00 GMT",
                            .path = "/api/v1",
                            .path_from_attribute = false,
                            .domain = {CookieDomainKind::hostOnly, "www.example.com"},
                            .expires = at(2100, 1, 1),
                        }));
  // A cookie without Max-Age or Expires gets no made-up expiry in its record.
  EXPECT_EQ(records[2].expires, std::nullopt);

  // Shares the clock with the first store, so no cookie can expire in one and live in the other.
  CookieJar again(clock);
  EXPECT_EQ(again.add_records(records), 4u);
  EXPECT_EQ(again.cookies(), jar.cookies());
  // The first URL gets all four cookies. The second is another host under example.com, so only
  // "sid" reaches it, which shows that the domain kind survived the round trip.
  for (const std::string_view to : {"https://www.example.com/api/v1/x", "https://a.example.com/api"})
    EXPECT_EQ(again.cookie_header(url(to)), jar.cookie_header(url(to))) << to;
}

TEST(CookieRecords, SkipRecordsThatHoldNoLiveCookie) {
  // The raw text contradicts the fields on purpose: taken at its word, this cookie would belong to
  // other.org and /elsewhere and be expired already.
  const CookieRecord live{.raw_cookie = "a=1; Path=/elsewhere; Domain=other.org; Max-Age=0",
                          .path = "/",
                          .path_from_attribute = false,
                          .domain = {CookieDomainKind::hostOnly, "Example.com"},
                          .expires = std::nullopt};
  // Copies the good record and lets the caller alter the copy, so each entry below differs from it
  // only in the fields named there.
  const auto changed = [&](auto change) {
    CookieRecord r = live;
    change(r);
    return r;
  };
  // Only the first and last records give cookies. The others lack a domain, a name and value pair,
  // or a path that starts with "/", or they expire at exactly the store's present time, which
  // already counts as expired.
  const CookieRecord records[] = {
      live,
      changed([](CookieRecord& r) { r.domain = {CookieDomainKind::notPresent, ""}; }),
      changed([](CookieRecord& r) { r.domain = {CookieDomainKind::empty, ""}; }),
      changed([](CookieRecord& r) { r.domain = {CookieDomainKind::suffix, ""}; }),
      changed([](CookieRecord& r) { r.raw_cookie = "no pair"; }),
      changed([](CookieRecord& r) { r.path = "p"; }),
      changed([](CookieRecord& r) { r.expires = kNow; }),
      changed([](CookieRecord& r) { r.raw_cookie = "b=2"; r.expires = kNow + 1s; }),
  };
  CookieJar jar(std::make_shared<ManualClock>(kNow));
  EXPECT_EQ(jar.add_records(records), 2u);
  EXPECT_EQ(jar.cookie_header(url("http://example.com/x")), "a=1; b=2")
      << "the record's path, domain and expiry decide, not the raw text's";
  // The record is host-only, so a subdomain gets nothing, although "Example.com" matched the
  // lower-case host above.
  EXPECT_EQ(jar.cookie_header(url("http://www.example.com/x")), std::nullopt);
}

}  // namespace
}  // namespace qvr::platform
