// Printed text reads back as the tree it came from, and printing that tree again gives the same
// text: over the parser's own test scripts, the fuzz corpus, scripts that once printed text of
// another meaning, and trees and texts made at random.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/tree_dump.hpp"
#include "print/printer.hpp"
#include "tabrix-query/syntax/parser.hpp"

namespace tabrix::query {
namespace {

using testing::dump;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> corpus_file(std::string_view name) {
  std::string text = read_file(std::filesystem::path(TABRIX_TEST_DATA) / "print" / name);
  if (text.ends_with('\n')) text.pop_back();
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t cut = text.find("\n<<>>\n", at);
    out.push_back(text.substr(at, cut == std::string::npos ? std::string::npos : cut - at));
    if (cut == std::string::npos) return out;
    at = cut + 6;
  }
}

std::string print_all(const std::vector<Statement>& statements) {
  std::string out;
  for (const Statement& s : statements) {
    if (!out.empty()) out += ";\n";
    out += print_statement(s);
  }
  return out;
}

/// Checks that `statements` print as a script that parses to the same tree and prints the same.
void expect_round_trip(const std::vector<Statement>& statements, std::string_view origin) {
  const std::string printed = print_all(statements);
  auto again = parse_script_text(printed);
  ASSERT_TRUE(again) << origin << "\nprinted:\n" << printed << "\nerror: " << again.error().message;
  EXPECT_EQ(dump(*again), dump(statements)) << origin << "\nprinted:\n" << printed;
  EXPECT_EQ(print_all(*again), printed) << origin;
}

/// Checks that `e`, read from the formula `text`, prints as a formula that parses to the same tree
/// and prints the same.
void expect_formula_round_trip(const Expr& e, std::string_view text) {
  const std::string printed = print_expr(e);
  auto again = parse_query_formula(printed);
  ASSERT_TRUE(again) << text << "\nprinted: " << printed << "\nerror: " << again.error().message;
  EXPECT_EQ(dump(*again), dump(e)) << text << "\nprinted: " << printed;
  EXPECT_EQ(print_expr(*again), printed) << text;
}

void expect_script_round_trip(std::string_view script) {
  for (const Batch& batch : parse_script(script))
    if (batch.result) expect_round_trip(*batch.result, script);
}

TEST(PrintRoundTrip, ParserTestScripts) {
  for (const std::string& script : corpus_file("parser_scripts.txt")) expect_script_round_trip(script);
  for (const std::string& text : corpus_file("parser_formulas.txt")) {
    if (auto e = parse_query_formula(text)) expect_formula_round_trip(*e, text);
  }
}

TEST(PrintRoundTrip, FuzzCorpus) {
  const auto folder = std::filesystem::path(TABRIX_TEST_DATA) / ".." / ".." / ".." / "fuzz" / "corpus" / "qvql";
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    expect_script_round_trip(read_file(entry.path()));
}

TEST(PrintRoundTrip, NamesAndValuesThatNeedCare) {
  const std::string_view scripts[] = {
      // "]" inside brackets, and names the brackets cannot carry but a text can.
      "SELECT [a]]b], x AS [c]]] FROM [f]]].[d]]s] AS [t]]]",
      "SELECT 1 AS ' lead', 2 AS \"'open\" FROM 'trail ' AS ' x ' JOIN \"a]b\" AS 'y]' ON 1",
      "SELECT [ 'q]' ], ['a']]b] FROM ['x]y'] AS [\"z\"]",
      "UPDATE ' t ' SET [x]]] = 1",
      "DELETE FROM ' s ' WHERE TRUE",
      "INSERT INTO 'tab ' ([a]]]) VALUES (1)",
      "DELETE FROM ' t ' JOIN #k AS k ON 1",
      "EXEC [r]]x].[y]] z] @a = [' ]', 2]",
      // Qualifiers that would read as something else bare.
      "SELECT 'TRUE'[a], 'false'[b], '#a b'[c], '#t'[d]",
      // A text with a "]" after a first element that is no text, which a bracket cannot hold.
      "SELECT 1 WHERE x IN [1, 'a]b'] -- '",
      // Line breaks inside texts and names of a subquery keep their value.
      "SELECT 1 FROM (SELECT 'a\nb' AS [c\nd] FROM t) AS s",
      // Values where a "[" would start a list literal, and arguments that would read as named.
      "SET @x = a + 1",
      "SET @x = (a)",
      "DECLARE @d NUMBER = (a) * 2",
      "EXEC r (@a = 1), @a = 1 AND b",
      // Numbers beyond a double's range.
      "SELECT 1e999, [x] IN [-1e999, 1e999]",
      "SET @x = [-1e400]",
  };
  for (std::string_view script : scripts) {
    auto parsed = parse_script_text(script);
    ASSERT_TRUE(parsed) << script << ": " << parsed.error().message;
    expect_round_trip(*parsed, script);
  }
}

// Operands that the parser reads bare where a parenthesis would change the tree: before "(" it
// reads NOT as the function, so the operand of a NOT must print bare wherever its text was bare.
TEST(PrintRoundTrip, OperatorsThatNeedCare) {
  const std::string_view formulas[] = {
      "2 ^ NOT a = b IS NULL",
      "NOT a = b IS NULL",
      "NOT a = b IN (1) = c",
      "NOT a IS NULL + 1",
      "NOT a IN (1) * 2 ^ 3",
      "NOT x IN (1) IN (2) BETWEEN 1 AND 2",
      "NOT a BETWEEN 1 AND 2 = c IS NOT NULL",
      "NOT a BETWEEN 1 AND 2 BETWEEN b AND c",
      "NOT a & b BETWEEN c AND d IS NULL",
      "NOT -a ^ b IS NULL",
      "NOT a ^ -b ^ c = d",
      "NOT NOT a = b IS NOT NULL",
      "NOT a * b IS NULL ^ 2",
      "a OR NOT b AND c IS NULL",
      "a + (NOT b) + c",
      "-a ^ b * c",
      "(-a) ^ b",
      "x BETWEEN NOT a AND b",
      "a = b = c IS NULL = d",
      "a IS NULL IS NOT NULL IN (TRUE)",
      "NOT (a) IS NULL",
      "NOT (a OR b) = c",
  };
  for (std::string_view text : formulas) {
    auto e = parse_query_formula(text);
    ASSERT_TRUE(e) << text << ": " << e.error().message;
    expect_formula_round_trip(*e, text);
  }
}

// ---- Random texts over the grammar's operators ----
//
// What the parser reads from text is exactly the set of trees that must read back, so texts made
// at random (those that parse) test the printer against the parser itself rather than against a
// second statement of its rules.

class TextMaker {
 public:
  explicit TextMaker(std::uint32_t seed) : random_(seed) {}

