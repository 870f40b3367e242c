#pragma once
// The syntax tree's JSON form: how a client that has already parsed a script hands its statements
// over. Every node type has one description (tree_json.cpp) that the generic JSON reader and writer
// of tabrix-core work from; the writer exists so that a parsed tree can be compared with the tree
// read back from its own JSON.
//
// A tree read from JSON has not been through the parser, so `read_statements_json` checks it the
// way the parser would have built it before anything runs it or indexes the script with its
// positions. The descriptions alone (the `json_form` overloads) check shapes and JSON types only.
//
// Reading is a pure function of its input: no state is shared and any thread may read.

#include <cstdint>
#include <expected>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tabrix-core/json/error.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-query/syntax/source_text.hpp"
#include "tabrix-query/syntax/tree.hpp"

namespace tabrix::query {

namespace json = core::json;

const json::UnionForm& json_form(std::type_identity<Expr>);
const json::EnumForm& json_form(std::type_identity<SetOperator>);
const json::EnumForm& json_form(std::type_identity<JoinKind>);
const json::EnumForm& json_form(std::type_identity<BaseType>);
const json::RecordForm& json_form(std::type_identity<OrderItem>);
const json::RecordForm& json_form(std::type_identity<TableRef>);
const json::RecordForm& json_form(std::type_identity<Join>);
const json::RecordForm& json_form(std::type_identity<From>);
const json::UnionForm& json_form(std::type_identity<SelectItem>);
const json::RecordForm& json_form(std::type_identity<Select>);
const json::RecordForm& json_form(std::type_identity<Query>);
const json::RecordForm& json_form(std::type_identity<TypeName>);
const json::RecordForm& json_form(std::type_identity<ReplayName>);
const json::RecordForm& json_form(std::type_identity<Argument>);
const json::RecordForm& json_form(std::type_identity<Exec>);
const json::RecordForm& json_form(std::type_identity<Param>);
const json::RecordForm& json_form(std::type_identity<Assignment>);
const json::UnionForm& json_form(std::type_identity<Statement>);

// The plain variant types are found by argument-dependent lookup through their alternatives'
// namespaces.
namespace source {
const json::UnionForm& json_form(std::type_identity<TableSource>);
}
namespace target {
const json::UnionForm& json_form(std::type_identity<Target>);
}
namespace insert_source {
const json::UnionForm& json_form(std::type_identity<InsertSource>);
}

// Nodes held by an owning pointer read and write as the node itself.
[[nodiscard]] std::expected<void, json::Error> read_json(json::Source& s, std::unique_ptr<Expr>& out);
[[nodiscard]] std::expected<void, json::Error> read_json(json::Source& s, std::unique_ptr<Query>& out);
void write_json(json::Sink& k, const std::unique_ptr<Expr>& in);
void write_json(json::Sink& k, const std::unique_ptr<Query>& in);
/// A set operation: the pair [operator, block].
[[nodiscard]] std::expected<void, json::Error> read_json(json::Source& s, SetBlock& out);
void write_json(json::Sink& k, const SetBlock& in);

/// Reads a JSON array of statements (`statements_json`, as a client sends it) that stands for
/// `script`, and refuses what the parser could never have built from a script:
///   - any node position with start > end or end past the script's UTF-16 length, or falling
///     inside a character that takes two UTF-16 units;
///   - an UPDATE without assignments (run as is, it would delete the rows it should change);
///   - a replay query whose body defines another replay query;
///   - a SELECT without items, a DECLARE without variables, INTO on a SELECT other than a
///     statement's first, ORDER BY on a SELECT that is not the last of its query, a subquery in
///     FROM or JOIN without an alias, and an operator the parser never writes.
/// A replay query's `text` and `bodyText` are taken from the script at the checked positions,
/// never from the client. Errors are reading errors; a text one carries its line and column.
[[nodiscard]] std::expected<std::vector<Statement>, json::Error> read_statements_json(
    std::string_view statements_json, const SourceText& script);

/// The statements in their JSON form, compact.
[[nodiscard]] std::string write_statements_json(const std::vector<Statement>& statements);

}  // namespace tabrix::query
