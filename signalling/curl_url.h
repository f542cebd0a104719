// libcurl's URL parser held by a unique_ptr, and one part of a parsed URL read as a string.
//
//   CurlURL u(curl_url());
//   if (curl_url_set(u.get(), CURLUPART_URL, text, 0) != CURLUE_OK) ...
//   std::string host = CurlURLPart(u.get(), CURLUPART_HOST);
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace ruzodoz::signalling {

struct CurlURLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlURL = std::unique_ptr<CURLU, CurlURLDeleter>;

// One part of a parsed URL; empty when the URL has none.
inline std::string CurlURLPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK || raw == nullptr) return {};
  std::string out(raw);
  curl_free(raw);
  return out;
}

}  // namespace ruzodoz::signalling