  std::string expr(int depth) {
    if (depth <= 0) return pick_of(kAtoms);
    switch (pick(10)) {
      case 0:
        return pick_of(kAtoms);
      case 1:
        return "(" + expr(depth - 1) + ")";
      case 2:
        return "NOT " + expr(depth - 1);
      case 3:
        return "- " + expr(depth - 1);  // "--" would start a comment
      case 4:
      case 5:
      case 6:
        return expr(depth - 1) + " " + pick_of(kOperators) + " " + expr(depth - 1);
      case 7:
        return expr(depth - 1) + pick_of(kTests);
      case 8:
        return expr(depth - 1) + (pick(2) == 0 ? " BETWEEN " : " NOT BETWEEN ") + expr(depth - 1) + " AND " +
               expr(depth - 1);
      default:
        return pick_of(kCalls) + "(" + expr(depth - 1) + ")";
    }
  }

 private:
  static constexpr std::string_view kAtoms[] = {"[a]", "b", "1", "2.5", "\"t\"", "@v", "TRUE", "NULL", "o[c]"};
  static constexpr std::string_view kOperators[] = {"OR", "AND", "=", "<>", "<", ">=", "&", "+", "-", "*", "/", "^"};
  static constexpr std::string_view kTests[] = {" IS NULL", " IS NOT NULL", " IN (1, [b])", " NOT IN [1, 2]", " IN @v"};
  static constexpr std::string_view kCalls[] = {"NOT ", "SUM", "LEFT"};

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  template <std::size_t N>
  std::string pick_of(const std::string_view (&list)[N]) {
    return std::string(list[pick(static_cast<int>(N))]);
  }

  std::mt19937 random_;
};

TEST(PrintRoundTrip, RandomTexts) {
  TextMaker maker(20250101);
  int parsed = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = maker.expr(4);
    auto e = parse_query_formula(text);
    if (!e) continue;
    ++parsed;
    expect_formula_round_trip(*e, text);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(parsed, 1500);  // most texts parse, so the loop tests what it means to
}

// ---- Random trees of the shapes the parser makes ----

class TreeMaker {
 public:
  explicit TreeMaker(std::uint32_t seed) : random_(seed) {}

