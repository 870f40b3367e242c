// The request readers: what each takes from a head and what it leaves absent, and the two readings
// of a request's workspace, the route check's raw one beside a handler's decoded one.
#include "credentials/request_readers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/params/records.hpp"

namespace tabrix::api {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The brackets tell an empty value, "[]", from no value at all, and make any untrimmed space
// visible.
std::string shown_text(std::optional<std::string_view> value) {
  return value ? "[" + std::string(*value) + "]" : "absent";
}

// The scheme must be followed by a space: "Bearer" alone or with a tab is no token, while "Bearer
// " is an empty one. A value with a control or non-ASCII byte is absent as a whole. Where the
// field is repeated the first decides, so "Basic x" hides the bearer token after it.
TEST(BearerToken, OnlyTheTwoSpellingsOfTheScheme) {
  const struct {
    Fields fields;
    std::string_view token;
  } rows[] = {
      {{{"authorization", "Bearer abc.def"}}, "[abc.def]"},
      {{{"Authorization", "bearer  abc \t"}}, "[abc]"},
      {{{"authorization", "BEARER abc"}}, "absent"},
      {{{"authorization", "BeArEr abc"}}, "absent"},
      {{{"authorization", "Bearer"}}, "absent"},
      {{{"authorization", "Bearer "}}, "[]"},
      {{{"authorization", "Bearer\tabc"}}, "absent"},
      {{{"authorization", "Basic abc"}}, "absent"},
      {{{"authorization", "Bearer a\x01"}}, "absent"},
      {{{"authorization", "Bearer caf\xc3\xa9"}}, "absent"},
      {{{"authorization", "Basic x"}, {"authorization", "Bearer y"}}, "absent"},
      {{{"x-authorization", "Bearer y"}}, "absent"},
  };
  for (const auto& row : rows) {
    const ListedRequestHead head("/v1/x", row.fields);
    EXPECT_EQ(shown_text(bearer_token(head)), row.token) << row.fields.front().second;
  }
}

// A piece with an empty value is skipped and the search goes on into the next cookie field. Spaces
// around a piece and a pair of quotes are removed, but a lone quote stays. The name ends at the
// first "=", so "a=b" survives as a value, and "lle_dvicqh " with a space is another name.
TEST(RequestCookie, TheFirstPieceWithAValueAcrossEveryCookieField) {
  const struct {
    Fields fields;
    std::string_view value;
  } rows[] = {
      {{{"cookie", "a=1; lle_dvicqh=tok; lle_dvicqh=later"}}, "[tok]"},
      {{{"cookie", "lle_dvicqh=; a=1"}, {"Cookie", " lle_dvicqh=\"q t\" "}}, "[q t]"},
      {{{"cookie", "lle_dvicqh=\""}}, "[\"]"},
      {{{"cookie", "lle_dvicqh = tok"}}, "absent"},
      {{{"cookie", "xlle_dvicqh=tok;lle_dvicqhx=tok"}}, "absent"},
      {{{"cookie", "LLE_DVICQH=tok"}}, "absent"},
      {{{"cookie", "a=1"}, {"set-cookie", "lle_dvicqh=tok"}}, "absent"},
      {{{"cookie", ";;lle_dvicqh=a=b;"}}, "[a=b]"},
  };
  for (const auto& row : rows) {
    const ListedRequestHead head("/", row.fields);
    EXPECT_EQ(shown_text(request_cookie(head, "lle_dvicqh")), row.value) << row.fields.front().second;
  }
}

// A handler's reading of the same parameter: form-decoded, a repeat refused.
std::string handler_owner(std::string_view target) {
  const auto read = read_query_params<OwnerQuery>(target);
  // The failure text is returned as the result, so one column can hold a number, "absent" or the
  // exact refusal.
  if (!read) return read.error().failure;
  return read->owner ? std::to_string(*read->owner) : "absent";
}

std::string shown_number(std::optional<std::uint64_t> value) { return value ? std::to_string(*value) : "absent"; }

// The raw reading takes the first "owner" and, if that is no number, turns to "tenant" without
// trying a later "owner": "owner=x&owner=6&tenant=2" gives 2. Escapes are not decoded, so "%37" is
// no number to it but 7 to a handler. The largest value is 18446744073709551615; one more is
// absent here and an error there.
TEST(WorkspaceParam, TheRouteCheckReadsRawWhereHandlersDecode) {
  const struct {
    std::string_view target;
    std::string_view owner;      ///< query_param_u64 "owner"
    std::string_view workspace;  ///< owner, else tenant
    std::string_view handler;
  } rows[] = {
      {"/v1/x?owner=abc&tenant=5", "absent", "5", "owner: invalid digit found in string"},
      {"/v1/x?owner=5&owner=6", "5", "5", "duplicate field `owner`"},
      {"/v1/x?owner=x&owner=6&tenant=2", "absent", "2", "owner: invalid digit found in string"},
      // A form-decoded "+" is a space.
      {"/v1/x?owner=+7", "7", "7", "owner: invalid digit found in string"},
      {"/v1/x?owner=%2B7", "absent", "absent", "7"},
      {"/v1/x?owner=-7&tenant=3", "absent", "3", "owner: invalid digit found in string"},
      {"/v1/x?owner=&tenant=3", "absent", "3", "owner: cannot parse integer from empty string"},
      {"/v1/x?owner=%37&tenant=3", "absent", "3", "7"},
      {"/v1/x?owner=7%20", "absent", "absent", "owner: invalid digit found in string"},
      {"/v1/x?tenant=4&owner=9", "9", "9", "9"},
      {"/v1/x?owners=1&owner=2&&", "2", "2", "2"},
      {"/v1/x?owner&tenant=+0", "absent", "0", "owner: cannot parse integer from empty string"},
      {"/v1/x?owner=18446744073709551616", "absent", "absent", "owner: number too large to fit in target type"},
      {"/v1/x?owner=18446744073709551615", "18446744073709551615", "18446744073709551615", "18446744073709551615"},
      {"/v1/x", "absent", "absent", "absent"},
      {"/v1/x?", "absent", "absent", "absent"},
  };
  for (const auto& row : rows) {
    // All three readings get the same target, so each row shows side by side where they agree and
    // where they part.
    EXPECT_EQ(shown_number(query_param_u64(row.target, "owner")), row.owner) << row.target;
    EXPECT_EQ(shown_number(workspace_param(row.target)), row.workspace) << row.target;
    EXPECT_EQ(handler_owner(row.target), row.handler) << row.target;
  }
}

// The first "datasets" segment settles it: in "/v1/datasets/x/datasets/6" the "x" is no number and
// the later pair is not tried. An empty segment counts as a segment, so "//5" gives nothing. The
// name is matched whole and by case, and a leading "+" is accepted.
TEST(DatasetIdFromPath, TheSegmentAfterTheFirstDatasets) {
  const struct {
    std::string_view path;
    std::string_view id;
  } rows[] = {
      {"/v1/datasets/5/writeback/run", "5"}, {"/v1/datasets/+5", "5"},      {"datasets/7", "7"},
      {"/v1/datasets", "absent"},            {"/v1/datasets/", "absent"},   {"/v1/datasets//5", "absent"},
      {"/v1/datasets/x/datasets/6", "absent"}, {"/v1/dataset/5", "absent"}, {"/v1/Datasets/5", "absent"},
  };
  for (const auto& row : rows) EXPECT_EQ(shown_number(dataset_id_from_path(row.path)), row.id) << row.path;
}

}  // namespace
}  // namespace tabrix::api
