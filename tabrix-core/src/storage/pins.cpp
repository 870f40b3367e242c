/*
 * Ties the members of `Pins` to their JSON names, for reading and writing through the one table
 * that `json_form` hands out.
 */
#include "tabrix-core/storage/pins.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using json::field;

// The two counters are defaulted but, unlike the lists above them, have no skip rule, so they are
// written even at their default value.
constexpr json::FieldForm kPinsFields[] = {
    field<&Pins::current>("current"),
    field<&Pins::latest>("latest").skip_if_empty(),
    field<&Pins::shares>("shares").defaulted().skip_if_empty(),
    field<&Pins::saved>("saved").defaulted().skip_if_empty(),
    field<&Pins::runs>("runs").defaulted().skip_if_empty(),
    field<&Pins::awaiting>("awaiting").defaulted().skip_if_empty(),
    // Documents written before these counters existed continue after the first version and
    // generation.
    field<&Pins::next_version>("nextVersion").defaulted(),
    field<&Pins::next_generation>("nextGeneration").defaulted(),
};
constexpr json::RecordForm kPins{"struct Pins", kPinsFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<Pins>) { return kPins; }

}  // namespace tabrix::core
