// assetgen --name NAME --out DIR ROOT [--file KEY=PATH]...
//
// Writes the embedded front end's table from the folder ROOT and the single files given: each file
// under its key ("/" and its path below ROOT with "/" separators, or KEY), compressed on its own
// into one Brotli stream with a 22-bit window; the script hashes of the ".js" files and of the
// inline scripts of the ".html" pages; both static maps laid out by the rule the shell finds keys
// by. Outputs, each rewritten only when its content changes so that the build does not redo what
// depends on it: DIR/NAME.bin (the streams, one after another), DIR/NAME.S (brings the blob into
// read-only data), DIR/NAME.cpp and DIR/NAME.hpp (the index and the function `NAME()`).
//
// Equal keys, a file that cannot be read and a failed compression end the run with status 1 and a
// message naming the path on standard error, so that the build stops there.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include "shell/assets/perfect_hash.hpp"

namespace fs = std::filesystem;
using qvr::shell::PerfectHashLayout;

namespace {

// Streams of this window hold any file of the front end; the quality trades build time against
// size and is the tool's own choice.
constexpr int kWindowBits = 22;
constexpr int kQuality = 9;

// Carries the text that main prints before it returns 1. It is not a std::exception, so main
// catches it separately.
struct Failure {
  std::string message;
};

struct Input {
  std::string key;
  fs::path path;
};

// `stored` is the compressed stream. `offset` stays 0 until `run` places the stream in the blob,
// which happens in slot order and not in key order.
struct Asset {
  std::string key;
  std::string stored;
  std::size_t offset = 0;
};

struct Page {
  std::string key;
  std::vector<std::string> hashes;
};

[[noreturn]] void fail(const std::string& message) { throw Failure{message}; }

std::string read_file(const fs::path& path) {
  std::error_code ec;
  // Checked first because opening a folder for reading can succeed on Linux, which would then look
  // like an empty file.
  if (!fs::is_regular_file(path, ec)) fail("cannot read " + path.string() + ": not a readable file");
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string() + ": " + std::strerror(errno));
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail("cannot read " + path.string() + ": " + std::strerror(errno));
  return bytes;
}

std::string compress(const std::string& plain, const fs::path& path) {
  BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) fail("cannot compress " + path.string() + ": no encoder");
  std::string out;
  // The encoder takes its parameters before the first data, not after.
  bool ok = BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, kQuality) &&
            BrotliEncoderSetParameter(state, BROTLI_PARAM_LGWIN, kWindowBits);
  std::size_t avail_in = plain.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(plain.data());
  // The whole input is offered at once with the finish operation, and the encoder moves `next_in`
  // and `avail_in` along. Each round collects up to 65536 bytes, until the encoder says that the
  // stream is complete; an empty file still yields a small valid stream.
  while (ok) {
    std::uint8_t chunk[1 << 16];
    std::size_t avail_out = sizeof chunk;
    std::uint8_t* next_out = chunk;
    ok = BrotliEncoderCompressStream(state, BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out, &next_out,
                                     nullptr);
    out.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(next_out - chunk));
    if (ok && BrotliEncoderIsFinished(state)) break;
  }
  // Freed before the result is judged, because `fail` throws and would skip it.
  BrotliEncoderDestroyInstance(state);
  if (!ok) fail("cannot compress " + path.string());
  return out;
}

// The form a Content-Security-Policy lists a script by: quote, sha256-, base64, quote. The 32
// digest bytes become 44 base64 characters, which with the closing null that EVP_EncodeBlock
// writes fit the 64 bytes of `b64`.
std::string policy_hash(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  unsigned char b64[64];
  const int written = EVP_EncodeBlock(b64, digest, static_cast<int>(size));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(written)) + "'";
}

// These three work on ASCII alone and do not depend on the locale, as HTML tag names require.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is folded, so `needle` must be in lower case already. Looking for "</script" in
// "<p></SCRIPT>" from 0 gives 3. A start past the end gives npos.
std::size_t find_ci(std::string_view text, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < needle.size() && same; ++j) same = lower(text[i + j]) == needle[j];
    if (same) return i;
  }
  return std::string_view::npos;
}

