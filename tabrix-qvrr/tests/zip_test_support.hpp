#pragma once
// Packages made by Python's zipfile for the tests of the ZIP reader and the member layer, what
// Python reads back from them, and the byte patches that damage them in one chosen way; and
// packages that Python zips of members a test names, for the report file's reader and writer.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/json/parse.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::qvrr::zip_test {

// Writes the oracle packages into the folder named by its first argument.
inline constexpr std::string_view kMakePackages = R"py(
import io, os, sys, zipfile
out = sys.argv[1]
when = (2024, 5, 1, 10, 0, 0)

class RawName(zipfile.ZipInfo):
    # The name stored in the given encoding and with the flags as they are: Python itself would
    # set bit 11 for any name beyond ASCII.
    __slots__ = ('encoding',)
    def _encodeFilenameFlags(self):
        return self.filename.encode(self.encoding), self.flag_bits

def raw_name(name, encoding, method):
    info = RawName(name, date_time=when)
    info.encoding = encoding
    info.create_system = 3  # Unix, so that zipinfo shows the stored bytes as they are
    info.compress_type = method
    return info

text = ''.join(f'{{"line":{i},"text":"the quick brown fox"}}\n' for i in range(4000)).encode()
noise = bytes((i * 7919 + (i >> 3) * 31) & 0xFF for i in range(70000))

def fill(z, method):
    z.writestr('manifest.json', b'{"formatVersion":6,"kind":"report"}', compress_type=method)
    z.writestr('datasets/1-sales/rows.ndjson', text, compress_type=method)
    z.writestr('empty.txt', b'', compress_type=method)
    z.writestr('noise.bin', noise, compress_type=method)

with zipfile.ZipFile(os.path.join(out, 'stored.zip'), 'w', zipfile.ZIP_STORED) as z:
    fill(z, zipfile.ZIP_STORED)
    z.comment = b'a comment after the end record, which the reader searches over'

with zipfile.ZipFile(os.path.join(out, 'deflated.zip'), 'w', zipfile.ZIP_DEFLATED) as z:
    fill(z, zipfile.ZIP_DEFLATED)

# Every size and offset that Python may put in ZIP64 fields goes there, and the end records too.
limits = (zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT)
zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = 0, 0
with zipfile.ZipFile(os.path.join(out, 'zip64.zip'), 'w') as z:
    for name, data, method in (('manifest.json', b'{"formatVersion":6}', zipfile.ZIP_STORED),
                               ('datasets/1-sales/rows.ndjson', text, zipfile.ZIP_DEFLATED),
                               ('noise.bin', noise, zipfile.ZIP_STORED)):
        info = zipfile.ZipInfo(name, date_time=when)
        info.compress_type = method
        with z.open(info, 'w', force_zip64=True) as f:
            f.write(data)
zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = limits

class Unseekable(io.RawIOBase):
    # A stream zipfile cannot go back in, so every member gets a data descriptor.
    def __init__(self):
        self.data = bytearray()
    def writable(self):
        return True
    def write(self, b):
        self.data += b
        return len(b)

stream = Unseekable()
with zipfile.ZipFile(stream, 'w', zipfile.ZIP_DEFLATED) as z:
    with z.open('datasets/1-sales/rows.ndjson', 'w') as f:
        f.write(text)
    z.writestr('report.json', b'{"pages":[]}')
with open(os.path.join(out, 'descriptor.zip'), 'wb') as f:
    f.write(stream.data)

with zipfile.ZipFile(os.path.join(out, 'names.zip'), 'w') as z:
    z.writestr(raw_name('\u00fc-437.txt', 'cp437', zipfile.ZIP_STORED), b'code page 437')
    z.writestr(raw_name('datasets/1-Ums\u00e4tze/schema.json', 'utf-8', zipfile.ZIP_DEFLATED), b'{"name":"x"}')
    z.writestr('flagged-\u00fc.txt', b'bit 11')
    z.writestr(raw_name(bytes(range(0x80, 0x100)).decode('cp437'), 'cp437', zipfile.ZIP_STORED), b'all of 437')
)py";

