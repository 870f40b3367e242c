/*
 * Works out which text fields of a dataset hold personal data, by name first and by a sample of
 * cells where the name leaves it open. personal_data_fields goes through detect_personal_fields,
 * which answers from the engine's cache while the manifest version is unchanged and otherwise runs
 * scan_personal_fields. The scan puts its result in that cache under the version it was asked for.
 */
#include "tabrix-engine/queries/personal_data.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "tabrix-core/dataset/pii.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/queries/dataset_query.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

// The sample is the first page of live rows: enough to tell a column of addresses from one that
// holds a few, without reading a large dataset.
constexpr std::uint64_t kPersonalSampleRows = 1000;

// A text field whose name left it open, with what its sampled cells showed.
struct SampledField {
  std::uint32_t field_id = 0;
  const std::string* name = nullptr;  // into the schema, which the scan holds
  core::PersonalSampleCounts counts;
};

// Strictly more than half: 6 of 10 counts, 5 of 10 does not. A field with nothing seen is not
// personal.
bool mostly_personal(const core::PersonalSampleCounts& counts) noexcept {
  return counts.seen > 0 && static_cast<double>(counts.personal) > 0.5 * static_cast<double>(counts.seen);
}

}  // namespace

asio::awaitable<std::expected<PersonalFieldNames, EngineError>> personal_data_fields(std::shared_ptr<Engine> engine,
                                                                                    const ReadScope& scope,
                                                                                    std::uint64_t tenant,
                                                                                    std::uint64_t dataset) {
  // Read before the detection because the next call moves the engine pointer away.
  auto schema = co_await dataset_schema(*engine, tenant, dataset);
  if (!schema) co_return std::unexpected(std::move(schema.error()));
  auto detected = co_await detect_personal_fields(std::move(engine), scope, tenant, dataset);
  if (!detected) co_return std::unexpected(std::move(detected.error()));
  PersonalFieldNames lowered;
  // The detected names keep the schema's spelling, so they are lowered before the match.
  for (const std::string& name : **detected) lowered.insert(core::lower_case(name));
  co_return core::personal_data_matches(**schema, std::move(lowered));
}

asio::awaitable<std::expected<std::shared_ptr<const PersonalFieldNames>, EngineError>> detect_personal_fields(
    std::shared_ptr<Engine> engine, const ReadScope& scope, std::uint64_t tenant, std::uint64_t dataset) {
  auto manifest = co_await load_current_manifest(*engine, tenant, dataset, std::nullopt);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  const std::uint64_t version = (*manifest)->version;
  // The manifest is loaded even on a hit, since only its version tells whether the entry still
  // holds; an entry of another version, older or newer, is a miss.
  if (auto cached = engine->personal_data_cache.get({tenant, dataset}); cached && cached->manifest_version == version)
    co_return cached->fields;
  co_return co_await scan_personal_fields(std::move(engine), scope, tenant, dataset, version);
}

asio::awaitable<std::expected<std::shared_ptr<const PersonalFieldNames>, EngineError>> scan_personal_fields(
    std::shared_ptr<Engine> engine, const ReadScope& scope, std::uint64_t tenant, std::uint64_t dataset,
    std::uint64_t version) {
  auto schema = co_await dataset_schema(*engine, tenant, dataset);
  if (!schema) co_return std::unexpected(std::move(schema.error()));

  PersonalFieldNames found;
  std::vector<SampledField> sampled;
  for (const core::FieldDef& field : (*schema)->fields) {
    if (field.type != core::FieldType::Text) continue;
    if (core::looks_like_personal_field(field.name))
      found.insert(field.name);
    else
      sampled.push_back({field.field_id, &field.name, {}});
  }

  // When names settle every text field, no rows are read.
  if (!sampled.empty()) {
    // The engine is copied here, not moved, as the cache is still needed below. Passing the
    // version keeps the sample on the one the result is cached under.
    auto page = co_await query_dataset(engine, scope, version, tenant, dataset, 0, kPersonalSampleRows, std::nullopt);
    if (!page) co_return std::unexpected(std::move(page.error()));
    for (const core::Record& row : page->rows) {
      if (row.deleted) continue;
      for (SampledField& field : sampled) {
        const auto cell = row.fields.find(field.field_id);
        // Absent and non-text cells never reach the counts, so a sparse column is judged by the
        // texts it has.
        if (cell == row.fields.end()) continue;
        if (const auto text = cell->second.if_text()) core::count_personal_sample(field.counts, *text);
      }
    }
    for (const SampledField& field : sampled)
      if (mostly_personal(field.counts)) found.insert(*field.name);
  }

  auto shared = std::make_shared<const PersonalFieldNames>(std::move(found));
  engine->personal_data_cache.update({tenant, dataset}, [&](std::optional<PersonalDataFields> held) {
    // A slower scan of an older version never pushes back what a newer one found.
    if (held && held->manifest_version > version) return held;
    return std::optional<PersonalDataFields>(PersonalDataFields{version, shared});
  });
  // The caller gets this scan's own result even if the cache kept a newer one: a scan of version 7
  // ending after one of 8 returns 7's names and leaves 8's held.
  co_return shared;
}

}  // namespace tabrix::engine
