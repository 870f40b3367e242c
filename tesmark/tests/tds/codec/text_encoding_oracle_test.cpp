#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <array>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tesmark/tds/codec/text_encoding.hpp"

// Node's TextDecoder in fatal mode is the oracle for every code page: one run over a file of
// cases. Node 20 does not follow the Encoding Standard everywhere (it takes windows-1252 for
// ISO-8859-1, and decodes with ICU's IBM and Microsoft tables: EUC-KR without the Unified Hangul
// extension, Big5 without HKSCS, private use where the standard defines other characters or
// none). Only in those named places may ours differ from Node's answer, and there ours must equal
// the standard's own, given here by rule or by value.

namespace tesmark {
namespace {

using tabrix::core::test::has_program;
using tabrix::core::test::run_program;
using tabrix::core::test::TempFolder;

constexpr std::string_view kEncodingOracleScript = R"(
const fs = require('fs');
const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter(Boolean);
const decoders = {};
const out = [];
for (const line of lines) {
  const [name, hex] = line.split(' ');
  // A byte-order mark is kept, as ours keeps it; only UTF-16 has one (Node's windows-1252 path
  // would drop a leading 0xFF when asked to keep it).
  const decoder = decoders[name] ||
      (decoders[name] = new TextDecoder(name, {fatal: true, ignoreBOM: name === 'UTF-16LE'}));
  const bytes = new Uint8Array(hex === '-' ? [] : hex.match(/../g).map(h => parseInt(h, 16)));
  try {
    out.push([...decoder.decode(bytes)].map(c => c.codePointAt(0).toString(16)).join(' '));
  } catch (e) {
    out.push('ERR');
  }
}
process.stdout.write(out.join('\n') + '\n');
)";

struct EncodingCase {
  TextEncoding encoding;
  std::vector<std::uint8_t> bytes;
};

std::string encoding_case_hex(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return "-";
  return fmt::format("{:02x}", fmt::join(bytes, ""));
}

/// Our answer in the oracle's form: code points in hexadecimal, or "ERR".
std::string encoding_case_answer(const EncodingCase& c) {
  const auto text = decode_text(c.encoding, c.bytes);
  if (!text) return "ERR";
  std::vector<std::string> points;
  for (std::size_t i = 0; i < text->size();) {
    const auto b = static_cast<unsigned char>((*text)[i]);
    const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | ((*text)[i + k] & 0x3F);
    points.push_back(fmt::format("{:x}", static_cast<std::uint32_t>(cp)));
    i += n;
  }
  return fmt::format("{}", fmt::join(points, " "));
}

std::vector<EncodingCase> encoding_oracle_cases() {
  std::vector<EncodingCase> cases;
  for (const TextEncoding e : kAllTextEncodings) {
    cases.push_back({e, {}});
    for (int b = 0; b < 256; ++b) cases.push_back({e, {static_cast<std::uint8_t>(b)}});
  }
  // Every lead byte with every second byte, valid or not.
  for (const TextEncoding e : {TextEncoding::ShiftJis, TextEncoding::Gb18030, TextEncoding::EucKr, TextEncoding::Big5,
                               TextEncoding::Utf16Le}) {
    for (int lead = e == TextEncoding::Utf16Le ? 0 : 0x80; lead < 256; ++lead) {
      for (int trail = 0; trail < 256; ++trail) {
        cases.push_back({e, {static_cast<std::uint8_t>(lead), static_cast<std::uint8_t>(trail)}});
      }
    }
  }
  // gb18030's four-byte forms: every first, second and third byte, a few fourth ones (some out of
  // range), and the same forms cut short.
  for (int b1 = 0x81; b1 <= 0xFE; ++b1) {
    for (int b2 = 0x30; b2 <= 0x39; ++b2) {
      for (int b3 = 0x81; b3 <= 0xFE; ++b3) {
        const auto u = [](int v) { return static_cast<std::uint8_t>(v); };
        for (const int b4 : {0x30, 0x35, 0x39}) cases.push_back({TextEncoding::Gb18030, {u(b1), u(b2), u(b3), u(b4)}});
        if (b2 == 0x30 || b2 == 0x39) {
          cases.push_back({TextEncoding::Gb18030, {u(b1), u(b2), u(b3)}});
          for (const int bad : {0x2F, 0x3A, 0x80, 0xFF}) cases.push_back({TextEncoding::Gb18030, {u(b1), u(b2), u(b3), u(bad)}});
        }
      }
      cases.push_back({TextEncoding::Gb18030, {static_cast<std::uint8_t>(b1), static_cast<std::uint8_t>(b2)}});
    }
  }
  // Surrogate pairs, broken pairs and odd lengths in UTF-16LE.
  for (const std::vector<std::uint8_t>& bytes : std::vector<std::vector<std::uint8_t>>{
           {0x3D, 0xD8, 0x00, 0xDE}, {0xFF, 0xDB, 0xFF, 0xDF}, {0x3D, 0xD8, 0x41, 0x00}, {0x00, 0xDE, 0x3D, 0xD8},
           {0x41, 0x00, 0x42}, {0xFF, 0xFE, 0x41, 0x00}}) {
    cases.push_back({TextEncoding::Utf16Le, bytes});
  }
  // Longer texts: characters of several lengths in a row, and the same cut inside the last one.
  const std::vector<std::pair<TextEncoding, std::vector<std::uint8_t>>> texts = {
      {TextEncoding::ShiftJis, {'a', 0x82, 0xA0, 0xB1, 0x93, 0xFA, 0x96, 0x7B, 0xF0, 0x40}},
      {TextEncoding::Gb18030, {'a', 0xD6, 0xD0, 0x80, 0x81, 0x30, 0x81, 0x30, 0x95, 0x32, 0x82, 0x36, 0xA3, 0xA0}},
      {TextEncoding::EucKr, {'a', 0xB0, 0xA1, 0xC7, 0xD1, 0xA1, 0xA1}},
      {TextEncoding::Big5, {'a', 0xA4, 0x40, 0xA1, 0x40, 0xA3, 0xE1}},
      {TextEncoding::Windows1251, {'a', 0xC0, 0xFF, 0x88}},
  };
  for (const auto& [e, bytes] : texts) {
    cases.push_back({e, bytes});
    cases.push_back({e, std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1)});
  }
  return cases;
}

