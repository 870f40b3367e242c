#include "print/printer.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <variant>

#include "syntax/parser_state.hpp"
#include "syntax/token_reader.hpp"
#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/utf8.hpp"
#include "syntax/literal_list.hpp"
#include "tabrix-query/syntax/parser.hpp"

namespace tabrix::query {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

/// The name in brackets as the lexer reads it back, or none when no bracket form gives it: the
/// lexer trims white space, and inside a name that starts with a quote it skips to the matching
/// quote, so a "]" there stays single and an unclosed quote never ends.
std::optional<std::string> bracket_form(std::string_view name) {
  std::u32string chars;
  for (std::size_t p = 0; p < name.size();) {
    const core::utf8::Unit unit = core::utf8::decode(name.substr(p));
    chars.push_back(unit.well_formed ? unit.value : U'\uFFFD');
    p += unit.size;
  }
  if (!chars.empty() &&
      (core::is_white_space(chars.front()) || core::is_white_space(chars.back())))
    return std::nullopt;
  const bool quote_aware = !chars.empty() && (chars.front() == '\'' || chars.front() == '"');
  std::string out = "[";
  char32_t open_quote = 0;
  for (const char32_t c : chars) {
    if (open_quote != 0) {
      if (c == open_quote) open_quote = 0;
    } else if (quote_aware && (c == '\'' || c == '"')) {
      open_quote = c;
    } else if (c == ']') {
      out += ']';
    }
    core::utf8::append(out, c);
  }
  if (open_quote != 0) return std::nullopt;
  return out + "]";
}

bool plain_identifier(std::string_view name) {
  if (name.empty()) return false;
  const char first = name.front();
  if (!((first | 0x20) >= 'a' && (first | 0x20) <= 'z') && first != '_') return false;
  for (const char c : name)
    if (!(((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return !is_reserved_word(name);
}

/// A name where the grammar takes a quoted text as well: bracketed when brackets carry it,
/// otherwise as a text.
std::string name_or_text(std::string_view name) {
  if (plain_identifier(name)) return std::string(name);
  if (auto bracketed = bracket_form(name)) return std::move(*bracketed);
  return quote_text(name, '"');
}

/// A field name, always bracketed.
std::string field_name(std::string_view name) {
  if (auto bracketed = bracket_form(name)) return std::move(*bracketed);
  return "[" + std::string(name) + "]";  // no form reads back as this name
}

/// "#" and a word as the lexer reads a temp table name.
bool temp_word(std::string_view text) {
  if (text.size() < 2 || text.front() != '#') return false;
  for (std::size_t p = 1; p < text.size();) {
    const core::utf8::Unit unit = core::utf8::decode(text.substr(p));
    if (!unit.well_formed || !detail::continues_word(unit.value)) return false;
    p += unit.size;
  }
  return true;
}

/// A number as the lexer reads it back. Infinity comes from literals beyond a double's range, so
/// it prints as one ("Infinity" would read as a column).
std::string number_text(double value) {
  if (std::isinf(value)) return value > 0 ? "1e999" : "-1e999";
  return core::format_number(value);
}

bool is_blank_call(const Expr& e) {
  const auto* call = std::get_if<expr::Call>(&e.node);
  return call != nullptr && call->name == "BLANK" && call->args.empty();
}

/// A list literal's element: what the array reader takes inside "[" … "]".
bool literal_element(const Expr& e) {
  return std::holds_alternative<expr::Number>(e.node) || std::holds_alternative<expr::Text>(e.node) ||
         std::holds_alternative<expr::Boolean>(e.node) ||
         std::holds_alternative<expr::Variable>(e.node) || is_blank_call(e);
}

std::string joined(const std::vector<Expr>& list, std::string_view separator,
                   std::string (*print)(const Expr&)) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += separator;
    out += print(list[i]);
  }
  return out;
}

// An array's elements one by one, those of a literal list made as nodes only while printed.
std::string joined_elements(const expr::Array& a, std::string_view separator, std::string (*print)(const Expr&)) {
  if (!a.literals) return joined(a.items, separator, print);
  std::string out;
  for (std::size_t i = 0; i < a.literals->size(); ++i) {
    if (i > 0) out += separator;
    out += print(a.literals->element(i));
  }
  return out;
}

bool every_element(const expr::Array& a, bool (*test)(const Expr&)) {
  if (!a.literals) return std::ranges::all_of(a.items, test);
  for (std::size_t i = 0; i < a.literals->size(); ++i)
    if (!test(a.literals->element(i))) return false;
  return true;
}

std::string operand0(const Expr& e) { return print_operand(e, 0); }

/// Whether the lexer's bracket rule (quotes followed only when the text after "[" starts with
/// one, "]]" outside them as one "]") ends a list literal at its own last "]": a text with a "]"
/// after a first element that is no text would end it early.
bool lexed_as_one_bracket(std::string_view text) {
  const bool quote_aware = text.size() > 1 && (text[1] == '\'' || text[1] == '"');
  char open_quote = 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (open_quote != 0) {
      if (c == open_quote) open_quote = 0;
    } else if (quote_aware && (c == '\'' || c == '"')) {
      open_quote = c;
    } else if (c == ']') {
      if (i + 1 < text.size() && text[i + 1] == ']') {
        ++i;
        continue;
      }
      return i + 1 == text.size();
    }
  }
  return false;
}

std::string in_list_text(const Expr& list) {
  if (const auto* v = std::get_if<expr::Variable>(&list.node)) return "@" + v->name;
  if (const auto* a = std::get_if<expr::Array>(&list.node)) {
    if (every_element(*a, literal_element)) {
      std::string text = print_value_list(list);
      if (lexed_as_one_bracket(text)) return text;
    }
    return print_expr(list);
  }
  std::vector<std::string> text;
  push_parenthesized_text(text, list);
  return std::move(text.back());
}

/// A statement value (SET, a default, an EXEC argument). The parser reads a value that starts
/// with "[" as a list literal, so any other expression that would print so goes in parentheses.
std::string statement_value(const Expr& e) {
  std::string text = print_value_list(e);
  if (!std::holds_alternative<expr::Array>(e.node) && text.starts_with('[')) return "(" + text + ")";
  return text;
}

/// Whether `text` starts as "@name =", which EXEC reads as a named argument.
bool reads_as_named_argument(std::string_view text) {
  if (!text.starts_with('@')) return false;
  std::size_t i = 1;
  while (i < text.size() && text[i] != ' ') ++i;
  return text.substr(i).starts_with(" = ");
}

std::string print_order_items(const std::vector<OrderItem>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += print_operand(items[i].expr, 0);
    if (items[i].desc) out += " DESC";
  }
  return out;
}

std::string print_anded_conditions(const std::vector<const Expr*>& conditions) {
  std::vector<std::string> parts;
  for (const Expr* condition : conditions) push_parenthesized_text(parts, *condition);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? " AND " : "") + parts[i];
  return out;
}

