// Stored dataset reads against a model of what was written: random datasets imported, some fields
// retyped after their chunks were written, then changed and deleted through commits (deltas over
// the chunks), read with `read_dataset_rows` under random row access, join keys an index answers
// and column choices. The expected rows are the model's visible records read through the benchmark
// host (`MemoryDatasets`, which hands the same row builder whole columns), so the stored read and
// the column path must agree row by row; the key counts of `count_key_matches` must agree with the
// rows the read keeps for the same keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "query/host_library.hpp"
#include "tabrix-api/query/dataset_reads.hpp"
#include "tabrix-api/query/run_caller.hpp"
#include "tabrix-core/storage/operation.hpp"
#include "tabrix-engine/access/row_scopes.hpp"
#include "tabrix-engine/commits/commit_queue.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/datasets/dataset_updates.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-testing/memory_datasets.hpp"

namespace tabrix::api::dataset_read_paths_test {
namespace {

namespace asio = boost::asio;
using core::json::Object;
using core::json::Value;
using formula::FormulaValue;
using host_library::kTenant;
using host_library::kUser;
using query::ScriptError;

// K is every row's own name, which finds a record again after a commit gave it an id.
const std::vector<std::string> kFields = {"K", "N", "T", "D", "R", "S"};

Value pick(std::mt19937& random, const std::vector<Value>& values) {
  return values[std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(random)];
}

// Values of a field of each type, blanks (null) and texts that read as numbers among them.
Value number_value(std::mt19937& random) { return pick(random, {Value(), Value(0.0), Value(5.0), Value(-1.5), Value(1e6)}); }
Value text_value(std::mt19937& random) {
  return pick(random, {Value(), Value(""), Value("5"), Value("05"), Value("x"), Value(" 5"), Value("1e3"), Value("y")});
}
Value date_value(std::mt19937& random) {
  return pick(random, {Value(), Value("2024-01-05"), Value("2024-02-29T10:30:00"), Value("1999-12-31")});
}
Value value_of(std::mt19937& random, core::FieldType type) {
  switch (type) {
    case core::FieldType::Number: return number_value(random);
    case core::FieldType::Date: return date_value(random);
    case core::FieldType::Text: break;
  }
  return text_value(random);
}

struct Model {
  std::uint64_t dataset = 0;
  core::DatasetSchema schema;
  std::map<std::string, core::Record> records;  // by K, the live ones
  std::uint64_t next_name = 0;
  std::uint64_t next_operation = 0;  // a commit answers an operation id it saw before with its old receipt
};

class DatasetReadPaths : public ::testing::Test, public engine::test::StoreFixture {
 protected:
  RunCaller caller() {
    RunCaller c;
    c.engine = engine;
    c.workspace_id = kTenant;
    c.scope = engine::ReadScope::for_request();
    const core::Principal who = host_library::person({host_library::member(core::AccountRole::Owner)});
    c.scope.reader->set_once(std::make_shared<const core::Principal>(who));
    c.principal = who;
    c.may_read = [](std::uint64_t) -> asio::awaitable<std::expected<void, ScriptError>> {
      co_return std::expected<void, ScriptError>{};
    };
    return c;
  }

  core::DatasetSchema schema_of(std::uint64_t dataset) {
    auto view = run(engine::open_dataset_view(reader.scope, std::nullopt, engine, kTenant, dataset));
    EXPECT_TRUE(view) << view.error().to_string();
    return view ? *(*view)->schema : core::DatasetSchema{};
  }

  // Every live record's K, id and version, as the store holds them now.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> identities(std::uint64_t dataset) {
    auto builder = std::make_shared<query::ScanRowBuilder>();
    builder->needed = {0};
    builder->width = 4;
    builder->id_position = 1;
    builder->version_position = 2;
    builder->generation_position = 3;
    query::DatasetReadRequest request;
    request.stored_columns = {"K"};
    request.row_builder = builder;
    request.with_identity = true;
    RunVersions fresh;
    auto got = run(read_dataset_rows(reader, fresh, core::AllRows{}, dataset, request));
    EXPECT_TRUE(got) << got.error().message;
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> out;
    if (!got) return out;
    for (const query::Row& row : got->rows) {
      out[row[0].as_text()] = {static_cast<std::uint64_t>(row[1].as_number()), static_cast<std::uint64_t>(row[2].as_number())};
    }
    return out;
  }

  // Takes the store's ids and versions into the model, which must name the same records.
  void learn_identities(Model& model) {
    const auto found = identities(model.dataset);
    for (const auto& [name, id] : found) {
      EXPECT_TRUE(model.records.contains(name)) << name << " id " << id.first << " version " << id.second << " is no live record";
    }
    ASSERT_EQ(found.size(), model.records.size());
    for (auto& [name, record] : model.records) {
      const auto it = found.find(name);
      ASSERT_NE(it, found.end()) << name;
      record.record_id = it->second.first;
      record.version = it->second.second;
    }
  }

