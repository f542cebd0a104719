#include "signalling/signalling.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "signalling/base64.h"
#include "signalling/proxy.h"
#include "signalling/url.h"

namespace ruzodoz::signalling {
namespace {

// Decodes padded base64url; empty on bad input.
std::string Base64URLDecode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=') break;
    int v = val(c);
    if (v < 0) return {};
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// The value of one query parameter; none when absent.
std::optional<std::string> QueryValue(const std::string& query, const std::string& key) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string part = query.substr(pos, amp - pos);
    if (part.starts_with(key + "=")) return part.substr(key.size() + 1);
    pos = amp + 1;
  }
  return std::nullopt;
}

TEST(URLHelpers, SchemeRewrites) {
  struct Case {
    std::string in, http, ws;
  };
  const Case cases[] = {
      {"wss://host.example", "https://host.example", "wss://host.example"},
      {"ws://host:7880", "http://host:7880", "ws://host:7880"},
      {"https://host.example", "https://host.example", "wss://host.example"},
      {"http://host", "http://host", "ws://host"},
      {"HTTP://host", "HTTP://host", "HTTP://host"},  // case-sensitive
      {"host.example", "host.example", "host.example"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToHttpURL(c.in), c.http) << c.in;
    EXPECT_EQ(ToWebsocketURL(c.in), c.ws) << c.in;
  }
}

TEST(URLHelpers, BearerHeaderHasExactlyOneEntry) {
  for (std::string token : {"abc.def.ghi", ""}) {
    auto h = NewHTTPHeaderWithToken(token);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].first, "Authorization");
    EXPECT_EQ(h[0].second, "Bearer " + token);
  }
}

TEST(URLHelpers, ParseURL) {
  auto u = ParseURL("wss://example.com/base/rtc?a=1&b=2");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "wss");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, 443);
  EXPECT_EQ(u->target, "/base/rtc?a=1&b=2");
  EXPECT_EQ(u->Authority(), "example.com");

  auto v6 = ParseURL("ws://[::1]:7880/rtc");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 7880);
  EXPECT_EQ(v6->Authority(), "[::1]:7880");

  for (std::string bad : {"ws://exa mple.com/rtc", "ws://[::1/rtc", "no scheme at all",
                          "ws://host:99999/rtc", "ws://host\x01/rtc"}) {
    EXPECT_FALSE(ParseURL(bad).has_value()) << bad;
  }
}

