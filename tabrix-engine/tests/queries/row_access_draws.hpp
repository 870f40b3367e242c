#pragma once
// Random rows and random reader filters over three fields (Region text, Amount number, Day date),
// drawn from small pools of texts that differ only in case, spacing and form, so that filters,
// indexes and per-row tests disagree wherever one of them folds a text the others do not. The
// oracles of the reader-scoped reads (row queries, counts, history) draw from here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/dataset/row_filter.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-engine/queries/dataset_query.hpp"

namespace tabrix::engine::test::access_draw {

inline constexpr std::uint32_t kRegion = 1;
inline constexpr std::uint32_t kAmount = 2;
inline constexpr std::uint32_t kDay = 3;

/// The three fields, no filters.
inline std::vector<core::FieldDef> drawn_fields() {
  return {{kRegion, "Region", core::FieldType::Text},
          {kAmount, "Amount", core::FieldType::Number},
          {kDay, "Day", core::FieldType::Date}};
}

inline const std::vector<std::string>& regions() {
  static const std::vector<std::string> pool = {"North", "north", " North", "NORTH ", "South East", "south east",
                                                "South  East", "West", " ", ""};
  return pool;
}
inline const std::vector<std::string>& days() {
  static const std::vector<std::string> pool = {"2024-03-01", "2024-03-02", "2024-03-01T00:00:00Z", "2024-03-03"};
  return pool;
}

/// A record with every field drawn (Amount missing one time in eight), written at `version`.
inline core::Record row(std::uint64_t id, std::uint64_t version, std::mt19937_64& random, bool deleted = false) {
  core::Record r;
  r.record_id = id;
  r.version = version;
  const auto put = [&](std::uint32_t field, core::CellValue value) {
    r.fields.insert_or_assign(field, std::move(value));
    r.field_versions.insert_or_assign(field, version);
  };
  put(kRegion, core::CellValue(regions()[random() % regions().size()]));
  if (random() % 8 != 0) put(kAmount, core::CellValue(static_cast<double>(random() % 12)));
  put(kDay, core::CellValue(days()[random() % days().size()]));
  r.deleted = deleted;
  return r;
}

/// Filters as row access and sharing build them, nested up to a few levels, with fields the
/// schema lacks now and then and ["*"] entries as row access writes them.
struct FilterDraw {
  std::mt19937_64& random;
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(random() % n); }

  std::vector<std::string> texts(const std::string& name) {
    std::vector<std::string> out;
    const std::size_t n = pick(4);
    for (std::size_t i = 0; i < n; ++i) {
      if (name == "Region") out.push_back(regions()[pick(regions().size())]);
      else if (name == "Day") out.push_back(days()[pick(days().size())]);
      else out.push_back(std::to_string(pick(13)));
    }
    return out;
  }
  core::ValueRule value_map() {
    static const std::vector<std::string> names = {"Region", "Amount", "Day", "Nope"};
    core::ValueRule rule;
    const std::size_t n = pick(3);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& name = names[pick(10) == 0 ? 3 : pick(3)];
      // Row access writes ["*"] for fields that start with all values.
      rule[name] = pick(5) == 0 ? std::vector<std::string>{"*"} : texts(name);
    }
    return rule;
  }
  core::RowFilter filter(int depth) {
    switch (pick(depth > 1 ? 4 : 5)) {
      case 0: return pick(5) == 0 ? core::RowFilter(core::NoRows{}) : core::RowFilter(core::AllRows{});
      case 1:
      case 2: {
        core::ValueRules any;
        const std::size_t n = 1 + pick(3);
        for (std::size_t i = 0; i < n; ++i) any.rules.push_back(value_map());
        return any;
      }
      case 3: {
        core::KeySet set{{"Region", "Day"}, {}};
        const std::size_t n = 1 + pick(6);
        for (std::size_t i = 0; i < n; ++i)
          set.keys.insert(core::text_by_mode(core::text_mode(core::FieldType::Text), regions()[pick(regions().size())]) +
                          core::kKeySeparator + days()[pick(days().size())]);
        return set;
      }
      default: {
        core::AllOf all;
        const std::size_t n = pick(4);
        for (std::size_t i = 0; i < n; ++i) all.filters.push_back(filter(depth + 1));
        return all;
      }
    }
  }
  std::optional<FieldValues> field_values() {
    if (pick(3) == 0) return std::nullopt;
    static const std::vector<std::string> names = {"Region", "Amount", "Day"};
    FieldValues values;
    const std::size_t n = pick(3);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& name = names[pick(names.size())];
      values[name] = texts(name);
    }
    if (pick(25) == 0) values["Nope"] = {"x"};
    return values;
  }
};

}  // namespace tabrix::engine::test::access_draw
