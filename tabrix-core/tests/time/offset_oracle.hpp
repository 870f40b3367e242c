#pragma once
// Python as the oracle of zone offsets: zoneinfo for named zones, the C library's reading of the
// TZ variable for bare POSIX rules. One Python run answers for a whole table of subjects: for each
// it finds every change of offset (to the second) over a span of years, and for zones the instants
// at which the wall-clock times around the changes of some years occur.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tabrix-testing/outside_program.hpp"

namespace tabrix::core::test {

/// What to ask the oracle about: a zone name or a rule, the years to scan (whole years, first to
/// last), and for zones the years whose changes to probe with wall-clock times.
struct OracleSubject {
  bool zone = true;
  std::string text;
  std::int64_t first_year = 0;
  std::int64_t last_year = 0;
  std::vector<std::int64_t> local_years;
};

/// A wall-clock time (counted as Unix seconds) and the instants at which the clocks read it.
struct OracleLocal {
  std::int64_t wall = 0;
  std::vector<std::int64_t> instants;
};

/// What the oracle found for one subject: the state at the span's start and at each change, in
/// order (a zone's state is its offset in seconds; a rule's is "offset isdst abbreviation").
struct OracleScan {
  std::vector<std::pair<std::int64_t, std::string>> changes;
  std::int64_t end = 0;  ///< the span's end (excluded)
  std::vector<OracleLocal> locals;
};

inline constexpr const char* kOffsetOracle = R"py(import os, sys, time
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

def zone_state(name):
    zone = ZoneInfo(name)
    return zone, lambda t: str(int(datetime.fromtimestamp(t, zone).utcoffset().total_seconds()))

def rule_state(text):
    os.environ["TZ"] = text
    time.tzset()
    def state(t):
        tm = time.localtime(t)
        return f"{tm.tm_gmtoff} {tm.tm_isdst} {tm.tm_zone}"
    return None, state

def epoch(year):
    return int(datetime(year, 1, 1, tzinfo=timezone.utc).timestamp())

def instants(zone, wall):
    naive = datetime(1970, 1, 1) + timedelta(seconds=wall)
    found = set()
    for fold in (0, 1):
        ts = int(naive.replace(tzinfo=zone, fold=fold).timestamp())
        if datetime.fromtimestamp(ts, zone).replace(tzinfo=None) == naive:
            found.add(ts)
    return sorted(found)

for line in open(sys.argv[1], encoding="utf-8"):
    kind, text, first, last, local_years = line.rstrip("\n").split("\t")
    zone, state = zone_state(text) if kind == "zone" else rule_state(text)
    local_years = {int(y) for y in local_years.split(",") if y}
    start, end = epoch(int(first)), epoch(int(last) + 1)
    step = 7 * 86400 if kind == "zone" else 86400
    t, before = start, state(start)
    print("S", start, before)
    changes = []
    while t < end:
        nt = min(t + step, end)
        after = state(nt)
        if after != before:
            lo, hi = t, nt
            while hi - lo > 1:
                mid = (lo + hi) // 2
                if state(mid) == before:
                    lo = mid
                else:
                    hi = mid
            print("T", hi, state(hi))
            changes.append((hi, before, state(hi)))
        t, before = nt, after
    for at, was, now in changes:
        if datetime.fromtimestamp(at, timezone.utc).year not in local_years:
            continue
        a, b = at + int(was), at + int(now)
        walls = {a - 1, a, b - 1, b} | set(range(min(a, b) - 3600, max(a, b) + 3601, 900))
        for wall in sorted(walls):
            print("L", wall, *instants(zone, wall))
    print("E", end)
)py";

/// The oracle's answers for `subjects`, one scan each in order; nothing when Python fails.
inline std::optional<std::vector<OracleScan>> ask_offset_oracle(const std::vector<OracleSubject>& subjects) {
  std::vector<std::string> lines;
  for (const OracleSubject& s : subjects) {
    std::string years;
    for (const std::int64_t y : s.local_years) years += (years.empty() ? "" : ",") + std::to_string(y);
    lines.push_back((s.zone ? "zone\t" : "rule\t") + s.text + "\t" + std::to_string(s.first_year) + "\t" +
                    std::to_string(s.last_year) + "\t" + years);
  }
  const auto printed = python_output(kOffsetOracle, lines);
  if (!printed) return std::nullopt;
  std::vector<OracleScan> scans;
  std::istringstream in(*printed);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string tag;
    std::int64_t at = 0;
    words >> tag >> at;
    std::string rest;
    std::getline(words >> std::ws, rest);
    if (tag == "S") scans.emplace_back();
    if (scans.empty()) return std::nullopt;
    OracleScan& scan = scans.back();
    if (tag == "S" || tag == "T") {
      scan.changes.emplace_back(at, rest);
    } else if (tag == "L") {
      OracleLocal local{at, {}};
      std::istringstream list(rest);
      for (std::int64_t instant = 0; list >> instant;) local.instants.push_back(instant);
      scan.locals.push_back(std::move(local));
    } else if (tag == "E") {
      scan.end = at;
    }
  }
  if (scans.size() != subjects.size()) return std::nullopt;
  return scans;
}

/// Checks `ours` (the state at a Unix second, in the oracle's words) against a scan: on both sides
/// of every change, and on a grid across the span whose step drifts through the times of day.
/// Stops at the fifth difference.
inline void expect_same_states(const OracleScan& scan, const std::function<std::string(std::int64_t)>& ours,
                               const std::string& subject) {
  ASSERT_FALSE(scan.changes.empty()) << subject;
  int differences = 0;
  auto expect = [&](std::int64_t t, const std::string& expected) {
    const std::string got = ours(t);
    if (got == expected) return true;
    ADD_FAILURE() << subject << " at " << t << ": ours " << got << ", oracle " << expected;
    return ++differences < 5;
  };
  for (std::size_t i = 0; i < scan.changes.size(); ++i) {
    const auto& [at, state] = scan.changes[i];
    if (!expect(at, state)) return;
    if (i > 0 && !expect(at - 1, scan.changes[i - 1].second)) return;
  }
  std::size_t next = 0;
  for (std::int64_t t = scan.changes.front().first; t < scan.end; t += 3 * 86'400 + 4'321) {
    while (next + 1 < scan.changes.size() && scan.changes[next + 1].first <= t) ++next;
    if (!expect(t, scan.changes[next].second)) return;
  }
}

}  // namespace tabrix::core::test
