// The row decoder's per-column plans against the generic value decoder they stand in for: random
// descriptions of every kind and random values, well formed, malformed and cut short, decoded
// both ways over the same earlier value must agree value by value, need by need, error by error.

#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "tds/codec/column_data/var_len.hpp"
#include "tesmark/tds/codec/tokens/result_tokens.hpp"

namespace tesmark {
namespace {

using PlanBytes = std::vector<std::uint8_t>;

struct PlanOutcome {
  std::optional<std::size_t> consumed;
  std::optional<std::size_t> need;
  std::optional<TdsError> error;
  std::optional<ColumnValue> value;  ///< only when done: a need or an error leaves no meaning
  friend bool operator==(const PlanOutcome&, const PlanOutcome&) = default;
};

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

std::string plan_outcome_text(const PlanOutcome& o) {
  if (o.consumed) return fmt::format("done {} {}", *o.consumed, *o.value);
  if (o.need) return fmt::format("need {}", *o.need);
  return fmt::format("error {}", o.error->debug_text());
}

class PlanRandom {
 public:
  explicit PlanRandom(std::uint32_t seed) : rng_(seed) {}
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool one_in(std::size_t n) { return below(n) == 0; }
  std::uint8_t byte() { return static_cast<std::uint8_t>(below(256)); }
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
    switch (below(8)) {
      case 0: return pick(fixed);
      case 1: return VarLenSizedPrecision{VarLenCode::Decimaln, 17, static_cast<std::uint8_t>(below(39)),
                                          static_cast<std::uint8_t>(below(40))};
      case 2: return XmlType{};
      case 3: return UdtInfo{};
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
    const bool text = v && (v->type == VarLenCode::BigVarChar || v->type == VarLenCode::BigChar ||
                            v->type == VarLenCode::NVarchar || v->type == VarLenCode::NChar) &&
                      v->len < kPlpDeclaredLength;
    if (text) {
      if (one_in(8)) return {0xFF, 0xFF};
      std::size_t n = below(24);
      if (v->type == VarLenCode::NVarchar || v->type == VarLenCode::NChar) n &= one_in(8) ? ~std::size_t{0} : ~std::size_t{1};
      out = {static_cast<std::uint8_t>(n), 0};
      for (std::size_t i = 0; i < n; ++i) out.push_back(one_in(4) ? byte() : static_cast<std::uint8_t>(0x20 + below(0x5F)));
      if ((v->type == VarLenCode::NVarchar || v->type == VarLenCode::NChar) && !one_in(4)) {
        for (std::size_t i = 3; i < out.size(); i += 2) out[i] = one_in(10) ? 0xD8 : 0;
      }
      return out;
    }
    if (std::holds_alternative<FixedLenCode>(type)) {
      bytes(out, 8);
      return out;
    }
    if (std::holds_alternative<VarLenSizedPrecision>(type) ||
        (v && (v->type == VarLenCode::Decimaln || v->type == VarLenCode::Numericn))) {
      const std::uint8_t length = pick(std::vector<std::uint8_t>{0, 5, 9, 13, 17, 1, 4, 18});
      out.push_back(length);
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
      ColumnValue generic_into = before;
      ColumnValue planned_into = before;
      const PlanOutcome generic = plan_outcome_of(decode_column_value_into(given, type, options, generic_into), generic_into);
      const PlanOutcome planned =
          plan_outcome_of(decode_planned_value_into(given, plan, type, options, planned_into), planned_into);
      ASSERT_EQ(planned, generic) << "round " << round << " cut " << cut << " of " << bytes.size() << ": planned "
                                  << plan_outcome_text(planned) << ", generic " << plan_outcome_text(generic);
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

// A value as `PlanRandom::value` makes it, or for a wide text column one of any length up to 300
// units, all ASCII or not (accented letters, lone and paired surrogates), so that every path of
// the text writer and every tail of its vectors is met.
PlanBytes row_value(PlanRandom& random, const ColumnType& type) {
  const auto* v = std::get_if<VarLenContext>(&type);
  const bool wide = v && (v->type == VarLenCode::NVarchar || v->type == VarLenCode::NChar) &&
                    v->len < kPlpDeclaredLength;
  if (!wide || random.one_in(2)) return random.value(type);
  const std::size_t units = random.below(301);
  PlanBytes out = {static_cast<std::uint8_t>(2 * units), static_cast<std::uint8_t>(2 * units >> 8)};
  const bool ascii = !random.one_in(3);
  for (std::size_t i = 0; i < units; ++i) {
    if (ascii || !random.one_in(6)) {
      out.insert(out.end(), {static_cast<std::uint8_t>(random.below(0x80)), 0});
    } else {
      out.insert(out.end(), {random.byte(), random.pick(std::vector<std::uint8_t>{0x00, 0x01, 0xD8, 0xDC, 0x4E})});
    }
  }
  return out;
}

// The same values, a float by its bits (a NaN is not equal to itself).
bool same_values(const std::vector<ColumnValue>& a, const std::vector<ColumnValue>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    const auto* x = a[i].get_if<double>();
    const auto* y = b[i].get_if<double>();
    const auto* xf = a[i].get_if<float>();
    const auto* yf = b[i].get_if<float>();
    if (x && y && *x && *y && std::bit_cast<std::uint64_t>(**x) == std::bit_cast<std::uint64_t>(**y)) continue;
    if (xf && yf && *xf && *yf && std::bit_cast<std::uint32_t>(**xf) == std::bit_cast<std::uint32_t>(**yf)) continue;
    return false;
  }
  return true;
}

std::string values_text(const std::vector<ColumnValue>& values) {
  std::string out;
  for (const ColumnValue& value : values) out += fmt::format("{} ", value);
  return out;
}

TEST(ColumnDecodePlan, RowsTakenByTheBatchAreTheRowsTheGenericDecoderReads) {
  PlanRandom random(96);
  // Kept from round to round, so rows are written over rows of other column lists and kinds.
  std::vector<TokenRow> batch(4);
  std::size_t taken = 0;
  std::size_t refused = 0;
  std::size_t cut = 0;
  for (int round = 0; round < 1500; ++round) {
    const ValueOptions options{.lenient_utf16 = random.one_in(3)};
    // A value the generic decoder takes whole, drawn a few times; empty when none was.
    const auto sound_value = [&](const ColumnType& type) {
      for (int again = 0; again < 8; ++again) {
        PlanBytes value = row_value(random, type);
        ColumnValue alone;
        const DecodeStep<std::monostate> step = decode_column_value_into(value, type, options, alone);
        if (step.done() && step.consumed() == value.size()) return std::optional<PlanBytes>(std::move(value));
      }
      return std::optional<PlanBytes>();
    };
    // Most column lists hold only descriptions some value is taken for.
    const bool sound_columns = !random.one_in(8);
    std::vector<MetaDataColumn> columns(1 + random.below(random.one_in(8) ? 20 : 6));
    for (MetaDataColumn& column : columns) {
      do {
        column.base.ty = random.type();
      } while (sound_columns && !sound_value(column.base.ty));
    }
    const RowDecodePlan plan = row_decode_plan(columns);
    PlanBytes bytes;
    const std::size_t row_count = 1 + random.below(6);
    for (std::size_t r = 0; r < row_count; ++r) {
      const bool with_null_bitmap = random.one_in(2);
      bytes.push_back(with_null_bitmap ? 0xD2 : 0xD1);
      const std::size_t bitmap_at = bytes.size();
      if (with_null_bitmap) {
        for (std::size_t i = 0; i < (columns.size() + 7) / 8; ++i) {
          bytes.push_back(random.one_in(3) ? 0 : random.one_in(3) ? 0xFF : random.byte());
        }
      }
      // Most rows hold only values the generic decoder takes (drawn again until it does, a few
      // times), the others any values.
      const bool sound = !random.one_in(12);
      for (std::size_t i = 0; i < columns.size(); ++i) {
        if (with_null_bitmap && (bytes[bitmap_at + i / 8] >> (i % 8) & 1) != 0) continue;
        std::optional<PlanBytes> value = sound ? sound_value(columns[i].base.ty) : std::nullopt;
        if (!value) value = row_value(random, columns[i].base.ty);
        bytes.insert(bytes.end(), value->begin(), value->end());
      }
    }
    // What follows the rows: another token, nothing, or the last row cut short.
    if (random.one_in(3)) {
      bytes.insert(bytes.end(), {0xFD, 0x10, 0x00});
    } else if (random.one_in(2) && !bytes.empty()) {
      bytes.resize(bytes.size() - 1 - random.below(std::min<std::size_t>(bytes.size(), 12)));
    }
    const std::span<const std::uint8_t> all(bytes);
    std::size_t at = 0;
    for (;;) {
      const std::size_t max = 1 + random.below(batch.size());
      std::size_t count = 0;
      const std::size_t took =
          decode_whole_rows_into(all.subspan(at), columns, plan, options, std::span(batch).first(max), count);
      ASSERT_LE(count, max);
      std::size_t row_at = at;
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_TRUE(all[row_at] == 0xD1 || all[row_at] == 0xD2) << "round " << round;
        TokenRow generic;
        const DecodeStep<std::monostate> step =
            decode_row_values_into(all.subspan(row_at + 1), columns, all[row_at] == 0xD2, options, generic);
        ASSERT_TRUE(step.done()) << "round " << round << " row at " << row_at;
        ASSERT_TRUE(same_values(batch[i].data, generic.data))
            << "round " << round << " row at " << row_at << ": batch " << values_text(batch[i].data) << ", generic "
            << values_text(generic.data);
        row_at += 1 + step.consumed();
      }
      ASSERT_EQ(at + took, row_at) << "round " << round;
      taken += count;
      at = row_at;
      if (count == max) continue;
      // Stopped short: at the end, at another token, or at a row that is not all there, holds a
      // value refused or takes no bytes.
      if (at < all.size() && (all[at] == 0xD1 || all[at] == 0xD2)) {
        TokenRow generic;
        const DecodeStep<std::monostate> step =
            decode_row_values_into(all.subspan(at + 1), columns, all[at] == 0xD2, options, generic);
        ASSERT_FALSE(step.done() && step.consumed() != 0) << "round " << round << " stopped before a whole row";
        refused += step.error() != nullptr;
        cut += step.need() != nullptr;
      }
      break;
    }
  }
  // The random rows must reach both the rows taken and each reason to stop.
  EXPECT_GT(taken, 2000u);
  EXPECT_GT(refused, 300u);
  EXPECT_GT(cut, 150u);
}

// A plan that was never made holds no steps, not even the end of a row of no columns.
TEST(ColumnDecodePlan, APlanNeverMadeTakesNoRow) {
  const PlanBytes bytes{0xD1, 0xD1, 0xD2, 0xFD};
  const RowDecodePlan never_made;
  std::vector<TokenRow> batch(4);
  std::size_t count = 9;
  EXPECT_EQ(decode_whole_rows_into(bytes, {}, never_made, ValueOptions{}, batch, count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(decode_whole_row_values_into(std::span(bytes).subspan(1), {}, never_made, false, ValueOptions{}, batch[0]),
            0u);
  // Made for no columns, the same bytes are rows of no values, which the batch does not take.
  const RowDecodePlan made = row_decode_plan({});
  EXPECT_EQ(decode_whole_rows_into(bytes, {}, made, ValueOptions{}, batch, count), 0u);
}

}  // namespace
}  // namespace tesmark
