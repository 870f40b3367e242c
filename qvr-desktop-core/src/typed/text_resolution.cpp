/*
 * Settles which statement a read will run and whether it may. An inline statement is hashed on the
 * spot, while any other text is looked up by id among the connection's stored texts. Both ways
 * meet at one approval check for typed texts, and the result says whether the text was typed. The
 * read is changed in place, and may already be changed when that last check refuses it.
 */
#include "qvr-desktop-core/typed/text_resolution.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <variant>

#include "approvals/cmd_errors.hpp"
#include "approvals/writeback_store.hpp"
#include "approvals/approval_records.hpp"
#include "approvals/text_check.hpp"
#include "qvr-desktop-core/typed/typed_texts.hpp"
#include "platform/sha256.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-engine/engine.hpp"

namespace qvr::desktop {

namespace core = tabrix::core;
using connect::CmdError;

namespace {

std::optional<std::uint64_t> writeback_owner_of(const core::Connection& connection) {
  if (const auto* library = std::get_if<core::LibraryOwner>(&connection.owner)) return library->workspace_id;
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::expected<bool, CmdError>> resolve_approved_query_text(const DesktopState& state,
                                                                                 const core::Connection& connection,
                                                                                 core::Query& read) {
  if (!read.text) co_return false;
  core::QueryText& text = *read.text;
  bool typed = false;
  // An inline statement takes precedence over a query_text_id.
  if (text.inline_statement) {
    const std::string& statement = *text.inline_statement;
    if (core::is_blank(statement) || core::char_count(statement) > kMaxTypedStatementChars)
      co_return std::unexpected(invalid_text_error("A typed query text has 1 to 100,000 characters."));
    text.statement = statement;
    // Computed from the statement itself and not taken from the incoming text, so that an approval
    // is matched against exactly what will run.
    text.text_hash = qvr::platform::sha256_hex(statement);
    text.query_text_id = 0;
    read.object.reset();
    typed = true;
  } else {
    // Held in a local so that the engine outlives the suspension below.
    const std::shared_ptr<tabrix::engine::Engine> engine = state.host().engine();
    auto loading = load_connection_writeback(engine->store(), writeback_owner_of(connection), connection.connection_id);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    auto kept = find_approved_text(*loaded, text.query_text_id);
    if (!kept) co_return std::unexpected(std::move(kept.error()));
    if (kept->kind != "read")
      co_return std::unexpected(
          invalid_text_error(fmt::format("'{}' is a write text; a read needs a read text.", kept->name)));
    // The stored name, statement, hash and parameters replace whatever the read carried, so only
    // its id decides what runs.
    text.name = kept->name;
    text.statement = kept->text;
    text.text_hash = kept->text_hash;
    text.parameters = kept->parameters;
    read.object.reset();
    typed = kept->typed;
  }
  // A stored text that wasn't typed skips this check.
  if (typed && !is_typed_text_approved(state, connection, text.text_hash))
    co_return std::unexpected(typed_text_not_approved(connection, text));
  co_return typed;
}

}  // namespace qvr::desktop