  Object random_row(std::mt19937& random, Model& model) {
    Object row{{"K", Value(fmt::format("k{}", model.next_name++))}};
    for (const core::FieldDef& field : model.schema.fields) {
      if (field.name != "K") row.insert(field.name, value_of(random, field.type));
    }
    return row;
  }

  // The stored cells of `row` (null: no value) under the schema the write meets.
  core::Record cells_of(const Model& model, const Object& row) {
    auto made = core::row_to_record(row, model.schema, 0);
    EXPECT_TRUE(made) << made.error();
    return made.value_or(core::Record{});
  }

  Model make(std::mt19937& random, std::size_t rows, int number) {
    Model model;
    core::DatasetInput input;
    input.name = fmt::format("Paths{}", number);
    input.fields = {host_library::field("K", core::FieldType::Text), host_library::field("N", core::FieldType::Number),
                    host_library::field("T", core::FieldType::Text), host_library::field("D", core::FieldType::Date),
                    host_library::field("R", core::FieldType::Number), host_library::field("S", core::FieldType::Text)};
    auto made = run(engine::create_dataset(*engine, kTenant, 0, kUser, std::move(input)));
    EXPECT_TRUE(made) << made.error().to_string();
    model.dataset = made ? made->dataset_id : 0;
    for (const char* name : {"T", "N", "R"}) {
      const std::vector<std::string> names{name};
      EXPECT_TRUE(run(engine::add_index_source(*engine, kTenant, model.dataset, names, core::FilterSource::Manual)));
    }
    model.schema = schema_of(model.dataset);
    auto begun = run(engine::import_into_dataset(*engine, kTenant, model.dataset, "paths", kUser));
    EXPECT_TRUE(begun) << begun.error().to_string();
    engine::PendingImport pending = std::move(std::get<engine::PendingImport>(*begun));
    for (std::size_t r = 0; r < rows; ++r) {
      const Object row = random_row(random, model);
      core::Record record = cells_of(model, row);
      model.records.emplace(std::string(*row.find_text("K")), std::move(record));
      EXPECT_TRUE(run(engine::write_import_chunks(*engine, pending, row, std::nullopt)));
    }
    EXPECT_TRUE(run(engine::publish_import(*engine, std::move(pending))));
    learn_identities(model);
    return model;
  }

  // R becomes text and S a number over the chunks already written.
  void retype(Model& model) {
    auto stored = run(engine::update_dataset_schema(
        *engine, kTenant, model.dataset, [](core::DatasetSchema& s) -> std::expected<void, engine::EngineError> {
          for (core::FieldDef& f : s.fields) {
            if (f.name == "R") f.type = core::FieldType::Text;
            if (f.name == "S") f.type = core::FieldType::Number;
          }
          return {};
        }));
    ASSERT_TRUE(stored) << stored.error().to_string();
    model.schema = schema_of(model.dataset);
  }

  // One commit of random updates, deletes and inserts, mirrored in the model.
  void change(std::mt19937& random, Model& model) {
    std::vector<core::Operation> operations;
    std::vector<std::string> names;
    for (const auto& [name, record] : model.records) names.push_back(name);
    std::shuffle(names.begin(), names.end(), random);
    const std::size_t touched = std::min<std::size_t>(names.size(), std::uniform_int_distribution<std::size_t>(0, 12)(random));
    for (std::size_t i = 0; i < touched; ++i) {
      core::Record& record = model.records.at(names[i]);
      core::Operation op;
      op.operation_id = fmt::format("op{}", model.next_operation++);
      op.dataset_id = model.dataset;
      op.record_id = record.record_id;
      op.edited_from_version = record.version;
      if (random() % 4 == 0) {
        op.delete_record = true;
        model.records.erase(names[i]);
      } else {
        for (const core::FieldDef& field : model.schema.fields) {
          if (field.name != "K" && random() % 2 == 0) op.fields.insert(field.name, value_of(random, field.type));
        }
        const core::Record cells = cells_of(model, op.fields);
        for (const core::json::Member& member : op.fields) {
          const std::uint32_t id = core::find_field(model.schema, member.name.view())->field_id;
          if (member.value.is_null()) {
            record.fields.erase(id);
          } else {
            record.fields.insert_or_assign(id, cells.fields.at(id));
          }
        }
      }
      operations.push_back(std::move(op));
    }
    for (int i = std::uniform_int_distribution<int>(0, 3)(random); i > 0; --i) {
      core::Operation op;
      op.operation_id = fmt::format("op{}", model.next_operation++);
      op.dataset_id = model.dataset;
      op.fields = random_row(random, model);
      model.records.emplace(std::string(*op.fields.find_text("K")), cells_of(model, op.fields));
      operations.push_back(std::move(op));
    }
    auto receipts = run(engine::commit_dataset(engine, kTenant, model.dataset, std::move(operations), std::nullopt, kUser, false));
    ASSERT_TRUE(receipts) << receipts.error().to_string();
    for (const core::Receipt& receipt : *receipts) {
      ASSERT_FALSE(receipt.rejection) << receipt.operation_id << " refused";
      ASSERT_NE(receipt.status, core::ReceiptStatus::Rejected) << receipt.operation_id;
    }
    learn_identities(model);
  }

