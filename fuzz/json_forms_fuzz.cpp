// Any bytes through the three readings of JSON: the free value, a described union read from text,
// and the same union read from the parsed value. Refusals are fine; what must hold is that nothing
// crashes and that whatever is accepted comes back unchanged from what the writers make of it.
//
// Two unions are read: the bus message, and Msg below, which uses every kind of description the
// bus message does not: defaulted and skipped members, aliases, maps, a set, word sets, a
// flattened record, a member that keeps unknown members, and unions of the other tag styles.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "form_checks.hpp"
#include "fuzz_support.hpp"
#include "tabrix-core/workspace/bus_msg.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/sink.hpp"
#include "tabrix-core/json/write.hpp"

namespace tabrix::fuzz {
namespace {

// --- The described union

enum class Level : std::uint8_t { Info, Warn, Error };
// Words pair with enumerators by position, "info" with Info (0) through "error" with Error (2), so
// a change to the order of one list has to be made in the other.
constexpr std::string_view kLevelWords[] = {"info", "warn", "error"};
constexpr json::EnumForm kLevel = json::enum_form<Level>(kLevelWords);
// The argument carries only a type. Because Level is a template argument of it, argument-dependent
// lookup finds this overload from templates in other namespaces. The returned reference stays
// valid because the form has static storage.
const json::EnumForm& json_form(std::type_identity<Level>) { return kLevel; }

// Unknown words read as `other`, which is written back as its own word.
enum class Channel : std::uint8_t { Mail, Chat, Other };
constexpr std::string_view kChannelWords[] = {"mail", "chat", "other"};
// The 2 is the index of "other", the word that unknown ones fall back to. "fax" reads as Other and
// is written as "other", so the text changes but a second reading gives the same value.
constexpr json::EnumForm kChannel = json::enum_form<Channel>(kChannelWords, 2);
const json::EnumForm& json_form(std::type_identity<Channel>) { return kChannel; }

struct Owner {
  std::uint64_t user_id = 0;
  std::string name;
  std::optional<std::string> email;
  // Covers every member, including ones added later. A new member also needs an entry in the field
  // list: without one, JSON never sets it and both sides of a comparison keep its default.
  friend bool operator==(const Owner&, const Owner&) = default;
};
// "uid" is a second name accepted for `user_id`, so an input using it is written back as "userId"
// and only the values can be compared, not the texts.
constexpr json::FieldForm kOwnerFields[] = {
    json::field<&Owner::user_id>("userId").alias("uid"),
    json::field<&Owner::name>("name"),
    json::field<&Owner::email>("email").element_needed(),
};
constexpr json::RecordForm kOwner{"struct Owner", kOwnerFields};
const json::RecordForm& json_form(std::type_identity<Owner>) { return kOwner; }

struct Circle {
  friend bool operator==(const Circle&, const Circle&) = default;
};
struct Rect {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};
// Only "h" may be missing: {"rect":{"w":3}} gives width 3 and height 0, while a rect without "w"
// is refused.
constexpr json::FieldForm kRectFields[] = {
    json::field<&Rect::width>("w"),
    json::field<&Rect::height>("h").defaulted(),
};
// Rect needs no json_form overload, since its form is handed straight to the variant list below.
// Owner has one because it is also a member type.
constexpr json::RecordForm kRect{"struct variant Shape::Rect", kRectFields};

// Externally tagged: "circle", {"rect":{…}}, {"label":"text"}.
struct Shape : std::variant<Circle, Rect, std::string> {
  using variant::variant;
  // Compares the variant base, so two shapes are equal only when they hold the same alternative
  // with equal contents.
  friend bool operator==(const Shape&, const Shape&) = default;
};
// Entries follow the order of the alternatives in Shape: Circle, Rect, string.
constexpr json::VariantForm kShapeVariants[] = {
    json::unit_variant("circle", "Circle"),
    json::variant("rect", "Rect", kRect),
    json::newtype_variant<std::string>("label", "Label"),
};
constexpr json::UnionForm kShape =
    json::union_form<Shape>("Shape", json::UnionStyle::External, "", kShapeVariants);
const json::UnionForm& json_form(std::type_identity<Shape>) { return kShape; }

struct Granted {
  friend bool operator==(const Granted&, const Granted&) = default;
};
// Adjacently tagged: {"state":"granted"} or {"state":"waiting","detail":[…]}.
struct Grant : std::variant<Granted, std::vector<std::uint64_t>, Owner> {
  using variant::variant;
  friend bool operator==(const Grant&, const Grant&) = default;
};
constexpr json::VariantForm kGrantVariants[] = {
    json::unit_variant("granted", "Granted"),
    json::newtype_variant<std::vector<std::uint64_t>>("waiting", "Waiting"),
    json::variant("held", "Held", kOwner),
};
// "state" is the key of the tag and "detail" the key of the payload, so a payload's own member
// names cannot clash with the tag.
constexpr json::UnionForm kGrant =
    json::union_form<Grant>("Grant", json::UnionStyle::Adjacent, "state", kGrantVariants, "detail");
const json::UnionForm& json_form(std::type_identity<Grant>) { return kGrant; }

struct Lock {
  std::string dataset_id;
  Owner owner;
  std::vector<std::uint64_t> rows;
  std::optional<std::string> reason;
  Level level = Level::Info;
  std::uint32_t ttl = 30;
  std::int64_t shift = 0;
  std::optional<Grant> grant;
  friend bool operator==(const Lock&, const Lock&) = default;
};
// A member left out on writing must read back, when absent, as the very value that was left out.
// That is why "ttl" and "shift" pair their skip with `defaulted()`, while "reason" and "grant" are
// optionals, for which absence is itself a value.
constexpr json::FieldForm kLockFields[] = {
    json::field<&Lock::dataset_id>("datasetId"),
    json::field<&Lock::owner>("owner"),
    json::field<&Lock::rows>("rows").defaulted(),
    json::field<&Lock::reason>("reason").skip_if_empty(),
    json::field<&Lock::level>("level").defaulted(),
    json::field<&Lock::ttl>("ttl").defaulted().skip_if_default(),
    json::field<&Lock::shift>("shift").defaulted().skip_if_empty(),
    json::field<&Lock::grant>("grant").skip_if_empty(),
};
constexpr json::RecordForm kLock{"struct variant Msg::Lock", kLockFields};

struct Note {
  std::string text;
  std::optional<Owner> author;
  std::map<std::string, std::uint32_t> counts;
  json::Value details;
  std::vector<Owner> mentions;
  bool urgent = false;
  double score = 0;
  Shape shape;
  // The two halves differ in width: 200 and 300 fit in that order, but 300 and 200 do not, as the
  // first half ends at 255.
  std::pair<std::uint8_t, std::uint16_t> span{};
  Channel channel = Channel::Mail;
  json::Object extra;
  friend bool operator==(const Note&, const Note&) = default;
};
// The last entry has no name of its own: it gathers members that no other entry claims into
// `extra`, so an unknown member survives the round trip instead of being lost.
constexpr json::FieldForm kNoteFields[] = {
    json::field<&Note::text>("text").alias("body"),
    json::field<&Note::author>("author"),
    json::field<&Note::counts>("counts").defaulted().skip_if_empty(),
    json::field<&Note::details>("details").defaulted(),
    json::field<&Note::mentions>("mentions").defaulted(),
    json::field<&Note::urgent>("urgent").defaulted().skip_if_empty(),
    json::field<&Note::score>("score").defaulted(),
    json::field<&Note::shape>("shape").defaulted(),
    json::field<&Note::span>("span").defaulted(),
    json::field<&Note::channel>("channel").defaulted().skip_if_default(),
    json::rest<&Note::extra>(),
};
constexpr json::RecordForm kNote{"struct variant Msg::Note", kNoteFields};

struct Batch {
  std::string batch_id;
  Owner owner;
  // JSON member names are strings, so number keys such as 7 have to pass through text and back.
  std::map<std::uint64_t, std::string> by_row;
  std::map<std::uint32_t, Level> levels;
  std::set<std::string> tags;
  friend bool operator==(const Batch&, const Batch&) = default;
};
// The owner's members stand beside "batchId" rather than under an "owner" key, so the names in
// kOwnerFields must stay distinct from those listed here.
constexpr json::FieldForm kBatchFields[] = {
    json::field<&Batch::batch_id>("batchId"),
    json::flatten<&Batch::owner>(),
    json::field<&Batch::by_row>("byRow").defaulted(),
    json::field<&Batch::levels>("levels").defaulted().skip_if_empty(),
    json::field<&Batch::tags>("tags").defaulted(),
};
constexpr json::RecordForm kBatch{"struct variant Msg::Batch", kBatchFields};

struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};

// Lock comes first and is therefore what a default-constructed Msg holds. The variant list below
// keeps this same order.
struct Msg : std::variant<Lock, Note, Batch, Ping> {
  using variant::variant;
  friend bool operator==(const Msg&, const Msg&) = default;
};
constexpr json::VariantForm kMsgVariants[] = {
    json::variant("lock", "Lock", kLock),
    json::variant("note", "Note", kNote),
    json::variant("batch", "Batch", kBatch),
    json::unit_variant("ping", "Ping"),
};
// The tag sits among the payload's own members, as in {"kind":"ping"}, so no record used here may
// have a field named "kind".
constexpr json::UnionForm kMsg = json::union_form<Msg>("Msg", json::UnionStyle::Internal, "kind", kMsgVariants);
const json::UnionForm& json_form(std::type_identity<Msg>) { return kMsg; }

}  // namespace
}  // namespace tabrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tabrix::fuzz;
  // The size is passed along because the bytes have no terminator and may contain zeros.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Parsed once and handed to both unions, so their reading from a value starts from the same
  // tree, next to their own reading of the text.
  const std::optional<tabrix::core::json::Value> parsed = check_value(text);
  check_form<tabrix::core::BusMsg>(text, parsed);
  check_form<Msg>(text, parsed);
  return 0;
}