// Prints, as one JSON object, what Python reads of each package named on the command line: each
// member's name as listed, its stored name bytes, its flags and its content, in hexadecimal.
inline constexpr std::string_view kReadPackages = R"py(
import json, os, sys, zipfile
result = {}
for path in sys.argv[1:]:
    with zipfile.ZipFile(path) as z:
        result[os.path.basename(path)] = [
            {'name': i.filename,
             'stored': i.orig_filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437').hex(),
             'flags': i.flag_bits,
             'data': z.read(i).hex()} for i in z.infolist()]
print(json.dumps(result))
)py";

inline std::string unhex(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

/// A member as Python reads it.
struct PythonMember {
  std::string name;    ///< as `namelist()` gives it
  std::string stored;  ///< the name's bytes in the package
  std::uint64_t flags = 0;
  std::string data;
};

/// The packages of `kMakePackages`, made once per test program, with Python's reading of each.
struct OraclePackages {
  core::test::TempFolder folder;
  std::map<std::string, std::string> bytes;                       ///< by file name
  std::map<std::string, std::vector<PythonMember>> python_reads;  ///< by file name
  bool made = false;
};

inline constexpr const char* kPackageNames[] = {"stored.zip", "deflated.zip", "zip64.zip", "descriptor.zip",
                                                "names.zip"};

/// The oracle packages; `made` is false when python3 is missing or fails.
inline const OraclePackages& oracle_packages() {
  static const OraclePackages* packages = [] {
    auto* p = new OraclePackages;
    if (!core::test::has_program("python3")) return p;
    const auto script = p->folder.write("make.py", kMakePackages);
    if (!core::test::run_program("python3 '" + script.string() + "' '" + p->folder.path().string() + "'")) return p;
    std::string command = "python3 '" + p->folder.write("read.py", kReadPackages).string() + "'";
    for (const char* name : kPackageNames) {
      p->bytes[name] = read_file(p->folder.path() / name);
      command += " '" + (p->folder.path() / name).string() + "'";
    }
    const auto printed = core::test::run_program(command);
    if (!printed) return p;
    auto value = core::json::parse_value(*printed);
    if (!value || value->if_object() == nullptr) return p;
    for (const auto& [package, members] : *value->if_object()) {
      auto& reads = p->python_reads[package.str()];
      for (const auto& m : *members.if_array()) {
        const auto& o = *m.if_object();
        reads.push_back({std::string(*o.find("name")->if_text()), unhex(*o.find("stored")->if_text()),
                         *o.find("flags")->if_unsigned(), unhex(*o.find("data")->if_text())});
      }
    }
    p->made = p->python_reads.size() == std::size(kPackageNames);
    return p;
  }();
  return *packages;
}

#define TABRIX_NEED_ORACLE_PACKAGES()                                          \
  if (!::tabrix::qvrr::zip_test::oracle_packages().made) {                     \
    GTEST_SKIP() << "python3 is not installed (or could not make the packages)"; \
  }

// --- Packages of given members, zipped by Python.

// Zips the members listed in argv[1] ("{package} {name in hex} {bytes in hex}", a line each) into
// "{package}.zip" for each of the argv[3] packages, in the folder argv[2]: deflated, in list order.
inline constexpr std::string_view kZipMembers = R"py(
import os, sys, zipfile
listing, out, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
packages = [[] for _ in range(count)]
with open(listing) as f:
    for line in f:
        package, name, data = line.rstrip('\n').split(' ')
        packages[int(package)].append((bytes.fromhex(name).decode('utf-8'), bytes.fromhex(data)))
for index, members in enumerate(packages):
    with zipfile.ZipFile(os.path.join(out, f'{index}.zip'), 'w') as z:
        for name, data in members:
            info = zipfile.ZipInfo(name, date_time=(2024, 5, 1, 10, 0, 0))
            z.writestr(info, data, compress_type=zipfile.ZIP_DEFLATED)
)py";

