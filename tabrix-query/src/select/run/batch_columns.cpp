/*
 * Supplies the data side of batch evaluation: a byte-wise test for prefixes, suffixes and
 * substrings, a table giving each distinct text a small id, and columns read by row whatever form
 * they are stored in. RunTexts is an open-addressing hash table whose ids index texts, hashes and
 * shorts_ alike; a Texts column stores those ids and finds its strings through them. Clearing the
 * table starts the ids over, so its epoch changes too.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <string_view>
#include <utility>

#include "batch_evaluation.hpp"
#include "tabrix-core/text/text.hpp"

namespace tabrix::query {

// A CONTAINS over a longer text is left to the function: a search is worth doing in place only
// over short texts.
constexpr std::size_t kAsciiContainsBytes = 256;

// The part must come in already lowered, as only the text's bytes are lowered here. No value means
// the test was not decided. Ends on "Tabrix" with "ix" compares from byte 4.
std::optional<bool> ascii_part_test(PartTest test, std::string_view text, std::string_view part) {
  // Whether the text's bytes from `at` on, lowered, begin with `part`.
  const auto equal_lowered = [&](std::size_t at) {
    for (std::size_t i = 0; i < part.size(); ++i) {
      if (core::ascii_lower(text[at + i]) != part[i]) return false;
    }
    return true;
  };
  switch (test) {
    case PartTest::Starts:
      return text.size() >= part.size() && equal_lowered(0);
    case PartTest::Ends:
      return text.size() >= part.size() && equal_lowered(text.size() - part.size());
    case PartTest::Contains: {
      // Searched where it stands, each place tested by its first byte lowered.
      if (text.size() > kAsciiContainsBytes) return std::nullopt;
      if (part.size() > text.size()) return false;
      // Answered before part[0] is read, which an empty part doesn't have.
      if (part.empty()) return true;
      const char first = part[0];
      for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
        if (core::ascii_lower(text[i]) == first && equal_lowered(i)) return true;
      }
      return false;
    }
  }
  return std::nullopt;
}

// ---- RunTexts ----

namespace {
std::atomic<std::uint32_t> g_text_epochs{0};

// Relaxed order is enough: callers need distinct numbers, not an ordering of other memory.
std::uint32_t next_text_epoch() noexcept {
  // 0 is what a reader's memo holds before it has read anything.
  std::uint32_t e = g_text_epochs.fetch_add(1, std::memory_order_relaxed) + 1;
  while (e == 0) e = g_text_epochs.fetch_add(1, std::memory_order_relaxed) + 1;
  return e;
}
}  // namespace

RunTexts::RunTexts() : epoch_(next_text_epoch()) {}

void RunTexts::grow() {
  std::vector<std::uint64_t> old = std::move(slots_);
  // The size stays a power of two (64, 128, 256), which the mask relies on.
  slots_.assign(std::max<std::size_t>(64, old.size() * 2), 0);
  const std::size_t mask = slots_.size() - 1;
  for (const std::uint64_t s : old) {
    if (s == 0) continue;
    // The low half of a slot is id + 1, so 0 can mean free. The texts are already distinct, so the
    // first free slot will do.
    const auto id = static_cast<std::uint32_t>(s) - 1;
    std::size_t at = hashes[id] & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = s;
  }
}

// Needs a free slot, found after any growth. The vectors are pushed together because the id
// indexes each of them.
std::uint32_t RunTexts::add_at(std::size_t at, const std::string* text, const Probe& p) {
  const auto id = static_cast<std::uint32_t>(texts.size());
  texts.push_back(text);
  hashes.push_back(p.hash);
  shorts_.push_back(Short{p.head, p.tail, p.size});
  slots_[at] = (static_cast<std::uint64_t>(p.hash >> 32) << 32) | (std::uint64_t{id} + 1);
  return id;
}

std::uint32_t RunTexts::intern(const std::string& text, const Probe& p) {
  // Kept at most half full, so probing can end at a free slot: with 32 texts in 64 slots, the next
  // call grows to 128. Must come before slot_of, as growing moves the slots.
  if (2 * (texts.size() + 1) > slots_.size()) grow();
  const std::size_t at = slot_of(text, p);
  if (slots_[at] != 0) return static_cast<std::uint32_t>(slots_[at]) - 1;
  // Only the address is kept, so the caller's string must outlive its use here.
  return add_at(at, &text, p);
}

std::uint32_t RunTexts::intern(const std::string& text, std::size_t hash) {
  Probe p = probe(text);
  p.hash = hash;
  return intern(text, p);
}

std::pair<std::uint32_t, bool> RunTexts::intern_copy(std::string_view text, const Probe& p) {
  if (2 * (texts.size() + 1) > slots_.size()) grow();
  const std::size_t at = slot_of(text, p);
  if (slots_[at] != 0) return {static_cast<std::uint32_t>(slots_[at]) - 1, false};
  // Held by pointer so that its address in texts stays good when owned grows.
  owned.push_back(std::make_unique<std::string>(text));
  return {add_at(at, owned.back().get(), p), true};
}

std::pair<std::uint32_t, bool> RunTexts::intern_copy(std::string_view text, std::size_t hash) {
  Probe p = probe(text);
  p.hash = hash;
  return intern_copy(text, p);
}

void RunTexts::clear() {
  texts.clear();
  owned.clear();
  hashes.clear();
  shorts_.clear();
  std::fill(slots_.begin(), slots_.end(), 0);
  // Ids start again at 0, so anything remembered under the old epoch must no longer match.
  epoch_ = next_text_epoch();
}

// ---- BatchColumn ----

std::size_t BatchColumn::size() const noexcept {
  switch (form) {
    case Form::Numbers: return numbers.size();
    case Form::Truth: return truth.size();
    case Form::Texts: return text_ids.size();
    case Form::Values: break;
  }
  return values.size();
}

FormulaValue BatchColumn::value(std::size_t i) const {
  switch (form) {
    case Form::Numbers: return blank[i] != 0 ? FormulaValue::blank() : FormulaValue::number(numbers[i]);
    case Form::Truth: return FormulaValue::boolean(truth[i] != 0);
    case Form::Texts:
      return text_ids[i] == RunTexts::kNoText ? FormulaValue::blank() : FormulaValue::text(*texts->texts[text_ids[i]]);
    case Form::Values: break;
  }
  return values[i];
}

bool BatchColumn::truthy(std::size_t i) const {
  switch (form) {
    // Blank, zero and NaN all count as false, decided without building a FormulaValue.
    case Form::Numbers: return blank[i] == 0 && numbers[i] != 0 && !std::isnan(numbers[i]);
    case Form::Truth: return truth[i] != 0;
    case Form::Texts: return text_ids[i] != RunTexts::kNoText && formula::formula_truthy(value(i));
    case Form::Values: break;
  }
  return formula::formula_truthy(values[i]);
}

BatchScratch::BatchScratch() = default;
BatchScratch::~BatchScratch() = default;

}  // namespace tabrix::query