  // The model's records that `rows` lets by, in record-id order; an entry of ["*"] limits nothing.
  static std::vector<const core::Record*> visible(const Model& model, const core::RowFilter& rows) {
    const core::RowFilter open = engine::without_all_values_entries(rows);
    std::vector<const core::Record*> out;
    for (const auto& [name, record] : model.records) {
      if (core::filter_matches(open, model.schema.fields, record)) out.push_back(&record);
    }
    std::ranges::sort(out, {}, [](const core::Record* r) { return r->record_id; });
    return out;
  }

  static FormulaValue cell(const Model& model, const core::Record& record, const std::string& name) {
    const core::FieldDef* field = core::find_field(model.schema, name);
    if (field == nullptr) return {};
    const auto found = record.fields.find(field->field_id);
    if (found == record.fields.end()) return {};
    return formula::cell_to_formula_value(formula::cell_view_of(found->second), field_formula_type(field->type));
  }

  // Compares the stored read of `columns` under `rows` and `keys` with the host's read of the
  // model, with and without identity, and the key count with the rows kept.
  void compare(const Model& model, const core::RowFilter& rows, const std::vector<std::string>& columns,
               const std::vector<query::ScanKey>& keys, const std::string& what) {
    SCOPED_TRACE(what);
    const std::vector<const core::Record*> expected = visible(model, rows);
    query::test::MemoryDataset held;
    held.name = model.schema.name;
    held.columns = columns;
    held.values.assign(columns.size(), {});
    for (const core::Record* record : expected) {
      for (std::size_t c = 0; c < columns.size(); ++c) held.values[c].push_back(cell(model, *record, columns[c]));
    }
    query::test::MemoryDatasets host(7);
    host.put(1, std::move(held));

    for (const bool identity : {false, true}) {
      auto builder = std::make_shared<query::ScanRowBuilder>();
      for (std::size_t c = 0; c < columns.size(); ++c) builder->needed.push_back(c);
      builder->width = columns.size() + (identity ? 3 : 0);
      if (identity) {
        builder->id_position = columns.size();
        builder->version_position = columns.size() + 1;
        builder->generation_position = columns.size() + 2;
      }
      for (const query::ScanKey& key : keys) {
        const auto at = std::ranges::find(columns, key.column) - columns.begin();
        builder->filter.keys.push_back({static_cast<std::size_t>(at), key.column, key.keys, key.use_index, key.kind, key.filter});
      }
      query::DatasetReadRequest request;
      request.stored_columns = columns;
      request.keys = keys;
      request.row_builder = builder;
      request.with_identity = identity;
      RunVersions versions;
      auto stored = run(read_dataset_rows(reader, versions, rows, model.dataset, request));
      ASSERT_TRUE(stored) << stored.error().message;

      query::DatasetReadRequest plain = request;
      plain.view_handle = 1;
      plain.with_identity = false;
      if (identity) {
        auto narrow = std::make_shared<query::ScanRowBuilder>(*builder);
        narrow->width = columns.size();
        narrow->id_position.reset();
        narrow->version_position.reset();
        narrow->generation_position.reset();
        plain.row_builder = narrow;
      }
      auto want = host.read(plain);
      ASSERT_TRUE(want) << want.error().message;

      ASSERT_EQ(stored->rows.size(), want->rows.size()) << (identity ? "with identity" : "without identity");
      std::map<std::uint64_t, const core::Record*> by_id;
      for (const core::Record* record : expected) by_id.emplace(record->record_id, record);
      for (std::size_t r = 0; r < want->rows.size(); ++r) {
        const query::Row& got = stored->rows[r];
        for (std::size_t c = 0; c < columns.size(); ++c) {
          ASSERT_EQ(got[c], want->rows[r][c]) << "row " << r << " column " << columns[c];
        }
        if (!identity) continue;
        const auto record = by_id.find(static_cast<std::uint64_t>(got[columns.size()].as_number()));
        ASSERT_NE(record, by_id.end()) << "row " << r << " is no visible record";
        EXPECT_EQ(got[columns.size() + 1], FormulaValue::number(static_cast<double>(record->second->version)));
        if (r > 0) {
          EXPECT_LT(stored->rows[r - 1][columns.size()].as_number(), got[columns.size()].as_number());
        }
      }
      const query::ScanStats& stats = stored->stats;
      EXPECT_EQ(stats.rows_out, want->rows.size());
      EXPECT_EQ(stats.dataset, model.schema.name);
      EXPECT_LE(stats.chunks_read, stats.chunks_total);
      EXPECT_GE(stats.rows_parsed, stats.rows_out);
      EXPECT_EQ(versions.version_of(model.dataset), stats.manifest_version);
      if (stats.candidates) {
        EXPECT_GE(*stats.candidates, stats.rows_out);
      }
    }

    RunVersions versions;
    auto counted = run(count_key_matches(reader, versions, rows, model.dataset, keys));
    ASSERT_TRUE(counted) << counted.error().message;
    std::uint64_t meeting = 0;
    for (const core::Record* record : expected) {
      bool meets = true;
      for (const query::ScanKey& key : keys) {
        const auto text = query::join_key_text(cell(model, *record, key.column), key.kind);
        meets = meets && text && key.keys->contains(*text);
      }
      meeting += meets ? 1 : 0;
    }
    EXPECT_EQ(*counted, meeting);
  }

