/*
 * Finds single values in a request's head or target by scanning text in place and handing back
 * views or parsed numbers. The cookie, query and path readers share one splitting loop, which
 * stops at the first piece its callback accepts, so they differ mainly in what they accept. The
 * two head types supply header fields by name and position, and the token and cookie readers work
 * on top of that lookup. Numbers are parsed only after a piece has been chosen, so a bad number
 * does not resume the search.
 */
#include "credentials/request_readers.hpp"

#include <algorithm>

#include "tabrix-api/http/params/form.hpp"
#include "tabrix-core/text/text.hpp"

namespace tabrix::api {
namespace {

// Calls `each` with every piece of `text` between `separator`s, in order, until it gives a value.
template <class Each>
auto first_piece(std::string_view text, char separator, Each&& each) -> decltype(each(text)) {
  // Empty pieces are passed on too: "a;;b" split at ';' gives "a", "" and "b", and an empty text
  // gives one empty piece.
  for (;;) {
    const std::size_t end = text.find(separator);
    if (auto found = each(text.substr(0, end))) return found;
    // This test must come before the prefix is removed: npos + 1 wraps to 0, which would hand out
    // the last piece forever.
    if (end == std::string_view::npos) return std::nullopt;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

std::optional<std::string_view> ListedRequestHead::header(std::string_view name, std::size_t index) const {
  for (const auto& [field, value] : fields_)
    if (http::equal_ignoring_ascii_case(field, name) && index-- == 0) return value;
  return std::nullopt;
}

std::optional<std::string_view> HttpRequestHead::header(std::string_view name, std::size_t index) const {
  for (const http::Field& field : request_.fields)
    if (http::equal_ignoring_ascii_case(field.name, name) && index-- == 0) return field.value;
  return std::nullopt;
}

std::optional<std::string_view> bearer_token(const RequestHead& head) {
  const auto value = head.first_header("authorization");
  // The value "Bearer " has 7 bytes and passes, giving a token that is present but empty, so
  // callers cannot take presence to mean text.
  if (!value || value->size() <= 6 || !http::is_visible_ascii(*value)) return std::nullopt;
  if (!value->starts_with("Bearer ") && !value->starts_with("bearer ")) return std::nullopt;
  return core::trim_white_space(value->substr(7));
}

std::optional<std::string_view> request_cookie(const RequestHead& head, std::string_view name) {
  for (std::size_t i = 0;; ++i) {
    const auto field = head.header("cookie", i);
    if (!field) return std::nullopt;
    const auto found = first_piece(*field, ';', [name](std::string_view piece) -> std::optional<std::string_view> {
      piece = core::trim_white_space(piece);
      // The size test also keeps the index below in range. For the name "sid", the piece "sid=" (4
      // bytes) is skipped and the search goes on, while "sidx=1" fails on the '=' test.
      if (piece.size() <= name.size() + 1 || !piece.starts_with(name) || piece[name.size()] != '=')
        return std::nullopt;
      std::string_view value = piece.substr(name.size() + 1);
      // A lone double quote is both front and back of its value, so two bytes are required before
      // a pair is removed. The value "" in quotes comes back present and empty.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    });
    if (found) return found;
  }
}

std::optional<std::uint64_t> query_param_u64(std::string_view target, std::string_view name) {
  const std::string_view query = target_query(target);
  if (query.empty()) return std::nullopt;
  // The first piece that names the parameter decides, whether or not its value reads.
  const auto value = first_piece(query, '&', [name](std::string_view piece) -> std::optional<std::string_view> {
    // Unlike the cookie reader, this accepts "name=" with nothing after it, and that empty value
    // ends the search.
    if (piece.size() <= name.size() || !piece.starts_with(name) || piece[name.size()] != '=') return std::nullopt;
    return piece.substr(name.size() + 1);
  });
  if (!value) return std::nullopt;
  return core::parse_unsigned_decimal(*value);
}

std::optional<std::uint64_t> workspace_param(std::string_view target) {
  // An "owner" that is there but unreadable counts as absent here: "owner=x&tenant=7" gives 7.
  if (const auto owner = query_param_u64(target, "owner")) return owner;
  return query_param_u64(target, "tenant");
}

std::optional<std::uint64_t> dataset_id_from_path(std::string_view path) {
  bool after_datasets = false;
  const auto next = first_piece(path, '/', [&after_datasets](std::string_view segment) {
    if (after_datasets) return std::optional(segment);
    // The flag is set after its own segment was tested, so the next one is returned: "/datasets/7"
    // splits into "", "datasets" and "7". A path ending in "datasets" runs out of pieces and gives
    // nothing.
    after_datasets = segment == "datasets";
    return std::optional<std::string_view>();
  });
  if (!next) return std::nullopt;
  return core::parse_unsigned_decimal(*next);
}

}  // namespace tabrix::api
