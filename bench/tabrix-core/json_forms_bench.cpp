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
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "generated_data.hpp"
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

// About 10 MB of JSON lines, the same on every run, with the member order of the description.
struct Lines {
  std::string text;
  std::vector<std::string_view> lines;
};

const Lines& lines() {
  static const Lines data = [] {
    Lines out;
    out.text = tabrix::bench::report_lines(10'000'000);
    out.lines = tabrix::bench::split_lines(out.text);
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