// --- Where Node is known to differ from the standard, the standard's answer. ---

std::string points_of(std::initializer_list<std::uint32_t> points) {
  std::vector<std::string> out;
  for (const std::uint32_t p : points) out.push_back(fmt::format("{:x}", p));
  return fmt::format("{}", fmt::join(out, " "));
}

bool is_private_use_answer(const std::string& answer) {
  if (answer == "ERR") return false;
  for (std::size_t at = 0; at < answer.size();) {
    const std::size_t end = std::min(answer.find(' ', at), answer.size());
    const std::uint32_t p = std::stoul(answer.substr(at, end - at), nullptr, 16);
    if (p >= 0xE000 && p <= 0xF8FF) return true;
    at = end + 1;
  }
  return false;
}

/// The standard's single bytes where Node's table differs.
std::optional<std::string> standard_single_byte(TextEncoding e, std::uint8_t b) {
  switch (e) {
    case TextEncoding::Windows1252: {
      // The standard's windows-1252 at 0x80-0x9F; Node decodes ISO-8859-1 there.
      static constexpr std::uint32_t kC1[32] = {
          0x20AC, 0x81,   0x201A, 0x192,  0x201E, 0x2026, 0x2020, 0x2021, 0x2C6, 0x2030, 0x160,
          0x2039, 0x152,  0x8D,   0x17D,  0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
          0x2013, 0x2014, 0x2DC,  0x2122, 0x161,  0x203A, 0x153,  0x9D,   0x17E,  0x178};
      if (b >= 0x80 && b <= 0x9F) return points_of({kC1[b - 0x80]});
      return std::nullopt;
    }
    case TextEncoding::Windows874:
      if ((b >= 0xDB && b <= 0xDE) || b >= 0xFC) return "ERR";
      return std::nullopt;
    case TextEncoding::Windows1253:
      if (b == 0xAA) return "ERR";
      return std::nullopt;
    case TextEncoding::Windows1255:
      if (b == 0xCA) return points_of({0x5BA});
      return std::nullopt;
    case TextEncoding::ShiftJis:
      // ICU's table swaps three control codes and leaves 0x80 undefined.
      if (b == 0x1A || b == 0x1C || b == 0x7F || b == 0x80) return points_of({b});
      return std::nullopt;
    case TextEncoding::EucKr:
    case TextEncoding::Big5:
      // Only lead bytes above 0x80: a byte alone there is no text.
      if (b >= 0x80) return "ERR";
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

struct NodeOracle {
  std::vector<EncodingCase> cases;
  std::vector<std::string> node;  ///< Node's answer for each case
  std::map<std::pair<TextEncoding, std::uint8_t>, std::string> node_single;  ///< Node's answer for one byte
  /// The Hangul syllables that Node's KS X 1001 rows lack, in code point order: the standard's
  /// EUC-KR places them, in that order, in the Unified Hangul extension.
  std::vector<std::uint32_t> extension_hangul;
};

/// The standard's EUC-KR two-byte answer where Node's differs, from the extension's layout.
std::optional<std::string> standard_euc_kr_pair(const NodeOracle& oracle, std::uint8_t lead, std::uint8_t trail) {
  if (lead < 0x81 || lead == 0xFF) return "ERR";
  const bool ks_row = lead >= 0xA1 && trail >= 0xA1 && trail <= 0xFE;
  // Rows C9 and FE are for users' own characters: the standard gives them no text.
  if (ks_row) {
    if (lead == 0xC9 || lead == 0xFE) return "ERR";
    // The euro and registered signs, added to KS X 1001 in 1998, which Node's table lacks.
    if (lead == 0xA2 && trail == 0xE6) return points_of({0x20AC});
    if (lead == 0xA2 && trail == 0xE7) return points_of({0xAE});
    return std::nullopt;
  }
  // The extension runs through leads 81-C6 on trails 41-5A, 61-7A, 81-FE (leads from A1 on only
  // up to A0), row by row.
  const auto trail_index = [](std::uint8_t t) -> int {
    if (t >= 0x41 && t <= 0x5A) return t - 0x41;
    if (t >= 0x61 && t <= 0x7A) return 26 + t - 0x61;
    if (t >= 0x81 && t <= 0xFE) return 52 + t - 0x81;
    return -1;
  };
  const int ti = trail_index(trail);
  if (ti < 0 || lead > 0xC6 || (lead >= 0xA1 && trail >= 0xA1)) return "ERR";
  const int index = lead <= 0xA0 ? (lead - 0x81) * 178 + ti : 32 * 178 + (lead - 0xA1) * 84 + ti;
  if (index >= static_cast<int>(oracle.extension_hangul.size())) return "ERR";
  return points_of({oracle.extension_hangul[index]});
}

/// The standard's answer where Node's may differ; nothing where they must agree.
std::optional<std::string> standard_answer(const NodeOracle& oracle, const EncodingCase& c, const std::string& node) {
  const auto& b = c.bytes;
  if (b.size() == 1) return standard_single_byte(c.encoding, b[0]);
  if (b.size() != 2) return std::nullopt;
  // Two single-byte characters: each byte's own answer.
  const auto single = [&](std::uint8_t x) -> std::optional<std::string> {
    if (auto s = standard_single_byte(c.encoding, x)) return s;
    const auto it = oracle.node_single.find({c.encoding, x});
    if (it == oracle.node_single.end()) return std::nullopt;
    return it->second;
  };
  const auto joined = [&](std::uint8_t x, std::uint8_t y) -> std::optional<std::string> {
    const auto a = single(x);
    const auto z = single(y);
    if (!a || !z) return std::nullopt;
    if (*a == "ERR" || *z == "ERR") return "ERR";
    return *a + " " + *z;
  };
  switch (c.encoding) {
    case TextEncoding::ShiftJis:
      // A lead byte takes the next byte; single-byte characters are ASCII, 0x80 and A1-DF.
      if (b[0] <= 0x80 || (b[0] >= 0xA1 && b[0] <= 0xDF)) return joined(b[0], b[1]);
      return std::nullopt;
    case TextEncoding::EucKr:
      if (b[0] >= 0x80) return standard_euc_kr_pair(oracle, b[0], b[1]);
      return std::nullopt;
    case TextEncoding::Big5: {
      if (b[0] == 0x80 || b[0] == 0xFF) return "ERR";
      // Four pointers decode to two characters each.
      if (b[0] == 0x88 && b[1] == 0x62) return points_of({0xCA, 0x304});
      if (b[0] == 0x88 && b[1] == 0x64) return points_of({0xCA, 0x30C});
      if (b[0] == 0x88 && b[1] == 0xA3) return points_of({0xEA, 0x304});
      if (b[0] == 0x88 && b[1] == 0xA5) return points_of({0xEA, 0x30C});
      // Control pictures and the half-width white square, where Node's table has nothing or a
      // shade block.
      if (b[0] == 0xA3 && b[1] >= 0xC0 && b[1] <= 0xDF) return points_of({0x2400u + (b[1] - 0xC0)});
      if (b[0] == 0xA3 && b[1] == 0xE0) return points_of({0x2421});
      if (b[0] == 0xF9 && b[1] == 0xFE) return points_of({0xFFED});
      // Node's private use in the HKSCS rows: checked by the digest below instead.
      if (is_private_use_answer(node)) return "HKSCS";
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

bool in_hkscs_rows(const EncodingCase& c) {
  if (c.encoding != TextEncoding::Big5 || c.bytes.size() != 2) return false;
  const std::uint8_t lead = c.bytes[0];
  return (lead >= 0x81 && lead <= 0xA0) || (lead >= 0xC6 && lead <= 0xC8) || (lead >= 0xFA && lead <= 0xFE);
}

TEST(TextEncodingOracle, EveryCodePageDecodesAsNodesTextDecoderOrWhereNodeStraysAsTheStandard) {
  if (!has_program("node")) GTEST_SKIP() << "node (package nodejs) is not installed";
  NodeOracle oracle;
  oracle.cases = encoding_oracle_cases();
  std::string input;
  for (const EncodingCase& c : oracle.cases) {
    input += fmt::format("{} {}\n", text_encoding_name(c.encoding), encoding_case_hex(c.bytes));
  }
  TempFolder folder;
  const auto script = folder.write("decode.js", kEncodingOracleScript);
  const auto cases_file = folder.write("cases", input);
  const auto output = run_program("node '" + script.string() + "' '" + cases_file.string() + "'");
  ASSERT_TRUE(output.has_value()) << "node failed";
  for (std::size_t at = 0; at < output->size();) {
    const std::size_t end = output->find('\n', at);
    oracle.node.push_back(output->substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(oracle.node.size(), oracle.cases.size());

  std::set<std::uint32_t> ks_hangul;
  for (std::size_t i = 0; i < oracle.cases.size(); ++i) {
    const EncodingCase& c = oracle.cases[i];
    if (c.bytes.size() == 1) oracle.node_single[{c.encoding, c.bytes[0]}] = oracle.node[i];
    if (c.encoding == TextEncoding::EucKr && c.bytes.size() == 2 && c.bytes[0] >= 0xB0 && c.bytes[0] <= 0xC8 &&
        c.bytes[1] >= 0xA1 && c.bytes[1] <= 0xFE && oracle.node[i] != "ERR") {
      ks_hangul.insert(std::stoul(oracle.node[i], nullptr, 16));
    }
  }
  ASSERT_EQ(ks_hangul.size(), 2350u);
  for (std::uint32_t s = 0xAC00; s <= 0xD7A3; ++s) {
    if (!ks_hangul.contains(s)) oracle.extension_hangul.push_back(s);
  }
  ASSERT_EQ(oracle.extension_hangul.size(), 8822u);

  int mismatches = 0;
  int agreed = 0;
  int standard_checked = 0;
  std::string hkscs_digest_input;
  std::size_t hkscs_decoded = 0;
  for (std::size_t i = 0; i < oracle.cases.size(); ++i) {
    const EncodingCase& c = oracle.cases[i];
    const std::string ours = encoding_case_answer(c);
    if (in_hkscs_rows(c)) {
      hkscs_digest_input += fmt::format("{}\t{}\n", encoding_case_hex(c.bytes), ours);
      hkscs_decoded += ours != "ERR" ? 1 : 0;
    }
    if (ours == oracle.node[i]) {
      ++agreed;
      continue;
    }
    const std::optional<std::string> standard = standard_answer(oracle, c, oracle.node[i]);
    if (standard && (*standard == ours || (*standard == "HKSCS" && in_hkscs_rows(c) && !is_private_use_answer(ours)))) {
      ++standard_checked;
      continue;
    }
    if (++mismatches <= 20) {
      ADD_FAILURE() << text_encoding_name(c.encoding) << " " << encoding_case_hex(c.bytes) << ": ours " << ours
                    << ", node " << oracle.node[i] << ", the standard " << standard.value_or("(as node)");
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(agreed, 600000);
  // Where Node's tables stray, ours still answered as the standard does; a count shows the
  // exceptions stay where they are named.
  EXPECT_GT(standard_checked, 10000);
  EXPECT_LT(standard_checked, 25000);
  // Big5's HKSCS rows, which Node cannot judge: the number of sequences that decode and a digest
  // (FNV-1a over "bytes<TAB>answer" lines) taken from the standard's index.
  EXPECT_EQ(hkscs_decoded, 5121u);
  std::uint64_t digest = 0xcbf29ce484222325ULL;
  for (const char ch : hkscs_digest_input) {
    digest ^= static_cast<unsigned char>(ch);
    digest *= 0x100000001b3ULL;
  }
  EXPECT_EQ(digest, 0x80471c2f1131fd3eULL);
}

}  // namespace
}  // namespace tesmark
