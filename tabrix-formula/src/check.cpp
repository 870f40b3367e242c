/*
 * Turns a formula, given as text or as a parsed tree, into a compiled tree with a result type, a
 * list of errors and a record of what it reads. A Checker walks the tree depth first: leaves are
 * checked at once, while operators and calls wait on a stack until their children's results have
 * arrived, and are then compiled from them. An open summary or across-rows call is held as state
 * on the Checker, so a column or call met below it can tell where it stands. A refusal records an
 * error and puts a blank constant in place of the node, so the walk goes on and can gather several
 * errors. The context supplies datasets, columns, links and summary calculations, and
 * TableCheckContext is a context for one table without links.
 */
#include "tabrix-formula/check.hpp"

#include <fmt/format.h>

#include <atomic>
#include <utility>

#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-formula/functions.hpp"
#include "tabrix-formula/lexer.hpp"

// The helpers sit in a namespace of their own so that a unity batch with other sources of the
// library sees no two helpers of the same name.
namespace tabrix::formula::check_detail {
namespace {

// How the messages name the summary functions when they suggest one.
constexpr std::string_view kSummaryNames = "SUM, AVERAGE, COUNT, MIN, MAX, ...";

// Window ids are unique across the whole process, not only within one formula: the evaluator keys
// its cached across-rows results on them, and one cache may serve several formulas.
std::atomic<std::uint64_t> next_window_id{1};

// A compiled subtree with the type worked out for it. The type travels beside the node because the
// parent derives its own type from it.
struct Checked {
  CompiledNode node;
  FormulaType type = FormulaType::Blank;
};

// Stands in for a refused node so that the parent still gets one result per child and can index
// `done` as usual.
Checked placeholder() { return {CompiledNode(compiled::Const{FormulaValue::blank()}), FormulaType::Blank}; }

// The first definition whose name equals `name`, else the first equal to it in Unicode lower case.
template <typename Definition>
const Definition* find_field_def(const std::vector<Definition>& definitions, std::string_view name) {
  // The exact pass has to finish first: with fields "Price" and "price", [price] must find the
  // second, while [PRICE] falls through to the pass below and gets the first.
  for (const Definition& d : definitions)
    if (d.name == name) return &d;
  const std::string lowered = core::lower_case(name);
  for (const Definition& d : definitions)
    if (core::lower_case(d.name) == lowered) return &d;
  return nullptr;
}

// Keeps the order of first use. The comparison is exact, which is enough because callers pass the
// defined name or key, not the spelling in the formula: [amount] and [Amount] both arrive as the
// one defined name.
void push_unique_name(std::vector<std::string>& names, std::string_view name) {
  for (const std::string& n : names)
    if (n == name) return;
  names.emplace_back(name);
}

// Own columns of a total over a linked child read the row for which the total is made.
void mark_enclosing_columns(CompiledNode& root) {
  // A work list instead of recursion, for the same reason as in the Checker: the tree may be very
  // deep. Only `source` changes and no node moves, so the collected pointers stay valid.
  std::vector<CompiledNode*> pending{&root};
  while (!pending.empty()) {
    CompiledNode* n = pending.back();
    pending.pop_back();
    std::visit(
        [&](auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, compiled::Column>) {
            if (k.source == ColumnSource::Own) k.source = ColumnSource::Enclosing;
          } else if constexpr (std::is_same_v<K, compiled::Unary>) {
            pending.push_back(k.operand.get());
          } else if constexpr (std::is_same_v<K, compiled::Binary>) {
            pending.push_back(k.left.get());
            pending.push_back(k.right.get());
          } else if constexpr (std::is_same_v<K, compiled::Scalar> || std::is_same_v<K, compiled::Lazy> ||
                               std::is_same_v<K, compiled::Aggregate>) {
            for (CompiledNode& arg : k.args) pending.push_back(&arg);
          } else if constexpr (std::is_same_v<K, compiled::Window>) {
            pending.push_back(k.argument.get());
            if (k.order) pending.push_back(k.order.get());
          }
        },
        n->node);
  }
}

// Open while the arguments of a summary function are checked; what it gathers decides whose rows
// the total runs over.
struct AggregateFrame {
  struct ChildRead {
    std::string dataset;  // as written
    TextSpan first_span;
  };
  // Name of the open function, for messages about what can't be used inside it.
  std::string function;
  // One entry makes the total run over that child, none leaves it on the dataset's own rows, and a
  // second one gets the total refused.
  std::vector<ChildRead> children;
  // The first read of a linked dataset that isn't a child. It matters only if a child is read as
  // well, which is known only once all arguments are checked.
  std::optional<TextSpan> parent_read;
};

// What to do with a node once its children are checked.
enum class Finish : std::uint8_t { Unary, Binary, ArityError, Summary, AcrossRows, Row };

// A node whose children are being checked, with the results so far.
struct Pending {
  // Points into the tree being checked, which therefore has to outlive the walk.
  const FormulaExpr* expr = nullptr;
  const FunctionSpec* spec = nullptr;  // calls only
  Finish finish = Finish::Unary;
  // Index of the child to enter next. It is advanced before that child is entered, so `done`
  // catches up when the child's result is delivered.
  std::size_t next = 0;
  std::vector<Checked> done;
};

// Zero for literals and fields, which `enter` settles without pushing them.
std::size_t child_count(const FormulaExpr& e) {
  if (std::holds_alternative<expr::Unary>(e.node)) return 1;
  if (std::holds_alternative<expr::Binary>(e.node)) return 2;
  if (const auto* call = std::get_if<expr::Call>(&e.node)) return call->args.size();
  return 0;
}

// Needs `i` below child_count(e). A leaf has no child to give, and the final std::get would throw
// for it.
const FormulaExpr& child_at(const FormulaExpr& e, std::size_t i) {
  if (const auto* u = std::get_if<expr::Unary>(&e.node)) return *u->operand;
  if (const auto* b = std::get_if<expr::Binary>(&e.node)) return i == 0 ? *b->left : *b->right;
  return std::get<expr::Call>(e.node).args[i];
}

// Moves only the nodes out. The types in `checked` stay readable, and finish_summary_call relies
// on that afterwards.
std::vector<CompiledNode> take_nodes(std::vector<Checked>& checked) {
  std::vector<CompiledNode> nodes;
  nodes.reserve(checked.size());
  for (Checked& c : checked) nodes.push_back(std::move(c.node));
  return nodes;
}

// The working state of one check. The walk keeps its own stack of pending nodes instead of
// recursing: a tree's depth is bounded by nothing but its size.
class Checker {
 public:
  // `own_fields_` is initialised from `dataset_`, so `dataset_` must stay declared before it. If
  // the context doesn't know its own dataset, the field list is empty and own columns are refused
  // as unknown.
  Checker(const CheckContext& context, bool summary_mode)
      : context_(context),
        summary_mode_(summary_mode),
        dataset_(context.dataset_name()),
        own_fields_(context.dataset_fields(dataset_).value_or(std::vector<CheckField>{})) {}

