#include "tabrix-engine/reports/public_links.hpp"

#include <fmt/format.h>

#include <utility>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {

namespace log_events {
namespace {
constexpr std::string_view kLinkIndexRemovalFields[] = {"tenant", "report", "error"};
}  // namespace

constexpr core::trace::EventDef kRemovingReplacedLinkIndexFailed{
    core::trace::Level::Warn, "tabrix_engine::sharing", "removing a replaced link token's index failed; it opens nothing",
    kLinkIndexRemovalFields, __FILE__, __LINE__};
}  // namespace log_events

namespace {

namespace asio = boost::asio;

constexpr core::json::FieldForm kLinkIndexDocFields[] = {
    core::json::field<&LinkIndexDoc::tenant_id>("tenantId"),
    core::json::field<&LinkIndexDoc::report_id>("reportId"),
};
constexpr core::json::RecordForm kLinkIndexDoc{"struct LinkIndexDoc", kLinkIndexDocFields};

bool link_expired(const core::PublicLink& link, const core::UtcDateTime& now) {
  return link.expires_at && *link.expires_at <= now;
}

// An empty stored token counts as none: no index could be filed under it, so it opens nothing.
bool has_token(const core::PublicLink& link) { return link.token && !link.token->empty(); }

bool has_valid_token(const core::PublicLink& link, const core::UtcDateTime& now) {
  return has_token(link) && !link_expired(link, now);
}

// The report's entry, when the catalog lists it and it is not deleted.
std::expected<core::ReportSummary*, EngineError> live_report(core::Catalog& catalog, std::uint64_t report) {
  const auto found = catalog.reports.find(report);
  if (found == catalog.reports.end() || found->second.deleted) {
    return std::unexpected(EngineError::not_found(fmt::format("report {}", report)));
  }
  return &found->second;
}

// The report's link, given a new one without a token when it has none.
core::PublicLink& link_of(core::ReportSummary& summary, std::uint64_t caller, const core::UtcDateTime& now) {
  if (!summary.public_link) {
    core::PublicLink link;
    link.set_by = caller;
    link.set_at = now;
    summary.public_link = std::move(link);
  }
  return *summary.public_link;
}

// Puts `token` on the link in place of whatever it carried; returns the token it replaced. An
// expired link comes back switched off, and no link keeps an end date through a new token.
std::optional<std::string> give_token(core::PublicLink& link, const std::string& token, std::uint64_t caller,
                                      const core::UtcDateTime& now) {
  std::optional<std::string> replaced;
  if (has_token(link)) replaced = *link.token;
  if (link_expired(link, now)) link.enabled = false;
  link.expires_at.reset();
  link.token = token;
  link.created_by = caller;
  link.set_by = caller;
  link.created_at = now;
  link.set_at = now;
  return replaced;
}

// The minting order of the header: the index of `token` first, then `change` (which names the
// token on the catalog, or leaves `unused` holding it when it keeps a rival's), then the removal of
// the index in `unused` once nothing opens through it.
asio::awaitable<std::expected<void, EngineError>> file_token(Engine& engine, std::uint64_t tenant,
                                                             std::uint64_t report, const std::string& token,
                                                             CatalogChange change,
                                                             const std::optional<std::string>& unused) {
  const std::string own_index = link_index_path(token);
  const LinkIndexDoc index{tenant, report};
  auto created = co_await store::create_json(engine.store(), own_index, index);
  if (!created) co_return std::unexpected(EngineError::from_store(std::move(created.error())));

  auto updated = co_await update_catalog(engine, tenant, std::move(change));
  if (!updated) {
    // The catalog never named the new token; a leftover index would open nothing either.
    std::string path = own_index;
    (void)co_await engine.store().delete_object(std::move(path));
    co_return std::unexpected(std::move(updated.error()));
  }

  if (unused) {
    std::string path = link_index_path(*unused);
    auto removed = co_await engine.store().delete_object(std::move(path));
    if (!removed && core::trace::enabled(log_events::kRemovingReplacedLinkIndexFailed)) {
      core::trace::emit_values(log_events::kRemovingReplacedLinkIndexFailed, tenant, report,
                               EngineError::from_store(std::move(removed.error())).to_string());
    }
  }
  co_return std::expected<void, EngineError>{};
}

}  // namespace

const core::json::RecordForm& json_form(std::type_identity<LinkIndexDoc>) { return kLinkIndexDoc; }

std::string link_index_path(std::string_view token) { return fmt::format("directory/links/{}.json", token); }

std::vector<LinkRecipientRow> link_recipient_rows(std::uint64_t report, const std::optional<core::PublicLink>& link) {
  std::vector<LinkRecipientRow> rows;
  if (!link) return rows;
  rows.reserve(link->recipients.size());
  for (const auto& [tag, recipient] : link->recipients) rows.push_back(LinkRecipientRow{report, tag, recipient});
  return rows;
}