std::string print_select_at(const Select& select, PrintContext& context, const std::string& nl);
std::string print_query_at(const Query& query, PrintContext& context, const std::string& nl);

// Layout line breaks carry the indentation of their subquery level with them (`nl` is "\n" and
// the indentation); a line break inside a text or a name is part of its value and stays as it is.
std::string print_table_source(const TableRef& table, PrintContext& context, const std::string& nl) {
  std::string out = std::visit(
      Overloaded{
          [](const source::Dataset& d) {
            return d.folder ? print_dotted_name(d.folder, d.name) : name_or_text(d.name);
          },
          [](const source::Temp& t) { return "#" + t.name; },
          [&](const source::Subquery& s) {
            const std::string inner_nl = nl + "    ";
            const std::string inner = s.query ? print_query_at(*s.query, context, inner_nl) : "SELECT ";
            return "(" + inner_nl + inner + nl + ")";
          },
      },
      table.source);
  if (table.alias) out += " AS " + name_or_text(*table.alias);
  return out;
}

const char* join_word(JoinKind kind) {
  switch (kind) {
    case JoinKind::Left:
      return "LEFT JOIN";
    case JoinKind::Full:
      return "FULL JOIN";
    case JoinKind::Inner:
      break;
  }
  return "JOIN";
}

std::string print_from(const From& from, const std::vector<ExtraCondition>& extras,
                       PrintContext& context, const std::string& nl) {
  std::string out = print_table_source(from.table, context, nl);
  for (std::size_t j = 0; j < from.joins.size(); ++j) {
    const Join& join = from.joins[j];
    out += nl;
    out += join_word(join.kind);
    out += " " + print_table_source(join.table, context, nl) + " ON ";
    std::vector<const Expr*> conditions{&join.on};
    for (const ExtraCondition& extra : extras)
      if (extra.kind == ExtraConditionKind::JoinOn && extra.join == j + 1)
        conditions.push_back(&extra.expr);
    out += conditions.size() == 1 ? print_operand(join.on, 0) : print_anded_conditions(conditions);
  }
  return out;
}