  Checked check_tree(const FormulaExpr& root);
  // Moves the gathered lists out, so it is callable only on an rvalue and ends the use of the
  // checker.
  CheckResult into_result(Checked checked) &&;

 private:
  // Either checks `e` at once (a leaf, or a call refused before its arguments) and delivers the
  // result, or pushes it to have its children checked first.
  void enter(const FormulaExpr& e);
  // Hands a result to the node on top of the stack, or makes it the root's result if nothing is
  // waiting.
  void deliver(Checked checked);
  Checked finish(Pending& p);

  void enter_call(const FormulaExpr& e, const expr::Call& call);
  Checked check_field(const FormulaExpr& e, const expr::Field& field);
  Checked check_own_field(const FormulaExpr& e, const expr::Field& field);
  Checked check_linked_field(const FormulaExpr& e, const expr::Field& field);
  Checked finish_summary_call(Pending& p);
  Checked finish_across_rows_call(Pending& p);
  Checked finish_row_call(Pending& p);

  bool is_own_dataset(const std::optional<std::string>& dataset) const;
  const std::vector<SummaryCalcDef>& summary_calcs();
  Checked refuse(std::string message, TextSpan span) {
    errors_.push_back(FormulaError{std::move(message), span});
    return placeholder();
  }

  const CheckContext& context_;
  // True when the formula works on groups of rows, so that columns need a total around them. False
  // for a calculated field, which works on one row.
  const bool summary_mode_;
  const std::string dataset_;
  const std::vector<CheckField> own_fields_;
  std::optional<std::vector<SummaryCalcDef>> summary_calcs_;  // asked for on first need
  // Set when a summary call is entered and cleared when it is finished. As the walk is depth
  // first, whatever is checked in between lies within that call's arguments.
  std::optional<AggregateFrame> frame_;
  // The same kind of bracket for across-rows calls, opened in enter_call and closed in
  // finish_across_rows_call.
  bool inside_across_rows_ = false;