// A server URL names its scheme; what is refused says what was given and what is taken, for the
// dial and for the validate request alike.
TEST(URLHelpers, AServerURLWithoutATakenSchemeSaysWhatWasGivenAndWhatIsTaken) {
  const std::string taken = "use ws://, wss://, http:// or https://";
  struct Case {
    std::string url;
    std::string error;  // empty: taken
  };
  const Case cases[] = {
      {"ws://127.0.0.1:7880", ""},
      {"wss://host.example", ""},
      {"http://host:80", ""},
      {"https://host.example/base", ""},
      {"WS://host:7880", ""},
      {"ws://[::1]:7880", ""},
      {"127.0.0.1:7880", "unsupported server URL \"127.0.0.1:7880\": no scheme; " + taken +
                             " (as in ws://127.0.0.1:7880)"},
      {"localhost:7880", "unsupported server URL \"localhost:7880\": no scheme; " + taken +
                             " (as in ws://localhost:7880)"},
      {"[::1]:7880", "unsupported server URL \"[::1]:7880\": no scheme; " + taken + " (as in ws://[::1]:7880)"},
      {"host.example", "unsupported server URL \"host.example\": no scheme; " + taken + " (as in ws://host.example)"},
      {"//host:7880", "unsupported server URL \"//host:7880\": no scheme; " + taken},
      {"ws:host", "unsupported server URL \"ws:host\": no scheme; " + taken},
      {"ftp://host", "unsupported server URL \"ftp://host\": scheme \"ftp\" is not taken; " + taken},
      {"HTTP://host", "unsupported server URL \"HTTP://host\": scheme \"HTTP\" is not taken; " + taken},
      {std::string(300, 'h'), "unsupported server URL \"" + std::string(200, 'h') + "...\": no scheme; " + taken},
  };
  auto sig = NewSignalling({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    core::Error err = CheckServerURL(c.url);
    EXPECT_EQ(err.Text(), c.error);
    if (c.error.empty()) continue;
    EXPECT_TRUE(core::Is(err, ErrUnsupportedURL));
    auto req = sig->HTTPRequestForValidate(core::Background(), "2.16.6", 17, c.url, "tok", {}, "");
    ASSERT_FALSE(req.has_value());
    EXPECT_EQ(req.error().Text(), c.error);
  }
}

TEST(Base64, PaddingAndAlphabet) {
  EXPECT_EQ(Base64Encode("\xfb\xff", true, true), "-_8=");
  EXPECT_EQ(Base64Encode("\xfb\xff", false, true), "+/8=");
  EXPECT_EQ(Base64Encode("\xfb\xff", true, false), "-_8");
  EXPECT_EQ(Base64Encode("a", true, true), "YQ==");
  EXPECT_EQ(Base64Encode("", true, true), "");
}

class QueryStringVariant : public ::testing::Test {
 protected:
  std::shared_ptr<Signalling> sig_ = NewSignalling({});
  std::string Query(const ConnectParams& cp, std::string_view sid = "") {
    auto q = sig_->ConnectQueryParams("2.16.6", 17, cp, {}, {}, sid);
    EXPECT_TRUE(q.has_value());
    return q.value_or("");
  }
};

TEST_F(QueryStringVariant, ParametersInOrder) {
  struct Case {
    std::string name;
    bool auto_subscribe, reconnect;
    std::string sid;
    std::string want;
  };
  const Case cases[] = {
      {"plain", false, false, "", "version=2.16.6&protocol=17&auto_subscribe=0&sdk=go&os=linux"},
      {"auto", true, false, "", "version=2.16.6&protocol=17&auto_subscribe=1&sdk=go&os=linux"},
      {"reconnect-no-sid", true, true, "",
       "version=2.16.6&protocol=17&auto_subscribe=1&reconnect=1&sdk=go&os=linux"},
      {"reconnect-sid", true, true, "PA_abc",
       "version=2.16.6&protocol=17&auto_subscribe=1&reconnect=1&sid=PA_abc&sdk=go&os=linux"},
      {"sid-without-reconnect", false, false, "PA_abc",
       "version=2.16.6&protocol=17&auto_subscribe=0&sdk=go&os=linux"},
  };
  for (const auto& c : cases) {
    ConnectParams cp;
    cp.AutoSubscribe = c.auto_subscribe;
    cp.Reconnect = c.reconnect;
    EXPECT_EQ(Query(cp, c.sid), c.want) << c.name;
  }
}

TEST_F(QueryStringVariant, AttributesSortedJSONInPaddedBase64URL) {
  ConnectParams cp;
  cp.Attributes = std::map<std::string, std::string>{};
  EXPECT_EQ(QueryValue(Query(cp), "attributes"), std::nullopt) << "empty map";
  cp.Attributes.reset();
  EXPECT_EQ(QueryValue(Query(cp), "attributes"), std::nullopt) << "absent map";

  cp.Attributes = std::map<std::string, std::string>{};
  (*cp.Attributes)["b"] = "2";
  (*cp.Attributes)["a"] = "1?";  // "?>" style bytes exercise the URL-safe alphabet
  std::string q = Query(cp);
  auto value = QueryValue(q, "attributes");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->size() % 4, 0u) << "padded";
  EXPECT_EQ(Base64URLDecode(*value), R"({"a":"1?","b":"2"})");
  // Between auto_subscribe and sdk.
  EXPECT_LT(q.find("auto_subscribe="), q.find("attributes="));
  EXPECT_LT(q.find("attributes="), q.find("sdk="));
}

TEST_F(QueryStringVariant, MetadataDoesNotChangeQueryAndBadAttributesFail) {
  ConnectParams cp;
  std::string before = Query(cp);
  cp.Metadata = "meta";
  EXPECT_EQ(Query(cp), before);

  cp.Attributes = std::map<std::string, std::string>{{"k", std::string("\xff\xfe", 2)}};
  auto q = sig_->ConnectQueryParams("2.16.6", 17, cp, {}, {}, "");
  ASSERT_FALSE(q.has_value());
  EXPECT_TRUE(core::Is(q.error(), ErrInvalidParameter));
}

pb::JoinRequest DecodeJoinRequest(const std::string& query) {
  pb::JoinRequest join;
  EXPECT_TRUE(query.starts_with("join_request=")) << query;
  EXPECT_EQ(query.find('&'), std::string::npos);
  std::string encoded = query.substr(std::string("join_request=").size());
  EXPECT_EQ(encoded.size() % 4, 0u) << "padded";
  pb::WrappedJoinRequest wrapped;
  EXPECT_TRUE(wrapped.ParseFromString(Base64URLDecode(encoded)));
  EXPECT_EQ(wrapped.compression(), pb::WrappedJoinRequest::GZIP);
  auto raw = GzipDecompress(wrapped.join_request());
  EXPECT_TRUE(raw.has_value());
  EXPECT_TRUE(join.ParseFromString(raw.value_or("")));
  return join;
}

