// Stored dataset reads against a model of what was written: random datasets imported, some fields
// retyped after their chunks were written, then changed and deleted through commits (deltas over
// the chunks), read with `read_dataset_rows` under random row access, join keys an index answers
// and column choices. The expected rows are the model's visible records read through the benchmark
// host (`MemoryDatasets`, which hands the same row builder whole columns), so the stored read and
// the column path must agree row by row; the key counts of `count_key_matches` must agree with the
// rows the read keeps for the same keys.
//
// Beside the rows, every read's statistics are held to what the model says they must be:
// - `rowsOut`: the rows the read returns (none when a feed takes them on);
// - `chunksTotal`: the chunk files of the version read, one per `kImportChunkRecords` records of
//   the import (commits write delta files, never chunks; a live dataset has none);
// - `candidates`: the records the plan narrowed the read to, absent when nothing narrowed it; index
//   answers may hold more records than meet, never fewer, so at least the visible records that meet
//   the keys;
// - `chunksRead`: the chunks whose record range holds a candidate (all of them without
//   candidates), so at least the chunks that hold a record the read kept;
// - `rowsParsed`: the live records decoded, those among the candidates (every live one without
//   candidates), so never fewer than the visible records that meet the keys. A read whose plan
//   leaves no candidate decodes nothing and reads no chunk.
//
// Further cases: conditions the planner pushes to the table (each both a bound test in the row
// builder and the index condition stating it), a builder that feeds a sink and one with a TOP
// filter against the same builder without them, live and replay datasets against the rows their
// queries must give, a chunk file damaged on disk, and reads after a dataset was deleted or the
// version read was cleaned away.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "query/host_library.hpp"
#include "query/host_replays.hpp"
#include "query/live_reader.hpp"
#include "query/replay_definition.hpp"
#include "access/caches.hpp"
#include "query/dataset_reads.hpp"
#include "query/run_caller.hpp"
#include "tabrix-api/server/api_state_build.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/storage/chunk.hpp"
#include "tabrix-core/storage/operation.hpp"
#include "tabrix-core/storage/record_filter.hpp"
#include "tabrix-engine/views/row_scopes.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/commits/commit_queue.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/datasets/dataset_delete.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/maintenance/dataset_cleanup.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-formula/functions.hpp"
#include "tabrix-query/select/bind/index_conditions.hpp"
#include "tabrix-query/select/run/ordering.hpp"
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
  std::size_t imported = 0;                     // records of the last import
  std::map<std::string, std::size_t> chunk_of;  // by K, the chunk of an imported record
  std::uint64_t generation = 0;                 // one per import: what a read with identity gives every record

  [[nodiscard]] std::size_t chunks() const {
    return (imported + engine::kImportChunkRecords - 1) / engine::kImportChunkRecords;
  }
};

// A condition the planner pushed to a table: the test every row is held to, on one column and
// constants, and the index condition stating it.
struct Pushed {
  enum class Test { Equal, Less, LessOrEqual, Greater, GreaterOrEqual, In, Between, Blank, Prefix };
  std::string column;
  Test test = Test::Equal;
  std::vector<FormulaValue> values;
};

query::BoundExpr bound_test(const Pushed& pushed, std::size_t position) {
  using query::BoundExpr;
  using query::box;
  namespace bound = query::bound;
  const auto constant = [&](std::size_t i) { return box(BoundExpr::constant(pushed.values.at(i))); };
  const auto compare = [&](formula::BinaryOp op) {
    return BoundExpr(bound::Binary{op, box(BoundExpr::column(position)), constant(0)});
  };
  switch (pushed.test) {
    case Pushed::Test::Equal: return compare(formula::BinaryOp::Equal);
    case Pushed::Test::Less: return compare(formula::BinaryOp::Less);
    case Pushed::Test::LessOrEqual: return compare(formula::BinaryOp::LessOrEqual);
    case Pushed::Test::Greater: return compare(formula::BinaryOp::Greater);
    case Pushed::Test::GreaterOrEqual: return compare(formula::BinaryOp::GreaterOrEqual);
    case Pushed::Test::In: {
      bound::In in;
      for (const FormulaValue& v : pushed.values) in.items.push_back(BoundExpr::constant(v));
      in.tested = box(BoundExpr::column(position));
      return BoundExpr(std::move(in));
    }
    case Pushed::Test::Between:
      return BoundExpr(bound::Between{box(BoundExpr::column(position)), constant(0), constant(1), false});
    case Pushed::Test::Blank: return BoundExpr(bound::IsNull{box(BoundExpr::column(position)), false});
    case Pushed::Test::Prefix: break;
  }
  std::vector<BoundExpr> args;
  args.push_back(BoundExpr::column(position));
  args.push_back(BoundExpr::constant(pushed.values.at(0)));
  return BoundExpr(bound::Call{"STARTSWITH", std::move(args), formula::find_function("STARTSWITH")});
}

