/*
 * Turns failures into the forms the rest of the launcher uses. http_status_error makes a
 * RequestError from a refused answer and network_error_text words a transport failure without the
 * server's address. From a RequestError come its code and message, and from these the ErrorParts,
 * SyncFailure or CoreError a caller needs. is_network_class is the shared test for a server that
 * can't be used for now, so changing it shifts both the parts and the sync outcome.
 */
#include "tarvel/api/request_error.hpp"

#include <string>
#include <type_traits>
#include <vector>

#include "tarvel/net/url.hpp"
#include "tarvel/records/answers.hpp"

namespace tarvel::api {
namespace {

// Joins several lambdas into one visitor for std::visit. The lambdas below each name one kind, so
// a kind added to the variant without its lambda fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  if (what.empty()) return text;
  std::size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) {
    text.replace(at, what.size(), with);
    // Continues after the inserted text, so a replacement containing `what` isn't replaced again.
    at += with.size();
  }
  return text;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Deletes every occurrence of `name` that stands on its own, so a host "api.example" is taken out of
// "to api.example:443" but not out of "my-api.example" or "api.example.org".
std::string without_name(std::string text, std::string_view name) {
  // An empty name would be found at the same place again and again, and the loop might never end.
  if (name.empty()) return text;
  std::size_t at = 0;
  while ((at = text.find(name, at)) != std::string::npos) {
    // A dot after the name belongs to it only when a name character follows: "api.example." loses
    // the name and keeps the full stop, while "api.example.org" stays whole.
    const std::size_t end = at + name.size();
    const bool starts_alone = at == 0 || (!is_name_char(text[at - 1]) && text[at - 1] != '.');
    const bool ends_alone =
        end == text.size() || (!is_name_char(text[end]) &&
                               !(text[end] == '.' && end + 1 < text.size() && is_name_char(text[end + 1])));
    if (starts_alone && ends_alone) {
      text.erase(at, name.size());
    } else {
      // Moves one character on rather than past the name, so a match overlapping this one is still
      // looked at.
      ++at;
    }
  }
  return text;
}

// The client also names the server by its host alone ("in connection to api.example:443", "target host
// name 'api.example'"); an IPv6 host may appear with or without its brackets.
std::string without_host(std::string text, const net::Url& url) {
  // The caller must have checked that the URL has a host.
  const std::string& host = *url.host;
  const std::uint16_t port = url.port.value_or(url.scheme == "http" ? 80 : 443);
  std::vector<std::string> names = {host};
  // The bracketed form stays first in the list: taking "::1" out of "[::1]:443" first would leave
  // "[]:443".
  if (host.size() > 2 && host.front() == '[') names.push_back(host.substr(1, host.size() - 2));
  for (const auto& name : names) {
    // Host and port go together before the host alone, or "api.example:443" would leave ":443"
    // behind.
    text = without_name(std::move(text), name + ":" + std::to_string(port));
    text = without_name(std::move(text), name);
  }
  return text;
}

}  // namespace

std::string RequestError::code() const {
  return std::visit(Overloaded{
                        [](const NotSignedIn&) { return std::string("not-signed-in"); },
                        [](const NotFound&) { return std::string("not-found"); },
                        [](const Network&) { return std::string("network"); },
                        [](const Server& e) { return e.code; },
                        [](const SaveConflict&) { return std::string("save-conflict"); },
                        [](const Decode&) { return std::string("decode"); },
                        [](const Auth&) { return std::string("auth"); },
                        [](const SignIn& e) { return e.code; },
                    },
                    kind_);
}

std::string RequestError::message() const {
  return std::visit(
      Overloaded{
          [](const NotSignedIn&) { return std::string("You're not signed in."); },
          [](const NotFound&) { return std::string("Not found."); },
          [](const Network& e) { return "Couldn't reach the Tarvel Launcher server (" + e.text + ")."; },
          [](const Server& e) { return e.message; },
          [](const SaveConflict&) {
            return std::string("The save on the server changed since this computer last synced it.");
          },
          [](const Decode& e) { return "The server's answer is unreadable (" + e.text + ")."; },
          [](const Auth& e) { return e.text; },
          [](const SignIn& e) { return e.text; },
      },
      kind_);
}