std::string print_select_items(const std::vector<SelectItem>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::visit(
        Overloaded{
            [](const item::Star&) { return std::string("*"); },
            [](const item::AliasStar& a) {
              return (temp_word(a.alias) ? a.alias : quote_name(a.alias)) + ".*";
            },
            [](const item::Value& v) {
              std::string text = print_operand(v.expr, 0);
              if (v.alias) text += " AS " + name_or_text(*v.alias);
              return text;
            },
        },
        items[i].node);
  }
  return out;
}

std::string print_target(const Target& target) {
  return std::visit(Overloaded{
                        [](const target::Temp& t) { return "#" + t.name; },
                        [](const target::Dataset& d) {
                          return d.folder ? print_dotted_name(d.folder, d.name) : name_or_text(d.name);
                        },
                        [](const target::Alias& a) { return name_or_text(a.name); },
                    },
                    target);
}

std::string print_param(const Param& param) {
  std::string out = "@" + param.name + " " + type_name_text(param.type);
  if (param.default_value) out += " = " + statement_value(*param.default_value);
  return out;
}

std::string print_params(const std::vector<Param>& params) {
  std::string out;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += ", ";
    out += print_param(params[i]);
  }
  return out;
}

std::string print_exec(const Exec& exec) {
  std::string out = "EXEC " + print_dotted_name(exec.replay.folder, exec.replay.name);
  for (std::size_t i = 0; i < exec.args.size(); ++i) {
    out += i == 0 ? " " : ", ";
    const Argument& arg = exec.args[i];
    std::string value = statement_value(arg.value);
    if (arg.name) {
      out += "@" + *arg.name + " = " + value;
    } else {
      out += reads_as_named_argument(value) ? "(" + value + ")" : value;
    }
  }
  return out;
}

std::string print_values_rows(const std::vector<std::vector<Expr>>& rows) {
  std::string out = "VALUES ";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ", ";
    out += "(" + joined(rows[i], ", ", operand0) + ")";
  }
  return out;
}

std::string print_assignments(const std::vector<Assignment>& assignments) {
  std::string out;
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    if (i > 0) out += ", ";
    out += field_name(assignments[i].column) + " = " + print_operand(assignments[i].value, 0);
  }
  return out;
}

std::string where_line(const std::optional<Expr>& where) {
  return where ? "\nWHERE " + print_operand(*where, 0) : std::string();
}

std::string print_create_replay(const stmt::CreateReplay& replay, PrintContext& context) {
  if (!replay.text.empty()) return replay.text;
  std::string out = "CREATE ";
  if (replay.or_alter) out += "OR ALTER ";
  out += "REPLAY " + print_dotted_name(replay.name.folder, replay.name.name);
  if (!replay.params.empty()) out += " (" + print_params(replay.params) + ")";
  out += "\nAS\nBEGIN\n";
  for (const Statement& s : replay.body) out += print_statement(s, context) + ";\n";
  return out + "END";
}

}  // namespace

std::string quote_name(std::string_view name) {
  if (plain_identifier(name)) return std::string(name);
  return field_name(name);
}

std::string print_dotted_name(const std::optional<std::string>& folder, std::string_view name) {
  if (!folder) return quote_name(name);
  return quote_name(*folder) + "." + quote_name(name);
}

std::string quote_text(std::string_view text, char quote) {
  std::string out(1, quote);
  for (const char c : text) {
    if (c == quote) out += quote;
    out += c;
  }
  out += quote;
  return out;
}

int binding_strength(const Expr& e) noexcept {
  return std::visit(
      Overloaded{
          [](const expr::Number& n) { return n.value < 0 ? 8 : 10; },
          [](const expr::Unary& u) { return u.op == "NOT" ? 3 : 8; },
          [](const expr::Binary& b) {
            if (b.op == "OR") return 1;
            if (b.op == "AND") return 2;
            if (b.op == "&") return 5;
            if (b.op == "+" || b.op == "-") return 6;
            if (b.op == "*" || b.op == "/") return 7;
            if (b.op == "^") return 9;
            return 4;
          },
          [](const expr::In&) { return 4; },
          [](const expr::Between&) { return 4; },
          [](const expr::IsNull&) { return 4; },
          [](const auto&) { return 10; },
      },
      e.node);
}

namespace {

std::string print_leading_chain(const Expr& e, int minimum);

}  // namespace

