#pragma once
// Signed tokens made by an outside party: Node's crypto makes fresh P-256 keys and signs tokens in
// the JWS compact form (ES256), so that the tests of token verification never check our reading of
// signatures against our own signing. One Node run signs every token of a suite.
//
// Needs node on the PATH: tests ask `has_program("node")` first and skip without it.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::core::test {

// Makes a key pair per name in job.keys and signs each token's header and payload texts exactly as
// given: R and S side by side ("ieee-p1363") unless the token asks for DER.
inline constexpr std::string_view kNodeTokenSigner = R"(
const crypto = require('crypto');
const job = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const keys = {}, pems = {};
for (const name of job.keys) {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
  keys[name] = privateKey;
  pems[name] = publicKey.export({ type: 'spki', format: 'pem' });
}
const b64 = s => Buffer.from(s, 'utf8').toString('base64url');
const tokens = job.tokens.map(t => {
  const input = b64(t.header) + '.' + b64(t.payload);
  const sig = crypto.sign('sha256', Buffer.from(input), { key: keys[t.key], dsaEncoding: t.der ? 'der' : 'ieee-p1363' });
  return input + '.' + sig.toString('base64url');
});
process.stdout.write(JSON.stringify({ keys: pems, tokens }));
)";

/// One token to sign: its header and payload JSON texts, and the name of the key that signs it.
struct TokenToSign {
  std::string name;
  std::string key;
  std::string header;
  std::string payload;
  bool der = false;  ///< the signature DER-encoded, as JWS does not write it
};

struct SignedTokens {
  std::map<std::string, std::string> pems;    ///< SPKI PEM of each key, by key name
  std::map<std::string, std::string> tokens;  ///< by token name
};

/// Fresh keys of `key_names` and the tokens signed with them; nothing when Node fails.
inline std::optional<SignedTokens> sign_with_node(std::span<const std::string_view> key_names,
                                                  std::span<const TokenToSign> orders) {
  json::Array keys;
  for (const std::string_view name : key_names) keys.push_back(std::string(name));
  json::Array tokens;
  for (const TokenToSign& o : orders)
    tokens.push_back(json::Object{{"key", o.key}, {"header", o.header}, {"payload", o.payload}, {"der", o.der}});
  const json::Value job = json::Object{{"keys", std::move(keys)}, {"tokens", std::move(tokens)}};
  TempFolder folder;
  const auto script = folder.write("sign.js", kNodeTokenSigner);
  const auto out = run_program("node '" + script.string() + "'", json::to_compact(job));
  if (!out) return std::nullopt;
  const auto answer = json::parse_value(*out);
  const json::Object* fields = answer ? answer->if_object() : nullptr;
  const json::Value* pems = fields ? fields->find("keys") : nullptr;
  const json::Value* signed_list = fields ? fields->find("tokens") : nullptr;
  if (!pems || !pems->if_object() || !signed_list || !signed_list->if_array()) return std::nullopt;
  SignedTokens result;
  for (const json::Member& m : *pems->if_object()) result.pems[m.name.str()] = std::string(*m.value.if_text());
  const json::Array& list = *signed_list->if_array();
  if (list.size() != orders.size()) return std::nullopt;
  for (std::size_t i = 0; i < list.size(); ++i) result.tokens[orders[i].name] = std::string(*list[i].if_text());
  return result;
}

/// The tokens of `Orders()` signed with fresh keys "a" and "b", signed once per test program (one
/// Node run for a suite): null without node, an empty optional when node failed.
template <std::vector<TokenToSign> (*Orders)()>
const std::optional<SignedTokens>* signed_once_with_node() {
  static const auto* signed_tokens = []() -> std::optional<SignedTokens>* {
    if (!has_program("node")) return nullptr;
    constexpr std::string_view kKeys[] = {"a", "b"};
    return new std::optional<SignedTokens>(sign_with_node(kKeys, Orders()));
  }();
  return signed_tokens;
}

/// A report-use ES256 trust key as the trust blob lists it.
inline std::string trust_key_json(std::string_view kid, std::string_view pem) {
  return json::to_compact(json::Value(
      json::Object{{"kid", std::string(kid)}, {"alg", "ES256"}, {"publicKey", std::string(pem)}, {"use", "report"}}));
}

}  // namespace tabrix::core::test