  std::shared_ptr<qvr::platform::ManualClock> wall = std::make_shared<qvr::platform::ManualClock>(
      std::chrono::system_clock::time_point{std::chrono::seconds(1'766'880'000)});
  std::shared_ptr<engine::Engine> engine = std::make_shared<engine::Engine>(store, engine::EngineSettings{}, wall);
  RunCaller reader = caller();
};

query::ScanKey key_of(std::string column, std::vector<std::string> texts, query::ValueKind kind, bool use_index) {
  query::ScanKey key;
  key.column = std::move(column);
  key.keys = std::make_shared<const std::unordered_set<std::string>>(texts.begin(), texts.end());
  key.use_index = use_index;
  key.kind = kind;
  return key;
}

TEST_F(DatasetReadPaths, StoredReadsEqualTheColumnPathOverTheModel) {
  std::mt19937 random(20261228);
  const std::vector<core::RowFilter> filters = {
      core::AllRows{},
      core::NoRows{},
      core::ValueRules{{{{"T", {"5", "x"}}}, {{"N", {"5"}}, {"D", {"2024-01-05"}}}}},
      core::ValueRules{{{{"R", {"5", "2.5"}}}}},
      core::KeySet{{"T", "N"}, {fmt::format("5{}5", core::kKeySeparator), fmt::format("x{}0", core::kKeySeparator)}},
      core::AllOf{{core::ValueRules{{{{"T", {"5", "05", "x"}}}}}, core::ValueRules{{{{"N", {"*"}}}, {{"N", {"0", "5"}}}}}}},
      core::ValueRules{{}},
  };
  const std::vector<std::vector<query::ScanKey>> key_sets = {
      {},
      {key_of("T", {"5", "x"}, query::ValueKind::Text, true)},
      {key_of("N", {"5", "0"}, query::ValueKind::Number, true)},
      {key_of("R", {"5", "2.5"}, query::ValueKind::Text, true), key_of("S", {"1000", "5"}, query::ValueKind::Text, false)},
      {key_of("T", {"05"}, query::ValueKind::Text, false)},
  };
  // A second chunk in the first dataset; the others fit in one.
  const std::vector<std::size_t> sizes = {8300, 0, 1, 40, 90, 120, 60, 25};
  for (std::size_t d = 0; d < sizes.size(); ++d) {
    Model model = make(random, sizes[d], static_cast<int>(d));
    if (HasFatalFailure()) return;
    const bool retyped = d % 2 == 1;
    for (int round = 0; round < 4; ++round) {
      if (round == 1 && retyped) {
        retype(model);
        if (HasFatalFailure()) return;
      }
      if (round >= 2) {
        change(random, model);
        if (HasFatalFailure()) return;
      }
      // The two-chunk dataset costs most per read: fewer queries of it.
      const int queries = sizes[d] > 1000 ? 2 : 6;
      for (int q = 0; q < queries; ++q) {
        const std::size_t f = q == 0 ? 0 : random() % filters.size();
        const std::vector<query::ScanKey>& keys = key_sets[q == 0 ? 0 : random() % key_sets.size()];
        std::vector<std::string> columns;
        for (const std::string& name : kFields) {
          const bool keyed = std::ranges::any_of(keys, [&](const query::ScanKey& k) { return k.column == name; });
          if (keyed || random() % 2 == 0) columns.push_back(name);
        }
        if (q == queries - 1) columns.push_back("Nowhere");
        compare(model, filters[f], columns, keys, fmt::format("dataset {} round {} query {} filter {}", d, round, q, f));
        if (HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace tabrix::api::dataset_read_paths_test