asio::awaitable<std::expected<PublicLinkView, EngineError>> ensure_link_token(Engine& engine, std::uint64_t tenant,
                                                                              std::uint64_t report,
                                                                              std::uint64_t caller,
                                                                              core::UtcDateTime now) {
  auto current = co_await load_catalog(engine, tenant);
  if (!current) co_return std::unexpected(std::move(current.error()));
  auto listed = live_report(*current, report);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  if (const auto& link = (*listed)->public_link; link && has_valid_token(*link, now)) {
    co_return public_link_view(*link, tenant, report, now);
  }

  // The index comes first: from the moment the catalog names the token, the token must open.
  const std::string token = random_url_safe_id(engine, kPublicLinkTokenLength);
  // Set on each attempt, so what remains describes the attempt that was saved.
  std::optional<std::string> unused_token;
  core::PublicLink saved;
  CatalogChange mint = [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
    unused_token.reset();
    auto found = live_report(catalog, report);
    if (!found) return std::unexpected(std::move(found.error()));
    core::PublicLink& link = link_of(**found, caller, now);
    if (has_valid_token(link, now)) {
      // Another caller minted since our look: theirs stays, and ours never reaches the catalog.
      unused_token = token;
    } else {
      unused_token = give_token(link, token, caller, now);
    }
    saved = link;
    return {};
  };
  auto filed = co_await file_token(engine, tenant, report, token, std::move(mint), unused_token);
  if (!filed) co_return std::unexpected(std::move(filed.error()));
  co_return public_link_view(saved, tenant, report, now);
}

asio::awaitable<std::expected<PublicLinkView, EngineError>> reset_link(Engine& engine, std::uint64_t tenant,
                                                                       std::uint64_t report, std::uint64_t caller,
                                                                       core::UtcDateTime now) {
  const std::string token = random_url_safe_id(engine, kPublicLinkTokenLength);
  std::optional<std::string> replaced;
  core::PublicLink saved;
  CatalogChange reset = [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
    replaced.reset();
    auto found = live_report(catalog, report);
    if (!found) return std::unexpected(std::move(found.error()));
    core::PublicLink& link = link_of(**found, caller, now);
    replaced = give_token(link, token, caller, now);
    saved = link;
    return {};
  };
  auto filed = co_await file_token(engine, tenant, report, token, std::move(reset), replaced);
  if (!filed) co_return std::unexpected(std::move(filed.error()));
  co_return public_link_view(saved, tenant, report, now);
}

asio::awaitable<std::expected<SavedLinkRecipient, EngineError>> save_link_recipient(
    Engine& engine, std::uint64_t tenant, std::uint64_t report, std::uint64_t caller, core::UtcDateTime now,
    std::string label, std::optional<std::string> tag) {
  const std::string trimmed(core::trim_white_space(label));
  if (trimmed.empty() || core::char_count(trimmed) > kMaxLinkRecipientLabelChars) {
    co_return std::unexpected(EngineError::invalid(
        fmt::format("say who the link is for, in up to {} characters", kMaxLinkRecipientLabelChars)));
  }

  auto ensured = co_await ensure_link_token(engine, tenant, report, caller, now);
  if (!ensured) co_return std::unexpected(std::move(ensured.error()));

  std::string new_tag = tag ? std::string() : random_url_safe_id(engine, kTrackedLinkTagLength);
  SavedLinkRecipient saved;
  CatalogChange record = [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
    auto found = live_report(catalog, report);
    if (!found) return std::unexpected(std::move(found.error()));
    core::PublicLink& link = link_of(**found, caller, now);
    if (tag) {
      const auto named = link.recipients.find(*tag);
      if (named == link.recipients.end()) {
        return std::unexpected(EngineError::not_found(fmt::format("tracked link {}", *tag)));
      }
      named->second.label = trimmed;
      named->second.updated_at = now;
      saved = SavedLinkRecipient{*tag, named->second};
      return {};
    }
    // Tags of 72 random bits do not meet in practice; if one ever did, inserting would keep the
    // other recipient while this call reported its own as stored.
    while (link.recipients.contains(new_tag)) new_tag = random_url_safe_id(engine, kTrackedLinkTagLength);
    core::LinkRecipient added;
    added.label = trimmed;
    added.created_by = caller;
    added.created_at = now;
    link.recipients.emplace(new_tag, added);
    saved = SavedLinkRecipient{new_tag, std::move(added)};
    return {};
  };
  auto updated = co_await update_catalog(engine, tenant, std::move(record));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return std::move(saved);
}

}  // namespace tabrix::engine