  std::vector<Pending> stack_;
  std::optional<Checked> root_result_;

  std::vector<FormulaError> errors_;
  std::vector<std::string> fields_read_;
  // Holds the calculations' keys, not their display names.
  std::vector<std::string> summary_calcs_read_;
  std::vector<LinkedRead> linked_reads_;
  // Set by totals over own rows, by across-rows calls and by reads of a Summary Calculation. A
  // total over a linked child leaves it alone, since it yields one value per own row.
  bool aggregates_ = false;
  bool across_rows_ = false;
};

// For SUM([A]) + 1 the binary node is pushed, then the SUM. [A] is delivered to the SUM, which is
// finished, popped and delivered to the binary node. The 1 follows, the binary node is finished,
// and with the stack empty its result becomes the root's. A formula that is a single leaf never
// uses the stack.
Checked Checker::check_tree(const FormulaExpr& root) {
  enter(root);
  while (!stack_.empty()) {
    Pending& top = stack_.back();
    if (top.next < child_count(*top.expr)) {
      // `enter` may grow the stack, which moves `top`: read the child first.
      const FormulaExpr& child = child_at(*top.expr, top.next++);
      enter(child);
      continue;
    }
    // The node must be off the stack before its result is delivered, because `deliver` writes to
    // whatever is on top, and that has to be the parent.
    Pending done = std::move(top);
    stack_.pop_back();
    deliver(finish(done));
  }
  // Set by now: the last delivery found the stack empty.
  return std::move(*root_result_);
}

void Checker::deliver(Checked checked) {
  if (stack_.empty()) {
    root_result_ = std::move(checked);
  } else {
    stack_.back().done.push_back(std::move(checked));
  }
}

void Checker::enter(const FormulaExpr& e) {
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, expr::Number>) {
          deliver({CompiledNode(compiled::Const{FormulaValue::number(k.value)}), FormulaType::Number});
        } else if constexpr (std::is_same_v<K, expr::Text>) {
          deliver({CompiledNode(compiled::Const{FormulaValue::text(k.text)}), FormulaType::Text});
        } else if constexpr (std::is_same_v<K, expr::Boolean>) {
          deliver({CompiledNode(compiled::Const{FormulaValue::boolean(k.value)}), FormulaType::Boolean});
        } else if constexpr (std::is_same_v<K, expr::Field>) {
          deliver(check_field(e, k));
        } else if constexpr (std::is_same_v<K, expr::Unary>) {
          stack_.push_back(Pending{&e, nullptr, Finish::Unary, 0, {}});
        } else if constexpr (std::is_same_v<K, expr::Binary>) {
          stack_.push_back(Pending{&e, nullptr, Finish::Binary, 0, {}});
        } else {
          enter_call(e, k);
        }
      },
      e.node);
}