TEST(JoinRequestVariant, CarriesTheWholeJoin) {
  auto sink = std::make_shared<core::MemoryLogSink>();
  auto sig = NewSignallingJoinRequest({core::Logger(sink)});
  EXPECT_TRUE(sig->PublishInJoin());
  ConnectParams cp;
  cp.AutoSubscribe = true;
  cp.Metadata = "meta";
  cp.Attributes = std::map<std::string, std::string>{{"k", "v"}};
  pb::AddTrackRequest t1, t2;
  t1.set_cid("TR_1");
  t2.set_cid("TR_2");
  SessionDescription offer{SDPType::kOffer, "v=0\r\n"};

  auto q = sig->ConnectQueryParams("2.16.6", 17, cp, {t1, t2}, offer, "PA_x");
  ASSERT_TRUE(q.has_value());
  pb::JoinRequest join = DecodeJoinRequest(*q);
  EXPECT_EQ(join.client_info().sdk(), pb::ClientInfo::GO);
  EXPECT_EQ(join.client_info().version(), "2.16.6");
  EXPECT_EQ(join.client_info().protocol(), 17);
  EXPECT_EQ(join.client_info().os(), "linux");
  EXPECT_TRUE(join.connection_settings().auto_subscribe());
  EXPECT_EQ(join.metadata(), "meta");
  EXPECT_EQ(join.participant_attributes().at("k"), "v");
  ASSERT_EQ(join.add_track_requests_size(), 2);
  EXPECT_EQ(join.add_track_requests(0).cid(), "TR_1");
  EXPECT_EQ(join.add_track_requests(1).cid(), "TR_2");
  ASSERT_TRUE(join.has_publisher_offer());
  EXPECT_EQ(join.publisher_offer().type(), "offer");
  EXPECT_EQ(join.publisher_offer().sdp(), "v=0\r\n");
  EXPECT_FALSE(join.reconnect()) << "Reconnect not set";
  EXPECT_TRUE(join.participant_sid().empty());

  auto sizes = sink->Find("JoinRequest sizes");
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0].Field("base64Bytes"), std::to_string(q->size() - 13));
  EXPECT_FALSE(sizes[0].Field("marshalled").empty());
  EXPECT_FALSE(sizes[0].Field("gzipped").empty());
  EXPECT_FALSE(sizes[0].Field("wrappedMarshalled").empty());
}

TEST(JoinRequestVariant, ReconnectAndEmptyOffer) {
  auto sig = NewSignallingJoinRequest({});
  ConnectParams cp;
  cp.Reconnect = true;
  auto q = sig->ConnectQueryParams("2.16.6", 17, cp, {}, SessionDescription{SDPType::kOffer, ""},
                                   "PA_x");
  ASSERT_TRUE(q.has_value());
  pb::JoinRequest join = DecodeJoinRequest(*q);
  EXPECT_FALSE(join.has_publisher_offer());
  EXPECT_TRUE(join.reconnect());
  EXPECT_EQ(join.participant_sid(), "PA_x");
  EXPECT_FALSE(join.has_sync_state());
  EXPECT_EQ(join.reconnect_reason(), pb::RR_UNKNOWN);
}

TEST(ValidateRequest, URLAndHeader) {
  struct Case {
    std::string prefix;
    std::string want_url_start;
  };
  const Case cases[] = {
      {"wss://host.example", "https://host.example/rtc/validate?"},
      {"ws://host:7880", "http://host:7880/rtc/validate?"},
      {"https://host.example", "https://host.example/rtc/validate?"},
      {"http://host/", "http://host//rtc/validate?"},
  };
  for (auto make : {std::function<std::shared_ptr<Signalling>()>([] { return NewSignalling({}); }),
                    std::function<std::shared_ptr<Signalling>()>(
                        [] { return NewSignallingJoinRequest({}); })}) {
    auto sig = make();
    ConnectParams cp;
    cp.AutoSubscribe = true;
    auto query = sig->ConnectQueryParams("2.16.6", 17, cp, {}, {}, "");
    ASSERT_TRUE(query.has_value());
    for (const auto& c : cases) {
      auto req = sig->HTTPRequestForValidate(core::Background(), "2.16.6", 17, c.prefix, "tok",
                                             cp, "");
      ASSERT_TRUE(req.has_value()) << c.prefix;
      EXPECT_EQ(req->method, "GET");
      EXPECT_EQ(req->url, c.want_url_start + *query) << c.prefix;
      ASSERT_EQ(req->header.size(), 1u);
      EXPECT_EQ(req->header[0], (std::pair<std::string, std::string>{"Authorization", "Bearer tok"}));
    }
    auto empty = sig->HTTPRequestForValidate(core::Background(), "2.16.6", 17, "", "tok", cp, "");
    ASSERT_FALSE(empty.has_value());
    EXPECT_TRUE(core::Is(empty.error(), ErrURLNotProvided));
  }
}