query::IndexCondition index_test(const Pushed& pushed) {
  namespace ic = query::index_condition;
  const auto key = [&](std::size_t i) { return query::index_key_of(pushed.values.at(i)); };
  query::IndexCondition c;
  c.column = pushed.column;
  switch (pushed.test) {
    case Pushed::Test::Equal: c.test = ic::Equals{query::IndexKeys({*key(0)})}; break;
    case Pushed::Test::Less: c.test = ic::Range{std::nullopt, false, key(0), false}; break;
    case Pushed::Test::LessOrEqual: c.test = ic::Range{std::nullopt, false, key(0), true}; break;
    case Pushed::Test::Greater: c.test = ic::Range{key(0), false, std::nullopt, false}; break;
    case Pushed::Test::GreaterOrEqual: c.test = ic::Range{key(0), true, std::nullopt, false}; break;
    case Pushed::Test::In: {
      std::vector<query::IndexKey> keys;
      for (std::size_t i = 0; i < pushed.values.size(); ++i) keys.push_back(*key(i));
      c.test = ic::Equals{query::IndexKeys(std::move(keys))};
      break;
    }
    case Pushed::Test::Between: c.test = ic::Range{key(0), true, key(1), true}; break;
    case Pushed::Test::Blank: c.test = ic::IsBlank{}; break;
    case Pushed::Test::Prefix: c.test = ic::Prefix{pushed.values.at(0).as_text()}; break;
  }
  return c;
}

