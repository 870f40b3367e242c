/*
 * Names the stored objects of a report and commits a new version of it. A version consists of a
 * definition and a manifest, each created once under its number, and a single current pointer that
 * names the live version. The commit writes the pointer last, so it never names a version whose
 * two objects have not been created.
 */
#include "tabrix-engine/reports.hpp"

#include <fmt/format.h>

#include <utility>

namespace tabrix::engine {
namespace {

constexpr core::json::FieldForm kPointerFields[] = {
    core::json::field<&Pointer::manifest>("manifest"),
};
constexpr core::json::RecordForm kPointer{"struct Pointer", kPointerFields};

std::string report_folder(std::uint64_t tenant, std::uint64_t report) {
  return fmt::format("u{}/reports/{}", tenant, report);
}

}  // namespace

const core::json::RecordForm& json_form(std::type_identity<Pointer>) { return kPointer; }

// The number is padded to 20 digits, enough for the largest 64-bit value, so paths sort as text in
// version order: version 12 ends in 00000000000000000012.json.
std::string report_version_path(std::uint64_t tenant, std::uint64_t report, std::uint64_t version) {
  return fmt::format("{}/versions/{:020}.json", report_folder(tenant, report), version);
}

std::string report_manifest_path(std::uint64_t tenant, std::uint64_t report, std::uint64_t version) {
  return fmt::format("{}/manifests/{:020}.json", report_folder(tenant, report), version);
}

std::string report_current_path(std::uint64_t tenant, std::uint64_t report) {
  return report_folder(tenant, report) + "/current";
}

boost::asio::awaitable<std::expected<void, EngineError>> commit_encoded_report_version(
    const store::DocumentStore& store, std::uint64_t version, std::string manifest_bytes,
    std::string definition_bytes, std::uint64_t tenant, std::uint64_t report,
    std::optional<store::ObjectVersion> expected_pointer) {
  // Every lost race, whichever write it hit, reads the same to the caller: it reads again.
  const auto raced = [&] {
    return EngineError::version_conflict(
        fmt::format("report {} version {} was saved by someone else", report, version));
  };
  // Turns a create result into the error to return, or none when the object was written. An object
  // that already exists means another save took this version number.
  const auto create_only = [&](const store::StoreResult<store::ObjectVersion>& put) -> std::optional<EngineError> {
    if (put) return std::nullopt;
    if (std::holds_alternative<store::StoreError::AlreadyExists>(put.error().kind)) return raced();
    return EngineError::from_store(put.error());
  };

  // Creating instead of overwriting lets only one of two saves with the same number get past this
  // step.
  auto definition = co_await store.create_object(report_version_path(tenant, report, version),
                                                 std::move(definition_bytes));
  if (auto failed = create_only(definition)) co_return std::unexpected(std::move(*failed));

  auto manifest = co_await store.create_object(report_manifest_path(tenant, report, version),
                                               std::move(manifest_bytes));
  if (auto failed = create_only(manifest)) co_return std::unexpected(std::move(*failed));

  // This write makes the version current. It is conditional on expected_pointer, so a pointer that
  // moved since the caller read it shows up as a conflict and not as a lost save.
  auto pointer = co_await store::save_json(store, report_current_path(tenant, report), Pointer{version},
                                           expected_pointer);
  if (!pointer) {
    if (pointer.error().is_conflict()) co_return std::unexpected(raced());
    co_return std::unexpected(EngineError::from_store(std::move(pointer.error())));
  }
  co_return std::expected<void, EngineError>{};
}

}  // namespace tabrix::engine
