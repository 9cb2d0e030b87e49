#include "tarvel/api/request_error.hpp"

#include <type_traits>

#include "tarvel/records/answers.hpp"

namespace tarvel::api {
namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  if (what.empty()) return text;
  std::size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) {
    text.replace(at, what.size(), with);
    at += with.size();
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
      },
      kind_);
}

bool RequestError::is_network_class() const {
  if (std::holds_alternative<Network>(kind_)) return true;
  if (const auto* server = std::get_if<Server>(&kind_)) return server->status >= 500 || server->status == 429;
  return false;
}

ErrorParts RequestError::into_parts() && {
  return ErrorParts{code(), message(), is_network_class()};
}

SyncFailure classify_sync_error(RequestError error) {
  if (error.is_network_class()) return SyncFailure{SyncFailure::Offline{}};
  if (const auto* conflict = error.get_if<RequestError::SaveConflict>()) {
    return SyncFailure{SyncFailure::Conflict{conflict->conflict}};
  }
  return SyncFailure{SyncFailure::Failed{error.code(), error.message()}};
}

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
      },
      error.kind());
}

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
    text = replace_all(std::move(text), " (" + error.url + ")", "");
    text = replace_all(std::move(text), error.url, "");
  }
  return text;
}

}  // namespace tarvel::api
