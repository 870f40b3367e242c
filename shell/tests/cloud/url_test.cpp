/*
 * Checks the URL functions of the cloud code, mainly by comparing their results with another
 * implementation of the URL standard. Base and reference pairs, some written out and some drawn at
 * random, go through `expect_as_node`, which resolves each with `resolve_url` and with Node and
 * compares text, host with port, and path. Where `resolve_url` differs from Node by design, a
 * separate table holds the expected text, and the drawn pairs are filtered so that they stay clear
 * of those differences. The remaining tests need no Node: they check parsing a base, default
 * ports, splitting a host from its port, and recognising loopback names against fixed tables.
 */
#include "cloud/url.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-testing/case_random.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace qvr::shell::cloud {
namespace {

using tabrix::core::test::CaseRandom;
using tabrix::core::test::has_program;
using tabrix::core::test::hex_line;
using tabrix::core::test::node_answers;

// One base and the reference resolved against it. `rest` may be relative, start at the host with
// "//", or be a whole URL that replaces the base. Both views point at string literals, so the
// table owns no text and stays valid for the whole run.
struct Resolution {
  std::string_view base;
  std::string_view rest;
};

// What the web view's own engine makes of a link: every pair below must come out as Node's
// `new URL(rest, base).href`, or be refused where Node throws.
const Resolution kBrowserCases[] = {
    {"https://api.quorvia.localhost:8443/api/", "v1/items"},
    {"https://api.quorvia.localhost:8443/api/", "./v1/items"},
    {"https://api.quorvia.localhost:8443/api/", "../x"},
    {"https://api.quorvia.localhost:8443/api/", "../../x"},
    {"https://api.quorvia.localhost:8443/api/", "../../../../x/../../y"},
    {"https://api.quorvia.localhost:8443/api/", "/../x"},
    {"https://api.quorvia.localhost:8443/api/", "."},
    {"https://api.quorvia.localhost:8443/api/", ".."},
    {"https://api.quorvia.localhost:8443/api/", "a/./b/../c"},
    {"https://api.quorvia.localhost:8443/api/", "a/."},
    {"https://api.quorvia.localhost:8443/api/", "a/.."},
    {"https://api.quorvia.localhost:8443/api/", "a//b/../c/"},
    {"https://api.quorvia.localhost:8443/api/", "%2e%2e/x"},
    {"https://api.quorvia.localhost:8443/api/", "%2E/x/.%2E/y/%2e./z"},
    {"https://api.quorvia.localhost:8443/api/", "a%2Fb/../c"},
    {"https://api.quorvia.localhost:8443/api/", "..%2Fx"},
    {"https://api.quorvia.localhost:8443/api/", "..%2f..%2f..%2fetc"},
    {"https://api.quorvia.localhost:8443/api/", "a\\b\\..\\c"},
    {"https://api.quorvia.localhost:8443/api/", "\\\\other.example\\x"},
    {"https://api.quorvia.localhost:8443/api/", "/\\other.example/x"},
    {"https://api.quorvia.localhost:8443/api/", "\\..\\x"},
    {"https://api.quorvia.localhost:8443/api/", "\tv1/\nit\rems\t"},
    {"https://api.quorvia.localhost:8443/api/", "\x01 v1/items \x1f"},
    {"https://api.quorvia.localhost:8443/api/", "/\t/other.example/x"},
    {"https://api.quorvia.localhost:8443/api/", "//other.example/x"},
    {"https://api.quorvia.localhost:8443/api/", "///other.example/x"},
    {"https://api.quorvia.localhost:8443/api/", "//OTHER.Example:443/x"},
    {"https://api.quorvia.localhost:8443/api/", "//other.example:80/x"},
    {"https://api.quorvia.localhost:8443/api/", "//Host.Example./x"},
    {"https://api.quorvia.localhost:8443/api/", "//user:pass@host.example/x"},
    {"https://api.quorvia.localhost:8443/api/", "//@host.example/x"},
    {"https://api.quorvia.localhost:8443/api/", "//a@b@host.example:/x"},
    {"https://api.quorvia.localhost:8443/api/", "//1.2.3.4x/y"},
    {"https://api.quorvia.localhost:8443/api/", "//U:FF:1@2.3.4.4-:242"},
    {"https://api.quorvia.localhost:8443/api/", "//"},
    {"https://api.quorvia.localhost:8443/api/", "//host.example:8a/"},
    {"https://api.quorvia.localhost:8443/api/", "?q"},
    {"https://api.quorvia.localhost:8443/api/", "?a=1&qvr_key=K&&b=%2F"},
    {"https://api.quorvia.localhost:8443/api/", "#f"},
    {"https://api.quorvia.localhost:8443/api/", "?x#y"},
    {"https://api.quorvia.localhost:8443/api/", "?it's a \"test\""},
    {"https://api.quorvia.localhost:8443/api/", "#a b\"<c>"},
    {"https://api.quorvia.localhost:8443/api/", "a b/c\"d<e>{f}`g"},
    {"https://api.quorvia.localhost:8443/api/", "\xc3\xa9t\xc3\xa9/?\xc3\xbc#\xe2\x82\xac"},
    {"https://api.quorvia.localhost:8443/api/", "1a:b/c"},
    {"https://api.quorvia.localhost:8443/api/", "./a:b"},
    {"https://api.quorvia.localhost:8443/api/", "HTTPS://API.QUORVIA.LOCALHOST:8443/api/x"},
    {"https://api.quorvia.localhost:8443/api/", "https:v1/items"},
    {"https://api.quorvia.localhost:8443/api/", "http:other.example/x"},
    {"https://api.quorvia.localhost:8443/api/", "wss://other.example:443/x"},
    {"http://Example.COM/a/b/c?q=1#frag", ""},
    {"http://Example.COM/a/b/c?q=1#frag", "?"},
    {"http://Example.COM/a/b/c?q=1#frag", "#"},
    {"http://Example.COM/a/b/c?q=1#frag", "#g"},
    {"http://Example.COM/a/b/c?q=1#frag", "d?"},
    {"http://Example.COM/a/b/c?q=1#frag", "http:d"},
    {"http://Example.COM/a/b/c?q=1#frag", "http://a/b/../../../c"},
    {"http://Example.COM/a/b/c?q=1#frag", "http://host.example:0080/"},
    {"http://Example.COM/a/b/c?q=1#frag", "http://host.example:65535"},
    {"http://Example.COM/a/b/c?q=1#frag", "http://host.example:65536/"},
    {"http://Example.COM/a/b/c?q=1#frag", "http://host.example:/x"},
    {"http://Example.COM/a/b/c?q=1#frag", "http://ex%41mple.com/"},
    {"http://Example.COM/a/b/c?q=1#frag", "http://127.1/"},
    {"http://Example.COM/a/b/c?q=1#frag", "http://0x7f.0.0.1/"},
    {"http://Example.COM/a/b/c?q=1#frag", "http://0177.0.0.01./"},
    {"http://Example.COM/a/b/c?q=1#frag", "http://%30x7f.1/"},
    {"http://Example.COM/a/b/c?q=1#frag", "http://4294967295/"},
    {"http://Example.COM/a/b/c?q=1#frag", "http://4294967296/"},
    {"http://Example.COM/a/b/c?q=1#frag", "http://256.0.0.1/"},
    {"http://Example.COM/a/b/c?q=1#frag", "http://1.2.3.4.5/"},
    {"http://Example.COM/a/b/c?q=1#frag", "http://foo.0x/"},
    {"http://Example.COM/a/b/c?q=1#frag", "http://09/"},
    {"http://Example.COM/a/b/c?q=1#frag", "http://[0:0:0:0:0:0:0:1]:80/"},
    {"http://Example.COM/a/b/c?q=1#frag", "http://[1:0:0:2:0:0:0:3]/"},
    {"http://Example.COM/a/b/c?q=1#frag", "http://[::FFFF:1.2.3.4]/"},
    {"http://Example.COM/a/b/c?q=1#frag", "http://[::1/"},
    {"http://Example.COM/a/b/c?q=1#frag", "http://a b/"},
    {"http://Example.COM/a/b/c?q=1#frag", "http://a<b/"},
    {"http://Example.COM/a/b/c?q=1#frag", "http://user@/x"},
    {"http://Example.COM/a/b/c?q=1#frag", "http://:80/"},
    {"http://Example.COM/a/b/c?q=1#frag", "https://[::1]:443"},
    {"wss://reports.quorvia.localhost/v1/ws", "../cell/ws"},
    {"wss://reports.quorvia.localhost/v1/ws", "//cell7.reports.quorvia.localhost:443/v1/ws"},
    {"wss://reports.quorvia.localhost/v1/ws", "ws://cell8.reports.quorvia.localhost:443/v1/ws"},
    {"wss://reports.quorvia.localhost/v1/ws", "wss:cell9.reports.quorvia.localhost"},
    {"WS://127.0.0.1:80/x/", "y"},
    {"ws://127.0.0.1:8080", "y"},
    {" \x02HTTP:\\\\Api.Example:443\\a\\..\\b\t/ ", "c"},
};

// What a resolved URL is to Node and to us: its text, then the host with its port and the path
// that a request goes to, so that the parts that Boost.URL reads out must say what the text says.
std::string as_node_writes(const boost::urls::url& url) {
  return hex_line(url.buffer()) + " " + hex_line(std::string(url.encoded_host()) + (url.has_port() ? ":" : "") +
                                                 std::string(url.port())) +
         " " + hex_line(url.encoded_path());
}

// Each pair resolved by us and by Node in one process; a refusal must meet a Node that throws.
void expect_as_node(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> samples;
  for (const auto& [base, rest] : pairs) {
    // A NUL byte separates base from rest in the sample, so neither may contain one or the script
    // would split in the wrong place. A failed ASSERT here returns from this helper alone, before
    // anything is compared, and the test that called it carries on.
    ASSERT_EQ((base + rest).find('\0'), std::string::npos);
    samples.push_back(base + '\0' + rest);
  }
  // The script returns "!" when the URL constructor throws. That can't be mistaken for a resolved
  // URL, whose answer is made of hex digits and spaces.
  const auto answers = node_answers(R"(b => {
    const [base, rest] = b.toString('utf8').split('\0');
    let url;
    try { url = new URL(rest, base); } catch (e) { return '!'; }
    return [url.href, url.host, url.pathname].map(hex).join(' ');
  })",
                                    samples);
  ASSERT_TRUE(answers.has_value());
  // Answers are matched to pairs by position, so `samples`, `pairs` and `answers` must keep the
  // same order.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto& [base, rest] = pairs[i];
    const auto ours = resolve_url(base, rest);
    // A refusal of ours is written as "!" too, so both sides refusing counts as agreement and one
    // side refusing alone fails. EXPECT lets the loop go on, so one run reports every pair that
    // differs.
    EXPECT_EQ(ours ? as_node_writes(*ours) : "!", (*answers)[i])
        << "base " << base << ", rest " << rest << ": ours "
        << (ours ? std::string(ours->buffer()) : "refused (" + ours.error().reason + ")");
  }
}

