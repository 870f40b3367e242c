#include "drivers/sqlserver/sqlserver_definition_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvr::connect {
namespace sqlserver_definition_scan_test {

TEST(ScanProcedureDefaults, FindsTheParametersDeclaredWithADefault) {
  struct Case {
    const char* definition;
    std::vector<std::string> defaulted;
  };
  const Case cases[] = {
      {"CREATE PROCEDURE dbo.p @a int, @b date = NULL, @c varchar(10) = 'x' AS SELECT 1", {"@b", "@c"}},
      // The list's own parentheses go, the comma inside decimal(10,2) does not split.
      {"create proc p (@a decimal(10,2) = 1.5, @b int) as select 1", {"@a"}},
      {"ALTER PROC [p] @x int = 0 AS SELECT 1", {"@x"}},
      {"CREATE OR ALTER PROCEDURE p @x int = 0 OUTPUT, @y int WITH RECOMPILE AS SELECT 1", {"@x"}},
      // Names come back lower-cased, each time they are declared.
      {"CREATE PROCEDURE p @From date = NULL, @FROM int = 1 AS SELECT 1", {"@from", "@from"}},
      // An "as" at depth 1 (a cast in a default) does not end the list.
      {"CREATE PROCEDURE p @a int = CAST(1 AS int), @b int = 2 AS SELECT 1", {"@a", "@b"}},
      // Comments and strings neither split the list nor mark a default.
      {"CREATE PROCEDURE p @a int -- , @z int = 1\n, @b int /* = 3, @y int = 4 */ AS SELECT 1", {}},
      {"CREATE PROCEDURE p @a varchar(9) = 'x, @y = 1', @b int AS SELECT 1", {"@a"}},
      {"CREATE PROCEDURE p @a int /* outer /* inner */ , @y int = 1 */, @b int = 5 AS SELECT 1", {"@b"}},
      {"CREATE PROCEDURE p @a nvarchar(20) = N'it''s, @y = 1' AS SELECT 1", {"@a"}},
      {"CREATE PROCEDURE [we]]ird, @q = 1] @a int AS SELECT 1", {}},
      // An "as" quoted or commented out is not the body.
      {"CREATE PROCEDURE p @a varchar(5) = 'as', @b int = 1 /* as */ AS SELECT 1", {"@a", "@b"}},
      // Comments and strings before the header hide a header they hold.
      {"-- CREATE PROCEDURE q @z int = 1 AS\nCREATE PROCEDURE p @a int = 2 AS SELECT 1", {"@a"}},
      {"/* ALTER PROC q @z int = 1 AS */ CREATE PROC p @a int AS SELECT 1", {}},
      // No parameters, no procedure, no body.
      {"CREATE PROCEDURE dbo.p AS SELECT 1", {}},
      {"CREATE VIEW v AS SELECT a = 1", {}},
      {"CREATE PROCEDURE p @a int = 1", {}},
      {"CREATE PROCEDURE p (@a int = 1 AS SELECT 1", {}},
      {"", {}},
      // A piece without "@" and a lone "@" name nothing.
      {"CREATE PROCEDURE p @a int = 1, x = 2, @ = 3 AS SELECT 1", {"@a"}},
      // Unicode letters belong to names and keywords alike; a stray byte ends a name.
      {"CREATE PROCEDURE p @Größe int = 1, @b\xFFz int = 2 AS SELECT 1", {"@größe", "@b"}},
      // A string never closed runs to the end of the text.
      {"CREATE PROCEDURE p @a varchar(3) = 'x AS SELECT 1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definition);
    EXPECT_EQ(scan_procedure_defaults(c.definition), c.defaulted);
  }
}

}  // namespace sqlserver_definition_scan_test
}  // namespace qvr::connect