void Checker::enter_call(const FormulaExpr& e, const expr::Call& call) {
  const FunctionSpec* spec = find_function(call.name);
  // The arguments aren't entered here, so errors inside them go unreported until the name is
  // right.
  if (spec == nullptr) return deliver(refuse(fmt::format("Unknown function {}()", call.name), e.span));
  const std::uint64_t count = call.args.size();
  // The arguments are still checked, so their errors come ahead of the one about the count. No
  // frame or across-rows flag is opened, because the ArityError branch of `finish` closes neither.
  if (count < spec->min_args || count > spec->max_args) {
    stack_.push_back(Pending{&e, spec, Finish::ArityError, 0, {}});
    return;
  }
  switch (spec->kind) {
    case FunctionKind::Summary:
      // Frames never nest: a total inside a total is refused before its arguments are looked at.
      if (frame_) return deliver(refuse(fmt::format("{} can't be used inside {}", spec->name, frame_->function), e.span));
      // Must be open before the first argument is entered, as check_own_field and
      // check_linked_field consult it.
      frame_ = AggregateFrame{std::string(spec->name), {}, std::nullopt};
      stack_.push_back(Pending{&e, spec, Finish::Summary, 0, {}});
      return;
    case FunctionKind::AcrossRows:
      if (!summary_mode_)
        return deliver(refuse(fmt::format("{} compares against the other rows of a visual. Use it in a Summary "
                                          "Calculation or a styling rule",
                                          spec->name),
                              e.span));
      if (frame_) return deliver(refuse(fmt::format("{} can't be used inside {}", spec->name, frame_->function), e.span));
      if (inside_across_rows_)
        return deliver(refuse(
            fmt::format("{} can't be used inside another function that looks across rows", spec->name), e.span));
      // Only across-rows calls look at this flag, so a total within one is fine: RANK(SUM([A]))
      // passes, while SUM(RANK([A])) is stopped by the frame check above.
      inside_across_rows_ = true;
      aggregates_ = true;
      across_rows_ = true;
      stack_.push_back(Pending{&e, spec, Finish::AcrossRows, 0, {}});
      return;
    case FunctionKind::Row:
      break;
  }
  stack_.push_back(Pending{&e, spec, Finish::Row, 0, {}});
}

Checked Checker::finish(Pending& p) {
  switch (p.finish) {
    case Finish::Unary: {
      const auto& u = std::get<expr::Unary>(p.expr->node);
      Checked& operand = p.done[0];
      // NOT gives a Boolean whatever its operand. The other unary operators give a Number, except
      // that a blank operand keeps the type Blank.
      const FormulaType type = u.op == UnaryOp::Not                 ? FormulaType::Boolean
                               : operand.type == FormulaType::Blank ? FormulaType::Blank
                                                                    : FormulaType::Number;
      return {CompiledNode(compiled::Unary{std::make_unique<CompiledNode>(std::move(operand.node)), u.op}), type};
    }
    case Finish::Binary: {
      const BinaryOp op = std::get<expr::Binary>(p.expr->node).op;
      FormulaType type = FormulaType::Boolean;
      // Relies on the order of the enum: operators up to Power count as arithmetic, and later ones
      // other than Concat keep Boolean. A new arithmetic operator has to be declared before or at
      // Power. Operand types play no part.
      if (op <= BinaryOp::Power) type = FormulaType::Number;
      if (op == BinaryOp::Concat) type = FormulaType::Text;
      return {CompiledNode(compiled::Binary{std::make_unique<CompiledNode>(std::move(p.done[0].node)),
                                            std::make_unique<CompiledNode>(std::move(p.done[1].node)), op}),
              type};
    }
    case Finish::ArityError:
      return refuse(arity_message(*p.spec), p.expr->span);
    case Finish::Summary:
      return finish_summary_call(p);
    case Finish::AcrossRows:
      return finish_across_rows_call(p);
    case Finish::Row:
      break;
  }
  return finish_row_call(p);
}

Checked Checker::finish_summary_call(Pending& p) {
  // The frame is taken and closed before any return below. Left open by a refusal, it would make
  // later parts of the formula look as if they stood inside this total.
  AggregateFrame frame = std::move(*frame_);
  frame_.reset();
  const std::string_view name = p.spec->name;
  // The error points at the first read of the second dataset, and any further ones aren't named.
  if (frame.children.size() >= 2)
    return refuse(fmt::format("{} can only read one linked dataset at a time: {} and {} are both used", name,
                              frame.children[0].dataset, frame.children[1].dataset),
                  frame.children[1].first_span);
  std::vector<CompiledNode> args = take_nodes(p.done);
  std::optional<std::string> over;
  if (frame.children.size() == 1) {
    const std::string& child = frame.children[0].dataset;
    // Decided here and not at the read itself, because the parent column may come first, as in
    // SUM(Region[Rate] * Orders[Amount]), before a child is known to be involved.
    if (frame.parent_read)
      return refuse(fmt::format("Inside {0} over {1}, only {1} and {2} columns can be read", name, child, dataset_),
                    *frame.parent_read);
    // On Customers with the child Orders, SUM(Orders[Amount] * [Rate]) runs over Orders: Amount
    // stays a Child column, while Rate turns from Own to Enclosing and is read from the customer's
    // row.
    for (CompiledNode& arg : args) mark_enclosing_columns(arg);
    over = child;
  } else if (!summary_mode_) {
    // No child was read, so the total would run over the dataset's own rows, which a calculated
    // field can't do.
    return refuse(fmt::format("A calculated field can't {0} its own rows. Use a Summary Calculation, or {0} over a "
                              "linked child dataset ({0}(Child[Column]))",
                              name),
                  p.expr->span);
  } else {
    // `over` stays empty, which marks a total over the dataset's own rows.
    aggregates_ = true;
  }
  // Only the extremes keep their argument's kind: the least of some dates is a date.
  const bool extreme = name == "MIN" || name == "MAX";
  const FormulaType type =
      extreme && !p.done.empty() && p.done[0].type == FormulaType::Date ? FormulaType::Date : FormulaType::Number;
  return {CompiledNode(compiled::Aggregate{std::move(args), std::move(over), std::string(name)}), type};
}