TEST(ValidateRequest, UnparsableURLIsLoggedAndReturned) {
  auto sink = std::make_shared<core::MemoryLogSink>();
  auto sig = NewSignalling({core::Logger(sink)});
  auto req = sig->HTTPRequestForValidate(core::Background(), "2.16.6", 17, "ws://bad host", "tok",
                                         {}, "");
  EXPECT_FALSE(req.has_value());
  EXPECT_EQ(sink->Find("error creating validate request").size(), 1u);
}

TEST(Signalling, PathsPublishInJoinAndErrorBody) {
  auto q = NewSignalling({});
  auto j = NewSignallingJoinRequest({});
  for (const auto& s : {q, j}) {
    EXPECT_EQ(s->Path(), "/rtc");
    EXPECT_EQ(s->ValidatePath(), "/rtc/validate");
    EXPECT_EQ(s->DecodeErrorResponse(""), "");
    EXPECT_EQ(s->DecodeErrorResponse("no such room"), "no such room");
  }
  EXPECT_FALSE(q->PublishInJoin());
  EXPECT_TRUE(j->PublishInJoin());
}

// Each builder sets its own SignalRequest field and nothing else.
TEST(RequestBuilders, EachSetsItsField) {
  using Build = std::function<std::unique_ptr<pb::SignalRequest>(const Signalling&)>;
  struct Case {
    std::string name;
    int field;
    Build build;
  };
  pb::SessionDescription sd;
  sd.set_type("offer");
  sd.set_sdp("v=0");
  const Case cases[] = {
      {"offer", 1, [&](const Signalling& s) { return s.SignalSdpOffer(sd); }},
      {"answer", 2, [&](const Signalling& s) { return s.SignalSdpAnswer(sd); }},
      {"trickle", 3, [](const Signalling& s) { return s.SignalICECandidate({}); }},
      {"add_track", 4, [](const Signalling& s) { return s.SignalAddTrack({}); }},
      {"mute", 5, [](const Signalling& s) { return s.SignalMuteTrack({}); }},
      {"subscription", 6, [](const Signalling& s) { return s.SignalUpdateSubscription({}); }},
      {"track_setting", 7, [](const Signalling& s) { return s.SignalUpdateTrackSettings({}); }},
      {"leave", 8, [](const Signalling& s) { return s.SignalLeaveRequest({}); }},
      {"subscription_permission", 11,
       [](const Signalling& s) { return s.SignalSubscriptionPermission({}); }},
      {"sync_state", 12, [](const Signalling& s) { return s.SignalSyncState({}); }},
      {"simulate", 13, [](const Signalling& s) { return s.SignalSimulateScenario({}); }},
      {"update_metadata", 15,
       [](const Signalling& s) { return s.SignalUpdateParticipantMetadata({}); }},
  };
  signallingUnimplemented stub;
  for (const auto& sig : {NewSignalling({}), NewSignallingJoinRequest({})}) {
    for (const auto& c : cases) {
      auto req = c.build(*sig);
      ASSERT_NE(req, nullptr) << c.name;
      std::vector<const google::protobuf::FieldDescriptor*> set;
      req->GetReflection()->ListFields(*req, &set);
      ASSERT_EQ(set.size(), 1u) << c.name;
      EXPECT_EQ(set[0]->number(), c.field) << c.name;
      EXPECT_EQ(set[0]->name(), c.name);
      EXPECT_EQ(req->message_case(), c.field) << c.name;
      EXPECT_EQ(c.build(stub), nullptr) << c.name;
    }
  }
  // The wrapped message arrives whole.
  auto req = NewSignalling({})->SignalSdpOffer(sd);
  EXPECT_EQ(req->offer().sdp(), "v=0");
}

