#include "tesmark/date_time.hpp"

fmt::format_context::iterator fmt::formatter<tesmark::DateTime>::format(const tesmark::DateTime& v,
                                                                         fmt::format_context& ctx) const {
  return fmt::format_to(ctx.out(), "DateTime {{ days: {}, seconds_fragments: {} }}", v.days, v.seconds_fragments);
}

fmt::format_context::iterator fmt::formatter<tesmark::SmallDateTime>::format(const tesmark::SmallDateTime& v,
                                                                              fmt::format_context& ctx) const {
  return fmt::format_to(ctx.out(), "SmallDateTime {{ days: {}, seconds_fragments: {} }}", v.days,
                        v.seconds_fragments);
}
