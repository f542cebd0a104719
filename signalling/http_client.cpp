/*
 * Performs one HTTP request on a fresh libcurl easy handle and returns the final status and body.
 * The URL is checked and the proxy chosen before the handle exists; then the options are set and
 * curl_easy_perform blocks the calling thread. Meanwhile libcurl calls OnBody, which collects the
 * body up to a limit, and OnProgress, which watches the context; both share the one Transfer on
 * the caller's stack.
 */
#include "signalling/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "signalling/proxy.h"

namespace ruzodoz::signalling {

namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  std::string body;
  size_t max_body = 0;
  bool too_large = false;
  const core::Context* ctx = nullptr;
};

// libcurl takes a return other than len as a write error and ends the transfer. The limit is
// inclusive: with max_body 10 and 8 bytes held, 2 more are accepted and 3 are refused.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;  // fails the transfer
  }
  t->body.append(data, len);
  return len;
}

// A non-zero return makes libcurl abort, so a cancelled context takes effect at the next progress
// call, not at once.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

}  // namespace

core::Result<HTTPResponse> DoHTTPRequest(const HTTPRequest& req, const HTTPClientOptions& opts) {
  static std::once_flag once;
  // Global setup must be complete before the first easy handle; call_once makes concurrent first
  // requests wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (req.ctx.Done()) return core::Fail(core::Error::Wrap(req.method + " " + req.url, req.ctx.Err()));

  auto parsed = ParseURL(req.url);
  if (!parsed) return core::Fail(parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return core::Fail(core::Error::New("unsupported protocol scheme \"" + parsed->scheme + "\""));
  }
  auto proxy = ProxyForURL(parsed->scheme, parsed->host, parsed->port, opts.env);
  if (!proxy) return core::Fail(proxy.error());

  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return core::Fail(core::Error::New("http client: out of memory"));
  CURL* c = curl.get();
  Transfer t;
  t.max_body = opts.max_body;
  t.ctx = &req.ctx;

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [k, v] : req.header) {
    std::string line = k + ": " + v;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return core::Fail(core::Error::New("http client: out of memory"));
    // The append returns the head of the list, often the pointer already held, so ownership is
    // released first; reset alone would then free the list just extended. After a failed append
    // the old list is still owned and gets freed.
    headers.release();
    headers.reset(next);
  }

  std::string proxy_url;
  std::string proxy_auth;
  if (*proxy) {
    const ProxyURL& p = **proxy;
    proxy_url = "http://" + (p.host_is_ipv6 ? "[" + p.host + "]" : p.host) + ":" +
                std::to_string(p.port);
    proxy_auth = p.authorization;
  }
  std::unique_ptr<curl_slist, SlistDeleter> proxy_headers;
  if (!proxy_auth.empty()) {
    proxy_headers.reset(curl_slist_append(nullptr, ("Proxy-Authorization: " + proxy_auth).c_str()));
  }

  // libcurl copies string options but keeps only pointers to the header lists, so headers and
  // proxy_headers must live until the transfer is over.
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "GET") curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROXY, proxy_url.c_str());  // "" goes direct
  if (proxy_headers) {
    curl_easy_setopt(c, CURLOPT_PROXYHEADER, proxy_headers.get());
    // Keeps the request's own headers out of the CONNECT sent to a proxy, and the proxy
    // credentials out of what goes through the tunnel.
    curl_easy_setopt(c, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  }
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A request that carries a token over TLS never follows a redirect to plain HTTP.
  const bool tls = req.url.rfind("https://", 0) == 0;
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, tls ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  // The sooner of the client's timeout and the context's deadline.
  std::optional<core::Duration> limit;
  bool contextLimit = false;
  if (opts.timeout > core::Duration::zero()) limit = opts.timeout;
  if (auto d = req.ctx.Deadline()) {
    auto left = *d - core::SteadyNow();
    if (left <= core::Duration::zero()) {
      return core::Fail(core::Error::Wrap(req.method + " " + req.url, core::ErrDeadlineExceeded));
    }
    // Remembers which bound won: with a 10 s timeout and a deadline 3 s away, the limit is 3 s and
    // contextLimit is true, so a curl timeout is reported as the context's deadline.
    if (!limit || left < *limit) {
      limit = left;
      contextLimit = true;
    }
  }
  if (limit) {
    long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(*limit).count());
    // Zero would mean no timeout to libcurl, so a remainder under a millisecond, cast to 0, is
    // raised to 1.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max(1L, ms));
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string what = req.method + " " + req.url;
    if (req.ctx.Done()) return core::Fail(core::Error::Wrap(what, req.ctx.Err()));
    // curl's own timer may end the request a moment before the context's deadline fires.
    if (rc == CURLE_OPERATION_TIMEDOUT && contextLimit) {
      return core::Fail(core::Error::Wrap(what, core::ErrDeadlineExceeded));
    }
    // OnBody's refusal reaches rc as a general write error, so the flag supplies the real cause.
    if (t.too_large) return core::Fail(core::Error::New(what + ": response body too large"));
    return core::Fail(core::Error::New(what + ": " + curl_easy_strerror(rc)));
  }
  HTTPResponse res;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
  res.body = std::move(t.body);
  return res;
}

}  // namespace ruzodoz::signalling