  Expr expr(int depth) {
    const int kind = depth <= 0 ? pick(5) : pick(12);
    switch (kind) {
      case 0:
        return at(expr::Number{number()});
      case 1:
        return at(expr::Text{pick_of(kTexts)});
      case 2:
        return at(expr::Boolean{pick(2) == 0});
      case 3:
        return at(expr::Field{qualifier(), pick_of(kNames)});
      case 4:
        return at(expr::Variable{pick_of(kWords)});
      case 5: {
        // Before "(" the parser reads NOT as the function, never as the operator.
        Expr arg = expr(depth - 1);
        if (pick(2) == 0) return at(expr::Unary{"-", box(std::move(arg))});
        if (print_operand(arg, 3).starts_with('(')) {
          std::vector<Expr> args;
          args.push_back(std::move(arg));
          return at(expr::Call{"NOT", std::move(args)});
        }
        return at(expr::Unary{"NOT", box(std::move(arg))});
      }
      case 6:
      case 7:
        return at(expr::Binary{pick_of(kOperators), box(expr(depth - 1)), box(expr(depth - 1))});
      case 8: {
        std::vector<Expr> args;
        for (int i = pick(3); i > 0; --i) args.push_back(expr(depth - 1));
        return at(expr::Call{pick_of(kCalls), std::move(args)});
      }
      case 9:
        return at(expr::In{box(expr(depth - 1)), box(in_list(depth - 1)), pick(2) == 0});
      case 10:
        return at(expr::Between{box(expr(depth - 1)), box(expr(depth - 1)), box(expr(depth - 1)),
                                pick(2) == 0});
      default:
        return at(expr::IsNull{box(expr(depth - 1)), pick(2) == 0});
    }
  }

  Statement statement() {
    switch (pick(7)) {
      case 0:
        return {stmt::SetVariable{pick_of(kWords), value()}};
      case 1: {
        stmt::Exec e{Exec{ReplayName{folder(), pick_of(kNames)}, {}}};
        for (int i = pick(3); i > 0; --i)
          e.exec.args.push_back(Argument{pick(2) == 0 ? std::optional(pick_of(kWords)) : std::nullopt, value()});
        return {std::move(e)};
      }
      case 2: {
        std::optional<std::string> f = folder();
        stmt::Update u{target::Dataset{f, f ? pick_of(kNames) : pick_of(kTextNames)}, {}, std::nullopt,
                       std::nullopt};
        u.assignments.push_back(Assignment{pick_of(kNames), expr(2)});
        if (pick(2) == 0) u.where = expr(2);
        return {std::move(u)};
      }
      case 3: {
        stmt::Insert i{target::Temp{pick_of(kWords)}, {pick_of(kNames)}, insert_source::Values{}};
        std::vector<Expr> row;
        row.push_back(expr(2));
        std::get<insert_source::Values>(i.source).rows.push_back(std::move(row));
        return {std::move(i)};
      }
      default:
        return {stmt::Query{query(2)}};
    }
  }

 private:
  static constexpr std::string_view kNames[] = {
      "Qty", "order", "a]b", "]", "my name", "'q'", "\"a]\"", "Stra\u00DFe", "x y]]", "it's",
      "[x", "a--b", "/*c*/", "2x", "_", "'a']b", "\"x\"\"]\"",
  };
  // Names that also come from quoted texts, white space at either end included.
  static constexpr std::string_view kTextNames[] = {"Sales", " lead", "trail ", "'open", "a]b", "", "go"};
  static constexpr std::string_view kWords[] = {"a", "x1", "_n", "Gr\u00F6\u00DFe"};
  static constexpr std::string_view kTexts[] = {"", "it's", "say \"hi\"", "a]b", "[x]", "--", "\n"};
  static constexpr std::string_view kQualifiers[] = {"o", "TRUE", "#t", "#a b", "my t", "order", "", "'"};
  static constexpr std::string_view kOperators[] = {"OR", "AND", "=", "<>", "<", "<=", ">", ">=",
                                                    "&", "+", "-", "*", "/", "^"};
  static constexpr std::string_view kCalls[] = {"SUM", "IF", "LEFT", "BLANK", "COUNTROWS"};