// Status 503 or 429 counts, as do Network and SignIn; a 403, a save conflict and an unreadable
// answer don't.
bool RequestError::is_network_class() const {
  if (std::holds_alternative<Network>(kind_) || std::holds_alternative<SignIn>(kind_)) return true;
  if (const auto* server = std::get_if<Server>(&kind_)) return server->status >= 500 || server->status == 429;
  return false;
}

ErrorParts RequestError::into_parts() && {
  ErrorParts parts{code(), message(), is_network_class()};
  // Narrower than the network class: a 500 gets no busy time. A Retry-After of 0 is kept as 0,
  // since the default only stands in for a missing value.
  if (const auto* server = std::get_if<Server>(&kind_);
      server && (server->status == 503 || server->status == 429))
    parts.busy_retry_secs = server->retry_after.value_or(kBusyRetrySecs);
  return parts;
}

SyncFailure classify_sync_error(RequestError error) {
  // Tested first, so a 503 during a sync means offline rather than failed. Of the rest, only a
  // conflict keeps its details, for the caller to settle; the others become a code and a message.
  if (error.is_network_class()) return SyncFailure{SyncFailure::Offline{}};
  if (const auto* conflict = error.get_if<RequestError::SaveConflict>()) {
    return SyncFailure{SyncFailure::Conflict{conflict->conflict}};
  }
  return SyncFailure{SyncFailure::Failed{error.code(), error.message()}};
}

// Lossy on purpose of the target type: a server's retry time and a conflict's details are not
// carried over. Kinds without an HTTP status get 0, and Decode and SignIn both become network
// errors. The lambdas that need code() or message() read `error` itself, so it must not be moved
// from during the visit.
errors::CoreError core_error_from_request_error(RequestError error) {
  using errors::CoreError;
  return std::visit(
      Overloaded{
          [](const RequestError::NotSignedIn&) { return CoreError::not_signed_in(); },
          [](const RequestError::NotFound&) { return CoreError::not_found(); },
          [](const RequestError::Network& e) { return CoreError::network(e.text); },
          [](const RequestError::Server& e) { return CoreError::server(e.status, e.code, e.message); },
          [&error](const RequestError::SaveConflict&) {
            return CoreError::server(0, error.code(), error.message());
          },
          [](const RequestError::Decode& e) { return CoreError::network("unreadable answer: " + e.text); },
          [&error](const RequestError::Auth&) { return CoreError::server(0, error.code(), error.message()); },
          [](const RequestError::SignIn& e) { return CoreError::network(e.text); },
      },
      error.kind());
}

// A 404 is NotFound whatever its body says. A 409 is a SaveConflict only if the body decodes as
// one and its code matches; any other 409 goes on to the general error form below.
RequestError http_status_error(std::uint16_t status, std::string_view body) {
  if (status == 409) {
    auto conflict = json::from_json_text<records::SaveConflict>(body);
    if (conflict && conflict->error.code == "save-conflict") {
      return RequestError::SaveConflict{std::move(conflict->conflict)};
    }
  } else if (status == 404) {
    return RequestError::not_found();
  }
  if (auto api_error = json::from_json_text<records::ApiError>(body)) {
    return RequestError::server(status, std::move(api_error->error.code),
                                std::move(api_error->error.message));
  }
  // Reached when the body isn't the API's error JSON: a 502 with an HTML page gives the code
  // "http-502" and "The server answered 502."
  const std::string number = std::to_string(status);
  return RequestError::server(status, "http-" + number, "The server answered " + number + ".");
}

std::string network_error_text(const net::TransportError& error) {
  switch (error.kind) {
    case net::TransportFailure::TimedOut:
      return "timed out";
    case net::TransportFailure::CantConnect:
      return "can't connect";
    default:
      break;
  }
  std::string text = error.description;
  if (!error.url.empty()) {
    // The bracketed address goes first, or removing the bare one would leave " ()" in the text.
    text = replace_all(std::move(text), " (" + error.url + ")", "");
    text = replace_all(std::move(text), error.url, "");
    if (auto url = net::parse_url(error.url); url && url->host) text = without_host(std::move(text), *url);
  }
  // Cutting names out can leave spaces at the ends. Text with nothing but spaces becomes empty,
  // and the early return keeps substr from being given npos.
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace tarvel::api
