// Reading JSON text: the parse into a value against a skip of the same document, which checks every
// byte with the same scanner but builds nothing. The difference is what building the value costs.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/scanner.hpp"
#include "tabrix-core/json/write.hpp"

namespace {

namespace json = tabrix::core::json;

// About 1 MiB shaped like a stored catalog: an array of records with names (some escaped, some
// non-ASCII), whole numbers, floats, flags, nested grants and tag lists, indented as a pretty writer
// would.
const std::string& document() {
  static const std::string text = [] {
    static constexpr const char* kNames[] = {"Quarterly revenue", "Stock \\\"by\\\" region",
                                             "Ventes par r\xC3\xA9gion", "Headcount\\n2024",
                                             "\xE5\xA3\xB2\xE4\xB8\x8A", "Churn \\u2013 monthly"};
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    auto next = [&state] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    std::string out = "[\n";
    for (std::uint64_t id = 1; out.size() < (1u << 20); ++id) {
      const std::uint64_t r = next();
      if (id > 1) out += ",\n";
      out += "  {\n    \"reportId\": " + std::to_string(id) + ",\n";
      out += "    \"name\": \"" + std::string(kNames[r % 6]) + "\",\n";
      out += "    \"size\": " + std::to_string(r >> 40) + ",\n";
      out += "    \"score\": " + std::to_string(static_cast<double>(r % 100000) / 7.0) + ",\n";
      out += "    \"delta\": -" + std::to_string((r >> 8) % 1000) + ",\n";
      out += "    \"published\": " + std::string((r & 1) ? "true" : "false") + ",\n";
      out += "    \"folder\": null,\n";
      out += "    \"tags\": [\"finance\", \"weekly\", \"t" + std::to_string(r % 97) + "\"],\n";
      out += "    \"grants\": [{\"principal\": \"user-" + std::to_string(r % 5000) +
             "\", \"role\": \"viewer\"}, {\"principal\": \"group-" + std::to_string((r >> 16) % 300) +
             "\", \"role\": \"editor\"}]\n  }";
    }
    out += "\n]\n";
    return out;
  }();
  return text;
}

void BM_ParseValue(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto value = json::parse_value(text);
    if (!value) state.SkipWithError(value.error().to_string().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void skip_each_time(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    json::Scanner scanner(text);
    auto skipped = scanner.skip_value();
    if (skipped) skipped = scanner.finish();
    if (!skipped) state.SkipWithError(skipped.error().to_string().c_str());
    benchmark::DoNotOptimize(skipped);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// About 1 MiB of strings in scripts other than Latin: every byte of their text goes through the
// scanner's UTF-8 check rather than its ASCII run, so this is what that check costs.
const std::string& non_ascii_document() {
  static const std::string text = [] {
    static constexpr const char* kTexts[] = {"\xE5\xA3\xB2\xE4\xB8\x8A\xE9\xAB\x98",  // 3 bytes
                                             "\xD0\x92\xD1\x8B\xD1\x80\xD1\x83\xD1\x87\xD0\xBA\xD0\xB0",
                                             "\xF0\x9F\x93\x88\xF0\x9F\x93\x89",  // 4 bytes
                                             "\xCE\xA0\xCF\x89\xCE\xBB\xCE\xAE\xCF\x83\xCE\xB5\xCE\xB9\xCF\x82"};
    std::string out = "[";
    for (std::size_t i = 0; out.size() < (1u << 20); ++i) {
      if (i > 0) out += ',';
      out += '"';
      for (int k = 0; k < 8; ++k) out += kTexts[(i + k) % 4];
      out += '"';
    }
    out += ']';
    return out;
  }();
  return text;
}

void BM_SkipValue(benchmark::State& state) { skip_each_time(state, document()); }

void BM_SkipNonAsciiStrings(benchmark::State& state) { skip_each_time(state, non_ascii_document()); }

BENCHMARK(BM_ParseValue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SkipValue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SkipNonAsciiStrings)->Unit(benchmark::kMicrosecond);

}  // namespace