TEST(Signalling, StubAnswersEmpty) {
  signallingUnimplemented stub;
  EXPECT_TRUE(core::Is(stub.ConnectQueryParams("v", 1, {}, {}, {}, "").error(), ErrUnimplemented));
  EXPECT_TRUE(core::Is(
      stub.HTTPRequestForValidate(core::Background(), "v", 1, "ws://h", "t", {}, "").error(),
      ErrUnimplemented));
  EXPECT_EQ(stub.Path(), "");
  EXPECT_EQ(stub.ValidatePath(), "");
  EXPECT_FALSE(stub.PublishInJoin());
  EXPECT_EQ(stub.DecodeErrorResponse("x"), "");
}

TEST(Gzip, RoundTripAndCorruptInput) {
  std::string data(10000, 'x');
  auto z = GzipCompress(data);
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(static_cast<unsigned char>((*z)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*z)[1]), 0x8b);
  EXPECT_EQ(GzipDecompress(*z).value_or(""), data);
  EXPECT_FALSE(GzipDecompress(z->substr(0, z->size() / 2)).has_value());
  EXPECT_FALSE(GzipDecompress("not gzip").has_value());
  EXPECT_FALSE(GzipDecompress(*z, 100).has_value()) << "bounded output";
}

TEST(Proxy, NoProxyMatching) {
  struct Case {
    std::string no_proxy, host;
    uint16_t port;
    bool want;
  };
  const Case cases[] = {
      {"*", "anything.example", 443, true},
      {"example.com", "example.com", 443, true},
      {"example.com", "sub.example.com", 443, true},
      {"example.com", "badexample.com", 443, false},
      {".example.com", "example.com", 443, false},
      {".example.com", "sub.example.com", 443, true},
      {"*.example.com", "sub.example.com", 443, true},
      {"example.com:443", "example.com", 443, true},
      {"example.com:80", "example.com", 443, false},
      {"10.0.0.0/8", "10.1.2.3", 443, true},
      {"10.0.0.0/8", "11.1.2.3", 443, false},
      {"192.0.2.7", "192.0.2.7", 443, true},
      {" other.org , Example.COM ", "example.com", 443, true},
      {"", "example.com", 443, false},
      {"2001:db8::/32", "2001:db8::1", 443, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.no_proxy, c.host, c.port), c.want) << c.no_proxy << " / " << c.host;
  }
}

TEST(Proxy, FromEnvironment) {
  auto env = [](std::map<std::string, std::string> vars) -> EnvLookup {
    return [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  auto p = ProxyForURL("wss", "signal.example", 443,
                       env({{"https_proxy", "http://user:p%40ss@proxy.example:3128"}}));
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->has_value());
  EXPECT_EQ((*p)->host, "proxy.example");
  EXPECT_EQ((*p)->port, 3128);
  EXPECT_EQ((*p)->authorization, "Basic " + Base64Encode("user:p@ss", false, true));

  // ws uses the http variable; upper case wins; a bare host:port means http.
  p = ProxyForURL("ws", "signal.example", 80,
                  env({{"HTTP_PROXY", "upper.example:8080"}, {"http_proxy", "lower.example:1"},
                       {"https_proxy", "secure.example:2"}}));
  ASSERT_TRUE(p.has_value() && p->has_value());
  EXPECT_EQ((*p)->host, "upper.example");
  EXPECT_EQ((*p)->port, 8080);
  EXPECT_TRUE((*p)->authorization.empty());

  // Loopback and localhost go direct; so does a no_proxy match.
  for (std::string host : {"127.0.0.1", "localhost", "::1", "127.3.4.5"}) {
    p = ProxyForURL("ws", host, 80, env({{"HTTP_PROXY", "proxy.example:8080"}}));
    ASSERT_TRUE(p.has_value());
    EXPECT_FALSE(p->has_value()) << host;
  }
  p = ProxyForURL("ws", "signal.example", 80,
                  env({{"HTTP_PROXY", "proxy.example:8080"}, {"no_proxy", "example"}}));
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->has_value());
  p = ProxyForURL("wss", "signal.example", 443, env({}));
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->has_value());

  p = ProxyForURL("wss", "signal.example", 443, env({{"HTTPS_PROXY", "socks5://proxy:1080"}}));
  EXPECT_FALSE(p.has_value()) << "unsupported proxy scheme is an error";
}

}  // namespace
}  // namespace ruzodoz::signalling
