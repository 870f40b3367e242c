// The row decoder's per-column plans against the generic value decoder they stand in for: random
// descriptions of every kind and random values, well formed, malformed and cut short, decoded
// both ways over the same earlier value must agree value by value, need by need, error by error.

#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "tesmark/tds/codec/column_data/var_len.hpp"
#include "tesmark/tds/codec/tokens/result_tokens.hpp"
#include "tesmark/tds/codec/value_text.hpp"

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


// Equal, a NaN to a NaN of the same bits too.
bool same_value(const ColumnValue& a, const ColumnValue& b) {
  if (a == b) return true;
  const auto* fa = a.get_if<float>();
  const auto* fb = b.get_if<float>();
  if (fa && fb && *fa && *fb) return std::bit_cast<std::uint32_t>(**fa) == std::bit_cast<std::uint32_t>(**fb);
  const auto* da = a.get_if<double>();
  const auto* db = b.get_if<double>();
  if (da && db && *da && *db) return std::bit_cast<std::uint64_t>(**da) == std::bit_cast<std::uint64_t>(**db);
  return false;
}

// Rows taken by column give, value for value, the rows the row path takes, and the same cell texts;
// the one row they may stop before (that the row path takes) has an Intn of another width than
// declared. Batches are written over the batch before, of other columns too.
TEST(ColumnDecodePlan, RowsTakenByColumnAreTheRowsTakenAsRows) {
  PlanRandom random(96);
  RowBatch batch;
  std::size_t values_seen = 0;
  std::size_t stops_at_intn = 0;
  for (int round = 0; round < 400; ++round) {
    const ValueOptions options{.lenient_utf16 = random.one_in(3)};
    // A value the decoder takes, cut to what it takes; none after `tries` random ones.
    const auto taken_value = [&](const ColumnType& type, int tries) -> std::optional<PlanBytes> {
      for (int i = 0; i < tries; ++i) {
        PlanBytes value = random.value(type);
        ColumnValue scratch;
        const DecodeStep<std::monostate> step = decode_column_value_into(value, type, options, scratch);
        if (!step.done()) continue;
        value.resize(step.consumed());
        return value;
      }
      return std::nullopt;
    };
    // Columns of kinds that random values can fill.
    std::vector<MetaDataColumn> columns(1 + random.below(9));
    for (MetaDataColumn& column : columns) {
      do column.base.ty = random.type();
      while (!taken_value(column.base.ty, 30));
    }
    const RowDecodePlan plan = row_decode_plan(columns);
    for (int again = 0; again < 3; ++again) {
      PlanBytes bytes;
      const std::size_t row_count = 1 + random.below(40);
      for (std::size_t r = 0; r < row_count; ++r) {
        const bool with_null_bitmap = random.one_in(2);
        bytes.push_back(with_null_bitmap ? 0xD2 : 0xD1);
        const std::size_t bitmap_at = bytes.size();
        if (with_null_bitmap) {
          for (std::size_t b = 0; b < (columns.size() + 7) / 8; ++b) bytes.push_back(random.one_in(2) ? 0 : random.byte());
        }
        for (std::size_t c = 0; c < columns.size(); ++c) {
          const MetaDataColumn& column = columns[c];
          if (with_null_bitmap && (bytes[bitmap_at + c / 8] >> (c % 8) & 1) != 0) continue;
          const auto* v = std::get_if<VarLenContext>(&column.base.ty);
          if (v && v->type == VarLenCode::NVarchar && v->len < kPlpDeclaredLength && random.one_in(4)) {
            // Texts longer than the random values, ASCII or not.
            const std::size_t units = random.below(300);
            bytes.push_back(static_cast<std::uint8_t>(2 * units));
            bytes.push_back(static_cast<std::uint8_t>(2 * units >> 8));
            const bool ascii = random.one_in(2);
            for (std::size_t u = 0; u < units; ++u) {
              bytes.push_back(static_cast<std::uint8_t>(0x20 + random.below(0x5F)));
              bytes.push_back(ascii || !random.one_in(5) ? 0 : static_cast<std::uint8_t>(1 + random.below(0xD0)));
            }
            continue;
          }
          // Mostly values the decoder takes, now and then any.
          const PlanBytes value =
              random.one_in(200) ? random.value(column.base.ty)
                                 : taken_value(column.base.ty, 200).value_or(random.value(column.base.ty));
          bytes.insert(bytes.end(), value.begin(), value.end());
        }
      }
      // The row path, a row at a time: each row's values and where it starts.
      std::vector<TokenRow> rows;
      std::vector<std::size_t> starts{0};
      for (;;) {
        TokenRow row;
        std::size_t one = 0;
        const std::size_t took =
            decode_whole_rows_into(std::span(bytes).subspan(starts.back()), columns, plan, options,
                                   std::span<TokenRow>(&row, 1), one);
        if (one == 0) break;
        rows.push_back(std::move(row));
        starts.push_back(starts.back() + took);
      }
      // By column, as a reader takes batches: a row a batch stops before is read by the row path.
      const std::size_t max = random.one_in(4) ? 1 + random.below(row_count) : row_count;
      for (std::size_t at = 0; at < rows.size();) {
        const std::size_t took =
            decode_whole_rows_into(std::span(bytes).subspan(starts[at]), columns, plan, options, batch, max);
        ASSERT_LE(batch.count, std::min(rows.size() - at, max)) << "round " << round;
        ASSERT_EQ(took, starts[at + batch.count] - starts[at]) << "round " << round;
        ASSERT_EQ(batch.columns.size(), columns.size());
        for (std::size_t r = 0; r < batch.count; ++r) {
          const TokenRow& want = rows[at + r];
          for (std::size_t c = 0; c < columns.size(); ++c) {
            ASSERT_TRUE(same_value(batch.value(r, c), want.data[c]))
                << fmt::format("round {} row {} column {}: {} against {}", round, at + r, c, batch.value(r, c),
                               want.data[c]);
            ASSERT_EQ(batch.is_null(r, c), want.data[c].is_null());
            ASSERT_EQ(batch.value_text(r, c), column_value_text(want.data[c]));
            ++values_seen;
          }
        }
        at += batch.count;
        if (batch.count == max || at == rows.size()) continue;
        bool other_width = false;
        for (std::size_t c = 0; c < columns.size(); ++c) {
          other_width |= plan[c].step == ColumnDecodePlan::Step::Intn && rows[at].data[c].kind() != plan[c].kind;
        }
        ASSERT_TRUE(other_width) << "round " << round << ": stopped before row " << at;
        ++stops_at_intn;
        ++at;
      }
    }
  }
  EXPECT_GT(values_seen, 10000u);
  EXPECT_GT(stops_at_intn, 0u);
}

}  // namespace
}  // namespace tesmark
