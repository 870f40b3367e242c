/*
 * Describes the syntax tree to the JSON library through constant tables and reads and writes by
 * hand the few shapes that the tables cannot express. Field tables make up record forms, record
 * forms make up variant lists, and these make up union forms; the json_form overloads at the end
 * hand the finished forms out by type. Children are tied in by their C++ type and not by naming
 * another table, which is what lets a recursive type such as Expr or Statement be described at
 * all. Expr, SelectItem and Statement keep their variant in a member beside their position, so
 * they go through in_node and node_union, while plain variants use the library's own union_form.
 * Variant lists must stand in the order of the C++ alternatives, since an index is all that links
 * the two.
 */
#include "tabrix-query/syntax/tree_json.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "syntax/literal_list.hpp"

namespace tabrix::query {

// A child held by pointer stands in JSON as the node itself, with nothing to show the pointer. A
// fresh node replaces whatever `out` held before reading starts, so after a failure `out` points
// to a node that may be only partly filled.
std::expected<void, json::Error> read_json(json::Source& s, std::unique_ptr<Expr>& out) {
  out = std::make_unique<Expr>();
  return json::read_json(s, *out);
}
std::expected<void, json::Error> read_json(json::Source& s, std::unique_ptr<Query>& out) {
  out = std::make_unique<Query>();
  return json::read_json(s, *out);
}
// The pointer is followed unchecked, so it must not be null: a tree whose child has been moved out
// cannot be written. There is no JSON form for a missing child here; optional parts of the tree
// are std::optional members instead.
void write_json(json::Sink& k, const std::unique_ptr<Expr>& in) { json::write_json(k, *in); }
void write_json(json::Sink& k, const std::unique_ptr<Query>& in) { json::write_json(k, *in); }

// A set operation stands in JSON as the pair [operator, block].
std::expected<void, json::Error> read_json(json::Source& s, SetBlock& out) {
  // The pair is read whole before `out` is assigned, so a failure in either half leaves `out` as
  // it was.
  std::pair<SetOperator, Select> pair;
  if (auto r = json::read_json(s, pair); !r) return r;
  out = SetBlock{pair.first, std::move(pair.second)};
  return {};
}
// Mirrors the reader: exactly two elements, the operator first. A block joined by UNION ALL is
// written as the word "unionAll" followed by the object of its Select.
void write_json(json::Sink& k, const SetBlock& in) {
  k.begin_array();
  json::write_json(k, in.op);
  json::write_json(k, in.select);
  k.end_array();
}

namespace {

using json::field;

// Every defaulted member of the tree defaults to its type's empty value (false, 0, no elements),
// which is also what a value-initialised node holds; the nodes themselves are move-only, so the
// default is made afresh rather than copied from a default node.
template <auto P>
constexpr json::FieldBuilder<P> empty_default(json::FieldBuilder<P> b) {
  // Lets the member be missing when read. The builder is returned, not the finished form, so that
  // the result can still be passed to in_node or given a codec.
  b.form.presence = json::Presence::Defaulted;
  return b;
}

// Expressions, select items and statements keep their variant in `node` and their position beside
// it, while in JSON the position stands among the variant's own members. Their variant records are
// therefore read with the whole node as the record: `in_node` reaches a member of the alternative,
// and the position members reach the node's own.
template <class Holder, auto P>
constexpr json::FieldForm in_node(json::FieldBuilder<P> b) {
  using Alt = typename json::detail::MemberOf<P>::Record;
  // The record pointer `r` is the whole Holder, and the alternative is looked up by the type that
  // the member pointer P belongs to. std::get throws if the node holds another alternative, so the
  // right one must be in place before a field is reached; node_union's `emplace` sees to that on
  // reading. The lambda captures nothing, because Holder and Alt are known from the template
  // arguments.
  b.form.member = [](void* r) -> void* {
    return json::detail::MemberOf<P>::get(&std::get<Alt>(static_cast<Holder*>(r)->node));
  };
  return b.form;
}

// Reaches the position on the Holder itself, so it does not depend on which alternative the node
// holds. Being defaulted, a position may be left out of the JSON, as in a tree that was built by
// hand and not parsed. The word `template` before codec is required because the builder's type
// depends on Holder.
template <class Holder>
constexpr json::FieldForm start_of() {
  return empty_default(field<&Holder::start>("start")).template codec<json::read_usize, json::write_usize>();
}
template <class Holder>
constexpr json::FieldForm end_of() {
  return empty_default(field<&Holder::end>("end")).template codec<json::read_usize, json::write_usize>();
}

// Builds the union form for a type that keeps its variant in `node`. What the library sees as the
// record is the Holder, not the alternative, so position and alternative members end up in one
// object: a Boolean node true with start 0 and end 4 becomes an object with kind "boolean", value
// true, start 0 and end 4.
template <class Holder, std::size_t N>
constexpr json::UnionForm node_union(std::string_view name, const json::VariantForm (&variants)[N]) {
  using Node = decltype(Holder::node);
  // Catches an alternative added to the C++ variant without an entry here, or the reverse. It
  // compares counts only: two entries in swapped order still compile, and nodes would then be
  // written under each other's tag.
  static_assert(N == std::variant_size_v<Node>);
  json::UnionForm f;
  f.name = name;
  f.style = json::UnionStyle::Internal;
  f.tag_key = "kind";
  f.variants = variants;
  // This index picks the entry of `variants`, which is why that list must follow the order of the
  // alternatives in Node.
  f.index = [](const void* u) { return static_cast<const Holder*>(u)->node.index(); };
  // Called on reading once the tag is known: the i-th alternative is made in `node`, dropping the
  // old one. The table turns the run-time index into a choice among alternatives fixed at compile
  // time. It returns the Holder and not the new alternative, because the accessors made by in_node
  // and start_of cast their record pointer to Holder.
  f.emplace = [](void* u, std::size_t i) -> void* {
    auto& node = static_cast<Holder*>(u)->node;
    json::detail::EmplaceTable<Node, Node, std::make_index_sequence<std::variant_size_v<Node>>>::table[i](&node);
    return u;
  };
  // The writing side must hand out the Holder too, for the same casts.
  f.get = [](const void* u) -> const void* { return u; };
  return f;
}

// ---- Expressions

constexpr json::FieldForm kNumberFields[] = {in_node<Expr>(field<&expr::Number::value>("value")),
                                             start_of<Expr>(), end_of<Expr>()};
constexpr json::FieldForm kTextFields[] = {in_node<Expr>(field<&expr::Text::value>("value")), start_of<Expr>(),
                                           end_of<Expr>()};
// A Boolean without "value" reads as false, whereas the value of a Number or a Text is not marked
// as defaulted.
constexpr json::FieldForm kBooleanFields[] = {in_node<Expr>(empty_default(field<&expr::Boolean::value>("value"))),
                                              start_of<Expr>(), end_of<Expr>()};
constexpr json::FieldForm kFieldFields[] = {in_node<Expr>(field<&expr::Field::dataset>("dataset").element_needed()),
                                            in_node<Expr>(field<&expr::Field::name>("name")), start_of<Expr>(),
                                            end_of<Expr>()};
// `arg` is a unique_ptr, so it goes through the pointer overloads above, and the operand stands as
// a nested object with its own kind and position. The same holds for the operands of Binary, In,
// Between and IsNull.
constexpr json::FieldForm kUnaryFields[] = {in_node<Expr>(field<&expr::Unary::op>("op")),
                                            in_node<Expr>(field<&expr::Unary::arg>("arg")), start_of<Expr>(),
                                            end_of<Expr>()};
constexpr json::FieldForm kBinaryFields[] = {
    in_node<Expr>(field<&expr::Binary::op>("op")), in_node<Expr>(field<&expr::Binary::left>("left")),
    in_node<Expr>(field<&expr::Binary::right>("right")), start_of<Expr>(), end_of<Expr>()};
constexpr json::FieldForm kCallFields[] = {in_node<Expr>(field<&expr::Call::name>("name")),
                                           in_node<Expr>(empty_default(field<&expr::Call::args>("args"))),
                                           start_of<Expr>(), end_of<Expr>()};
constexpr json::FieldForm kVariableFields[] = {in_node<Expr>(field<&expr::Variable::name>("name")),
                                               start_of<Expr>(), end_of<Expr>()};
// An array's elements stand as nodes in JSON, whether the tree holds them as nodes or in a literal
// list; read back, they are held as the parser holds them.
std::expected<void, json::Error> read_array_items(json::Source& s, expr::Array& out) {
  // The elements are first read as plain nodes, and array_of then decides how the array holds
  // them. `out` is assigned only after the whole list has been read, so a bad element leaves it
  // unchanged.
  std::vector<Expr> items;
  if (auto r = json::read_json(s, items); !r) return r;
  out = array_of(std::move(items));
  return {};
}
void write_array_items(json::Sink& k, const expr::Array& in) {
  // Without a literal list the elements are already nodes and are written as an ordinary list.
  if (!in.literals) return json::write_json(k, in.items);
  k.begin_array();
  // Each literal is turned into an element just for its own writing, so a long literal list is
  // never spread out into nodes as a whole.
  for (std::size_t i = 0; i < in.literals->size(); ++i) json::write_json(k, in.literals->element(i));
  k.end_array();
}
// Starts from the ordinary form of `items`, which supplies the key and the default, and then
// replaces its accessor and its hooks. The four replacements belong together: once `member` yields
// the whole expr::Array, a hook still expecting the vector of items would read the wrong type.
constexpr json::FieldForm array_items() {
  json::FieldForm f = in_node<Expr>(empty_default(field<&expr::Array::items>("items")));
  // The whole Array is handed on, not just `items`, because the elements may be in `literals`
  // instead.
  f.member = [](void* r) -> void* { return &std::get<expr::Array>(static_cast<Expr*>(r)->node); };
  f.read = [](json::Source& s, void* m) { return read_array_items(s, *static_cast<expr::Array*>(m)); };
  f.write = [](json::Sink& k, const void* m) { write_array_items(k, *static_cast<const expr::Array*>(m)); };
  // Assigning a fresh Array clears the nodes and the literal list together; emptying `items` alone
  // would leave old literals behind, and the writer prefers those.
  f.reset = [](void* m) { *static_cast<expr::Array*>(m) = expr::Array{}; };
  return f;
}
constexpr json::FieldForm kArrayFields[] = {array_items(), start_of<Expr>(), end_of<Expr>()};
// `list` is a single child node, not a JSON list of its own; when it is an Array, its elements are
// found one level further down, under that node's "items". A missing "negated" means plain IN.
constexpr json::FieldForm kInFields[] = {
    in_node<Expr>(field<&expr::In::arg>("arg")), in_node<Expr>(field<&expr::In::list>("list")),
    in_node<Expr>(empty_default(field<&expr::In::negated>("negated"))), start_of<Expr>(), end_of<Expr>()};
constexpr json::FieldForm kBetweenFields[] = {
    in_node<Expr>(field<&expr::Between::arg>("arg")), in_node<Expr>(field<&expr::Between::low>("low")),
    in_node<Expr>(field<&expr::Between::high>("high")),
    in_node<Expr>(empty_default(field<&expr::Between::negated>("negated"))), start_of<Expr>(), end_of<Expr>()};
constexpr json::FieldForm kIsNullFields[] = {in_node<Expr>(field<&expr::IsNull::arg>("arg")),
                                             in_node<Expr>(empty_default(field<&expr::IsNull::negated>("negated"))),
                                             start_of<Expr>(), end_of<Expr>()};

// The strings in these records name the C++ side of each form. The word that stands under "kind"
// in JSON comes from the variant list below, so changing a name here does not change the tag.
constexpr json::RecordForm kNumber{"struct variant Expr::Number", kNumberFields};
constexpr json::RecordForm kText{"struct variant Expr::Text", kTextFields};
constexpr json::RecordForm kBoolean{"struct variant Expr::Boolean", kBooleanFields};
constexpr json::RecordForm kField{"struct variant Expr::Field", kFieldFields};
constexpr json::RecordForm kUnary{"struct variant Expr::Unary", kUnaryFields};
constexpr json::RecordForm kBinary{"struct variant Expr::Binary", kBinaryFields};
constexpr json::RecordForm kCall{"struct variant Expr::Call", kCallFields};
constexpr json::RecordForm kVariable{"struct variant Expr::Variable", kVariableFields};
constexpr json::RecordForm kArray{"struct variant Expr::Array", kArrayFields};
constexpr json::RecordForm kIn{"struct variant Expr::In", kInFields};
constexpr json::RecordForm kBetween{"struct variant Expr::Between", kBetweenFields};
constexpr json::RecordForm kIsNull{"struct variant Expr::IsNull", kIsNullFields};

// The order is that of the alternatives in Expr's node. "variable" at index 7, between "call" and
// "array", is deliberate: has_children in tree.cpp counts on index 7 being a leaf, along with 0 to
// 3. A new or moved alternative has to be followed in both places.
constexpr json::VariantForm kExprVariants[] = {
    json::variant("number", "Number", kNumber),       json::variant("text", "Text", kText),
    json::variant("boolean", "Boolean", kBoolean),    json::variant("field", "Field", kField),
    json::variant("unary", "Unary", kUnary),          json::variant("binary", "Binary", kBinary),
    json::variant("call", "Call", kCall),             json::variant("variable", "Variable", kVariable),
    json::variant("array", "Array", kArray),          json::variant("in", "In", kIn),
    json::variant("between", "Between", kBetween),    json::variant("isNull", "IsNull", kIsNull),
};
constexpr json::UnionForm kExpr = node_union<Expr>("Expr", kExprVariants);

// ---- Queries

constexpr std::string_view kSetOperatorWords[] = {"union", "unionAll", "except"};
// No enumerator is named beside its word, so a word's place in the list is what ties it to one.
// Reordering the enumeration without the words would change the meaning of JSON already written.
constexpr json::EnumForm kSetOperator = json::enum_form<SetOperator>(kSetOperatorWords);
constexpr std::string_view kJoinKindWords[] = {"inner", "left", "full"};
constexpr json::EnumForm kJoinKind = json::enum_form<JoinKind>(kJoinKindWords);

// OrderItem is a plain struct without a variant, so its members are reached by `field` directly
// and need no in_node. A missing "desc" means ascending order.
constexpr json::FieldForm kOrderItemFields[] = {
    field<&OrderItem::expr>("expr"),
    empty_default(field<&OrderItem::desc>("desc")),
};
constexpr json::RecordForm kOrderItem{"struct OrderItem", kOrderItemFields};

constexpr json::FieldForm kSourceDatasetFields[] = {field<&source::Dataset::folder>("folder"),
                                                    field<&source::Dataset::name>("name")};
constexpr json::FieldForm kSourceTempFields[] = {field<&source::Temp::name>("name")};
// The nested query is held by pointer and goes through the unique_ptr<Query> overloads, so it
// stands directly under "query" as an ordinary Query object.
constexpr json::FieldForm kSourceSubqueryFields[] = {field<&source::Subquery::query>("query")};
constexpr json::RecordForm kSourceDataset{"struct variant TableSource::Dataset", kSourceDatasetFields};
constexpr json::RecordForm kSourceTemp{"struct variant TableSource::Temp", kSourceTempFields};
constexpr json::RecordForm kSourceSubquery{"struct variant TableSource::Subquery", kSourceSubqueryFields};
constexpr json::VariantForm kTableSourceVariants[] = {
    json::variant("dataset", "Dataset", kSourceDataset),
    json::variant("temp", "Temp", kSourceTemp),
    json::variant("subquery", "Subquery", kSourceSubquery),
};
// TableSource is itself the variant, with no position beside it, so the library's union_form
// serves and the alternative is the record. The position belongs to TableRef: in JSON it stands
// next to "source" and not inside it, unlike the position of an Expr.
constexpr json::UnionForm kTableSource =
    json::union_form<TableSource>("TableSource", json::UnionStyle::Internal, "kind", kTableSourceVariants);

constexpr json::FieldForm kTableRefFields[] = {
    field<&TableRef::source>("source"),
    field<&TableRef::alias>("alias").element_needed(),
    start_of<TableRef>(),
    end_of<TableRef>(),
};
constexpr json::RecordForm kTableRef{"struct TableRef", kTableRefFields};

constexpr json::FieldForm kJoinFields[] = {
    field<&Join::kind>("kind"), field<&Join::table>("table"), field<&Join::on>("on"),
    start_of<Join>(),           end_of<Join>(),
};
constexpr json::RecordForm kJoin{"struct Join", kJoinFields};

// A FROM with a single table may leave "joins" out.
constexpr json::FieldForm kFromFields[] = {
    field<&From::table>("table"),
    empty_default(field<&From::joins>("joins")),
};
constexpr json::RecordForm kFrom{"struct From", kFromFields};

// A bare star carries nothing but its position, so no field here reaches into the node.
constexpr json::FieldForm kStarFields[] = {start_of<SelectItem>(), end_of<SelectItem>()};
constexpr json::FieldForm kAliasStarFields[] = {in_node<SelectItem>(field<&item::AliasStar::alias>("alias")),
                                                start_of<SelectItem>(), end_of<SelectItem>()};
constexpr json::FieldForm kValueItemFields[] = {in_node<SelectItem>(field<&item::Value::expr>("expr")),
                                                in_node<SelectItem>(field<&item::Value::alias>("alias").element_needed()),
                                                start_of<SelectItem>(), end_of<SelectItem>()};
// The JSON words differ from the C++ names here: item::Value has the kind "expr", and its
// expression is a member that is also called "expr".
constexpr json::RecordForm kStar{"struct variant SelectItem::Star", kStarFields};
constexpr json::RecordForm kAliasStar{"struct variant SelectItem::AliasStar", kAliasStarFields};
constexpr json::RecordForm kValueItem{"struct variant SelectItem::Expr", kValueItemFields};
constexpr json::VariantForm kSelectItemVariants[] = {
    json::variant("star", "Star", kStar),
    json::variant("aliasStar", "AliasStar", kAliasStar),
    json::variant("expr", "Expr", kValueItem),
};

constexpr json::UnionForm kSelectItem = node_union<SelectItem>("SelectItem", kSelectItemVariants);

// JSON keys are written in camel case where the C++ members use underscores, as in "groupBy" for
// group_by. A key is fixed by its string alone, so renaming a C++ member leaves the JSON as it is.
constexpr json::FieldForm kSelectFields[] = {
    empty_default(field<&Select::distinct>("distinct")),
    field<&Select::top>("top").element_needed(),
    empty_default(field<&Select::items>("items")),
    field<&Select::into>("into").element_needed(),
    field<&Select::from>("from").element_needed(),
    field<&Select::where>("where").element_needed(),
    empty_default(field<&Select::group_by>("groupBy")),
    field<&Select::having>("having").element_needed(),
    empty_default(field<&Select::order_by>("orderBy")),
    start_of<Select>(),
    end_of<Select>(),
};
constexpr json::RecordForm kSelect{"struct Select", kSelectFields};

// The elements of `rest` are SetBlocks, which have no record form: each is read and written as a
// pair by the overloads near the top. A UNION B thus has A under "first" and one pair, "union" and
// B, under "rest". The "orderBy" here belongs to the query as a whole, apart from the one in a
// Select.
constexpr json::FieldForm kQueryFields[] = {
    field<&Query::first>("first"),
    empty_default(field<&Query::rest>("rest")),
    empty_default(field<&Query::order_by>("orderBy")),
    start_of<Query>(),
    end_of<Query>(),
};
constexpr json::RecordForm kQuery{"struct Query", kQueryFields};

// ---- Statement parts

constexpr std::string_view kBaseTypeWords[] = {"text", "number", "date", "boolean"};
// The words follow the same order as the names in type_name_text in tree.cpp, which are picked by
// enumerator value: 0 is text, 1 number, 2 date and 3 boolean. A new base type needs an entry in
// both lists.
constexpr json::EnumForm kBaseType = json::enum_form<BaseType>(kBaseTypeWords);

constexpr json::FieldForm kTypeNameFields[] = {
    field<&TypeName::base>("base"),
    empty_default(field<&TypeName::list>("list")),
};
constexpr json::RecordForm kTypeName{"struct TypeName", kTypeNameFields};

constexpr json::FieldForm kReplayNameFields[] = {
    field<&ReplayName::folder>("folder").element_needed(),
    field<&ReplayName::name>("name"),
    start_of<ReplayName>(),
    end_of<ReplayName>(),
};
constexpr json::RecordForm kReplayName{"struct ReplayName", kReplayNameFields};

constexpr json::FieldForm kArgumentFields[] = {
    field<&Argument::name>("name").element_needed(),
    field<&Argument::value>("value"),
};
constexpr json::RecordForm kArgument{"struct Argument", kArgumentFields};

constexpr json::FieldForm kExecFields[] = {
    field<&Exec::replay>("replay"),
    empty_default(field<&Exec::args>("args")),
    start_of<Exec>(),
    end_of<Exec>(),
};
constexpr json::RecordForm kExec{"struct Exec", kExecFields};

// The member is called default_value because `default` is a C++ keyword; in JSON the key is plain
// "default".
constexpr json::FieldForm kParamFields[] = {
    field<&Param::name>("name"),
    field<&Param::type>("type"),
    field<&Param::default_value>("default").element_needed(),
    start_of<Param>(),
    end_of<Param>(),
};
constexpr json::RecordForm kParam{"struct Param", kParamFields};

constexpr json::FieldForm kAssignmentFields[] = {
    field<&Assignment::column>("column"),
    field<&Assignment::value>("value"),
    start_of<Assignment>(),
    end_of<Assignment>(),
};
constexpr json::RecordForm kAssignment{"struct Assignment", kAssignmentFields};

constexpr json::FieldForm kTargetTempFields[] = {field<&target::Temp::name>("name")};
constexpr json::FieldForm kTargetDatasetFields[] = {field<&target::Dataset::folder>("folder"),
                                                    field<&target::Dataset::name>("name")};
constexpr json::FieldForm kTargetAliasFields[] = {field<&target::Alias::name>("name")};
constexpr json::RecordForm kTargetTemp{"struct variant Target::Temp", kTargetTempFields};
constexpr json::RecordForm kTargetDataset{"struct variant Target::Dataset", kTargetDatasetFields};
constexpr json::RecordForm kTargetAlias{"struct variant Target::Alias", kTargetAliasFields};
constexpr json::VariantForm kTargetVariants[] = {
    json::variant("temp", "Temp", kTargetTemp),
    json::variant("dataset", "Dataset", kTargetDataset),
    json::variant("alias", "Alias", kTargetAlias),
};
// Like TableSource, Target is a bare variant, so its alternatives carry names but no position.
constexpr json::UnionForm kTarget =
    json::union_form<Target>("Target", json::UnionStyle::Internal, "kind", kTargetVariants);

constexpr json::FieldForm kSourceQueryFields[] = {field<&insert_source::Query::query>("query")};
constexpr json::FieldForm kSourceExecFields[] = {field<&insert_source::Exec::exec>("exec")};
// Unlike the other lists of the tree, `rows` is not marked as defaulted. Each row is a list of
// expressions, so two rows of three values stand as two inner lists of three nodes.
constexpr json::FieldForm kSourceValuesFields[] = {field<&insert_source::Values::rows>("rows")};
constexpr json::RecordForm kSourceQuery{"struct variant InsertSource::Query", kSourceQueryFields};
constexpr json::RecordForm kSourceExec{"struct variant InsertSource::Exec", kSourceExecFields};
constexpr json::RecordForm kSourceValues{"struct variant InsertSource::Values", kSourceValuesFields};
constexpr json::VariantForm kInsertSourceVariants[] = {
    json::variant("query", "Query", kSourceQuery),
    json::variant("exec", "Exec", kSourceExec),
    json::variant("values", "Values", kSourceValues),
};
// An INSERT's source is an object with its own "kind", nested under "source" of the statement. Its
// words "query" and "exec" also occur as statement kinds, but they are looked up in this list
// alone.
constexpr json::UnionForm kInsertSource =
    json::union_form<InsertSource>("InsertSource", json::UnionStyle::Internal, "kind", kInsertSourceVariants);

// ---- Statements

template <auto P>
constexpr json::FieldForm in_statement(json::FieldBuilder<P> b) {
  // Shorthand that fixes the Holder, since the tables below reach members of Statement's
  // alternatives.
  return in_node<Statement>(b);
}

// The nested Query has a position of its own besides the statement's, so the two pairs of "start"
// and "end" stand at different levels of the object.
constexpr json::FieldForm kQueryStatementFields[] = {in_statement(field<&stmt::Query::query>("query")),
                                                     start_of<Statement>(), end_of<Statement>()};
constexpr json::FieldForm kDeclareFields[] = {in_statement(empty_default(field<&stmt::Declare::params>("params"))),
                                              start_of<Statement>(), end_of<Statement>()};
constexpr json::FieldForm kSetVariableFields[] = {in_statement(field<&stmt::SetVariable::name>("name")),
                                                  in_statement(field<&stmt::SetVariable::value>("value")),
                                                  start_of<Statement>(), end_of<Statement>()};
constexpr json::FieldForm kExecStatementFields[] = {in_statement(field<&stmt::Exec::exec>("exec"))};
// An INSERT without a column list has an empty `columns`, and JSON that leaves the key out reads
// back the same way.
constexpr json::FieldForm kInsertFields[] = {
    in_statement(field<&stmt::Insert::target>("target")),
    in_statement(empty_default(field<&stmt::Insert::columns>("columns"))),
    in_statement(field<&stmt::Insert::source>("source")),
    start_of<Statement>(),
    end_of<Statement>(),
};
constexpr json::FieldForm kUpdateFields[] = {
    in_statement(field<&stmt::Update::target>("target")),
    in_statement(empty_default(field<&stmt::Update::assignments>("assignments"))),
    in_statement(field<&stmt::Update::from>("from").element_needed()),
    in_statement(field<&stmt::Update::where>("where").element_needed()),
    start_of<Statement>(),
    end_of<Statement>(),
};
constexpr json::FieldForm kDeleteFields[] = {
    in_statement(field<&stmt::Delete::target>("target")),
    in_statement(field<&stmt::Delete::from>("from").element_needed()),
    in_statement(field<&stmt::Delete::where>("where").element_needed()),
    start_of<Statement>(),
    end_of<Statement>(),
};
constexpr json::FieldForm kDropTableFields[] = {
    in_statement(field<&stmt::DropTable::name>("name")),
    in_statement(empty_default(field<&stmt::DropTable::if_exists>("ifExists"))),
    start_of<Statement>(),
    end_of<Statement>(),
};
// `body` is a list of Statement, so this record contains the very union it is an alternative of.
// That works because the element's form is found by type; kStatement, defined further down, is not
// named here. The two texts are stored beside the parsed body, not derived from it, so code that
// changes a body must see to the texts itself.
constexpr json::FieldForm kCreateReplayFields[] = {
    in_statement(empty_default(field<&stmt::CreateReplay::or_alter>("orAlter"))),
    in_statement(field<&stmt::CreateReplay::name>("name")),
    in_statement(empty_default(field<&stmt::CreateReplay::params>("params"))),
    in_statement(empty_default(field<&stmt::CreateReplay::body>("body"))),
    in_statement(empty_default(field<&stmt::CreateReplay::text>("text"))),
    in_statement(empty_default(field<&stmt::CreateReplay::body_text>("bodyText"))),
    start_of<Statement>(),
    end_of<Statement>(),
};
constexpr json::FieldForm kDropReplayFields[] = {
    in_statement(field<&stmt::DropReplay::name>("name")),
    in_statement(empty_default(field<&stmt::DropReplay::if_exists>("ifExists"))),
    start_of<Statement>(),
    end_of<Statement>(),
};
constexpr json::FieldForm kPrintFields[] = {in_statement(field<&stmt::Print::expr>("expr")), start_of<Statement>(),
                                            end_of<Statement>()};

// kQueryStatement and kExecStatement are the statement records around a Query and an Exec; the
// records of those parts are kQuery and kExec above. Mixing them up would hand the accessors a
// record of the wrong type.
constexpr json::RecordForm kQueryStatement{"struct variant Statement::Query", kQueryStatementFields};
constexpr json::RecordForm kDeclare{"struct variant Statement::Declare", kDeclareFields};
constexpr json::RecordForm kSetVariable{"struct variant Statement::SetVariable", kSetVariableFields};
constexpr json::RecordForm kExecStatement{"struct variant Statement::Exec", kExecStatementFields};
constexpr json::RecordForm kInsert{"struct variant Statement::Insert", kInsertFields};
constexpr json::RecordForm kUpdate{"struct variant Statement::Update", kUpdateFields};
constexpr json::RecordForm kDelete{"struct variant Statement::Delete", kDeleteFields};
constexpr json::RecordForm kDropTable{"struct variant Statement::DropTable", kDropTableFields};
constexpr json::RecordForm kCreateReplay{"struct variant Statement::CreateReplay", kCreateReplayFields};
constexpr json::RecordForm kDropReplay{"struct variant Statement::DropReplay", kDropReplayFields};
constexpr json::RecordForm kPrint{"struct variant Statement::Print", kPrintFields};

// The order must be that of the alternatives in Statement::Node; node_union checks only that there
// are as many entries as alternatives.
constexpr json::VariantForm kStatementVariants[] = {
    json::variant("query", "Query", kQueryStatement),
    json::variant("declare", "Declare", kDeclare),
    json::variant("setVariable", "SetVariable", kSetVariable),
    json::variant("exec", "Exec", kExecStatement),
    json::variant("insert", "Insert", kInsert),
    json::variant("update", "Update", kUpdate),
    json::variant("delete", "Delete", kDelete),
    json::variant("dropTable", "DropTable", kDropTable),
    json::variant("createReplay", "CreateReplay", kCreateReplay),
    json::variant("dropReplay", "DropReplay", kDropReplay),
    json::variant("print", "Print", kPrint),
};
constexpr json::UnionForm kStatement = node_union<Statement>("Statement", kStatementVariants);

}  // namespace

// The argument carries no data: its type alone selects the overload. The references stay valid for
// the whole run, as the forms are constants at namespace scope.
const json::UnionForm& json_form(std::type_identity<Expr>) { return kExpr; }
const json::EnumForm& json_form(std::type_identity<SetOperator>) { return kSetOperator; }
const json::EnumForm& json_form(std::type_identity<JoinKind>) { return kJoinKind; }
const json::EnumForm& json_form(std::type_identity<BaseType>) { return kBaseType; }
const json::RecordForm& json_form(std::type_identity<OrderItem>) { return kOrderItem; }
const json::RecordForm& json_form(std::type_identity<TableRef>) { return kTableRef; }
const json::RecordForm& json_form(std::type_identity<Join>) { return kJoin; }
const json::RecordForm& json_form(std::type_identity<From>) { return kFrom; }
const json::UnionForm& json_form(std::type_identity<SelectItem>) { return kSelectItem; }
const json::RecordForm& json_form(std::type_identity<Select>) { return kSelect; }
const json::RecordForm& json_form(std::type_identity<Query>) { return kQuery; }
const json::RecordForm& json_form(std::type_identity<TypeName>) { return kTypeName; }
const json::RecordForm& json_form(std::type_identity<ReplayName>) { return kReplayName; }
const json::RecordForm& json_form(std::type_identity<Argument>) { return kArgument; }
const json::RecordForm& json_form(std::type_identity<Exec>) { return kExec; }
const json::RecordForm& json_form(std::type_identity<Param>) { return kParam; }
const json::RecordForm& json_form(std::type_identity<Assignment>) { return kAssignment; }
const json::UnionForm& json_form(std::type_identity<Statement>) { return kStatement; }
namespace source {
// TableSource is a std::variant of types from namespace source, and argument-dependent lookup
// searches the namespaces of those types, not the one where the alias is declared. The overload
// therefore has to live in `source` to be found from the JSON library; Target and InsertSource
// follow the same rule in their namespaces.
const json::UnionForm& json_form(std::type_identity<TableSource>) { return kTableSource; }
}  // namespace source
namespace target {
const json::UnionForm& json_form(std::type_identity<Target>) { return kTarget; }
}  // namespace target
namespace insert_source {
const json::UnionForm& json_form(std::type_identity<InsertSource>) { return kInsertSource; }
}  // namespace insert_source

// Gives one JSON array with the statements in order; an empty list gives an empty array.
std::string write_statements_json(const std::vector<Statement>& statements) {
  return json::write_json_text(statements);
}

}  // namespace tabrix::query
