// Described JSON forms against Boost.JSON on the same JSON-lines text: reading every line into
// typed records, parsing every line into the free value, Boost.JSON's parse of every line (the
// reference), and writing the typed records back.
//
// The typed read does more than a parse (it checks every member against the description and
// converts it) but builds less (no tree, no keys), so it should run at least half as fast as the
// reference. BM_ReadForms reports that ratio as `vs_boost`: its bytes per second over those of
// Boost.JSON on the same lines, which it times between its own passes; BM_WriteForms does the same
// against Boost.JSON's serialize.

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"

namespace {

namespace json = tabrix::core::json;

struct UserRef {
  std::uint64_t user_id = 0;
  std::string name;
};
constexpr json::FieldForm kUserRefFields[] = {
    json::field<&UserRef::user_id>("userId"),
    json::field<&UserRef::name>("name"),
};
constexpr json::RecordForm kUserRef{"struct UserRef", kUserRefFields};
const json::RecordForm& json_form(std::type_identity<UserRef>) { return kUserRef; }

// Shaped like a catalog entry of a stored document.
struct Record {
  std::uint64_t report_id = 0;
  std::uint64_t folder_id = 0;
  std::string name;
  std::string updated_at;
  bool published = false;
  UserRef owner;
  std::vector<std::uint64_t> dataset_ids;
  std::optional<std::string> description;
};
constexpr json::FieldForm kRecordFields[] = {
    json::field<&Record::report_id>("reportId"),
    json::field<&Record::folder_id>("folderId"),
    json::field<&Record::name>("name"),
    json::field<&Record::updated_at>("updatedAt"),
    json::field<&Record::published>("published").defaulted(),
    json::field<&Record::owner>("owner"),
    json::field<&Record::dataset_ids>("datasetIds").defaulted(),
    json::field<&Record::description>("description"),
};
constexpr json::RecordForm kRecord{"struct Record", kRecordFields};
const json::RecordForm& json_form(std::type_identity<Record>) { return kRecord; }

// About 10 MB of JSON lines, the same on every run. Each line is written by hand rather than by the
// writer under test, with the member order of the description.
struct Lines {
  std::string text;
  std::vector<std::string_view> lines;
};

const Lines& lines() {
  static const Lines data = [] {
    static constexpr const char* kNames[] = {
        "Quarterly revenue", "Stock \\\"by\\\" region", "Ventes par r\xC3\xA9gion", "Headcount\\n2024",
        "\xE5\xA3\xB2\xE4\xB8\x8A\xE5\x88\x86\xE6\x9E\x90", "Churn \\u2013 monthly", "Pipeline by owner",
        "Daily active users (EMEA)"};
    static constexpr const char* kPeople[] = {"Ann Lindqvist", "Bo Chen", "Chlo\xC3\xA9 Martin", "Dmitri Ivanov",
                                              "Eve O'Neil"};
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    auto next = [&state] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    Lines out;
    out.text.reserve(10'500'000);
    for (std::uint64_t id = 1; out.text.size() < 10'000'000; ++id) {
      const std::uint64_t r = next();
      std::string& t = out.text;
      t += "{\"reportId\":" + std::to_string(1'000'000 + id);
      t += ",\"folderId\":" + std::to_string(r % 5000);
      t += ",\"name\":\"" + std::string(kNames[r % 8]) + ' ' + std::to_string(id % 1000) + '"';
      char stamp[40];
      std::snprintf(stamp, sizeof stamp, "2024-%02u-%02uT%02u:%02u:%02u.%03uZ", unsigned(1 + (r >> 8) % 12),
                    unsigned(1 + (r >> 12) % 28), unsigned((r >> 17) % 24), unsigned((r >> 22) % 60),
                    unsigned((r >> 28) % 60), unsigned((r >> 34) % 1000));
      t += ",\"updatedAt\":\"" + std::string(stamp) + '"';
      t += std::string(",\"published\":") + ((r >> 3) & 1 ? "true" : "false");
      t += ",\"owner\":{\"userId\":" + std::to_string(10'000 + (r >> 40) % 90'000) + ",\"name\":\"" +
           kPeople[(r >> 5) % 5] + "\"}";
      t += ",\"datasetIds\":[";
      for (std::uint64_t k = 0, n = (r >> 44) % 7; k < n; ++k) {
        if (k > 0) t += ',';
        t += std::to_string(500'000 + (r >> (k * 3)) % 100'000);
      }
      t += ']';
      if ((r >> 50) % 3 == 0)
        t += ",\"description\":\"Refreshed nightly from the warehouse; owner " + std::to_string(r % 97) + "\"";
      else
        t += ",\"description\":null";
      t += "}\n";
    }
    for (std::string_view rest = out.text; !rest.empty();) {
      const std::size_t end = rest.find('\n');
      out.lines.push_back(rest.substr(0, end));
      rest.remove_prefix(end + 1);
    }
    return out;
  }();
  return data;
}

std::int64_t text_bytes() { return static_cast<std::int64_t>(lines().text.size()); }

// CPU seconds of this thread, as Google Benchmark counts its rates: a busy machine slows both sides
// of the ratio alike.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Seconds of one pass of Boost.JSON over every line.
double boost_pass() {
  const double start = thread_seconds();
  for (std::string_view line : lines().lines) {
    boost::json::value v = boost::json::parse(line);
    benchmark::DoNotOptimize(v);
  }
  return thread_seconds() - start;
}

void BM_ReadForms(benchmark::State& state) {
  const auto& all = lines().lines;
  std::vector<Record> records;
  records.reserve(all.size());
  // The reference runs between the timed passes, so that both see the same machine.
  double read_seconds = 0;
  double boost_seconds = 0;
  for (auto _ : state) {
    const double start = thread_seconds();
    records.clear();
    for (std::string_view line : all) {
      auto r = json::read_json_text<Record>(line);
      if (!r) {
        state.SkipWithError(r.error().to_string().c_str());
        return;
      }
      records.push_back(std::move(*r));
    }
    benchmark::DoNotOptimize(records.data());
    read_seconds += thread_seconds() - start;
    state.PauseTiming();
    boost_seconds += boost_pass();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * text_bytes());
  state.counters["vs_boost"] = boost_seconds / read_seconds;
}

void BM_ParseValue(benchmark::State& state) {
  const auto& all = lines().lines;
  for (auto _ : state) {
    for (std::string_view line : all) {
      auto v = json::parse_value(line);
      if (!v) {
        state.SkipWithError(v.error().to_string().c_str());
        return;
      }
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(state.iterations() * text_bytes());
}

void BM_BoostJsonParse(benchmark::State& state) {
  const auto& all = lines().lines;
  for (auto _ : state) {
    for (std::string_view line : all) {
      boost::json::value v = boost::json::parse(line);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(state.iterations() * text_bytes());
}

// Seconds of one pass of Boost.JSON's serialize over `values`, one line each, as BM_WriteForms
// writes them.
double boost_serialize_pass(const std::vector<boost::json::value>& values, std::string& out) {
  const double start = thread_seconds();
  out.clear();
  for (const boost::json::value& v : values) {
    out += boost::json::serialize(v);
    out += '\n';
  }
  benchmark::DoNotOptimize(out.data());
  return thread_seconds() - start;
}

// Reports `vs_boost`: its bytes per second over those of Boost.JSON's serialize of the same lines
// parsed into its own values, timed between its passes.
void BM_WriteForms(benchmark::State& state) {
  std::vector<Record> records;
  std::vector<boost::json::value> values;
  for (std::string_view line : lines().lines) {
    records.push_back(*json::read_json_text<Record>(line));
    values.push_back(boost::json::parse(line));
  }
  std::string out;
  std::string reference;
  out.reserve(lines().text.size() + 1024);
  reference.reserve(lines().text.size() + 1024);
  double write_seconds = 0;
  double boost_seconds = 0;
  for (auto _ : state) {
    const double start = thread_seconds();
    out.clear();
    for (const Record& r : records) {
      out += json::write_json_text(r);
      out += '\n';
    }
    benchmark::DoNotOptimize(out.data());
    write_seconds += thread_seconds() - start;
    state.PauseTiming();
    boost_seconds += boost_serialize_pass(values, reference);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
  state.counters["vs_boost"] = boost_seconds / write_seconds;
}

BENCHMARK(BM_ReadForms)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostJsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteForms)->Unit(benchmark::kMillisecond);

}  // namespace
