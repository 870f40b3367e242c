#pragma once
// Data that several benches measure, generated the same on every run (a fixed xorshift seed), so
// that figures of two runs, or of two benches, are of the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/storage/record.hpp"

namespace tabrix::bench {

/// The next number of a xorshift64 sequence; `state` must not be 0.
inline std::uint64_t next_random(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

/// `count` records as a reload writes them, numbered from 1: a handful of fields of every type and
/// their versions.
inline std::vector<core::Record> generated_records(std::size_t count) {
  static constexpr const char* kRegions[] = {"EMEA", "APAC", "North America", "LATAM", "Nordics"};
  static constexpr const char* kProducts[] = {"Chai", "Chang", "Aniseed Syrup", "Tofu", "Konbu", "Pavlova"};
  std::uint64_t state = 0x2545F4914F6CDD1Du;
  std::vector<core::Record> rs;
  rs.reserve(count);
  for (std::uint64_t id = 1; id <= count; ++id) {
    const std::uint64_t r = next_random(state);
    core::Record rec;
    rec.record_id = id;
    rec.version = 1 + r % 3;
    rec.fields = {{1, kRegions[r % 5]},
                  {2, kProducts[(r >> 8) % 6]},
                  {3, static_cast<double>((r >> 16) % 1000000) / 100.0},
                  {4, (r >> 40) % 500},
                  {5, "2024-05-01T10:30:00"}};
    rec.field_versions = {{1, 1}, {2, 1}, {3, rec.version}, {4, 1}, {5, 1}};
    rs.push_back(std::move(rec));
  }
  return rs;
}

/// The schema `generated_records` are written under: "Orders" with Region, Product, Amount,
/// Quantity and OrderedAt as fields 1 to 5, and no filter.
inline core::DatasetSchema generated_records_schema(std::uint64_t dataset) {
  core::DatasetSchema schema;
  schema.dataset_id = dataset;
  schema.name = "Orders";
  schema.fields = {{1, "Region", core::FieldType::Text},
                   {2, "Product", core::FieldType::Text},
                   {3, "Amount", core::FieldType::Number},
                   {4, "Quantity", core::FieldType::Number},
                   {5, "OrderedAt", core::FieldType::Text}};
  schema.next_field_id = 6;
  return schema;
}

/// At least `min_bytes` of JSON lines, each an object shaped like a report's catalog entry (ids,
/// names with escapes and UTF-8, a date-time text, a nested owner, a list of ids, an optional
/// description). Written by hand rather than by any writer under test, with the member order of
/// "reportId", "folderId", "name", "updatedAt", "published", "owner", "datasetIds", "description".
inline std::string report_lines(std::size_t min_bytes) {
  static constexpr const char* kNames[] = {
      "Quarterly revenue", "Stock \\\"by\\\" region", "Ventes par r\xC3\xA9gion", "Headcount\\n2024",
      "\xE5\xA3\xB2\xE4\xB8\x8A\xE5\x88\x86\xE6\x9E\x90", "Churn \\u2013 monthly", "Pipeline by owner",
      "Daily active users (EMEA)"};
  static constexpr const char* kPeople[] = {"Ann Lindqvist", "Bo Chen", "Chlo\xC3\xA9 Martin", "Dmitri Ivanov",
                                            "Eve O'Neil"};
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  std::string t;
  t.reserve(min_bytes + min_bytes / 20);
  for (std::uint64_t id = 1; t.size() < min_bytes; ++id) {
    const std::uint64_t r = next_random(state);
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
  return t;
}

/// The pieces of `text` between line feeds, without them; `text` must end with a line feed.
inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace tabrix::bench