std::string print_operand(const Expr& e, int minimum) {
  if (binding_strength(e) < minimum) return "(" + print_expr(e) + ")";
  return print_leading_chain(e, minimum);
}

namespace {

// A missing child (a tree built by hand) prints as nothing rather than failing.
std::string child_operand(const std::unique_ptr<Expr>& child, int minimum) {
  return child ? print_operand(*child, minimum) : std::string();
}

/// The operand printed first, before any text of the node's own: the left of a binary operator,
/// the value IN, BETWEEN and IS NULL test. The parser builds a run of these operators as a tree
/// as deep as the run is long along exactly this operand, so printing walks it with a loop.
/// Null for other nodes; the child itself, which may be missing, for these.
const std::unique_ptr<Expr>* leading_operand(const Expr& e) noexcept {
  if (const auto* b = std::get_if<expr::Binary>(&e.node)) return &b->left;
  if (const auto* in = std::get_if<expr::In>(&e.node)) return &in->arg;
  if (const auto* b = std::get_if<expr::Between>(&e.node)) return &b->arg;
  if (const auto* n = std::get_if<expr::IsNull>(&e.node)) return &n->arg;
  return nullptr;
}

/// How strongly the open end of `e`'s text takes what follows it, when something does: the right
/// operand of a binary operator and the high bound of BETWEEN go on past the end of their own
/// text over any stronger operator (over "^" always), and so do the operands of a sign and of
/// NOT. None for a text that nothing after it can join (a name, a call, IN's list, IS NULL).
std::optional<int> open_end(const Expr& e) noexcept {
  if (std::holds_alternative<expr::Binary>(e.node) || std::holds_alternative<expr::Unary>(e.node))
    return binding_strength(e);
  if (const auto* n = std::get_if<expr::Number>(&e.node); n != nullptr && n->value < 0) return binding_strength(e);
  if (std::holds_alternative<expr::Between>(e.node)) return 4;
  return std::nullopt;
}

/// Whether `operand`, printed bare as the leading operand of `e`, ends where `e`'s own text
/// starts: whether what the parser reads after it, `e`'s operator or test, stays outside it.
bool ends_before(const Expr& operand, const Expr& e) noexcept {
  const std::optional<int> open = open_end(operand);
  if (!open) return true;
  if (const auto* b = std::get_if<expr::Binary>(&e.node)) return b->op != "^" && binding_strength(e) <= *open;
  return *open >= 4;  // a test follows operands that bind at least as strongly as a comparison
}

/// What follows the leading operand of `e`: the operator and its right operand, the list, the
/// bounds, or the null test.
std::string after_leading_operand(const Expr& e) {
  if (const auto* b = std::get_if<expr::Binary>(&e.node)) {
    // A right operand binds more strongly than its operator, except under "^", which groups to
    // the right.
    const int strength = binding_strength(e);
    return " " + b->op + " " + child_operand(b->right, b->op == "^" ? strength : strength + 1);
  }
  if (const auto* in = std::get_if<expr::In>(&e.node))
    return (in->negated ? " NOT IN " : " IN ") + (in->list ? in_list_text(*in->list) : std::string("()"));
  if (const auto* b = std::get_if<expr::Between>(&e.node))
    return (b->negated ? " NOT BETWEEN " : " BETWEEN ") + child_operand(b->low, 5) + " AND " +
           child_operand(b->high, 5);
  const auto& n = std::get<expr::IsNull>(e.node);
  return n.negated ? " IS NOT NULL" : " IS NULL";
}

/// `e`, which binds at least as strongly as `minimum`, and the chain of leading operands below
/// it: every "(" that the chain needs first, then the node at its foot, then each node's own text
/// upwards, closing its operand's parenthesis first.
///
/// The parser reads a run of these operators in one loop that takes every operator binding at
/// least as strongly as where the run stands (`minimum`; inside parentheses, any). So a leading
/// operand goes in parentheses only when that loop would not take it bare, or when its open end
/// would take in the operator after it; nowhere else, since before "(" the parser reads NOT as
/// the function, so the operand of a NOT that starts with a needless "(" reads as another tree.
std::string print_leading_chain(const Expr& e, int minimum) {
  std::vector<const Expr*> chain{&e};
  const Expr* foot = nullptr;
  for (;;) {
    const std::unique_ptr<Expr>* next = leading_operand(*chain.back());
    if (next == nullptr) {
      foot = chain.back();
      chain.pop_back();
      break;
    }
    if (*next == nullptr) break;
    chain.push_back(next->get());
  }
  if (chain.empty()) return print_expr(e);
  // Whether the operand of chain[i] stands in parentheses, decided from the top down, since a
  // parenthesis opens a run that takes any operator.
  std::vector<bool> wrapped(chain.size(), false);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const Expr* operand = i + 1 < chain.size() ? chain[i + 1] : foot;
    if (operand == nullptr) continue;
    wrapped[i] = binding_strength(*operand) < minimum || !ends_before(*operand, *chain[i]);
    if (wrapped[i]) minimum = 0;
  }
  std::string out;
  for (std::size_t i = 0; i < chain.size(); ++i)
    if (wrapped[i]) out += '(';
  if (foot != nullptr) out += print_expr(*foot);
  for (std::size_t i = chain.size(); i-- > 0;) {
    if (wrapped[i]) out += ')';
    out += after_leading_operand(*chain[i]);
  }
  return out;
}

}  // namespace

