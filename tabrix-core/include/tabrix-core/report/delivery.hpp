#pragma once
// The delivery of a saved report version: copies of the report prepared for individual readers,
// each rendered on demand into files ("pdf", "xlsx") that are downloaded by their own token through
// "/deliveries/files/{token}". A delivery is kept inside the saved version it belongs to, as its
// `delivery` member (null or absent there when the version carries none).
//
// JSON forms: compact, keys camelCase in declaration order, every key always written (empty
// collections too). On reading, keys are taken in any order, unknown keys are skipped, a key given
// twice in one record is refused, and a record is also read from the array of its values in
// declaration order, where only defaulted members may be missing at the end. Collections keyed by
// numbers are written with the decimal digits as keys in numeric order; inside any collection a key
// given twice keeps the value read last. None of the collections and no number takes null.
//
// The reader checks neither the token's form nor the format names nor that a copy's reader exists:
// the delivery routes do.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <type_traits>

#include "tabrix-core/json/value.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core {

namespace json {
struct EnumForm;
struct RecordForm;
}  // namespace json

/// One rendered file of a copy. Every member is required.
struct DeliveryFile {
  std::uint64_t bytes = 0;   ///< the rendered file's size
  std::uint32_t sheets = 0;  ///< the number of sheets recorded for it
  UtcDateTime rendered_at;
  /// The download token: 43 characters of A-Z, a-z, 0-9, "-" and "_" as the routes make it; a
  /// secret that lets anyone holding it download the file.
  std::string token;
  friend bool operator==(const DeliveryFile&, const DeliveryFile&) = default;
};

/// One copy of the report, prepared for one reader. Only `reader_user_id` is required.
struct DeliveryCopy {
  /// The only user who may have this copy's files rendered.
  std::uint64_t reader_user_id = 0;
  /// The copy's parameter values by name, in the order first read (a name given twice keeps its
  /// first place and its last value). A text under "reportName" names the downloaded files.
  json::Object parameters;
  /// The live result each dataset of the copy was prepared with: a text id by dataset id.
  std::map<std::uint64_t, std::string> live_results;
  /// The rendered files by format name ("pdf", "xlsx"), in byte order of the names.
  std::map<std::string, DeliveryFile> files;
  friend bool operator==(const DeliveryCopy&, const DeliveryCopy&) = default;
};

/// The delivery of one saved version. `wait_until` is required; `subscription_id` reads as 0 and
/// `copies` as empty when absent. Both are kept and passed unchanged to the delivery's view.
struct DeliveryInfo {
  std::uint64_t subscription_id = 0;
  UtcDateTime wait_until;
  /// By copy number, the `{copy}` of "/reports/{id}/deliveries/{did}/copies/{copy}/files/{format}".
  std::map<std::uint32_t, DeliveryCopy> copies;
  friend bool operator==(const DeliveryInfo&, const DeliveryInfo&) = default;
};

/// How far a copy of a delivery has come, as the delivery's view shows it: "pending", "ready" or
/// "failed".
enum class DeliveryCopyStatus : std::uint8_t { Pending, Ready, Failed };

/// One copy as the view of a delivery ("/reports/{id}/deliveries/{did}") lists it. Written in this
/// order, every member always: `copyId`, `status`, `error` (empty when none), then the copy's own
/// members (`readerUserId`, `parameters` in their kept order, `liveResults` by ascending id, `files`
/// by format in byte order, each file as `bytes`, `sheets`, `renderedAt` in UTC and `token`).
struct DeliveryCopyView {
  std::uint32_t copy_id = 0;  ///< the copy's key in the delivery's `copies`
  DeliveryCopyStatus status = DeliveryCopyStatus::Pending;
  std::string error;  ///< why the copy failed
  DeliveryCopy copy;
  friend bool operator==(const DeliveryCopyView&, const DeliveryCopyView&) = default;
};

const json::RecordForm& json_form(std::type_identity<DeliveryFile>);
const json::RecordForm& json_form(std::type_identity<DeliveryCopy>);
const json::RecordForm& json_form(std::type_identity<DeliveryInfo>);
const json::EnumForm& json_form(std::type_identity<DeliveryCopyStatus>);
const json::RecordForm& json_form(std::type_identity<DeliveryCopyView>);

/// Adds the member `copies` to `view`, the delivery view under construction: an array of one
/// object per entry, in the order given. The view's writer turns the whole into text.
void add_delivery_copies(json::Object& view, std::span<const DeliveryCopyView> copies);

}  // namespace tabrix::core
