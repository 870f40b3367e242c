// The row decoder's per-column plans against the generic value decoder they stand in for: random
// descriptions of every kind and random values, well formed, malformed and cut short, decoded
// both ways over the same earlier value must agree value by value, need by need, error by error.

#include <gtest/gtest.h>

#include <random>

#include "tesmark/tds/codec/column_data/var_len.hpp"
#include "tesmark/tds/codec/tokens/result_tokens.hpp"

namespace tesmark {
namespace {

using PlanBytes = std::vector<std::uint8_t>;

// One decode step flattened into comparable fields. plan_outcome_of sets exactly one of consumed,
// need and error, and sets value together with consumed, so the defaulted comparison checks how
// the step ended as well as its numbers.
struct PlanOutcome {
  std::optional<std::size_t> consumed;
  std::optional<std::size_t> need;
  std::optional<TdsError> error;
  std::optional<ColumnValue> value;  ///< only when done: a need or an error leaves no meaning
  friend bool operator==(const PlanOutcome&, const PlanOutcome&) = default;
};

// The outcome holds copies, so later changes to into do not reach it. into is read only for a done
// step: whatever a stopped decoder wrote there takes no part in the comparison.
PlanOutcome plan_outcome_of(const DecodeStep<std::monostate>& step, const ColumnValue& into) {
  PlanOutcome out;
  if (step.done()) {
    out.consumed = step.consumed();
    out.value = into;
  } else if (const NeedBytes* need = step.need()) {
    out.need = need->total;
  } else {
    out.error = *step.error();
  }
  return out;
}

// Expects an outcome made by plan_outcome_of: value is read unchecked when consumed is set, and
// error is read unchecked when the other two are empty.
std::string plan_outcome_text(const PlanOutcome& o) {
  if (o.consumed) return fmt::format("done {} {}", *o.consumed, *o.value);
  if (o.need) return fmt::format("need {}", *o.need);
  return fmt::format("error {}", o.error->debug_text());
}

// All draws come from one engine seeded by the test, so a failing round can be repeated. Each draw
// moves the engine on: adding, removing or reordering one changes the cases after it.
class PlanRandom {
 public:
  explicit PlanRandom(std::uint32_t seed) : rng_(seed) {}
  // n must be at least 1. The bounds are inclusive, so below(8) gives 0 to 7, while an n of 0
  // would wrap n - 1 to the largest size_t.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool one_in(std::size_t n) { return below(n) == 0; }
  std::uint8_t byte() { return static_cast<std::uint8_t>(below(256)); }
  // Returns a reference into from, which must not be empty. Callers that pass a temporary vector
  // copy the element before the expression ends.
  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[below(from.size())];
  }
  void bytes(PlanBytes& out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(byte());
  }

  // A description of any kind, the planned ones most often, with declared lengths and scales
  // both sound and not.
  ColumnType type() {
    static const std::vector<FixedLenCode> fixed = {
        FixedLenCode::Null,     FixedLenCode::Int1,  FixedLenCode::Bit,   FixedLenCode::Int2,
        FixedLenCode::Int4,     FixedLenCode::Datetime4, FixedLenCode::Float4, FixedLenCode::Money,
        FixedLenCode::Datetime, FixedLenCode::Float8, FixedLenCode::Money4, FixedLenCode::Int8};
    static const std::vector<VarLenCode> var = {
        VarLenCode::Image,     VarLenCode::Text,       VarLenCode::Guid,       VarLenCode::Intn,
        VarLenCode::Daten,     VarLenCode::Timen,      VarLenCode::Datetime2,  VarLenCode::DatetimeOffsetn,
        VarLenCode::SSVariant, VarLenCode::NText,      VarLenCode::Bitn,       VarLenCode::Floatn,
        VarLenCode::Money,     VarLenCode::Datetimen,  VarLenCode::BigVarBin,  VarLenCode::BigVarChar,
        VarLenCode::BigBinary, VarLenCode::BigChar,    VarLenCode::NVarchar,   VarLenCode::NChar,
        VarLenCode::Udt,       VarLenCode::Xml,        VarLenCode::Decimaln,   VarLenCode::Numericn};
    static const std::vector<std::optional<Collation>> collations = {
        std::nullopt, Collation{0x0409, 52}, Collation{0x041E, 0}, Collation{0x0411, 0}, Collation{0x0409, 1}};
    // Values 0 to 6 select one family each, and 7 falls to the default, which draws from the whole
    // of var. Xml and Udt can therefore arrive as their own alternatives and as a VarLenContext.
    switch (below(8)) {
      case 0: return pick(fixed);
      // Precision runs from 0 to 38 and scale from 0 to 39, drawn separately, so a scale may
      // exceed its precision.
      case 1: return VarLenSizedPrecision{VarLenCode::Decimaln, 17, static_cast<std::uint8_t>(below(39)),
                                          static_cast<std::uint8_t>(below(40))};
      case 2: return XmlType{};
      case 3: return UdtInfo{};
      // 3 is not an integer width, so about one draw in five declares a length that no integer
      // has.
      case 4: return VarLenContext{VarLenCode::Intn, pick(std::vector<std::uint64_t>{1, 2, 4, 8, 3}), std::nullopt};
      case 5: return VarLenContext{VarLenCode::Datetime2, below(9), std::nullopt};
      case 6:
        return VarLenContext{pick(std::vector<VarLenCode>{VarLenCode::BigVarChar, VarLenCode::BigChar,
                                                          VarLenCode::NVarchar, VarLenCode::NChar}),
                             one_in(6) ? kPlpDeclaredLength : 1 + below(8000), pick(collations)};
      default: {
        const VarLenCode code = pick(var);
        return VarLenContext{code, below(3) == 0 ? below(20) : pick(std::vector<std::uint64_t>{4, 8, 16, 7, 0xFFFF}),
                             pick(collations)};
      }
    }
  }