Checked Checker::finish_across_rows_call(Pending& p) {
  // Cleared before the early return below, so that a refused RANK doesn't block a later
  // across-rows call.
  inside_across_rows_ = false;
  const std::string_view name = p.spec->name;
  const auto& call = std::get<expr::Call>(p.expr->node);
  // RANK without a second argument ranks in descending order.
  bool descending = true;
  std::unique_ptr<CompiledNode> order;
  if (name == "RANK") {
    if (call.args.size() > 1) {
      const FormulaExpr& direction = call.args[1];
      // The direction is read from the parsed tree, so it has to be a text literal. "DESC" passes
      // through lower-casing; an expression that would compute "asc" leaves `lowered` empty and is
      // refused.
      const auto* text = std::get_if<expr::Text>(&direction.node);
      const std::string lowered = text ? core::lower_case(text->text) : std::string();
      if (lowered != "asc" && lowered != "desc")
        return refuse("RANK's second argument is \"asc\" or \"desc\"", direction.span);
      descending = lowered != "asc";
    }
  } else if ((name == "RUNNINGTOTAL" || name == "PREVIOUS") && p.done.size() > 1) {
    // For these two the second argument is an expression that is compiled and kept with the
    // window.
    order = std::make_unique<CompiledNode>(std::move(p.done[1].node));
  }
  // PREVIOUS hands back a value of its argument, so it keeps that type. Here and below, `done[0]`
  // needs the function table to demand at least one argument of every across-rows function.
  const FormulaType type = name == "PREVIOUS" ? p.done[0].type : FormulaType::Number;
  // Relaxed order is enough, since the ids need only be distinct. Checking the same formula twice
  // gives its windows new ids.
  const std::uint64_t id = next_window_id.fetch_add(1, std::memory_order_relaxed);
  return {CompiledNode(compiled::Window{std::string(name), std::make_unique<CompiledNode>(std::move(p.done[0].node)),
                                        id, std::move(order), descending}),
          type};
}

// The result type comes from the function's rule applied to the argument types. A function with a
// lazy form is compiled to a Lazy node that carries the form; others become a Scalar with the
// evaluator from the function table.
Checked Checker::finish_row_call(Pending& p) {
  std::vector<FormulaType> types;
  types.reserve(p.done.size());
  for (const Checked& c : p.done) types.push_back(c.type);
  const FormulaType type = result_type_of_call(p.spec->result_type, types);
  std::vector<CompiledNode> args = take_nodes(p.done);
  if (const std::optional<LazyForm> form = lazy_form_of(p.spec->name))
    return {CompiledNode(compiled::Lazy{std::move(args), *form}), type};
  return {CompiledNode(compiled::Scalar{std::move(args), p.spec->row_evaluator}), type};
}

// A field without a dataset is an own one. For the dataset "sales.orders", both "Sales.Orders" and
// "ORDERS" match, the latter by the part after the last dot.
bool Checker::is_own_dataset(const std::optional<std::string>& dataset) const {
  if (!dataset) return true;
  const std::size_t dot = dataset_.rfind('.');
  const std::string_view last = dot == std::string::npos ? std::string_view(dataset_)
                                                         : std::string_view(dataset_).substr(dot + 1);
  return core::equal_ignoring_ascii_case(*dataset, dataset_) || core::equal_ignoring_ascii_case(*dataset, last);
}