// The text of each script element with content, in page order. Tag names in any case; attribute
// values in either quote may hold ">"; comments are skipped; elements whose content is raw text
// (style, textarea, title, xmp) are skipped whole, so a "<script" inside them is no element. A
// script's content ends at the first "</script" in any case, as a browser ends it.
std::vector<std::string_view> inline_scripts(std::string_view html) {
  // The views point into `html`, so the page text must outlive them.
  std::vector<std::string_view> scripts;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.substr(i, 4) == "<!--") {
      const std::size_t end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    // A "<" without a letter after it opens no element: end tags, the doctype and text such as "a
    // < b" are stepped over.
    if (i + 1 >= html.size() || !is_letter(html[i + 1])) {
      ++i;
      continue;
    }
    std::size_t p = i + 1;
    std::string name;
    while (p < html.size() && !is_space(html[p]) && html[p] != '/' && html[p] != '>') name += lower(html[p++]);
    // Attributes up to the tag's ">": a quoted value is read whole, whatever it holds.
    while (p < html.size() && html[p] != '>') {
      // A quote opens a value just after "=" and optional spaces. In data-x="a>b" the scan jumps
      // behind the closing quote, so the ">" inside does not end the tag; a quote left open runs
      // to the end of the page.
      if (html[p] == '=') {
        ++p;
        while (p < html.size() && is_space(html[p])) ++p;
        if (p < html.size() && (html[p] == '"' || html[p] == '\'')) {
          const std::size_t close = html.find(html[p], p + 1);
          p = close == std::string_view::npos ? html.size() : close + 1;
          continue;
        }
      }
      ++p;
    }
    if (p >= html.size()) break;
    const std::size_t content = p + 1;
    if (name == "script" || name == "style" || name == "textarea" || name == "title" || name == "xmp") {
      // For "<script>go()</script>" the content starts at 8 and stops at 12, giving "go()".
      // Without an end tag it runs to the end of the page. The scan resumes at the end tag itself,
      // which is then stepped over; an element with no content, as with an external script, adds
      // nothing.
      const std::size_t end = find_ci(html, "</" + name, content);
      const std::size_t stop = end == std::string_view::npos ? html.size() : end;
      if (name == "script" && stop > content) scripts.push_back(html.substr(content, stop - content));
      i = stop;
      continue;
    }
    i = content;
  }
  return scripts;
}

std::string cpp_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b >= 0x20 && b < 0x7f) {
      out += c;
    } else {
      // Three octal digits are the most such an escape can take, so a digit that follows stays
      // separate: a newline and then 1 becomes \0121. A hex escape would swallow it. The bytes C3
      // A9 become \303\251.
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\%03o", b);
      out += esc;
    }
  }
  // The sv suffix takes the length from the literal, so a null byte inside does not cut the text
  // short.
  return out + "\"sv";
}

void write_if_changed(const fs::path& path, const std::string& content) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      const std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (old == content) return;
    }
  }
  // Written beside the target so that the rename stays within one file system and replaces the old
  // file in one step; a run that stops halfway leaves the old one in place.
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Flushed here so that a full disk is noticed before the rename puts a short file in place.
    if (!out.flush()) fail("cannot write " + temp.string() + ": " + std::strerror(errno));
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) fail("cannot write " + path.string() + ": " + ec.message());
}

PerfectHashLayout lay_out(const std::vector<std::string_view>& keys, std::string_view what) {
  std::optional<PerfectHashLayout> layout = qvr::shell::lay_out_perfect_hash(keys);
  if (!layout) fail("no layout of the " + std::string(what) + " map was found");
  return *std::move(layout);
}

std::string pairs_text(const std::vector<qvr::shell::DisplacementPair>& pairs) {
  std::string out;
  for (const auto& p : pairs) out += "    {" + std::to_string(p.d1) + "u, " + std::to_string(p.d2) + "u},\n";
  return out;
}

std::string hash_text(const std::string& text) {
  return "    {qvr::shell::PolicyHashKind::Script, " + cpp_string(text) + "},\n";
}

// An array's name where it has entries, else an empty span: C++ has no array of none.
std::string array_or_empty(const std::string& name, std::size_t count, const std::string& type) {
  // Goes with `array`, which writes nothing for a count of 0. Both must be given the same count,
  // or the generated code names an array that is not there.
  return count == 0 ? "std::span<const " + type + ">{}" : std::string(name);
}

std::string array(const std::string& type, const std::string& name, std::size_t count, const std::string& body) {
  if (count == 0) return "";
  return "constexpr " + type + " " + name + "[] = {\n" + body + "};\n";
}