  // A value for `type`: mostly of a length its prefix says, its body random (so texts meet bad
  // sequences and numbers any bits); sometimes any bytes at all.
  PlanBytes value(const ColumnType& type) {
    PlanBytes out;
    if (one_in(10)) {
      bytes(out, below(24));
      return out;
    }
    const auto* v = std::get_if<VarLenContext>(&type);
    // These kinds get a two-byte length when declared below the chunked marker. Declared with the
    // marker itself, they take the last branch of this function instead, and a chunked reader
    // meets arbitrary lengths.
    const bool text = v && (v->type == VarLenCode::BigVarChar || v->type == VarLenCode::BigChar ||
                            v->type == VarLenCode::NVarchar || v->type == VarLenCode::NChar) &&
                      v->len < kPlpDeclaredLength;
    if (text) {
      if (one_in(8)) return {0xFF, 0xFF};
      std::size_t n = below(24);
      // Clearing the lowest bit keeps UTF-16 text to whole two-byte units, 13 becoming 12. One
      // time in eight the mask is all ones, and an odd length can stay to test a split unit.
      if (v->type == VarLenCode::NVarchar || v->type == VarLenCode::NChar) n &= one_in(8) ? ~std::size_t{0} : ~std::size_t{1};
      out = {static_cast<std::uint8_t>(n), 0};
      // 0x20 plus 0 to 0x5E stays within printable ASCII; about a quarter of the bytes are left
      // fully random.
      for (std::size_t i = 0; i < n; ++i) out.push_back(one_in(4) ? byte() : static_cast<std::uint8_t>(0x20 + below(0x5F)));
      if ((v->type == VarLenCode::NVarchar || v->type == VarLenCode::NChar) && !one_in(4)) {
        // The body starts at index 2, after the length, so index 3 is the high byte of the first
        // little-endian unit. Zero there makes a unit below 0x100; 0xD8 makes it a high surrogate,
        // usually without its partner.
        for (std::size_t i = 3; i < out.size(); i += 2) out[i] = one_in(10) ? 0xD8 : 0;
      }
      return out;
    }
    // Fixed kinds have no length prefix. Eight bytes cover the widest of them, and for a narrower
    // one the surplus shows whether both decoders consume the same count.
    if (std::holds_alternative<FixedLenCode>(type)) {
      bytes(out, 8);
      return out;
    }
    if (std::holds_alternative<VarLenSizedPrecision>(type) ||
        (v && (v->type == VarLenCode::Decimaln || v->type == VarLenCode::Numericn))) {
      const std::uint8_t length = pick(std::vector<std::uint8_t>{0, 5, 9, 13, 17, 1, 4, 18});
      out.push_back(length);
      // The length counts the sign byte: 5 is followed by one sign byte and four bytes of
      // magnitude, and 0 has neither. A sign of 2 is neither of the two the wire defines.
      if (length > 0) out.push_back(pick(std::vector<std::uint8_t>{0, 1, 1, 2}));
      bytes(out, length > 0 ? length - 1 : 0);
      return out;
    }
    const std::uint8_t length = pick(std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 16, 9});
    out.push_back(length);
    bytes(out, length);
    return out;
  }

 private:
  std::mt19937 rng_;
};