const std::vector<SummaryCalcDef>& Checker::summary_calcs() {
  // The context is asked at most once per check. The list isn't changed after that, so pointers
  // that find_field_def returns into it stay valid.
  if (!summary_calcs_) summary_calcs_ = context_.summary_calculations();
  return *summary_calcs_;
}

Checked Checker::check_field(const FormulaExpr& e, const expr::Field& field) {
  return is_own_dataset(field.dataset) ? check_own_field(e, field) : check_linked_field(e, field);
}

Checked Checker::check_own_field(const FormulaExpr& e, const expr::Field& field) {
  // Columns are looked up first, so a column hides a Summary Calculation of the same name.
  if (const CheckField* def = find_field_def(own_fields_, field.name)) {
    if (summary_mode_ && !frame_)
      return refuse(fmt::format("In a Summary Calculation, [{0}] must be inside {1} (for example SUM([{0}]))",
                                def->name, kSummaryNames),
                    e.span);
    // Recorded only after the refusal above, so a misplaced column doesn't count as read.
    push_unique_name(fields_read_, def->name);
    return {CompiledNode(compiled::Column{context_.column_slot(dataset_, def->name), dataset_, def->name, def->type,
                                          ColumnSource::Own}),
            def->type};
  }
  if (summary_mode_) {
    if (const SummaryCalcDef* calc = find_field_def(summary_calcs(), field.name)) {
      // Only an open summary function rules this out. An across-rows call may take a Summary
      // Calculation directly, as in RANK([Total]).
      if (frame_)
        return refuse(fmt::format("The Summary Calculation [{}] can't be used inside {}; it is already a total",
                                  calc->name, frame_->function),
                      e.span);
      push_unique_name(summary_calcs_read_, calc->key);
      aggregates_ = true;
      return {CompiledNode(compiled::SummaryCalc{calc->key}), calc->type};
    }
  }
  return refuse(fmt::format("{} has no column{} named \"{}\"", dataset_,
                            summary_mode_ ? " or Summary Calculation" : "", field.name),
                e.span);
}

// Reached only with a dataset given, as is_own_dataset accepts a missing one. The checks run from
// the general to the particular: the dataset exists, it is connected, it has the column, and the
// column may be used in this place.
Checked Checker::check_linked_field(const FormulaExpr& e, const expr::Field& field) {
  const std::string& dataset = *field.dataset;
  // A local copy that `def` and `name` point into, so it must live until the return.
  const std::optional<std::vector<CheckField>> fields = context_.dataset_fields(dataset);
  if (!fields) return refuse(fmt::format("There is no dataset named \"{}\" in this report", dataset), e.span);
  const DatasetRelation relation = context_.dataset_relation(dataset);
  if (relation == DatasetRelation::NotConnected)
    return refuse(fmt::format("{} isn't connected to {}. Link them in the Connections tab", dataset, dataset_),
                  e.span);
  const CheckField* def = find_field_def(*fields, field.name);
  if (def == nullptr) return refuse(fmt::format("{} has no column named \"{}\"", dataset, field.name), e.span);
  const std::string& name = def->name;
  const std::optional<std::uint64_t> slot = context_.column_slot(dataset, name);
  // Any connected dataset that isn't a child is read as a parent, which a calculated field may do
  // outside a total.
  ColumnSource source = ColumnSource::Parent;
  if (relation == DatasetRelation::Child) {
    // Refused even inside a summary function, so in summary mode no child ever enters the frame.
    if (summary_mode_)
      return refuse(fmt::format("{0}[{1}] has many rows per {2} row. Make a calculated field on {2} that totals it, "
                                "then use that here",
                                dataset, name, dataset_),
                    e.span);
    if (!frame_)
      return refuse(fmt::format("{0}[{1}] has many rows per {2} row. Use it inside {3} (for example SUM({0}[{1}]))",
                                dataset, name, dataset_, kSummaryNames),
                    e.span);
    bool known = false;
    for (const AggregateFrame::ChildRead& c : frame_->children) known = known || c.dataset == dataset;
    // Added once per dataset, with the span of its first read, so SUM(Orders[Price] *
    // Orders[Quantity]) still counts one child.
    if (!known) frame_->children.push_back({dataset, e.span});
    source = ColumnSource::Child;
  } else {
    if (summary_mode_ && !frame_)
      return refuse(
          fmt::format("In a Summary Calculation, {}[{}] must be inside {}", dataset, name, kSummaryNames), e.span);
    // Noted, not refused: a total that reads parent columns but no child is allowed in summary
    // mode.
    if (frame_ && !frame_->parent_read) frame_->parent_read = e.span;
  }
  // Points into `linked_reads_`, so it is good only until that vector grows again. It is used at
  // once and not kept.
  LinkedRead* read = nullptr;
  for (LinkedRead& r : linked_reads_)
    if (r.dataset == dataset) read = &r;
  if (read == nullptr) read = &linked_reads_.emplace_back(LinkedRead{dataset, {}});
  push_unique_name(read->fields, name);
  return {CompiledNode(compiled::Column{slot, dataset, name, def->type, source}), def->type};
}