std::string print_expr(const Expr& e) {
  if (leading_operand(e) != nullptr) return print_leading_chain(e, 0);
  auto operand = child_operand;
  return std::visit(
      Overloaded{
          [](const expr::Number& n) { return number_text(n.value); },
          [](const expr::Text& t) { return quote_text(t.value, '"'); },
          [](const expr::Boolean& b) { return std::string(b.value ? "TRUE" : "FALSE"); },
          [](const expr::Field& f) {
            if (!f.dataset) return field_name(f.name);
            const std::string& q = *f.dataset;
            // A bare TRUE or FALSE before "[" would read as the truth value.
            const bool bare = temp_word(q) || (plain_identifier(q) && !detail::keyword_equals(q, "TRUE") &&
                                               !detail::keyword_equals(q, "FALSE"));
            return (bare ? q : quote_text(q, '\'')) + field_name(f.name);
          },
          [&](const expr::Unary& u) {
            // NOT over NOT needs no parentheses. The parser reads "NOT (" as the NOT function of
            // what the parentheses hold, so an operand that starts with "(" is wrapped whole:
            // the function of the whole operand means what the operator did.
            if (u.op == "NOT") {
              std::string text = operand(u.arg, 3);
              if (text.starts_with('(') && u.arg && binding_strength(*u.arg) >= 3) text = "(" + text + ")";
              return "NOT " + text;
            }
            return u.op + operand(u.arg, 9);
          },
          [](const expr::Call& c) {
            // The parser reads "NOT (x)" as this call; written so, the printed text is the same
            // whether the tree held the call or a NOT over an AND or OR.
            const char* open = c.name == "NOT" && c.args.size() == 1 ? " (" : "(";
            return c.name + open + joined(c.args, ", ", operand0) + ")";
          },
          [](const expr::Variable& v) { return "@" + v.name; },
          [](const expr::Array& a) { return "(" + joined_elements(a, ", ", operand0) + ")"; },
          // The chain printer has the operators whose leading operand the parser chains.
          [](const auto&) { return std::string(); },
      },
      e.node);
}

std::string print_literal(const Expr& e) {
  if (const auto* n = std::get_if<expr::Number>(&e.node)) {
    // The list reader keeps a minus zero (outside lists a minus is an operator).
    if (n->value == 0 && std::signbit(n->value)) return "-0";
    return number_text(n->value);
  }
  if (const auto* t = std::get_if<expr::Text>(&e.node)) return quote_text(t->value, '"');
  if (const auto* b = std::get_if<expr::Boolean>(&e.node)) return b->value ? "TRUE" : "FALSE";
  if (is_blank_call(e)) return "NULL";
  if (const auto* v = std::get_if<expr::Variable>(&e.node)) return "@" + v->name;
  return print_operand(e, 0);
}

std::string print_value_list(const Expr& e) {
  if (const auto* a = std::get_if<expr::Array>(&e.node))
    return "[" + joined_elements(*a, ", ", print_literal) + "]";
  return print_operand(e, 0);
}

std::string print_select(const Select& select, PrintContext& context) {
  return print_select_at(select, context, "\n");
}

std::string print_query(const Query& query, PrintContext& context) {
  return print_query_at(query, context, "\n");
}

