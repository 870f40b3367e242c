// The cells of a million source values in the forms PostgreSQL's text protocol sends them, as an
// import turns each value of a read row into its dataset cell: bigints, numerics, timestamptz
// values, booleans, uuids and texts, a sixth each, in the order of a six-column table's rows.
// The floor is what any reader of these texts must do at the least: `std::from_chars` of the
// numeric texts and a copy of the others into a string of their own. Prints cells per second of
// both and the ratio cells / floor (goal: at most 3).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "values/source_cells.hpp"

namespace {

namespace core = tabrix::core;
using Kind = qvr::connect::ColumnKind;

constexpr std::size_t kTexts = 1'000'000;
constexpr double kGoal = 3.0;

struct SourceColumn {
  Kind kind;
  bool numeric;  ///< read by from_chars in the floor
};

// The six columns' kinds, as the PostgreSQL driver describes int8, numeric, timestamptz, bool,
// uuid and text columns.
constexpr SourceColumn kColumns[] = {
    {Kind::Integer, true}, {Kind::Decimal, true}, {Kind::DateTimeOffset, false},
    {Kind::Boolean, false}, {Kind::Guid, false},  {Kind::Text, false},
};
constexpr std::size_t kColumnCount = std::size(kColumns);

const std::vector<std::string>& source_texts() {
  static const std::vector<std::string> texts = [] {
    std::mt19937_64 random(107);
    auto below = [&](std::uint64_t n) { return random() % n; };
    std::vector<std::string> out;
    out.reserve(kTexts);
    for (std::size_t i = 0; i < kTexts; ++i) {
      switch (i % kColumnCount) {
        case 0:
          out.push_back(fmt::format("{}", static_cast<std::int64_t>(below(1'000'000'000'000)) - 1'000'000));
          break;
        case 1:
          out.push_back(fmt::format("{}.{:02}", below(10'000'000), below(100)));
          break;
        case 2:
          out.push_back(fmt::format("20{:02}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}{}", below(30),
                                    1 + below(12), 1 + below(28), below(24), below(60), below(60),
                                    below(1'000'000), below(3) == 0 ? "+00" : "+05:30"));
          break;
        case 3:
          out.push_back(below(2) == 0 ? "t" : "f");
          break;
        case 4:
          out.push_back(fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", below(1ull << 32),
                                    below(1 << 16), below(1 << 12), 0x8000 + below(1 << 14),
                                    below(1ull << 48)));
          break;
        default:
          out.push_back(fmt::format("customer {} of region {}", below(100'000), below(40)));
          break;
      }
    }
    return out;
  }();
  return texts;
}

struct FloorCell {
  std::int64_t whole = 0;
  double number = 0;
  std::string text;
};

// One pass over every text into the cells of a row buffer, as the row shaping keeps them.
void cells_pass(const std::vector<std::string>& texts, std::vector<core::CellValue>& cells) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    cells[i] = qvr::connect::cell_from_source_text(texts[i], kColumns[i % kColumnCount].kind, true);
  }
  benchmark::ClobberMemory();
}

// The least a reader does: numbers parsed, every other text copied.
void floor_pass(const std::vector<std::string>& texts, std::vector<FloorCell>& cells) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    FloorCell& cell = cells[i];
    const std::size_t column = i % kColumnCount;
    if (column == 0) {
      std::from_chars(text.data(), text.data() + text.size(), cell.whole);
    } else if (kColumns[column].numeric) {
      std::from_chars(text.data(), text.data() + text.size(), cell.number);
    } else {
      cell.text = std::string(text);
    }
  }
  benchmark::ClobberMemory();
}

void BM_CellsFromSourceTexts(benchmark::State& state) {
  const std::vector<std::string>& texts = source_texts();
  std::vector<core::CellValue> cells(texts.size());
  for (auto _ : state) cells_pass(texts, cells);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(BM_CellsFromSourceTexts)->Unit(benchmark::kMillisecond);

void BM_FloorFromChars(benchmark::State& state) {
  const std::vector<std::string>& texts = source_texts();
  std::vector<FloorCell> cells(texts.size());
  for (auto _ : state) floor_pass(texts, cells);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(BM_FloorFromChars)->Unit(benchmark::kMillisecond);

template <class Pass>
double timed(Pass pass) {
  const auto start = std::chrono::steady_clock::now();
  pass();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::vector<std::string>& texts = source_texts();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The ratio from turns taken in alternation, best of each, so that both see the same machine.
  std::vector<core::CellValue> cells(texts.size());
  std::vector<FloorCell> floor_cells(texts.size());
  cells_pass(texts, cells);
  floor_pass(texts, floor_cells);
  double cells_seconds = 1e9;
  double floor_seconds = 1e9;
  for (int turn = 0; turn < 10; ++turn) {
    cells_seconds = std::min(cells_seconds, timed([&] { cells_pass(texts, cells); }));
    floor_seconds = std::min(floor_seconds, timed([&] { floor_pass(texts, floor_cells); }));
  }
  const double count = static_cast<double>(texts.size());
  std::printf("cells from %zu PostgreSQL texts (int8, numeric, timestamptz, bool, uuid, text)\n",
              texts.size());
  std::printf("cell_from_source_text            %.3f s  %.1f M cells/s\n", cells_seconds,
              count / cells_seconds / 1e6);
  std::printf("floor: from_chars and copies     %.3f s  %.1f M texts/s\n", floor_seconds,
              count / floor_seconds / 1e6);
  std::printf("ratio cells / floor %.2fx (goal <= %.0fx)\n", cells_seconds / floor_seconds, kGoal);

  // Where the time goes: each column's cells alone, in nanoseconds a value.
  constexpr const char* kNames[] = {"int8", "numeric", "timestamptz", "bool", "uuid", "text"};
  for (std::size_t column = 0; column < kColumnCount; ++column) {
    std::vector<std::string> column_texts;
    for (std::size_t i = column; i < texts.size(); i += kColumnCount) column_texts.push_back(texts[i]);
    std::vector<core::CellValue> column_cells(column_texts.size());
    double seconds = 1e9;
    for (int turn = 0; turn < 10; ++turn) {
      seconds = std::min(seconds, timed([&] {
        for (std::size_t i = 0; i < column_texts.size(); ++i) {
          column_cells[i] = qvr::connect::cell_from_source_text(column_texts[i], kColumns[column].kind, true);
        }
        benchmark::ClobberMemory();
      }));
    }
    std::printf("  %-12s %6.1f ns a cell\n", kNames[column],
                seconds / static_cast<double>(column_texts.size()) * 1e9);
  }
  return 0;
}
