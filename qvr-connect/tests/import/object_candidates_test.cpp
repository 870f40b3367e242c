/*
 * Pins which object names a typed text can stand for under each source type, and in what order.
 * One table feeds a connection and a text to object_candidates and compares the full list; a
 * second feeds texts that are no name and compares the whole error. connection_of, in and bare
 * only build the inputs and the expected names, so the rules lie in the tables.
 */
#include "qvr-connect/import/object_candidates.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qvr::connect {
namespace object_candidates_test {

namespace core = tabrix::core;
using core::SourceType;

// The defaults matter: an empty database leaves MySQL without a schema to try, and a default
// credential does the same for Oracle, which takes its schema from the user name.
core::Connection connection_of(SourceType kind, std::string database = {}, core::Credential credential = {}) {
  core::Connection connection;
  connection.settings.source_type = kind;
  connection.settings.database = std::move(database);
  connection.credential = std::move(credential);
  return connection;
}

ObjectName in(std::string schema, std::string name) { return ObjectName{std::move(schema), std::move(name)}; }
// No schema is std::nullopt, which is not the same as an empty schema name.
ObjectName bare(std::string name) { return ObjectName{std::nullopt, std::move(name)}; }

TEST(ObjectCandidates, ByDialectAndTypedText) {
  struct Case {
    core::Connection connection;
    std::string text;
    std::vector<ObjectName> candidates;
  };
  const core::Connection sql_server = connection_of(SourceType::SqlServer);
  const core::Connection postgres = connection_of(SourceType::PostgreSql);
  // PostgreSQL's unquoted Sales shows the order: default schema before no schema, and within each
  // the typed spelling before the folded one. For sales the two spellings are equal, so four
  // candidates shrink to two; quotes switch the folding off. Oracle folds to upper case, the user
  // name included.
  const Case cases[] = {
      {sql_server, "EXEC LoadSales @Day = 1;", {in("dbo", "LoadSales"), bare("LoadSales")}},
      {sql_server, "dbo.Orders", {in("dbo", "Orders")}},
      {sql_server, "exec dbo.Orders;", {in("dbo", "Orders")}},
      {sql_server, "  ExEcUtE \t dbo.Orders ;;  ", {in("dbo", "Orders")}},
      // The keyword alone is too short to strip and is the name.
      {sql_server, "exec", {in("dbo", "exec"), bare("exec")}},
      {sql_server, "[my table]", {in("dbo", "my table"), bare("my table")}},
      // Quoted parts keep their white space and their doubled closers; arguments after them are
      // dropped as after a plain name.
      {sql_server, "EXEC [dbo].[Load Sales] @Day = 1;", {in("dbo", "Load Sales")}},
      {sql_server, "dbo.[a ]] b] @x", {in("dbo", "a ] b")}},
      {postgres, "\"My \"\"T\"\" \" 1, 2", {in("public", "My \"T\" "), bare("My \"T\" ")}},
      // Arguments end the name at any Unicode white space, not only ASCII.
      {sql_server, "Load\xE3\x80\x80@a = 1", {in("dbo", "Load"), bare("Load")}},
      {postgres, "Sales", {in("public", "Sales"), in("public", "sales"), bare("Sales"), bare("sales")}},
      {postgres, "sales", {in("public", "sales"), bare("sales")}},
      {postgres, "\"Sales\"", {in("public", "Sales"), bare("Sales")}},
      {postgres, "Hr.\xC3\x89quipe", {in("Hr", "\xC3\x89quipe"), in("hr", "\xC3\xA9quipe")}},
      {connection_of(SourceType::Oracle, {}, core::PasswordCredential{"scott"}), "orders",
       {in("scott", "orders"), in("SCOTT", "ORDERS"), bare("orders"), bare("ORDERS")}},
      // Without a user name Oracle has no default schema.
      {connection_of(SourceType::Oracle), "orders", {bare("orders"), bare("ORDERS")}},
      {connection_of(SourceType::MySql, "shop"), "Orders", {in("shop", "Orders"), bare("Orders")}},
      {connection_of(SourceType::MySql), "Orders", {bare("Orders")}},
      {connection_of(SourceType::MySql, "shop"), "`x`", {in("shop", "`x`"), bare("`x`")}},
      {connection_of(SourceType::Odbc), "Sales", {bare("Sales")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto candidates = object_candidates(c.connection, c.text);
    ASSERT_TRUE(candidates.has_value()) << candidates.error().message;
    // Comparing the whole vectors checks order and count too, so a repeated candidate fails as a
    // missing one does.
    EXPECT_EQ(*candidates, c.candidates);
  }
}

TEST(ObjectCandidates, MalformedNamesQuoteTheTrimmedText) {
  const core::Connection sql_server = connection_of(SourceType::SqlServer);
  struct Case {
    std::string text;
    std::string message;
  };
  // The message quotes the text with only its outer white space gone: "  a.b.c ; " is shown as
  // "a.b.c ;", with the semicolon that a valid name would lose, and EXEC stays too.
  const Case cases[] = {
      {"  a.b.c ; ", "\"a.b.c ;\" is not a table, view or procedure name."},
      {"", "\"\" is not a table, view or procedure name."},
      {" ; ", "\";\" is not a table, view or procedure name."},
      {"EXEC [dbo]x @a", "\"EXEC [dbo]x @a\" is not a table, view or procedure name."},
      {"\"unclosed", "\"\"unclosed\" is not a table, view or procedure name."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto candidates = object_candidates(sql_server, c.text);
    ASSERT_FALSE(candidates.has_value());
    EXPECT_EQ(candidates.error(), connect_error(ConnectorErrorKind::invalidInput, c.message));
  }
}

}  // namespace object_candidates_test
}  // namespace qvr::connect
