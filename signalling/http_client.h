// A small HTTP client on libcurl for the validate request: one request, its status and body.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/task.h"
#include "signalling/proxy.h"
#include "signalling/url.h"

namespace ruzodoz::signalling {

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  HTTPHeader header;
  core::Context ctx;  // bounds and cancels the request
};

struct HTTPResponse {
  long status = 0;
  std::string body;
};

struct HTTPClientOptions {
  // The whole request, connection included; zero for none beyond the request's context.
  core::Duration timeout{0};
  // Bodies above this size fail the request.
  size_t max_body = 4 << 20;
  EnvLookup env = SystemEnv;
};

// Sends the request (proxy from the environment, TLS verification on) and reads the whole
// response. Any HTTP status is a response, not an error.
core::Result<HTTPResponse> DoHTTPRequest(const HTTPRequest& req, const HTTPClientOptions& opts = {});

}  // namespace ruzodoz::signalling
