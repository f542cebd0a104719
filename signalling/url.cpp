/*
 * Checks, rewrites and splits the URLs used for signalling. CheckServerURL judges the scheme by
 * its own scan of the text and words the error for a user, while ParseURL leaves the syntax to
 * libcurl and turns the parts into what a connection needs. The two To functions swap only the
 * prefix and look at nothing else.
 */
#include "signalling/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "signalling/curl_url.h"
#include "signalling/errors.h"

namespace ruzodoz::signalling {

std::string ToHttpURL(std::string_view url) {
  if (url.starts_with("ws")) return "http" + std::string(url.substr(2));
  return std::string(url);
}

std::string ToWebsocketURL(std::string_view url) {
  if (url.starts_with("http")) return "ws" + std::string(url.substr(4));
  return std::string(url);
}

HTTPHeader NewHTTPHeaderWithToken(std::string_view token) {
  return HTTPHeader{{"Authorization", "Bearer " + std::string(token)}};
}

core::Error CheckServerURL(std::string_view url) {
  constexpr size_t kMaxShown = 200;
  // Quotes at most 200 characters of the input, so a huge string cannot flood the error text.
  std::string shown(url.substr(0, kMaxShown));
  if (url.size() > kMaxShown) shown += "...";
  const std::string taken = "use ws://, wss://, http:// or https://";
  // RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then "://" for a URL with a host.
  size_t end = 0;
  while (end < url.size() &&
         (std::isalpha(static_cast<unsigned char>(url[end])) ||
          (end > 0 && (std::isdigit(static_cast<unsigned char>(url[end])) || url[end] == '+' ||
                       url[end] == '-' || url[end] == '.')))) {
    ++end;
  }
  std::string scheme(url.substr(0, end));
  std::string lower = scheme;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // ToWebsocketURL turns only a lower-case "http" into "ws"; the dial takes "ws" in any case.
  const bool isTaken = lower == "ws" || lower == "wss" || scheme == "http" || scheme == "https";
  if (end == 0 || !url.substr(end).starts_with("://")) {
    std::string text = ErrUnsupportedURL.Text() + " \"" + shown + "\": no scheme; " + taken;
    // "127.0.0.1:7880" and "localhost:7880" are a host and port; "ws:host" is not one.
    if (url.size() <= kMaxShown && !url.starts_with("/") && !isTaken) text += " (as in ws://" + shown + ")";
    return core::Error::Wrapping(std::move(text), ErrUnsupportedURL);
  }
  if (isTaken) return {};
  return core::Error::Wrapping(
      ErrUnsupportedURL.Text() + " \"" + shown + "\": scheme \"" + scheme + "\" is not taken; " + taken,
      ErrUnsupportedURL);
}

std::string ParsedURL::Authority() const {
  std::string out = host_is_ipv6 ? "[" + host + "]" : host;
  if (explicit_port) out += ":" + std::to_string(port);
  return out;
}

namespace {

void CurlGlobalInit() {
  static std::once_flag once;
  // Callers that race on the first parse wait here until the initialisation is complete.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

core::Result<ParsedURL> ParseURL(std::string_view text) {
  CurlGlobalInit();
  CurlURL u(curl_url());
  if (!u) return core::Fail(core::Error::New("parse url: out of memory"));
  std::string s(text);
  // The flag lets libcurl parse schemes it has no support for itself; judging the scheme is left
  // to the caller.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return core::Fail(core::Error::New("parse \"" + s + "\": " + curl_url_strerror(rc)));
  }
  ParsedURL out;
  out.scheme = CurlURLPart(u.get(), CURLUPART_SCHEME);
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  out.host = CurlURLPart(u.get(), CURLUPART_HOST);
  if (out.host.empty()) return core::Fail(core::Error::New("parse \"" + s + "\": no host"));
  // libcurl returns an IPv6 host in its brackets; resolving needs the bare address, and Authority
  // puts them back.
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
    out.host_is_ipv6 = true;
  }
  std::string port = CurlURLPart(u.get(), CURLUPART_PORT);
  if (!port.empty()) {
    unsigned long v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return core::Fail(core::Error::New("parse \"" + s + "\": bad port"));
      v = v * 10 + static_cast<unsigned long>(c - '0');
      // Checked after each digit, so v cannot overflow however long the text is: "65536" fails at
      // its fifth digit.
      if (v > 65535) return core::Fail(core::Error::New("parse \"" + s + "\": bad port"));
    }
    out.port = static_cast<uint16_t>(v);
    out.explicit_port = true;
  } else if (out.scheme == "ws" || out.scheme == "http") {
    // explicit_port stays false for a default. A scheme with no default here keeps port 0.
    out.port = 80;
  } else if (out.scheme == "wss" || out.scheme == "https") {
    out.port = 443;
  }
  out.target = CurlURLPart(u.get(), CURLUPART_PATH);
  if (out.target.empty()) out.target = "/";
  std::string query = CurlURLPart(u.get(), CURLUPART_QUERY);
  // Path "/rtc" with query "a=1" gives "/rtc?a=1". A fragment is never asked for, so it does not
  // reach the target.
  if (!query.empty()) out.target += "?" + query;
  return out;
}

}  // namespace ruzodoz::signalling