  template <class Node>
  static Expr at(Node node) {
    return Expr(std::move(node), 0, 0);
  }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  template <std::size_t N>
  std::string pick_of(const std::string_view (&list)[N]) {
    return std::string(list[pick(static_cast<int>(N))]);
  }
  double number() {
    const double values[] = {0, 1, 2.5, 1e21, 1.5e-7, 123456789, 1e300 * 1e300};
    return values[pick(7)];
  }
  std::optional<std::string> qualifier() {
    if (pick(2) == 0) return std::nullopt;
    return pick_of(kQualifiers);
  }
  std::optional<std::string> folder() {
    if (pick(2) == 0) return std::nullopt;
    return pick_of(kNames);
  }
  Expr literal() {
    switch (pick(5)) {
      case 0:
        return at(expr::Number{pick(2) == 0 ? number() : -number()});
      case 1:
        return at(expr::Text{pick_of(kTexts)});
      case 2:
        return at(expr::Boolean{true});
      case 3:
        return at(expr::Call{"BLANK", {}});
      default:
        return at(expr::Variable{pick_of(kWords)});
    }
  }
  Expr array(int size) {
    std::vector<Expr> items;
    // The array reader finds the closing "]" by the lexer's bracket rule, which follows quotes
    // only when the first item is a text: arrays of other first items hold no "]" in their texts.
    for (int i = 0; i < size; ++i) {
      Expr item = literal();
      if (const auto* t = std::get_if<expr::Text>(&item.node);
          t != nullptr && i > 0 && !std::holds_alternative<expr::Text>(items.front().node) &&
          t->value.find(']') != std::string::npos)
        item = at(expr::Text{"x"});
      items.push_back(std::move(item));
    }
    return at(expr::Array{std::move(items)});
  }
  Expr in_list(int depth) {
    switch (pick(3)) {
      case 0:
        return at(expr::Variable{pick_of(kWords)});
      case 1:
        return array(pick(4));
      default: {
        std::vector<Expr> items;
        items.push_back(expr(depth));
        items.push_back(expr(depth));
        return at(expr::Array{std::move(items)});
      }
    }
  }
  Expr value() { return pick(2) == 0 ? array(pick(3)) : expr(2); }

  TableRef table(int depth) {
    TableRef t;
    const int kind = depth <= 0 ? pick(2) : pick(3);
    if (kind == 0) {
      std::optional<std::string> f = folder();
      t.source = source::Dataset{f, f ? pick_of(kNames) : pick_of(kTextNames)};
    } else if (kind == 1) {
      t.source = source::Temp{pick_of(kWords)};
    } else {
      t.source = source::Subquery{std::make_unique<Query>(query(depth - 1))};
    }
    if (kind == 2 || pick(2) == 0) t.alias = pick(2) == 0 ? pick_of(kNames) : pick_of(kTextNames);
    return t;
  }

  Select select(int depth, bool first) {
    Select s;
    s.distinct = pick(2) == 0;
    if (pick(2) == 0) s.top = static_cast<std::uint64_t>(pick(100));
    for (int i = pick(3) + 1; i > 0; --i) {
      switch (pick(4)) {
        case 0:
          s.items.push_back(SelectItem{item::Star{}});
          break;
        case 1:
          s.items.push_back(SelectItem{item::AliasStar{pick(2) == 0 ? "#t" : pick_of(kNames)}});
          break;
        default: {
          std::optional<std::string> alias;
          if (pick(2) == 0) alias = pick_of(kTextNames);
          s.items.push_back(SelectItem{item::Value{expr(2), alias}});
        }
      }
    }
    if (first && pick(4) == 0) s.into = pick_of(kWords);
    if (pick(4) != 0) {
      s.from = From{table(depth), {}};
      for (int i = pick(3); i > 0; --i)
        s.from->joins.push_back(Join{static_cast<JoinKind>(pick(3)), table(depth), expr(2)});
    }
    if (pick(2) == 0) s.where = expr(3);
    if (pick(3) == 0) s.group_by.push_back(expr(1));
    if (pick(3) == 0) s.having = expr(2);
    if (pick(3) == 0) s.order_by.push_back(OrderItem{expr(1), pick(2) == 0});
    return s;
  }

  Query query(int depth) {
    Query q;
    q.first = select(depth, true);
    for (int i = pick(3) == 0 ? pick(2) + 1 : 0; i > 0; --i)
      q.rest.push_back(SetBlock{static_cast<SetOperator>(pick(3)), select(depth, false)});
    if (!q.rest.empty()) {
      q.first.order_by.clear();
      for (SetBlock& b : q.rest) b.select.order_by.clear();
      if (pick(2) == 0) q.order_by.push_back(OrderItem{expr(1), true});
    }
    return q;
  }

  std::mt19937 random_;
};

TEST(PrintRoundTrip, RandomTrees) {
  TreeMaker maker(20240305);
  for (int i = 0; i < 400; ++i) {
    std::vector<Statement> statements;
    statements.push_back(maker.statement());
    expect_round_trip(statements, "tree " + std::to_string(i));
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace tabrix::query
