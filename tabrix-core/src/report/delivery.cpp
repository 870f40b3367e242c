/*
 * Lays down the JSON form of a report delivery: its files, the copies made for readers, the
 * delivery as a whole, and the view that shows a copy with its status. Each form is a constant
 * table reached through `json_form` by type. The one function with work of its own turns copy
 * views into a JSON array by these same forms and puts it into an object the caller already holds.
 */
#include "tabrix-core/report/delivery.hpp"

#include "tabrix-core/json/date_time_form.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

constexpr FieldForm kDeliveryFileFields[] = {
    field<&DeliveryFile::bytes>("bytes"),
    field<&DeliveryFile::sheets>("sheets"),
    field<&DeliveryFile::rendered_at>("renderedAt"),
    field<&DeliveryFile::token>("token"),
};
constexpr RecordForm kDeliveryFile{"struct DeliveryFile", kDeliveryFileFields};

constexpr FieldForm kDeliveryCopyFields[] = {
    field<&DeliveryCopy::reader_user_id>("readerUserId"),
    // Parameters keep the order in which their names first came: an Object, not a sorted map.
    field<&DeliveryCopy::parameters>("parameters").defaulted(),
    field<&DeliveryCopy::live_results>("liveResults").defaulted(),
    field<&DeliveryCopy::files>("files").defaulted(),
};
constexpr RecordForm kDeliveryCopy{"struct DeliveryCopy", kDeliveryCopyFields};

// Only "waitUntil" is neither defaulted nor optional by marking; the id and the copies may be
// missing from the text.
constexpr FieldForm kDeliveryInfoFields[] = {
    field<&DeliveryInfo::subscription_id>("subscriptionId").defaulted(),
    field<&DeliveryInfo::wait_until>("waitUntil"),
    field<&DeliveryInfo::copies>("copies").defaulted(),
};
constexpr RecordForm kDeliveryInfo{"struct DeliveryInfo", kDeliveryInfoFields};

// Position gives the enum value when a word is read, so the words must stay in step with the
// enumerators of `DeliveryCopyStatus`.
constexpr std::string_view kDeliveryCopyStatusWords[] = {"pending", "ready", "failed"};
constexpr json::EnumForm kDeliveryCopyStatus = json::enum_form<DeliveryCopyStatus>(kDeliveryCopyStatusWords);

// The flattened copy puts its members beside "copyId", "status" and "error" instead of under a key
// of its own. A new key in `DeliveryCopy` must therefore differ from these three.
constexpr FieldForm kDeliveryCopyViewFields[] = {
    field<&DeliveryCopyView::copy_id>("copyId"),
    field<&DeliveryCopyView::status>("status"),
    field<&DeliveryCopyView::error>("error"),
    json::flatten<&DeliveryCopyView::copy>(),
};
constexpr RecordForm kDeliveryCopyView{"struct DeliveryCopyView", kDeliveryCopyViewFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<DeliveryFile>) { return kDeliveryFile; }
const json::RecordForm& json_form(std::type_identity<DeliveryCopy>) { return kDeliveryCopy; }
const json::RecordForm& json_form(std::type_identity<DeliveryInfo>) { return kDeliveryInfo; }
const json::EnumForm& json_form(std::type_identity<DeliveryCopyStatus>) { return kDeliveryCopyStatus; }
const json::RecordForm& json_form(std::type_identity<DeliveryCopyView>) { return kDeliveryCopyView; }

// Changes `view` in place. An empty span still gives a "copies" member, holding an empty array.
void add_delivery_copies(json::Object& view, std::span<const DeliveryCopyView> copies) {
  json::Array list;
  list.reserve(copies.size());
  for (const DeliveryCopyView& c : copies) list.push_back(json::write_json_value(c));
  view.insert("copies", std::move(list));
}

}  // namespace tabrix::core
