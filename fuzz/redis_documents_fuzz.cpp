// Any bytes as what the query store reads back from Redis, picked by the first byte: a session's
// record, a temp table's record, a running script's entry (each must come back unchanged from the
// text it is written again as, and be refused with a placed error), or a temp table's rows, taken
// as they are or packed first so that the rows reader is reached. Rows that unpack are packed
// again into bytes that unpack to the same rows.

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "form_checks.hpp"
#include "fuzz_support.hpp"
#include "query/session_records.hpp"
#include "query/temp_store.hpp"
#include "query/temp_table_rows.hpp"

namespace {

using namespace tabrix;
using fuzz::check;

template <class T>
void check_redis_form(std::string_view text) {
  fuzz::check_form<T>(text, fuzz::check_value(text));
}

void check_rows(std::string_view packed) {
  auto rows = api::unpack_temp_rows(packed);
  if (!rows) {
    check(!rows.error().empty());
    return;
  }
  const std::string again = api::pack_temp_rows(*rows);
  auto reread = api::unpack_temp_rows(again);
  check(reread.has_value() && *reread == *rows);
  check(api::pack_temp_rows(*reread) == again);
}

// The bytes as the JSON text of the rows, packed into one frame as the store packs its own.
void check_packed_rows(std::string_view text) {
  std::string packed(ZSTD_compressBound(text.size()), '\0');
  const std::size_t n = ZSTD_compress(packed.data(), packed.size(), text.data(), text.size(), 1);
  check(!ZSTD_isError(n));
  packed.resize(n);
  check_rows(packed);
}

using Check = void (*)(std::string_view);
constexpr Check kReads[] = {
    check_redis_form<api::SessionMeta>,
    check_redis_form<api::TempMeta>,
    check_redis_form<api::RunningEntry>,
    check_rows,
    check_packed_rows,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  kReads[data[0] % std::size(kReads)](fuzz::as_text(data + 1, size - 1));
  return 0;
}