TEST(ResolveUrlTest, AgreesWithTheBrowsersUrlStandardAsNodeHasIt) {
  if (!has_program("node")) GTEST_SKIP() << "node is not installed";
  std::vector<std::pair<std::string, std::string>> pairs;
  // These pairs go in unfiltered, unlike the drawn ones. A new entry must not use a scheme such as
  // "mailto:", which Node accepts and `resolve_url` refuses, nor a character that the two write
  // differently.
  for (const Resolution& c : kBrowserCases) pairs.emplace_back(c.base, c.rest);
  expect_as_node(pairs);
}

// Whether a browser reads the text as a URL of a scheme other than the four, which we refuse.
bool other_scheme(std::string_view text) {
  // Skips what a browser ignores before a scheme, limited to the characters that the drawn starts
  // and pieces can put there.
  const std::size_t start = text.find_first_not_of(std::string_view("\x01\t\n ", 4));
  // A scheme has to begin with a letter, so "80:a" is a relative path and stays among the pairs.
  if (start == std::string_view::npos || !std::isalpha(static_cast<unsigned char>(text[start]))) return false;
  // Tab and newline belong to the accepted set because a browser removes them even inside a
  // scheme. The scan must stop at a colon: "x.y:80" has the scheme "x.y", while "a/b:80" stops at
  // the slash and has none.
  const std::size_t end = text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.\t\n", start);
  if (end == std::string_view::npos || text[end] != ':') return false;
  std::string scheme;
  // Tabs and newlines are dropped and letters lowered before comparing, so "HT\tTP:" counts as
  // http and isn't filtered out.
  for (const char c : text.substr(start, end - start)) {
    if (c != '\t' && c != '\n') scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss";
}

// Paths drawn from the pieces the standard treats apart, placed anywhere: as a host after
// slashes, a port, user information, a dot segment, a query or a fragment. Characters where our
// result differs from Node's on purpose (see the header) are not drawn.
TEST(ResolveUrlTest, AgreesWithNodeOnDrawnPaths) {
  if (!has_program("node")) GTEST_SKIP() << "node is not installed";
  // The bases vary in what a relative path replaces: "a" gives "/api/a" on the first, whose path
  // ends in a slash, but "/v1/a" on the third, where the last segment "ws" is replaced.
  const char* const bases[] = {"https://api.quorvia.localhost:8443/api/", "http://Example.COM/a/b/c?q=1#frag",
                               "wss://reports.quorvia.localhost/v1/ws", "ws://127.0.0.1/"};
  // Repeated entries act as weights: the empty start appears three times, which favours plain
  // relative paths over each single prefix.
  const char* const starts[] = {"",      "",       "",       "/",        "//",    "///",          "\\\\",
                                "/\\",  "http:",  "https:", "ws:",      "wss:",  "HTTPS://",     "http://",
                                "?",     "#",      " ",      "\x01\t/", "//[::1]", "//[0:0::1]:443", "//u:p@"};
  // Some pieces are there to make invalid URLs, so that refusals are compared as well: "65536" is
  // one past the largest port, and "09" as a host is a number with a bad octal digit. Others
  // change form when they land in the host: "//" followed by "0x7f" becomes 0.0.0.127.
  const char* const pieces[] = {"a",   "B",   "x.y", "..",  ".",     "%2e", "%2E%2e", ".%2E", "%2F", "%41",
                                "/",   "/",   "/",   "@",   ":",     "80",  "443",    "0",    "65536", "0x7f",
                                "1",   "09",  "127.0.0.1", " ", "\t", "\n", "<",   "'",    "~",   "-_",
                                "!$&()*+,;=", "%20", "%7e"};
  CaseRandom random;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int n = 0; n < 3000; ++n) {
    std::string rest = random.pick(starts);
    for (std::uint64_t k = random.below(7); k > 0; --k) rest += random.pick(pieces);
    // A "\" past a "?" or "#", and a second "#", stay bare in Node's text: differences left out.
    if (random.chance(2) && rest.find_first_of("?#") == std::string::npos) rest += "\\";
    // The query is tried before the fragment, since a "?" after "#" would be part of the fragment.
    // Once a "#" is present, whether from the start or from this loop, nothing more is added, and
    // as no piece contains "#", a drawn path has at most one.
    for (const char part : {'?', '#'}) {
      if (!random.chance(3) || rest.find('#') != std::string::npos) continue;
      rest += part;
      for (std::uint64_t k = random.below(4); k > 0; --k) rest += random.pick(pieces);
      if (random.chance(3)) rest += "=&?";
    }
    // Node resolves a reference like "a:b" as a URL of scheme "a", while `resolve_url` refuses it,
    // so such draws are dropped and fewer than 3000 pairs may reach Node.
    if (!other_scheme(rest)) pairs.emplace_back(random.pick(bases), std::move(rest));
  }
  expect_as_node(pairs);
}