// Keeps a copy of every row it is handed.
struct CollectingSink final : query::RowSink {
  std::vector<query::Row> rows;
  std::expected<void, ScriptError> add(std::span<const FormulaValue> row) override {
    rows.emplace_back(row.begin(), row.end());
    return {};
  }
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
    import_rows(random, model, rows);
    return model;
  }

  // Replaces the model's records with `rows` new ones through an import: a new generation.
  void import_rows(std::mt19937& random, Model& model, std::size_t rows) {
    auto begun =
        run(engine::import_into_dataset(*engine, kTenant, model.dataset, fmt::format("paths-{}", model.next_name), kUser));
    EXPECT_TRUE(begun) << begun.error().to_string();
    engine::PendingImport pending = std::move(std::get<engine::PendingImport>(*begun));
    model.records.clear();
    model.chunk_of.clear();
    std::vector<std::string> order;
    for (std::size_t r = 0; r < rows; ++r) {
      const Object row = random_row(random, model);
      core::Record record = cells_of(model, row);
      order.emplace_back(*row.find_text("K"));
      model.records.emplace(order.back(), std::move(record));
      model.chunk_of.emplace(order.back(), r / engine::kImportChunkRecords);
      EXPECT_TRUE(run(engine::write_import_chunks(*engine, pending, row, std::nullopt)));
    }
    EXPECT_TRUE(run(engine::publish_import(*engine, std::move(pending))));
    model.imported = rows;
    ++model.generation;
    auto manifest = run(engine::current_manifest(*engine, kTenant, model.dataset, std::nullopt));
    ASSERT_TRUE(manifest) << manifest.error().to_string();
    EXPECT_EQ(manifest->generation, model.generation) << "each import starts a generation";
    learn_identities(model);
    // An import numbers its records in the order they were written, and each starts at version 1.
    for (std::size_t r = 1; r < order.size(); ++r) {
      EXPECT_LT(model.records.at(order[r - 1]).record_id, model.records.at(order[r]).record_id) << order[r];
    }
    for (const auto& [name, record] : model.records) EXPECT_EQ(record.version, 1u) << name;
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
    std::map<std::string, std::string> written;  // by operation id, the K of each record that stays
    for (const core::Operation& op : operations) {
      if (op.delete_record) continue;
      if (const auto name = op.fields.find_text("K")) {
        written.emplace(op.operation_id, std::string(*name));
      } else {
        const auto it = std::ranges::find_if(model.records, [&](const auto& r) { return r.second.record_id == op.record_id; });
        if (it != model.records.end()) written.emplace(op.operation_id, it->first);
      }
    }
    auto receipts = run(engine::commit_dataset(engine, kTenant, model.dataset, std::move(operations), std::nullopt, kUser, false));
    ASSERT_TRUE(receipts) << receipts.error().to_string();
    for (const core::Receipt& receipt : *receipts) {
      ASSERT_FALSE(receipt.rejection) << receipt.operation_id << " refused";
      ASSERT_NE(receipt.status, core::ReceiptStatus::Rejected) << receipt.operation_id;
    }
    learn_identities(model);
    // The ids and versions the reads give are those the commit answered.
    for (const core::Receipt& receipt : *receipts) {
      const auto name = written.find(receipt.operation_id);
      if (name == written.end()) continue;
      const core::Record& record = model.records.at(name->second);
      EXPECT_EQ(receipt.record_id, std::optional<std::uint64_t>(record.record_id)) << name->second;
      EXPECT_EQ(receipt.version, record.version) << name->second;
    }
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

  // The chunk that each imported record's id falls in, by record id.
  static std::map<std::uint64_t, std::size_t> chunks_by_id(const Model& model) {
    std::map<std::uint64_t, std::size_t> out;
    for (const auto& [name, chunk] : model.chunk_of) {
      const auto found = model.records.find(name);
      if (found != model.records.end()) out.emplace(found->second.record_id, chunk);
    }
    return out;
  }

  // Holds a read's statistics to what the model says they must be (the file's header): the read
  // returned `returned` rows, of the records `returned_ids` where known, and had to consider
  // `meeting` visible records, those that meet its keys and conditions.
  static void expect_model_stats(const Model& model, const core::RowFilter& rows, const query::ScanStats& stats,
                                 std::uint64_t meeting, std::size_t returned,
                                 std::span<const std::uint64_t> returned_ids) {
    EXPECT_EQ(stats.rows_out, returned);
    EXPECT_EQ(stats.chunks_total, model.chunks());
    EXPECT_LE(stats.chunks_read, stats.chunks_total);
    EXPECT_LE(stats.rows_parsed, model.records.size());
    EXPECT_GE(stats.rows_parsed, meeting);
    if (stats.candidates) {
      EXPECT_GE(*stats.candidates, meeting);
      EXPECT_LE(stats.rows_parsed, *stats.candidates);
      if (*stats.candidates == 0) {
        EXPECT_EQ(stats.chunks_read, 0u);
      }
    } else {
      EXPECT_EQ(stats.chunks_read, stats.chunks_total);
      EXPECT_EQ(stats.rows_parsed, model.records.size());
    }
    if (std::holds_alternative<core::NoRows>(rows)) {
      EXPECT_EQ(stats.candidates, std::optional<std::uint64_t>(0)) << "a reader who may see nothing reads nothing";
    }
    const std::map<std::uint64_t, std::size_t> chunk_of = chunks_by_id(model);
    std::set<std::size_t> holding;
    for (const std::uint64_t id : returned_ids) {
      if (const auto found = chunk_of.find(id); found != chunk_of.end()) holding.insert(found->second);
    }
    EXPECT_GE(stats.chunks_read, holding.size());
  }

  // Two reads of one version that read alike, whatever their builders kept.
  static void expect_same_reading(const query::ScanStats& got, const query::ScanStats& want) {
    EXPECT_EQ(got.dataset, want.dataset);
    EXPECT_EQ(got.indexes, want.indexes);
    EXPECT_EQ(got.candidates, want.candidates);
    EXPECT_EQ(got.chunks_read, want.chunks_read);
    EXPECT_EQ(got.chunks_total, want.chunks_total);
    EXPECT_EQ(got.rows_parsed, want.rows_parsed);
    EXPECT_EQ(got.manifest_version, want.manifest_version);
  }

  // `request` read again through a feed and with a TOP filter, against `plain`, its rows as read
  // without them: the sink takes exactly those rows in order; a TOP read returns them but the
  // ones it left out, in order, and every row that can come among the first.
  void compare_feed_and_top(const Model& model, const core::RowFilter& rows, const query::DatasetReadRequest& request,
                            const query::DatasetReadResult& plain, const std::vector<std::string>& columns) {
    const auto read_with = [&](std::shared_ptr<query::ScanRowBuilder> builder) {
      query::DatasetReadRequest asked = request;
      asked.row_builder = std::move(builder);
      RunVersions versions;
      return run(read_dataset_rows(reader, versions, rows, model.dataset, asked));
    };
    {
      SCOPED_TRACE("fed");
      CollectingSink sink;
      auto fed = std::make_shared<query::ScanRowBuilder>(*request.row_builder);
      fed->feed = std::make_shared<query::ScanFeed>(sink);
      auto got = read_with(fed);
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_TRUE(got->rows.empty());
      EXPECT_EQ(sink.rows, plain.rows);
      EXPECT_EQ(fed->feed->taken(), plain.rows.size());
      expect_same_reading(got->stats, plain.stats);
      expect_model_stats(model, rows, got->stats, plain.rows.size(), 0, {});
    }
    if (columns.empty()) return;
    // N orders totally (numbers and blanks); K, where there is no N, spoils the filter at once.
    const auto n = std::ranges::find(columns, "N");
    const std::size_t key = n == columns.end() ? 0 : static_cast<std::size_t>(n - columns.begin());
    constexpr std::size_t kKeep = 3;
    // One direction per read, as the rows' count falls: both over the many reads.
    {
      const bool descending = plain.rows.size() % 2 == 1;
      SCOPED_TRACE(descending ? "TOP descending" : "TOP ascending");
      auto top = std::make_shared<query::ScanTopFilter>(std::vector<std::size_t>{key}, std::vector<bool>{descending}, kKeep);
      auto topped = std::make_shared<query::ScanRowBuilder>(*request.row_builder);
      topped->top = top;
      auto got = read_with(topped);
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->rows.size() + top->left_out(), plain.rows.size());
      std::size_t at = 0;
      for (const query::Row& row : got->rows) {
        while (at < plain.rows.size() && plain.rows[at] != row) ++at;
        ASSERT_LT(at, plain.rows.size()) << "a row out of the order of the read without TOP";
        ++at;
      }
      if (!top->must_reread()) {
        std::vector<query::Row> want = plain.rows;
        std::vector<query::Row> have = got->rows;
        const query::OrderKey order[] = {{key, descending}};
        query::sort_rows_by_columns(want, order);
        query::sort_rows_by_columns(have, order);
        const std::size_t first = std::min(kKeep, want.size());
        ASSERT_GE(have.size(), first);
        EXPECT_EQ(std::vector<query::Row>(have.begin(), have.begin() + static_cast<std::ptrdiff_t>(first)),
                  std::vector<query::Row>(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(first)));
      }
      expect_same_reading(got->stats, plain.stats);
      expect_model_stats(model, rows, got->stats, plain.rows.size(), got->rows.size(), {});
    }
  }

  // Compares the stored read of `columns` under `rows`, `keys` and the `pushed` conditions with
  // the host's read of the model, with and without identity, and the key count with the rows
  // kept; with `variants`, the read through a feed and with a TOP filter too.
  void compare(const Model& model, const core::RowFilter& rows, const std::vector<std::string>& columns,
               const std::vector<query::ScanKey>& keys, const std::string& what, const std::vector<Pushed>& pushed = {},
               bool variants = false) {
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

    std::shared_ptr<const std::vector<query::BoundExpr>> conditions;
    std::vector<query::IndexCondition> index_conditions;
    if (!pushed.empty()) {
      auto bound = std::make_shared<std::vector<query::BoundExpr>>();
      for (const Pushed& p : pushed) {
        const auto at = std::ranges::find(columns, p.column) - columns.begin();
        bound->push_back(bound_test(p, static_cast<std::size_t>(at)));
        index_conditions.push_back(index_test(p));
      }
      conditions = std::move(bound);
    }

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
      builder->filter.conditions = conditions;
      query::DatasetReadRequest request;
      request.stored_columns = columns;
      request.index_conditions = index_conditions;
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
      std::vector<std::uint64_t> kept_ids;
      for (std::size_t r = 0; r < want->rows.size(); ++r) {
        const query::Row& got = stored->rows[r];
        for (std::size_t c = 0; c < columns.size(); ++c) {
          ASSERT_EQ(got[c], want->rows[r][c]) << "row " << r << " column " << columns[c];
        }
        if (!identity) continue;
        const auto record = by_id.find(static_cast<std::uint64_t>(got[columns.size()].as_number()));
        ASSERT_NE(record, by_id.end()) << "row " << r << " is no visible record";
        EXPECT_EQ(got[columns.size() + 1], FormulaValue::number(static_cast<double>(record->second->version)));
        EXPECT_EQ(got[columns.size() + 2], FormulaValue::number(static_cast<double>(model.generation)));
        kept_ids.push_back(record->first);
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
      expect_model_stats(model, rows, stats, want->rows.size(), want->rows.size(), kept_ids);
      if (variants && !identity) {
        compare_feed_and_top(model, rows, request, *stored, columns);
        if (HasFatalFailure()) return;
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

  // Imports a dataset of each of `sizes` (numbered from `first_number`) and hands it to
  // `read(model, d, round)` at `rounds` versions: as imported, then with R and S retyped in every
  // second dataset, then after one commit per round from the third on.
  template <class Read>
  void for_each_version(std::mt19937& random, const std::vector<std::size_t>& sizes, int first_number, int rounds,
                        Read read) {
    for (std::size_t d = 0; d < sizes.size(); ++d) {
      Model model = make(random, sizes[d], first_number + static_cast<int>(d));
      if (HasFatalFailure()) return;
      for (int round = 0; round < rounds; ++round) {
        if (round == 1 && d % 2 == 1) {
          retype(model);
          if (HasFatalFailure()) return;
        }
        if (round >= 2) {
          change(random, model);
          if (HasFatalFailure()) return;
        }
        read(std::as_const(model), d, round);
        if (HasFatalFailure()) return;
      }
    }
  }

  // Columns K and N of every record of `dataset` that the run may read.
  std::expected<query::DatasetReadResult, ScriptError> read_some(RunVersions& versions, std::uint64_t dataset,
                                                                 const RunCaller* as = nullptr) {
    auto builder = std::make_shared<query::ScanRowBuilder>();
    builder->needed = {0, 1};
    builder->width = 2;
    query::DatasetReadRequest request;
    request.stored_columns = {"K", "N"};
    request.row_builder = builder;
    return run(read_dataset_rows(as == nullptr ? reader : *as, versions, core::AllRows{}, dataset, request));
  }

  // The version `versions` holds for `dataset` is gone: the read asks for the run again.
  void expect_gone(const RunCaller& as, RunVersions& versions, std::uint64_t dataset) {
    auto got = read_some(versions, dataset, &as);
    if (got) {
      ADD_FAILURE() << got->rows.size() << " rows of version " << versions.version_of(dataset).value_or(0)
                    << ", which is gone";
      return;
    }
    EXPECT_EQ(got.error().number, 50005u) << got.error().message;
    EXPECT_TRUE(got.error().message.starts_with("The dataset changed while the batch ran (")) << got.error().message;
  }

  // Cleans up `dataset` past the retention of whatever the store wrote, by the store's own clock
  // too.
  engine::DatasetCleanup clean_up(std::uint64_t dataset) {
    const auto latest = std::max(wall->wall_now(), std::chrono::system_clock::now());
    wall->set_wall(latest + engine::EngineSettings{}.deleted_retention + std::chrono::hours(1));
    auto cleaned = run(engine::clean_up_dataset(*engine, kTenant, dataset, engine::SavedVersionIds{}));
    EXPECT_TRUE(cleaned) << cleaned.error().to_string();
    return cleaned.value_or(engine::DatasetCleanup{});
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
  for_each_version(random, sizes, 0, 4, [&](const Model& model, std::size_t d, int round) {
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
  });
}

FormulaValue num(double x) { return FormulaValue::number(x); }
FormulaValue txt(std::string s) { return FormulaValue::text(std::move(s)); }

TEST_F(DatasetReadPaths, PushedConditionsFeedsAndTopReadAsTheModelSays) {
  std::mt19937 random(20261229);
  const std::string sep(1, core::kKeySeparator);
  const std::vector<core::RowFilter> filters = {
      core::AllRows{},
      core::NoRows{},
      core::ValueRules{{{{"T", {"5", "x"}}}}},
      core::ValueRules{{{{"Nowhere", {"5"}}}}},
      // A rule whose one entry allows every value lets every row by.
      core::ValueRules{{{{"T", {"*"}}}, {{"N", {"0"}}}}},
      // A key with an empty part lets no row by.
      core::KeySet{{"R", "T"}, {"5" + sep + "5", sep + "x", "1000000" + sep + "y"}},
      core::AllOf{{core::KeySet{{"N"}, {"5", "0"}}, core::ValueRules{{{{"T", {"5", "x", "y"}}}}}}},
      core::AllOf{{}},
      core::AllOf{{core::ValueRules{{{{"D", {"2024-01-05"}}}}}, core::NoRows{}}},
  };
  using Test = Pushed::Test;
  const std::vector<std::vector<Pushed>> pushed_sets = {
      {{"T", Test::Equal, {txt("X")}}},  // texts compare without case
      {{"T", Test::Equal, {num(5)}}},    // "5", "05", " 5" read as the number
      {{"N", Test::In, {num(5), num(0)}}},
      {{"N", Test::Between, {num(-2), num(5)}}},
      {{"N", Test::Less, {num(0)}}},
      {{"N", Test::Blank, {}}},
      {{"T", Test::Blank, {}}},  // the empty text is blank too
      {{"T", Test::Prefix, {txt("X")}}},
      {{"R", Test::Greater, {num(2)}}},  // R is text in retyped datasets
      {{"R", Test::Equal, {num(5)}}, {"N", Test::GreaterOrEqual, {num(0)}}},
      {{"D", Test::GreaterOrEqual, {txt("2024-01-05")}}},
      {{"S", Test::LessOrEqual, {txt("5")}}},  // S is a number in retyped datasets, and not indexed
  };
  const std::vector<std::vector<query::ScanKey>> key_sets = {
      {},
      {key_of("T", {"5", "x"}, query::ValueKind::Text, true)},
      {key_of("N", {"5", "0"}, query::ValueKind::Number, true)},
  };
  // The first dataset has a second chunk of a few records.
  const std::vector<std::size_t> sizes = {engine::kImportChunkRecords + 30, 70, 25};
  for_each_version(random, sizes, 10, 3, [&](const Model& model, std::size_t d, int round) {
    // The two-chunk dataset costs most per read: one query, once a commit changed it.
    if (round < 2 && sizes[d] > 1000) return;
    const int queries = sizes[d] > 1000 ? 1 : 5;
    for (int q = 0; q < queries; ++q) {
      const std::size_t f = random() % filters.size();
      const std::size_t p = random() % pushed_sets.size();
      const std::vector<query::ScanKey>& keys = key_sets[random() % key_sets.size()];
      std::vector<std::string> columns;
      for (const std::string& name : kFields) {
        const bool needed = std::ranges::any_of(keys, [&](const query::ScanKey& k) { return k.column == name; }) ||
                            std::ranges::any_of(pushed_sets[p], [&](const Pushed& c) { return c.column == name; });
        if (needed || random() % 2 == 0) columns.push_back(name);
      }
      compare(model, filters[f], columns, keys,
              fmt::format("dataset {} round {} query {} filter {} conditions {}", d, round, q, f, p), pushed_sets[p], true);
      if (HasFatalFailure()) return;
    }
  });
}

TEST_F(DatasetReadPaths, LiveAndReplayDatasetsReadTheRowsTheirQueriesGive) {
  // The API state installs the live reader on its engine: the reads of this test go through it.
  ApiState state = build_api_state(ApiStateInputs{.settings = {},
                                                  .engine_store = store,
                                                  .trust_store = store::DocumentStore::memory(pool),
                                                  .bus = bus::new_local_bus(),
                                                  .executor = io.get_executor(),
                                                  .engine_clock = wall,
                                                  .hub = nullptr,
                                                  .stop = {}});
  engine = state.engine;
  reader = caller();
  std::mt19937 random(20261230);
  Model source = make(random, 80, 0);
  if (HasFatalFailure()) return;
  change(random, source);
  change(random, source);
  if (HasFatalFailure()) return;

  const auto live_dataset = [&](std::string name, std::string text, std::optional<core::ReplayBinding> replay) {
    core::DatasetInput input;
    input.name = std::move(name);
    input.fields = {host_library::field("K", core::FieldType::Text), host_library::field("N", core::FieldType::Number),
                    host_library::field("T", core::FieldType::Text)};
    core::QueryDefinition definition;
    definition.text = std::move(text);
    definition.owner_user_id = kUser;
    definition.replay = std::move(replay);
    definition.sources = {source.dataset};
    input.query_definition = std::move(definition);
    auto made = run(engine::create_dataset(*engine, kTenant, 0, kUser, std::move(input)));
    EXPECT_TRUE(made) << made.error().to_string();
    const std::uint64_t id = made ? made->dataset_id : 0;
    auto stored = run(engine::update_dataset_schema(
        *engine, kTenant, id, [](core::DatasetSchema& s) -> std::expected<void, engine::EngineError> {
          s.binding.mode = core::BindingMode::ReadThrough;
          s.binding.source = core::BindingSource(core::QvqlSource{false});
          return {};
        }));
    EXPECT_TRUE(stored) << stored.error().to_string();
    return id;
  };
  // The live dataset's records as its query must give them: the source's records that `given`
  // lets by, each with its values of the live dataset's fields.
  const auto expected_model = [&](std::uint64_t id, bool (*given)(const Model&, const core::Record&)) {
    Model live;
    live.dataset = id;
    live.schema = schema_of(id);
    for (const auto& [name, record] : source.records) {
      if (!given(source, record)) continue;
      core::Record copy;
      for (const core::FieldDef& field : live.schema.fields) {
        const core::FieldDef* from = core::find_field(source.schema, field.name);
        if (const auto found = record.fields.find(from->field_id); found != record.fields.end()) {
          copy.fields.insert_or_assign(field.field_id, found->second);
        }
      }
      live.records.emplace(name, std::move(copy));
    }
    learn_identities(live);
    return live;
  };

  ReplayServices services;
  services.cached_catalog = [this]() -> asio::awaitable<std::expected<std::shared_ptr<const core::Catalog>, ApiError>> {
    auto read = co_await engine::load_catalog(*engine, kTenant);
    if (!read) co_return std::unexpected(ApiError{500, "internal", read.error().to_string(), std::nullopt});
    co_return std::make_shared<const core::Catalog>(std::move(*read));
  };
  services.forget_catalog = [] {};
  auto definition = parse_replay_definition("CREATE REPLAY [Fives] AS SELECT [K], [N], [T] FROM [Paths0] WHERE [N] = 5");
  ASSERT_TRUE(definition) << definition.error().message;
  query::ReplaySaveRequest save;
  save.name = definition->statement.name.name;
  save.text = definition->statement.text;
  save.read_only = true;
  auto saved = run(save_replay(reader, services, std::move(save)));
  ASSERT_TRUE(saved) << saved.error().message;
  auto catalog = run(engine::load_catalog(*engine, kTenant));
  ASSERT_TRUE(catalog) << catalog.error().to_string();
  core::ReplayBinding binding;
  binding.name = "Fives";
  for (const auto& [id, summary] : catalog->replay_queries) {
    if (summary.name == "Fives") binding.replay_query_id = id;
  }
  ASSERT_NE(binding.replay_query_id, 0u);

  const Model live = expected_model(live_dataset("Live paths", "SELECT [K], [N], [T] FROM [Paths0]", std::nullopt),
                                    [](const Model&, const core::Record&) { return true; });
  if (HasFatalFailure()) return;
  const Model replayed = expected_model(live_dataset("Replayed paths", "", binding), [](const Model& m, const core::Record& r) {
    return cell(m, r, "N") == FormulaValue::number(5);
  });
  if (HasFatalFailure()) return;
  ASSERT_FALSE(replayed.records.empty());
  ASSERT_LT(replayed.records.size(), live.records.size());

  const std::string sep(1, core::kKeySeparator);
  const std::vector<core::RowFilter> filters = {
      core::AllRows{},
      core::NoRows{},
      core::ValueRules{{{{"T", {"5", "x"}}}}},
      core::KeySet{{"N", "T"}, {"5" + sep + "5", "0" + sep + "x"}},
      core::AllOf{{core::ValueRules{{{{"N", {"5", "0"}}}}}, core::ValueRules{{{{"T", {"*"}}}}}}},
  };
  const std::vector<query::ScanKey> no_keys;
  const std::vector<query::ScanKey> text_keys = {key_of("T", {"5", "x"}, query::ValueKind::Text, false)};
  for (const Model* model : {&live, &replayed}) {
    for (std::size_t f = 0; f < filters.size(); ++f) {
      const bool keyed = f % 2 == 0;
      const std::vector<std::string> columns = f == 3 ? std::vector<std::string>{"T", "Nowhere"}
                                                      : std::vector<std::string>{"K", "N", "T"};
      compare(*model, filters[f], columns, keyed ? text_keys : no_keys,
              fmt::format("{} filter {}", model->schema.name, f), {}, true);
      if (HasFatalFailure()) return;
    }
  }
  clear_live_runner(state);
}

TEST_F(DatasetReadPaths, AChunkFileDamagedOnDiskAnswersItsFrameError) {
  std::mt19937 random(20261231);
  const Model model = make(random, 40, 0);
  if (HasFatalFailure()) return;
  auto manifest = run(engine::current_manifest(*engine, kTenant, model.dataset, std::nullopt));
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  ASSERT_EQ(manifest->chunks.size(), 1u);
  struct Case {
    const char* what;
    bool middle;  // else at the start
    const char* error;
  };
  const Case cases[] = {
      {"the header", false, "not a Tabrix frame"},
      {"the payload", true, "checksum mismatch: file says "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path file =
        folder.path() / engine::dataset_subpath(kTenant, model.dataset, manifest->chunks.front().path);
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    std::string bytes;
    {
      std::ifstream in(file, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_GT(bytes.size(), 64u);
    std::string damaged = bytes;
    const std::size_t at = c.middle ? damaged.size() / 2 : 0;
    for (std::size_t i = at; i < at + 8; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
    const auto write = [&](const std::string& content) {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << content;
    };
    write(damaged);
    // An engine that opens the store now has read nothing of it yet.
    RunCaller cold = reader;
    cold.engine = std::make_shared<engine::Engine>(store, engine::EngineSettings{}, wall);
    RunVersions versions;
    auto got = read_some(versions, model.dataset, &cold);
    write(bytes);
    ASSERT_FALSE(got) << got->rows.size() << " rows";
    // The decoder's own word on the damaged bytes.
    auto decoded = core::decode_chunk(damaged, manifest->chunks.front().checksum);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().to_string().starts_with(c.error)) << decoded.error().to_string();
    EXPECT_EQ(got.error().number, 50007u);
    EXPECT_EQ(got.error().message, "corrupt: " + decoded.error().to_string());
    EXPECT_EQ(versions.version_of(model.dataset), std::nullopt) << "a failed read records nothing";
  }
}

TEST_F(DatasetReadPaths, NoRowsAreServedOnceTheVersionReadIsCleanedAway) {
  std::mt19937 random(20270101);
  struct Case {
    const char* what;
    bool new_generation;  // else a commit: the version read shares its chunks with the current one
  };
  const Case cases[] = {{"after a commit", false}, {"after a new import", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Model model = make(random, 50, c.new_generation ? 1 : 0);
    if (HasFatalFailure()) return;
    RunVersions old_run;
    ASSERT_TRUE(read_some(old_run, model.dataset));
    if (c.new_generation) {
      import_rows(random, model, 30);
    } else {
      change(random, model);
    }
    if (HasFatalFailure()) return;
    const engine::DatasetCleanup cleaned = clean_up(model.dataset);
    EXPECT_GE(cleaned.removed_versions, 1u);
    EXPECT_EQ(cleaned.removed_generations, c.new_generation ? 1u : 0u);
    // The store no longer has the version: an engine that opens it now says so.
    RunCaller cold = reader;
    cold.engine = std::make_shared<engine::Engine>(store, engine::EngineSettings{}, wall);
    RunVersions cold_run;
    cold_run.pin(model.dataset, old_run.version_of(model.dataset).value_or(0));
    {
      SCOPED_TRACE("an engine that opens the store now");
      expect_gone(cold, cold_run, model.dataset);
    }
    // This engine holds what it read of the version since the first read.
    expect_gone(reader, old_run, model.dataset);
    compare(model, core::AllRows{}, kFields, {}, "the current version");
    if (HasFatalFailure()) return;
  }
}

TEST_F(DatasetReadPaths, NoRowsAreServedOnceTheDatasetIsDeleted) {
  std::mt19937 random(20270102);
  const Model model = make(random, 50, 0);
  if (HasFatalFailure()) return;
  RunVersions before;
  ASSERT_TRUE(read_some(before, model.dataset));
  ASSERT_TRUE(run(engine::delete_dataset(*engine, kTenant, model.dataset)));
  // Through caches that hold everything of it, at the version a run read and at none.
  RunVersions fresh;
  for (RunVersions* versions : {&before, &fresh}) {
    auto got = read_some(*versions, model.dataset);
    ASSERT_FALSE(got) << got->rows.size() << " rows of a deleted dataset";
    EXPECT_EQ(got.error().number, 50007u);
    EXPECT_EQ(got.error().message, fmt::format("not found: dataset {}", model.dataset));
  }
}

}  // namespace
}  // namespace tabrix::api::dataset_read_paths_test
