/*
 * Plays an OpenID Connect provider for tests on top of an HTTP server, with discovery,
 * authorization, token, key set and revocation routes. A login runs from authorize, which stores a
 * code with its redirect URI, challenge and nonce, to token, which spends the code and answers
 * with the tokens. Route handlers and the test's setters share one State behind a mutex, so a
 * setter acts on answers built after it. Callbacks supplied by the test run with that mutex
 * released and may therefore call back into the provider. The log is derived from the requests the
 * server recorded.
 */
#include "tarvel/testing/fake_openid_provider.hpp"

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "tarvel/contracts/encoding.hpp"
#include "tarvel/contracts/json_value.hpp"
#include "tarvel/contracts/sha256.hpp"

namespace tarvel::testing {
namespace {

// Returns 0 to 15, or -1 for a character that is not a hex digit, which decode uses to leave a
// malformed escape alone.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes form encoding: "a%2Bb+c" becomes "a+b c". An incomplete or malformed escape is kept as
// text, so "100%" and "%zz" come out unchanged.
std::string decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      // Steps over the two digits; the loop's own increment passes the percent sign.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The counterpart of decode: a space becomes "+", and a literal plus becomes "%2B" so that the two
// stay distinct.
std::string encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // Unsigned, so that c >> 4 stays within 0 to 15 as an index for bytes above 0x7f.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Computes the PKCE S256 challenge from a verifier. It encodes the raw hash bytes; using the hex
// text would never match the client's challenge.
std::string s256(std::string_view verifier) {
  contracts::Sha256Hasher hasher;
  hasher.update(verifier);
  return contracts::encoding::encode_base64url(hasher.finish());
}

Answer oauth_error(std::string_view error, int status = 400) {
  return Answer::json(nlohmann::json{{"error", error}}.dump(), status);
}

// Accepts only plain HTTP on the IPv4 loopback address with an explicit port and the exact
// callback path; a host name such as localhost is refused.
bool loopback_redirect(std::string_view uri) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  constexpr std::string_view kPath = "/callback";
  if (!uri.starts_with(kPrefix) || !uri.ends_with(kPath)) return false;
  // The prefix ends in a colon and kPath has none, so the two cannot overlap and the length cannot
  // wrap. With port 49152 the URI has 31 characters, and 31 - 17 - 9 leaves 5.
  const auto port = uri.substr(kPrefix.size(), uri.size() - kPrefix.size() - kPath.size());
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Splits before decoding, so an encoded "&" or "=" stays inside its value. "a=1&&b&c=x=y" gives a
// with "1", b with an empty value and c with "x=y"; the empty piece is dropped. Order and repeated
// names are kept.
std::vector<std::pair<std::string, std::string>> form_fields(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const auto piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    out.emplace_back(decode(piece.substr(0, eq)),
                     eq == std::string_view::npos ? "" : decode(piece.substr(eq + 1)));
  }
  return out;
}

// The first match wins for a repeated name. A missing field is nullopt, while a field without a
// value is an empty string.
std::optional<std::string> form_field(const std::vector<std::pair<std::string, std::string>>& fields,
                                      std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The route handlers hold this by shared_ptr, so it lives as long as they do. mu guards what
// changes after construction; issuer, client_id and minter are only read from then on. mu is not
// recursive, so a method that locks it must not be called while it is held.
struct FakeOpenIdProvider::State {
  mutable std::mutex mu;
  std::string issuer;
  std::string client_id;
  IdTokenMinter minter;
  JwsAlg signing_alg = JwsAlg::RS256;
  std::string discovery;  // served as it is, so a test may serve broken JSON
  std::string jwks;
  // The error code and its optional description; while set, authorize redirects with these instead
  // of a code.
  std::optional<std::pair<std::string, std::optional<std::string>>> authorize_error;
  FakeUser user;
  // Replaces the clock, in seconds since the epoch, for the ID token's iat and exp, and for the
  // Date header when neither date nor date_text is set.
  std::optional<std::int64_t> token_time;
  // The Date header every route answers with: none follows `now()`; `send_date` false leaves it out.
  std::optional<std::int64_t> date;
  std::optional<std::string> date_text;  // sent as it is, in place of `date`
  bool send_date = true;
  std::optional<std::int64_t> expires_in = 3600;
  bool rotate = false;
  std::function<std::optional<std::string>(const TokenContext&)> id_token_maker;
  std::function<std::chrono::milliseconds(const Request&)> answer_delay;
  // What the token request must match for a code, plus the nonce to repeat in the ID token.
  struct Grant {
    std::string redirect_uri;
    std::string challenge;
    std::optional<std::string> nonce;
  };
  std::map<std::string, Grant> codes;  // unused codes
  // The tokens accepted right now, whereas the two issued lists are histories that rotation does
  // not shorten.
  std::set<std::string> refresh_tokens;
  std::vector<std::string> issued_access;
  std::vector<std::string> issued_refresh;
  // Shared by codes and both token kinds, so numbers do not repeat: a first login yields code-1,
  // refresh-2 and access-3.
  int counter = 0;

  std::int64_t now() const {
    if (token_time) return *token_time;
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // The caller must hold mu. The user is read when the token is minted, not when the code was
  // granted. With token_time 1000 the claims say iat 1000 and exp 4600, whatever expires_in says.
  std::string id_token(const TokenContext& context) const {
    const std::int64_t t = now();
    nlohmann::json claims = {
        {"iss", issuer}, {"aud", client_id}, {"sub", user.sub}, {"iat", t}, {"exp", t + 3600}};
    if (user.name) claims["name"] = *user.name;
    if (user.email) claims["email"] = *user.email;
    if (context.nonce) claims["nonce"] = *context.nonce;
    return minter.mint(signing_alg, claims.dump());
  }

  Answer authorize(const Request& request) {
    const auto q = form_fields(request.query());
    const auto redirect = form_field(q, "redirect_uri");
    std::lock_guard lock(mu);
    // A missing parameter is an empty optional, which differs from any string, so absent and wrong
    // values fail the same test. Until the client and redirect URI are accepted, the answer must
    // not redirect.
    if (form_field(q, "client_id") != client_id) return Answer::text("unknown client\n", 400);
    if (!redirect || !loopback_redirect(*redirect)) return Answer::text("bad redirect_uri\n", 400);
    const auto challenge = form_field(q, "code_challenge");
    // 43 is the length of a 32-byte SHA-256 hash in unpadded base64url: 256 bits at 6 bits a
    // character, rounded up.
    if (form_field(q, "code_challenge_method") != "S256" || !challenge || challenge->size() != 43) {
      return Answer::text("PKCE with S256 required\n", 400);
    }
    if (form_field(q, "response_type") != "code") return Answer::text("response_type must be code\n", 400);
    const std::string state = form_field(q, "state").value_or("");
    if (state.empty()) return Answer::text("state required\n", 400);
    std::string location = *redirect + "?";
    // A scripted error applies only to requests that passed the checks above. It stores no code,
    // and nothing here clears it, so later requests get it too.
    if (authorize_error) {
      location += "error=" + encode(authorize_error->first);
      if (authorize_error->second) location += "&error_description=" + encode(*authorize_error->second);
    } else {
      const std::string code = "code-" + std::to_string(++counter);
      codes[code] = Grant{*redirect, *challenge, form_field(q, "nonce")};
      location += "code=" + encode(code);
    }
    // The state value goes back on success and on error alike, so the client can tie either answer
    // to its request.
    location += "&state=" + encode(state);
    return Answer::redirect(location, 302);
  }

  Answer token(const Request& request) {
    const auto form = form_fields(request.body);
    const auto grant = form_field(form, "grant_type");
    TokenContext context;
    context.client_id = form_field(form, "client_id").value_or("");
    std::function<std::optional<std::string>(const TokenContext&)> maker;
    nlohmann::json answer;
    {
      std::lock_guard lock(mu);
      if (context.client_id != client_id) return oauth_error("invalid_client", 401);
      std::optional<std::string> refresh;
      if (grant == "authorization_code") {
        const auto code = form_field(form, "code");
        const auto it = code ? codes.find(*code) : codes.end();
        if (it == codes.end()) return oauth_error("invalid_grant");
        // Copied, because the erase below destroys the stored grant.
        const Grant granted = it->second;
        codes.erase(it);  // single use, also when the rest fails
        if (form_field(form, "redirect_uri") != granted.redirect_uri) return oauth_error("invalid_grant");
        const auto verifier = form_field(form, "code_verifier");
        if (!verifier || s256(*verifier) != granted.challenge) return oauth_error("invalid_grant");
        context.nonce = granted.nonce;
        refresh = "refresh-" + std::to_string(++counter);
        refresh_tokens.insert(*refresh);
      } else if (grant == "refresh_token") {
        const auto presented = form_field(form, "refresh_token");
        if (!presented || !refresh_tokens.contains(*presented)) return oauth_error("invalid_grant");
        // Without rotation refresh stays empty: the answer has no refresh_token and the presented
        // one keeps working. With rotation the old token stops working at once and its replacement
        // is returned.
        if (rotate) {
          refresh_tokens.erase(*presented);
          refresh = "refresh-" + std::to_string(++counter);
          refresh_tokens.insert(*refresh);
        }
      } else {
        return oauth_error("unsupported_grant_type");
      }
      // grant holds a value here, since a missing one has already ended as unsupported_grant_type.
      context.grant_type = *grant;
      const std::string access = "access-" + std::to_string(++counter);
      issued_access.push_back(access);
      answer = {{"access_token", access}, {"token_type", "Bearer"}};
      if (expires_in) answer["expires_in"] = *expires_in;
      if (refresh) {
        issued_refresh.push_back(*refresh);
        answer["refresh_token"] = *refresh;
      }
      maker = id_token_maker;
    }
    // A maker that returns nullopt leaves id_token out of the answer; only the lack of a maker
    // selects the default token.
    const auto id_token = maker ? maker(context) : std::optional<std::string>(id_token_locked_free(context));
    if (id_token) answer["id_token"] = *id_token;
    return Answer::json(answer.dump());
  }

  // Takes mu itself, so it must be called with the lock released, as token does after its locked
  // block.
  std::string id_token_locked_free(const TokenContext& context) {
    std::lock_guard lock(mu);
    return id_token(context);
  }
};

// The server exists before the body runs, so its base URL can serve as issuer and the endpoints
// can be built from it. The issuer and client ID do not change afterwards.
FakeOpenIdProvider::FakeOpenIdProvider(const TestAuthority& authority, std::string client_id)
    : state_(std::make_shared<State>()), server_(authority) {
  state_->issuer = server_.base_url();
  state_->client_id = std::move(client_id);
  // A one-element brace list such as {"code"} becomes a JSON array, as these members require.
  state_->discovery =
      nlohmann::json{
          {"issuer", state_->issuer},
          {"authorization_endpoint", server_.url("/authorize")},
          {"token_endpoint", server_.url("/token")},
          {"jwks_uri", server_.url("/jwks")},
          {"revocation_endpoint", server_.url("/revoke")},
          {"response_types_supported", {"code"}},
          {"code_challenge_methods_supported", {"S256"}},
      }
          .dump();
  state_->jwks = state_->minter.jwks();
  // Handlers capture this pointer instead of the provider itself; only the route helper uses this,
  // and only during construction.
  const std::shared_ptr<State> state = state_;
  // Each route's own answer, as late as the test's delay asks.
  const auto route = [this, state](std::string method, std::string path,
                                   std::function<Answer(const Request&)> answer) {
    server_.set_handler(
        std::move(method), std::move(path), [state, answer = std::move(answer)](const Request& request) {
          // Runs before the lock below is taken, because the answer functions lock mu themselves.
          Answer out = answer(request);
          std::function<std::chrono::milliseconds(const Request&)> delay;
          {
            std::lock_guard lock(state->mu);
            // Copied under the lock and called after it, so the test's function may use the
            // provider's setters without a deadlock.
            delay = state->answer_delay;
            // date_text wins over date, and date over now(). With send_date false no Date header
            // is added here.
            if (state->send_date)
              out.headers.emplace_back(
                  "Date", state->date_text.value_or(http_date(state->date.value_or(state->now()))));
          }
          if (delay) out.delay = delay(request);
          return out;
        });
  };
  route("GET", "/.well-known/openid-configuration", [state](const Request&) {
    std::lock_guard lock(state->mu);
    return Answer::json(state->discovery);
  });
  route("GET", "/authorize", [state](const Request& request) { return state->authorize(request); });
  route("POST", "/token", [state](const Request& request) { return state->token(request); });
  route("GET", "/jwks", [state](const Request&) {
    std::lock_guard lock(state->mu);
    return Answer::json(state->jwks);
  });
  // Leaves refresh_tokens untouched: a revoked token still refreshes, and a test sees the
  // revocation in the log.
  route("POST", "/revoke", [](const Request&) { return Answer::text("", 200); });
}

// The destructor body runs before the members are destroyed, so the server is stopped while they
// still exist.
FakeOpenIdProvider::~FakeOpenIdProvider() {
  server_.stop();
}

HttpServer& FakeOpenIdProvider::server() {
  return server_;
}
const HttpServer& FakeOpenIdProvider::server() const {
  return server_;
}
// Needs no lock, since the issuer is written only in the constructor.
std::string FakeOpenIdProvider::issuer() const {
  return state_->issuer;
}
const std::string& FakeOpenIdProvider::client_id() const {
  return state_->client_id;
}
const IdTokenMinter& FakeOpenIdProvider::minter() const {
  return state_->minter;
}

std::string FakeOpenIdProvider::discovery() const {
  std::lock_guard lock(state_->mu);
  return state_->discovery;
}

// The text is not checked, so broken JSON can be served; set_discovery_member aborts if called
// after that.
void FakeOpenIdProvider::set_discovery(std::string document) {
  std::lock_guard lock(state_->mu);
  state_->discovery = std::move(document);
}

// json_value is JSON text, so a string needs its own quotes inside it. nullopt removes the member.
// A value that does not parse aborts the process.
void FakeOpenIdProvider::set_discovery_member(const std::string& name,
                                              std::optional<std::string> json_value) {
  std::lock_guard lock(state_->mu);
  auto document = contracts::parse_json_value(state_->discovery);
  if (!document || !document->is_object()) std::abort();  // the test replaced it with broken JSON first
  if (json_value) {
    auto parsed = contracts::parse_json_value(*json_value);
    if (!parsed) std::abort();
    (*document)[name] = std::move(*parsed);
  } else {
    document->erase(name);
  }
  state_->discovery = document->dump();
}

// Changes only what is published. Tokens are still signed with the current key, so a test can
// serve a set that lacks it.
void FakeOpenIdProvider::set_jwks(std::string document) {
  std::lock_guard lock(state_->mu);
  state_->jwks = std::move(document);
}

// Switches the signing algorithm and the published set under one lock, so no request sees one
// without the other.
void FakeOpenIdProvider::use_only_key(JwsAlg alg) {
  std::lock_guard lock(state_->mu);
  state_->signing_alg = alg;
  state_->jwks =
      "{\"keys\":[" +
      state_->minter.key(alg).public_jwk(IdTokenMinter::kid(alg), "sig", IdTokenMinter::alg_name(alg)) + "]}";
}

void FakeOpenIdProvider::script_authorize_error(std::string error, std::optional<std::string> description) {
  std::lock_guard lock(state_->mu);
  state_->authorize_error.emplace(std::move(error), std::move(description));
}

void FakeOpenIdProvider::set_user(FakeUser user) {
  std::lock_guard lock(state_->mu);
  state_->user = std::move(user);
}
void FakeOpenIdProvider::set_token_time(std::optional<std::int64_t> now) {
  std::lock_guard lock(state_->mu);
  state_->token_time = now;
}
void FakeOpenIdProvider::set_date(std::optional<std::int64_t> secs) {
  std::lock_guard lock(state_->mu);
  state_->date = secs;
}
void FakeOpenIdProvider::set_date_text(std::optional<std::string> text) {
  std::lock_guard lock(state_->mu);
  state_->date_text = std::move(text);
}
void FakeOpenIdProvider::set_send_date(bool send) {
  std::lock_guard lock(state_->mu);
  state_->send_date = send;
}
// Sets only the expires_in member of the token answer, or leaves it out for nullopt; the ID
// token's own exp does not move.
void FakeOpenIdProvider::set_expires_in(std::optional<std::int64_t> seconds) {
  std::lock_guard lock(state_->mu);
  state_->expires_in = seconds;
}
void FakeOpenIdProvider::set_rotate_refresh_tokens(bool rotate) {
  std::lock_guard lock(state_->mu);
  state_->rotate = rotate;
}
void FakeOpenIdProvider::set_id_token_maker(
    std::function<std::optional<std::string>(const TokenContext&)> maker) {
  std::lock_guard lock(state_->mu);
  state_->id_token_maker = std::move(maker);
}
// Gives a maker the normal token to return or alter. It locks mu, which token has released by the
// time it calls the maker.
std::string FakeOpenIdProvider::default_id_token(const TokenContext& context) const {
  std::lock_guard lock(state_->mu);
  return state_->id_token(context);
}
void FakeOpenIdProvider::set_answer_delay(std::function<std::chrono::milliseconds(const Request&)> delay) {
  std::lock_guard lock(state_->mu);
  state_->answer_delay = std::move(delay);
}
// Makes a token acceptable without a login. It is not added to the issued list, which holds only
// tokens the token route handed out.
void FakeOpenIdProvider::add_refresh_token(std::string token) {
  std::lock_guard lock(state_->mu);
  state_->refresh_tokens.insert(std::move(token));
}
std::vector<std::string> FakeOpenIdProvider::issued_access_tokens() const {
  std::lock_guard lock(state_->mu);
  return state_->issued_access;
}
std::vector<std::string> FakeOpenIdProvider::issued_refresh_tokens() const {
  std::lock_guard lock(state_->mu);
  return state_->issued_refresh;
}

// Fields come from the query for GET and from the body for other methods, so both kinds of request
// read alike.
std::vector<ProviderRequest> FakeOpenIdProvider::log() const {
  std::vector<ProviderRequest> out;
  for (auto& request : server_.requests()) {
    ProviderRequest entry;
    entry.method = request.method;
    entry.path = request.path();
    // Parsed before the body is moved into the entry; after the move there would be nothing
    // dependable left to parse.
    entry.fields = form_fields(request.method == "GET" ? request.query() : request.body);
    entry.body = std::move(request.body);
    entry.headers = std::move(request.headers);
    out.push_back(std::move(entry));
  }
  return out;
}

// Compares the whole path without the query, and keeps the order of the log.
std::vector<ProviderRequest> FakeOpenIdProvider::log_of(std::string_view path) const {
  std::vector<ProviderRequest> out;
  for (auto& entry : log()) {
    if (entry.path == path) out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tarvel::testing