struct Options {
  std::string name;
  fs::path out;
  fs::path root;
  std::vector<Input> files;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--name" && has_value) {
      o.name = argv[++i];
    } else if (arg == "--out" && has_value) {
      o.out = argv[++i];
    } else if (arg == "--file" && has_value) {
      const std::string_view item = argv[++i];
      // The first "=" divides, so a path may contain one and a key may not: /a=b=c is the key /a
      // with the path b=c.
      const std::size_t eq = item.find('=');
      if (eq == std::string_view::npos || eq == 0) fail("--file wants KEY=PATH, not " + std::string(item));
      o.files.push_back(Input{std::string(item.substr(0, eq)), fs::path(item.substr(eq + 1))});
    } else if (!arg.starts_with("--") && o.root.empty()) {
      o.root = arg;
    } else {
      fail("usage: assetgen --name NAME --out DIR ROOT [--file KEY=PATH]...");
    }
  }
  // NAME becomes a function name and part of a linker symbol in the generated files. The casts
  // matter because the character tests are undefined for negative values.
  const bool identifier =
      !o.name.empty() && !std::isdigit(static_cast<unsigned char>(o.name[0])) &&
      std::all_of(o.name.begin(), o.name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
  if (!identifier || o.out.empty() || o.root.empty())
    fail("usage: assetgen --name NAME --out DIR ROOT [--file KEY=PATH]... (NAME a C++ identifier)");
  return o;
}

std::vector<Input> inputs(const Options& o) {
  std::vector<Input> all;
  std::error_code ec;
  if (!fs::is_directory(o.root, ec)) fail("cannot read " + o.root.string() + ": not a folder");
  fs::recursive_directory_iterator it(o.root, ec), end;
  if (ec) fail("cannot read " + o.root.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) fail("cannot read " + it->path().string() + ": " + ec.message());
    if (it->is_directory(ec)) continue;
    // With the root web, the file web/js/app.js gets the key /js/app.js.
    all.push_back(Input{"/" + it->path().lexically_relative(o.root).generic_string(), it->path()});
  }
  // A failed increment turns the iterator into the end one, so the loop stops and the error is
  // found here.
  if (ec) fail("cannot read " + o.root.string() + ": " + ec.message());
  all.insert(all.end(), o.files.begin(), o.files.end());
  // Folder order is up to the file system, so sorting makes the output repeatable, and it brings
  // equal keys side by side for the check below. Being stable, it keeps a file of the folder ahead
  // of one given by --file.
  std::stable_sort(all.begin(), all.end(), [](const Input& a, const Input& b) { return a.key < b.key; });
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (all[i - 1].key == all[i].key)
      fail("two files under the key " + all[i].key + ": " + all[i - 1].path.string() + " and " + all[i].path.string());
  }
  return all;
}

