/*
 * Runs one table of query texts through strip_trailing_semicolons, once per source listed in the
 * row. A text that dialects read differently has a row for each group of sources, so the same
 * semicolon can be a symbol in one row and part of a string or comment in another.
 */
#include "text/trailing_semicolons.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace qvr::connect {
namespace query_text_test {

using S = tabrix::core::SourceType;

// A source type added later has to be listed here too, or the shared rows will not cover it.
const std::vector<S> kEverySource = {S::SqlServer, S::PostgreSql, S::MySql, S::Oracle, S::Odbc};

struct StripRow {
  std::vector<S> sources;
  std::string_view text;
  std::string_view stripped;
};

TEST(StripTrailingSemicolons, OnlyTheTrailingRunOfSymbolsGoes) {
  // The cut falls before the first semicolon of the final run and takes later comments along, but
  // spaces before it stay: "SELECT 1 ;; -- end" gives "SELECT 1 ". With no such run, a closing
  // comment is kept.
  const std::vector<StripRow> rows = {
      {kEverySource, "SELECT 1;", "SELECT 1"},
      {kEverySource, "SELECT 1 ;; -- end", "SELECT 1 "},
      {kEverySource, "SELECT 1", "SELECT 1"},
      {kEverySource, "SELECT ';'", "SELECT ';'"},
      {kEverySource, ";", ""},
      {kEverySource, "", ""},
      {kEverySource, "  ", "  "},
      {kEverySource, "-- only a comment;", "-- only a comment;"},
      {kEverySource, "SELECT 1; SELECT 2;", "SELECT 1; SELECT 2"},
      {kEverySource, "SELECT 1; /* ; */ ;\n-- x\n", "SELECT 1"},
      {kEverySource, "SELECT 1 /* ; */", "SELECT 1 /* ; */"},
      {kEverySource, "SELECT 'a;", "SELECT 'a;"},
      {kEverySource, "SELECT 'é€';", "SELECT 'é€'"},
      {{S::PostgreSql}, "SELECT $$;$$;", "SELECT $$;$$"},
      {{S::SqlServer, S::MySql, S::Oracle, S::Odbc}, "SELECT $$;$$;", "SELECT $$;$$"},
      {{S::PostgreSql}, "SELECT $$;", "SELECT $$;"},
      {{S::SqlServer, S::MySql, S::Oracle, S::Odbc}, "SELECT $$;", "SELECT $$"},
      {{S::SqlServer}, "SELECT [a;];", "SELECT [a;]"},
      {{S::MySql}, "SELECT 1 # c;", "SELECT 1 # c;"},
      {{S::PostgreSql, S::SqlServer, S::Oracle, S::Odbc}, "SELECT 1 # c;", "SELECT 1 # c"},
      {{S::MySql}, "SELECT 'a\\';';", "SELECT 'a\\';'"},
  };
  for (const StripRow& row : rows) {
    for (const S source : row.sources)
      EXPECT_EQ(strip_trailing_semicolons(source, row.text), row.stripped)
          << "«" << row.text << "», source " << static_cast<int>(source);
  }
}

}  // namespace query_text_test
}  // namespace qvr::connect
