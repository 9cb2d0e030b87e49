#pragma once
// One HTTPS call through libcurl to a loopback server that `ca_file` vouches for, and the PKCE pair
// (verifier and its S256 challenge) the sign-in checks use.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::testing {

struct Reply {
  long status = 0;
  std::string body{};
  std::string location{};
};

inline std::size_t append_to_string(char* data, std::size_t size, std::size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

/// A GET, or a POST of `form` (any bytes) when it is set, or `method` instead; the redirect target is not
/// followed but kept.
inline Reply curl_call(const std::string& url, const std::string& ca_file,
                       const std::optional<std::string>& form, const std::vector<std::string>& headers,
                       long timeout_ms, const char* method = nullptr) {
  CURL* handle = curl_easy_init();
  Reply reply;
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply.body);
  if (form) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
    curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, form->data());
  }
  if (method) curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method);
  EXPECT_EQ(curl_easy_perform(handle), CURLE_OK) << url;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
  char* location = nullptr;
  curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
  if (location) reply.location = location;
  curl_slist_free_all(list);
  curl_easy_cleanup(handle);
  return reply;
}

constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr std::string_view kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

}  // namespace tarvel::testing