CheckResult Checker::into_result(Checked checked) && {
  // The values go in by position. The two name lists are of one type and so are the two flags, so
  // swapping either pair would still compile.
  return CheckResult{std::move(checked.node),  std::move(errors_),      std::move(fields_read_),
                     std::move(summary_calcs_read_), std::move(linked_reads_), aggregates_,
                     across_rows_,              checked.type};
}

}  // namespace
}  // namespace tabrix::formula::check_detail

namespace tabrix::formula {

CheckResult check_formula(const FormulaSource& source, const CheckContext& context, bool summary_mode) {
  // Owns the tree parsed from text. It must outlive the checker's walk, whose pending nodes point
  // into it.
  std::optional<FormulaExpr> parsed;
  const FormulaExpr* tree = nullptr;
  if (const auto* text = std::get_if<std::string_view>(&source.form)) {
    auto result = parse_formula_text(*text);
    if (!result) {
      // A text that doesn't parse gives just the parser's error and a blank node; the context
      // isn't consulted.
      CheckResult refused{.node = CompiledNode(compiled::Const{FormulaValue::blank()})};
      refused.errors.push_back(std::move(result.error()));
      return refused;
    }
    tree = &parsed.emplace(std::move(*result));
  } else {
    // A tree that comes ready-made is borrowed, not copied, so the caller has to keep it alive
    // during the call.
    tree = &std::get<std::reference_wrapper<const FormulaExpr>>(source.form).get();
  }
  check_detail::Checker checker(context, summary_mode);
  check_detail::Checked checked = checker.check_tree(*tree);
  return std::move(checker).into_result(std::move(checked));
}

// The qualifier "sales" and the table "orders" give the name "sales.orders"; without a qualifier
// it is the table name alone.
TableCheckContext::TableCheckContext(std::optional<std::string> qualifier, std::string table,
                                     std::vector<CheckField> fields)
    : name_(qualifier ? fmt::format("{}.{}", *qualifier, table) : std::move(table)), fields_(std::move(fields)) {}

std::string TableCheckContext::dataset_name() const { return name_; }

std::optional<std::vector<CheckField>> TableCheckContext::dataset_fields(std::string_view dataset) const {
  // Only the full name is known here. For any other dataset the empty result makes the checker
  // report that there is no such dataset.
  if (!core::equal_ignoring_ascii_case(dataset, name_)) return std::nullopt;
  return fields_;
}

// One table has no links. The checker doesn't get this far with another dataset, as dataset_fields
// has already turned it down.
DatasetRelation TableCheckContext::dataset_relation(std::string_view) const { return DatasetRelation::NotConnected; }

std::vector<SummaryCalcDef> TableCheckContext::summary_calculations() const { return {}; }

// The slot is the field's position in the list given to the constructor. With the fields "Price"
// and "price", "price" gives 1 and "PRICE" gives 0.
std::optional<std::uint64_t> TableCheckContext::column_slot(std::string_view dataset, std::string_view field) const {
  if (!core::equal_ignoring_ascii_case(dataset, name_)) return std::nullopt;
  // The checker hands over the name as defined; where two fields differ only in letter case, that
  // one is meant, not the first of the two.
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].name == field) return i;
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (core::equal_ignoring_ascii_case(fields_[i].name, field)) return i;
  return std::nullopt;
}

}  // namespace tabrix::formula