void run(const Options& o) {
  std::vector<Asset> assets;
  std::vector<std::string> script_hashes;
  std::vector<Page> pages;
  for (const Input& input : inputs(o)) {
    const std::string plain = read_file(input.path);
    assets.push_back(Asset{input.key, compress(plain, input.path)});
    // Hashed before compression, because a browser checks the decoded text.
    if (input.key.ends_with(".js")) script_hashes.push_back(policy_hash(plain));
    if (input.key.ends_with(".html")) {
      Page page{input.key, {}};
      for (const std::string_view script : inline_scripts(plain)) page.hashes.push_back(policy_hash(script));
      if (!page.hashes.empty()) pages.push_back(std::move(page));
    }
  }
  // Sorted by hash, so renaming a script does not change the order of this list.
  std::sort(script_hashes.begin(), script_hashes.end());

  // The keys are views into `assets`, which must not grow from here on.
  std::vector<std::string_view> asset_keys;
  for (const Asset& a : assets) asset_keys.push_back(a.key);
  std::vector<std::string_view> page_keys;
  for (const Page& p : pages) page_keys.push_back(p.key);
  const PerfectHashLayout asset_layout = lay_out(asset_keys, "assets");
  const PerfectHashLayout page_layout = lay_out(page_keys, "page hashes");

  std::string blob;
  std::string asset_body;
  const std::string symbol = "qvr_asset_blob_" + o.name;
  // Entries and streams are written in slot order, so a slot number leads straight to its entry.
  // Streams of 100 and 40 bytes get the offsets 0 and 100, and the blob ends at 140.
  for (const std::size_t k : asset_layout.slot_keys) {
    Asset& a = assets[k];
    a.offset = blob.size();
    blob += a.stored;
    asset_body += "    {" + cpp_string(a.key) + ", {" + symbol + " + " + std::to_string(a.offset) + ", " +
                  std::to_string(a.stored.size()) + "}},\n";
  }
  std::string script_body;
  for (const std::string& h : script_hashes) script_body += hash_text(h);
  std::string page_hash_body;
  std::string page_body;
  std::size_t page_hash_count = 0;
  // The hashes of all pages share one array and a page keeps its start and count: pages with 2 and
  // 3 hashes start at 0 and 2.
  for (const std::size_t k : page_layout.slot_keys) {
    const Page& p = pages[k];
    page_body += "    {" + cpp_string(p.key) + ", {kPageHashTexts + " + std::to_string(page_hash_count) + ", " +
                 std::to_string(p.hashes.size()) + "}},\n";
    for (const std::string& h : p.hashes) page_hash_body += hash_text(h);
    page_hash_count += p.hashes.size();
  }

  // Absolute, because the assembler would look up a relative path from its own working folder.
  const fs::path bin = fs::absolute(o.out / (o.name + ".bin"));
  // The digest in the comment makes the .S text differ whenever the blob does. Without it a
  // changed blob under the same name would leave the .S untouched, and the build might not
  // assemble it again. The cut at 8 drops the quote and "sha256-" and keeps the 44 base64
  // characters.
  std::string digest = policy_hash(blob);
  std::ostringstream s;
  s << "// Brings the blob of the table " << o.name << " into read-only data, with one byte past its end so\n"
    << "// that an empty blob is still an object. Blob digest " << digest.substr(8, 44) << "\n"
    << "\t.section .rodata." << symbol << ",\"a\"\n"
    << "\t.balign 16\n"
    << "\t.globl " << symbol << "\n"
    << "\t.hidden " << symbol << "\n"
    << "\t.type " << symbol << ", @object\n"
    << symbol << ":\n"
    << "\t.incbin \"" << bin.string() << "\"\n"
    << "\t.byte 0\n"
    << "\t.size " << symbol << ", .-" << symbol << "\n"
    << "\t.section .note.GNU-stack,\"\",@progbits\n";

  std::ostringstream h;
  h << "#pragma once\n// Written by assetgen; the embedded table " << o.name << ".\n\n"
    << "#include \"shell/assets/asset_table.hpp\"\n\n"
    << "namespace qvr::shell {\n\n"
    << "[[nodiscard]] FrontendAssetTable " << o.name << "() noexcept;\n\n"
    << "}  // namespace qvr::shell\n";

  // The blob is declared one byte longer than the streams, matching the extra byte in the .S. C
  // linkage keeps the name equal to the assembler label, and kPageHashTexts comes before kPages
  // because the page entries point into it.
  std::ostringstream c;
  c << "// Written by assetgen: the index of the embedded table " << o.name << ".\n"
    << "#include \"" << o.name << ".hpp\"\n\n"
    << "#include <cstdint>\n#include <span>\n#include <string_view>\n\n"
    << "extern \"C\" __attribute__((visibility(\"hidden\"))) const std::uint8_t " << symbol << "[" << blob.size() + 1
    << "];\n\n"
    << "namespace {\n\nusing namespace std::string_view_literals;\n\n"
    << array("qvr::shell::DisplacementPair", "kAssetPairs", asset_layout.pairs.size(), pairs_text(asset_layout.pairs))
    << array("qvr::shell::AssetEntry", "kAssets", assets.size(), asset_body)
    << array("qvr::shell::PolicyHash", "kScriptHashes", script_hashes.size(), script_body)
    << array("qvr::shell::PolicyHash", "kPageHashTexts", page_hash_count, page_hash_body)
    << array("qvr::shell::DisplacementPair", "kPagePairs", page_layout.pairs.size(), pairs_text(page_layout.pairs))
    << array("qvr::shell::PageHashes", "kPages", pages.size(), page_body)
    << "\n}  // namespace\n\n"
    << "namespace qvr::shell {\n\n"
    << "FrontendAssetTable " << o.name << "() noexcept {\n"
    << "  return FrontendAssetTable{\n"
    << "      {" << asset_layout.seed << "u, " << array_or_empty("kAssetPairs", asset_layout.pairs.size(), "DisplacementPair")
    << ", " << array_or_empty("kAssets", assets.size(), "AssetEntry") << "},\n"
    << "      " << array_or_empty("kScriptHashes", script_hashes.size(), "PolicyHash") << ",\n"
    << "      {" << page_layout.seed << "u, " << array_or_empty("kPagePairs", page_layout.pairs.size(), "DisplacementPair")
    << ", " << array_or_empty("kPages", pages.size(), "PageHashes") << "}};\n"
    << "}\n\n"
    << "}  // namespace qvr::shell\n";

  std::error_code ec;
  // Nothing is written before this point, so an unreadable file or a missing layout leaves the
  // earlier outputs as they were.
  fs::create_directories(o.out, ec);
  if (ec) fail("cannot write " + o.out.string() + ": " + ec.message());
  write_if_changed(bin, blob);
  write_if_changed(o.out / (o.name + ".S"), s.str());
  write_if_changed(o.out / (o.name + ".hpp"), h.str());
  write_if_changed(o.out / (o.name + ".cpp"), c.str());
}

}  // namespace

int main(int argc, char** argv) {
  try {
    run(parse(argc, argv));
    return 0;
  } catch (const Failure& f) {
    std::fprintf(stderr, "assetgen: %s\n", f.message.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "assetgen: %s\n", e.what());
  }
  return 1;
}