/// The packages that Python's zipfile makes of `packages`, one per list of members (each with a
/// UTF-8 `name` and its `bytes`), deflated and in list order; one run of python3 for all of them.
/// Nothing when python3 is missing or fails.
template <class Member>
std::optional<std::vector<std::string>> python_zips(const std::vector<std::vector<Member>>& packages) {
  if (!core::test::has_program("python3")) return std::nullopt;
  core::test::TempFolder folder;
  std::string listing;
  for (std::size_t i = 0; i < packages.size(); ++i) {
    for (const Member& m : packages[i]) {
      listing += std::to_string(i) + ' ' + core::test::hex_line(m.name) + ' ' + core::test::hex_line(m.bytes) + '\n';
    }
  }
  const auto script = folder.write("zip.py", kZipMembers);
  const auto list = folder.write("members", listing);
  if (!core::test::run_program("python3 '" + script.string() + "' '" + list.string() + "' '" +
                               folder.path().string() + "' " + std::to_string(packages.size()))) {
    return std::nullopt;
  }
  std::vector<std::string> zipped;
  for (std::size_t i = 0; i < packages.size(); ++i) zipped.push_back(read_file(folder.path() / (std::to_string(i) + ".zip")));
  return zipped;
}

/// One package of `members`, as `python_zips` makes it.
template <class Member>
std::optional<std::string> python_zip(const std::vector<Member>& members) {
  auto zipped = python_zips(std::vector<std::vector<Member>>{members});
  if (!zipped) return std::nullopt;
  return std::move(zipped->front());
}

// --- Byte patches, found by a walk of the central directory of its own.

inline std::uint64_t load_le(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return v;
}

inline void store_le(std::string& bytes, std::size_t at, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

/// Where a member's records stand in a package: its central directory entry, its ZIP64 extra
/// field's values (none when it has none) and its local header. Packages here are small, so the
/// end record's 32-bit directory offset is exact.
struct EntryAt {
  std::size_t central = 0;
  std::optional<std::size_t> zip64_values;
  std::size_t local = 0;
};

inline EntryAt entry_of(std::string_view package, std::string_view stored_name) {
  const std::size_t end = package.rfind(std::string_view("PK\x05\x06", 4));
  std::size_t at = static_cast<std::size_t>(load_le(package, end + 16, 4));
  while (load_le(package, at, 4) == 0x02014B50) {
    const std::size_t name_size = load_le(package, at + 28, 2);
    const std::size_t extra_size = load_le(package, at + 30, 2);
    const std::size_t comment_size = load_le(package, at + 32, 2);
    if (package.substr(at + 46, name_size) == stored_name) {
      EntryAt e{at, std::nullopt, static_cast<std::size_t>(load_le(package, at + 42, 4))};
      for (std::size_t x = at + 46 + name_size; x + 4 <= at + 46 + name_size + extra_size;) {
        const std::size_t size = load_le(package, x + 2, 2);
        if (load_le(package, x, 2) == 1) e.zip64_values = x + 4;
        x += 4 + size;
      }
      return e;
    }
    at += 46 + name_size + extra_size + comment_size;
  }
  ADD_FAILURE() << "no member " << stored_name;
  return {};
}

// Offsets within a central directory entry and a local header.
inline constexpr std::size_t kCentralFlags = 8;
inline constexpr std::size_t kCentralMethod = 10;
inline constexpr std::size_t kCentralCrc = 16;
inline constexpr std::size_t kCentralCompressed = 20;
inline constexpr std::size_t kCentralUncompressed = 24;
inline constexpr std::size_t kCentralLocalOffset = 42;
inline constexpr std::size_t kLocalCrc = 14;

}  // namespace tabrix::qvrr::zip_test