// Expected texts are written out here because Node would disagree with them. A "%" that doesn't
// start a valid escape becomes "%25", so "%zz" gives "%25zz", and the second "#" in "#x#y" becomes
// "%23". A base with a foreign scheme, with no scheme, or with a host outside ASCII is refused.
TEST(ResolveUrlTest, WritesEscapedWhatTheStandardLeavesBareAndRefusesOtherSchemes) {
  struct Case {
    std::string_view base;
    std::string_view rest;
    // `nullopt` means that `resolve_url` must refuse the pair.
    std::optional<std::string_view> url;
  };
  const Case cases[] = {
      {"http://h.example/", "a|b^c[d]", "http://h.example/a%7Cb%5Ec%5Bd%5D"},
      {"http://h.example/", "%zz", "http://h.example/%25zz"},
      {"http://h.example/", "?a\\b`c{d}", "http://h.example/?a%5Cb%60c%7Bd%7D"},
      {"http://h.example/", "#x#y", "http://h.example/#x%23y"},
      {"http://h.example/", "mailto:x@h.example", std::nullopt},
      {"http://h.example/", "a:b", std::nullopt},
      {"ftp://h.example/", "x", std::nullopt},
      {"/api/", "x", std::nullopt},
      {"http://\xc3\xa9.example/", "x", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto ours = resolve_url(c.base, c.rest);
    EXPECT_EQ(ours ? std::optional<std::string>(ours->buffer()) : std::nullopt, c.url) << c.base << " " << c.rest;
  }
}

// Resolving an empty reference keeps the base's path and query but drops its fragment, so the two
// functions are compared on bases that have no fragment.
TEST(ParseUrlTest, ReadsABaseAsResolvingAgainstItselfDoes) {
  for (const std::string_view base :
       {"https://API.Quorvia.Localhost:443/api/../v1/./", " wss://h.example:8443\\a\\b ", "http:h.example"}) {
    const auto parsed = parse_url(base);
    const auto resolved = resolve_url(base, "");
    ASSERT_TRUE(parsed && resolved) << base;
    EXPECT_EQ(parsed->buffer(), resolved->buffer());
  }
  // The host is lowered, 443 goes because it is the default for https, and "/api/../v1/./" shrinks
  // to "/v1/". Dereferencing without a check is fine because the loop's ASSERT has already ended
  // the test if this same text didn't parse.
  EXPECT_EQ(parse_url("https://API.Quorvia.Localhost:443/api/../v1/./")->buffer(), "https://api.quorvia.localhost/v1/");
  // With no scheme and no base to take one from, a relative path can't be parsed.
  EXPECT_FALSE(parse_url("api/v1/"));
}

// A written port wins even when it belongs to another scheme, as with https on 80. Port 0 must
// come back as 0 and not be taken for a missing port.
TEST(PortOrDefaultTest, AnUnwrittenPortIsTheSchemesOwn) {
  const std::pair<std::string_view, std::uint16_t> cases[] = {
      {"http://h.example/", 80},    {"https://h.example:443/", 443}, {"ws://h.example/", 80},
      {"wss://h.example/", 443},    {"https://h.example:80/", 80},   {"http://h.example:0/", 0},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(port_or_default(*parse_url(text)), port) << text;
}

// When the port can't be read, the whole text comes back as the host, colon included, with no
// port. Leading zeros and a single "+" are accepted, so "h:065535" gives 65535, but 65536 is out
// of range. IPv6 text has more than one colon and is left whole, even in "[::1]:443".
TEST(SplitHostPortTest, ThePortIsADecimalNumberAfterTheOnlyColon) {
  struct Case {
    std::string_view text;
    std::string_view host;
    // Kept optional so that "h:0", which has port 0, differs from "h", which has none.
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"h:80", "h", 80},
      {"h:+80", "h", 80},
      {"h:0", "h", 0},
      {"h:065535", "h", 65535},
      {"cell8.reports.example:8443", "cell8.reports.example", 8443},
      {"h:-80", "h:-80", std::nullopt},
      {"h:", "h:", std::nullopt},
      {"h:+", "h:+", std::nullopt},
      {"h:++80", "h:++80", std::nullopt},
      {"h:99999", "h:99999", std::nullopt},
      {"h:65536", "h:65536", std::nullopt},
      {"h:8a", "h:8a", std::nullopt},
      {"h: 80", "h: 80", std::nullopt},
      {"h", "h", std::nullopt},
      {"::1", "::1", std::nullopt},
      {"[::1]:443", "[::1]:443", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const HostPort split = split_host_port(c.text);
    EXPECT_EQ(split.host, c.host) << c.text;
    EXPECT_EQ(split.port, c.port) << c.text;
  }
}

TEST(LoopbackHostTest, LocalhostAndItsSubdomainsInAnyCaseWithTrailingDots) {
  struct Case {
    std::string_view host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},         {"LOCALHOST.", true},     {"a.b.localhost", true},
      {"Api.Quorvia.LocalHost..", true}, {"localhost.example", false}, {"mylocalhost", false},
      {"127.0.0.1", false},        {"", false},              {"localhost:80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace qvr::shell::cloud
