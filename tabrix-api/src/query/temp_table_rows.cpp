#include "query/temp_table_rows.hpp"

#include <zstd.h>

#include <memory>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

#include "tabrix-core/json/sink.hpp"

namespace tabrix::api {
namespace {

constexpr int kTempRowsLevel = 3;
constexpr std::size_t kTempRowsOutBuffer = std::size_t{32} << 10;

void write_temp_cell(core::json::CompactSink& sink, const formula::FormulaValue& cell) {
  std::visit(
      [&sink](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          sink.null();
        } else if constexpr (std::is_same_v<V, double>) {
          sink.number(v);  // the sink writes NaN and the infinities as null
        } else if constexpr (std::is_same_v<V, std::string>) {
          sink.string(v);
        } else {
          sink.boolean(v);
        }
      },
      cell.v);
}

std::string temp_rows_json(const query::TempRows& rows) {
  std::string text;
  text.reserve(128);
  core::json::CompactSink sink(text);
  sink.begin_array();
  for (std::span<const query::Row> block : rows.blocks()) {
    for (const query::Row& row : block) {
      sink.begin_array();
      for (const formula::FormulaValue& cell : row) write_temp_cell(sink, cell);
      sink.end_array();
    }
  }
  sink.end_array();
  return text;
}

// With valid parameters the compressor fails only when it cannot allocate.
void check_zstd(std::size_t code) {
  if (ZSTD_isError(code)) throw std::bad_alloc();
}

}  // namespace

std::string pack_temp_rows(const query::TempRows& rows) {
  const std::string text = temp_rows_json(rows);
  const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  if (!cctx) throw std::bad_alloc();
  check_zstd(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kTempRowsLevel));
  check_zstd(ZSTD_CCtx_setPledgedSrcSize(cctx.get(), text.size()));
  std::string packed;
  std::string buffer(kTempRowsOutBuffer, '\0');
  ZSTD_inBuffer in{text.data(), text.size(), 0};
  for (;;) {
    ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
    const std::size_t left = ZSTD_compressStream2(cctx.get(), &out, &in, ZSTD_e_end);
    check_zstd(left);
    packed.append(buffer.data(), out.pos);
    if (left == 0) return packed;
  }
}

}  // namespace tabrix::api