namespace {

std::string print_select_at(const Select& select, PrintContext& context, const std::string& nl) {
  const std::uint64_t number = context.next_block++;
  static const std::vector<ExtraCondition> kNone;
  const std::vector<ExtraCondition>& extras =
      number < context.extra_conditions.size() ? context.extra_conditions[number] : kNone;

  std::string out = "SELECT ";
  if (select.distinct) out += "DISTINCT ";
  if (select.top) out += "TOP " + std::to_string(*select.top) + " ";
  out += print_select_items(select.items);
  if (select.into) out += nl + "INTO #" + *select.into;
  if (select.from) out += nl + "FROM " + print_from(*select.from, extras, context, nl);

  std::vector<const Expr*> conditions;
  if (select.where) conditions.push_back(&*select.where);
  for (const ExtraCondition& extra : extras)
    if (extra.kind == ExtraConditionKind::Where) conditions.push_back(&extra.expr);
  if (conditions.size() == 1 && extras.empty()) {
    out += nl + "WHERE " + print_operand(*conditions.front(), 0);
  } else if (!conditions.empty()) {
    out += nl + "WHERE " + print_anded_conditions(conditions);
  }
  if (!select.group_by.empty()) out += nl + "GROUP BY " + joined(select.group_by, ", ", operand0);
  if (select.having) out += nl + "HAVING " + print_operand(*select.having, 0);
  if (!select.order_by.empty()) out += nl + "ORDER BY " + print_order_items(select.order_by);
  return out;
}

std::string print_query_at(const Query& query, PrintContext& context, const std::string& nl) {
  std::string out = print_select_at(query.first, context, nl);
  for (const SetBlock& block : query.rest) {
    switch (block.op) {
      case SetOperator::Union:
        out += nl + "UNION";
        break;
      case SetOperator::UnionAll:
        out += nl + "UNION ALL";
        break;
      case SetOperator::Except:
        out += nl + "EXCEPT";
        break;
    }
    out += nl + print_select_at(block.select, context, nl);
  }
  if (!query.order_by.empty()) out += nl + "ORDER BY " + print_order_items(query.order_by);
  return out;
}

}  // namespace

std::string print_statement(const Statement& statement) {
  PrintContext context;
  return print_statement(statement, context);
}

std::string print_statement(const Statement& statement, PrintContext& context) {
  return std::visit(
      Overloaded{
          [&](const stmt::Query& q) { return print_query(q.query, context); },
          [](const stmt::Declare& d) { return "DECLARE " + print_params(d.params); },
          [](const stmt::SetVariable& s) { return "SET @" + s.name + " = " + statement_value(s.value); },
          [](const stmt::Exec& e) { return print_exec(e.exec); },
          [&](const stmt::Insert& i) {
            std::string out = "INSERT INTO " + print_target(i.target);
            if (!i.columns.empty()) {
              out += " (";
              for (std::size_t c = 0; c < i.columns.size(); ++c) {
                if (c > 0) out += ", ";
                out += field_name(i.columns[c]);
              }
              out += ")";
            }
            out += "\n";
            return out + std::visit(Overloaded{
                                        [&](const insert_source::Query& q) { return print_query(q.query, context); },
                                        [](const insert_source::Exec& e) { return print_exec(e.exec); },
                                        [](const insert_source::Values& v) { return print_values_rows(v.rows); },
                                    },
                                    i.source);
          },
          [&](const stmt::Update& u) {
            std::string out = "UPDATE " + print_target(u.target) + "\nSET " + print_assignments(u.assignments);
            if (u.from) out += "\nFROM " + print_from(*u.from, {}, context, "\n");
            return out + where_line(u.where);
          },
          [&](const stmt::Delete& d) {
            std::string out = d.from ? "DELETE " + print_target(d.target) + "\nFROM " + print_from(*d.from, {}, context, "\n")
                                     : "DELETE FROM " + print_target(d.target);
            return out + where_line(d.where);
          },
          [](const stmt::DropTable& d) {
            return std::string("DROP TABLE ") + (d.if_exists ? "IF EXISTS " : "") + "#" + d.name;
          },
          [&](const stmt::CreateReplay& c) { return print_create_replay(c, context); },
          [](const stmt::DropReplay& d) {
            return std::string("DROP REPLAY ") + (d.if_exists ? "IF EXISTS " : "") +
                   print_dotted_name(d.name.folder, d.name.name);
          },
          [](const stmt::Print& p) { return "PRINT " + print_operand(p.expr, 0); },
      },
      statement.node);
}

void push_parenthesized_text(std::vector<std::string>& texts, const Expr& e) {
  texts.push_back("(" + print_operand(e, 0) + ")");
}

}  // namespace tabrix::query