// Each round fixes a type, its plan and one value, then feeds both decoders every prefix of that
// value, from nothing to the whole. A decoder that asks for a different total, or fails at a
// different point, is caught at the cut where it happens.
TEST(ColumnDecodePlan, AgreesWithTheGenericDecoderOnEveryKindAndEveryCut) {
  PlanRandom random(20261229);
  std::size_t done = 0;
  std::size_t refused = 0;
  for (int round = 0; round < 4000; ++round) {
    const ColumnType type = random.type();
    const ColumnDecodePlan plan = column_decode_plan(type);
    const ValueOptions options{.lenient_utf16 = random.one_in(3)};
    // The value written over is one the same column decoded before, or one of another kind.
    ColumnValue before = random.one_in(2) ? ColumnValue::of(std::string("earlier text")) : null_value_for_type(type);
    const PlanBytes bytes = random.value(type);
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
      const std::span<const std::uint8_t> given(bytes.data(), cut);
      // Each cut starts both decoders from a fresh copy of the same earlier value, so nothing
      // written during a shorter cut carries over to the next.
      ColumnValue generic_into = before;
      ColumnValue planned_into = before;
      const PlanOutcome generic = plan_outcome_of(decode_column_value_into(given, type, options, generic_into), generic_into);
      const PlanOutcome planned =
          plan_outcome_of(decode_planned_value_into(given, plan, type, options, planned_into), planned_into);
      ASSERT_EQ(planned, generic) << "round " << round << " cut " << cut << " of " << bytes.size() << ": planned "
                                  << plan_outcome_text(planned) << ", generic " << plan_outcome_text(generic);
      // Only the uncut value is counted. One that still asks for more bytes adds to neither
      // counter, so the two need not sum to the number of rounds.
      if (cut == bytes.size()) {
        done += generic.consumed.has_value();
        refused += generic.error.has_value();
        if (generic.consumed) before = *generic.value;
      }
    }
  }
  // The random values must reach both the values and the refusals of the kinds.
  EXPECT_GT(done, 1000u);
  EXPECT_GT(refused, 300u);
}

TEST(ColumnDecodePlan, RowsDecodedByThePlanMatchTheGenericRowsOverTheRowBefore) {
  PlanRandom random(7);
  for (int round = 0; round < 600; ++round) {
    std::vector<MetaDataColumn> columns(1 + random.below(7));
    for (MetaDataColumn& column : columns) column.base.ty = random.type();
    const RowDecodePlan plan = row_decode_plan(columns);
    ASSERT_EQ(plan.size(), columns.size());
    const bool with_null_bitmap = random.one_in(2);
    const ValueOptions options{};
    TokenRow generic_row;
    TokenRow planned_row;
    for (int row_index = 0; row_index < 3; ++row_index) {
      PlanBytes bytes;
      // One bit per column, rounded up to bytes; one to seven columns need one byte. The bits are
      // random, yet a value is appended for every column, so a column marked null leaves bytes
      // that the next one reads as its own.
      if (with_null_bitmap) random.bytes(bytes, (columns.size() + 7) / 8);
      for (const MetaDataColumn& column : columns) {
        const PlanBytes value = random.value(column.base.ty);
        bytes.insert(bytes.end(), value.begin(), value.end());
      }
      for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        const std::span<const std::uint8_t> given(bytes.data(), cut);
        TokenRow generic_into = generic_row;
        TokenRow planned_into = planned_row;
        const DecodeStep<std::monostate> generic =
            decode_row_values_into(given, columns, with_null_bitmap, options, generic_into);
        const DecodeStep<std::monostate> planned =
            decode_row_values_into(given, columns, plan, with_null_bitmap, options, planned_into);
        ASSERT_EQ(planned.done(), generic.done()) << "round " << round << " cut " << cut;
        if (generic.done()) {
          ASSERT_EQ(planned.consumed(), generic.consumed());
          ASSERT_EQ(planned_into, generic_into) << "round " << round << " cut " << cut;
          // Only a row decoded whole becomes the row before. If this one ends in a need or an
          // error, the next row is decoded over the last whole one, or over an empty row.
          if (cut == bytes.size()) {
            generic_row = generic_into;
            planned_row = planned_into;
          }
        } else if (generic.need()) {
          ASSERT_TRUE(planned.need()) << "round " << round << " cut " << cut;
          ASSERT_EQ(*planned.need(), *generic.need());
        } else {
          ASSERT_TRUE(planned.error()) << "round " << round << " cut " << cut;
          ASSERT_EQ(*planned.error(), *generic.error());
        }
      }
    }
  }
}

}  // namespace
}  // namespace tesmark
