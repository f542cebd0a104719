/*
 * Runs the WebSocket signal transport against scripted servers on loopback and checks what both
 * ends see. A test lists one script per expected connection, and a helper client bundles the
 * transport with a memory log, a recorder of dispatched messages and a counter of reader ends. The
 * usual path is a join, whose first message is dispatched inside the call, then a start, after
 * which a reader thread dispatches the rest until the connection ends. Scripts run apart from the
 * test thread, so values cross over through locked, time-bounded helpers. Servers are declared
 * before clients, so a client closes first and lets the scripts that wait for its departure
 * finish.
 */
#include "signalling/signal_transport.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <filesystem>
#include <future>

#include "core/context.h"
#include "core/timer.h"
#include "signalling/http_client.h"
#include "signalling/test_processor.h"
#include "signalling/test_server.h"

namespace ruzodoz::signalling {
namespace {

using namespace std::chrono_literals;
using testing::RecordingProcessor;
using testing::Session;
using testing::TestServer;

// The target expected when version is 2.16.6, protocol is 17 and auto-subscribe is on, as the
// helper client sets them. It is compared as a whole string, so the order of the parameters counts
// too.
constexpr char kDefaultQuery[] = "/rtc?version=2.16.6&protocol=17&auto_subscribe=1&sdk=go&os=linux";

// Counts reports instead of keeping a flag, so that a second report of the same end shows up. The
// reader thread writes the count while the test thread reads it, hence the mutex.
class CountingCloser : public SignalTransportHandler {
 public:
  void OnTransportClose() override {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    // Notified after the lock is released, so a woken waiter need not block on the mutex again.
    cv_.notify_all();
  }
  int Count() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  // Returns true once at least n reports have come, false when the bound runs out. It cannot show
  // that there was no extra report, so tests for exactly one also compare Count after Close has
  // returned.
  bool WaitFor(int n, std::chrono::milliseconds bound = 10s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return count_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int count_ = 0;
};

// The smallest join response the tests need: the recorder gives the participant's sid back as the
// call's argument, which identifies the message.
pb::SignalResponse Join(const std::string& sid) {
  pb::SignalResponse r;
  r.mutable_join()->mutable_participant()->set_sid(sid);
  return r;
}
pb::SignalResponse Update(const std::string& sid) {
  pb::SignalResponse r;
  r.mutable_update()->add_participants()->set_sid(sid);
  return r;
}
// Uses EXPECT because ASSERT needs a function returning void; a failed conversion marks the test
// as failed and still returns the string.
std::string Json(const pb::SignalResponse& r) {
  std::string out;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(r, &out).ok());
  return out;
}

// A one-shot value handed from a server script to the test, read with a bound.
template <typename T>
class Handoff {
 public:
  // The first value wins and later ones are dropped, so a script that runs for a second connection
  // cannot overwrite what the test is about to read.
  void Set(T v) {
    std::lock_guard lock(mu_);
    if (value_) return;
    value_ = std::move(v);
    cv_.notify_all();
  }
  // Returns a copy and leaves the value in place, so several readers or repeated calls see the
  // same one. The wait's own result is not needed: on a timeout the optional is still empty and is
  // returned as such.
  std::optional<T> Get(std::chrono::milliseconds bound = 10s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, bound, [&] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// The transport's parameters hold the close handler only weakly, so the strong reference here is
// what keeps the counter alive for the reports.
struct Client {
  std::shared_ptr<core::MemoryLogSink> sink = std::make_shared<core::MemoryLogSink>();
  std::shared_ptr<RecordingProcessor> proc = std::make_shared<RecordingProcessor>();
  std::shared_ptr<CountingCloser> closer = std::make_shared<CountingCloser>();
  std::shared_ptr<SignalTransport> transport;

  // The tweak runs after all the defaults are set and before the transport is built, so a test can
  // override any parameter.
  explicit Client(std::function<void(SignalTransportWebSocketParams&)> tweak = {}) {
    core::Logger log(sink);
    SignalTransportWebSocketParams p;
    p.Logger = log;
    p.Version = "2.16.6";
    p.Protocol = 17;
    p.Signalling = NewSignalling({log});
    p.SignalTransportHandler = closer;
    p.SignalHandler = NewSignalHandler({log, proc});
    // Shorter than the transport's defaults of 15 and 10 seconds, so a test whose server goes
    // silent fails sooner.
    p.FirstMessageTimeout = 5s;
    p.WriteTimeout = 2s;
    // Hides the machine's own proxy variables, which could otherwise send a loopback dial
    // elsewhere.
    p.Env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    if (tweak) tweak(p);
    transport = NewSignalTransportWebSocket(std::move(p));
  }
  // Close waits for the reader, so it has stopped using the recorder, the counter and the log
  // before these members are destroyed.
  ~Client() { transport->Close(); }

  // The returned error converts to true on failure, so ASSERT_FALSE around a call means that the
  // join succeeded.
  core::Error Join(const std::string& url, const std::string& token = "tok",
                   const core::Context& ctx = core::Background()) {
    ConnectParams cp;
    cp.AutoSubscribe = true;
    return transport->Join(ctx, url, token, cp, {}, {});
  }
};

TEST(SignalTransport, UpgradeRequestIsExact) {
  struct Case {
    std::string token;
    bool http_url;
  };
  // Covers an ordinary token, an empty one, and an http URL, which must lead to the same WebSocket
  // upgrade as its ws form.
  const Case cases[] = {{"tok-abc", false}, {"", false}, {"tok-abc", true}};
  for (const auto& c : cases) {
    TestServer server({[](Session& s) {
      if (!s.Accept()) return;
      s.SendBinary(Join("PA_1"));
      // Keeps the connection open until the client leaves; a script that returns ends the server's
      // side.
      s.WaitUntilGone();
    }});
    Client client;
    std::string url = c.http_url ? server.HttpURL() : server.WsURL();
    ASSERT_FALSE(client.Join(url, c.token)) << url;
    auto ups = server.Upgrades();
    // Asserted, not just expected, because the lines below index the first element.
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].target, kDefaultQuery);
    EXPECT_TRUE(ups[0].has_authorization);
    // HTTP drops trailing white space of a field value, so an empty token goes as "Bearer".
    std::string auth = c.token.empty() ? "Bearer" : "Bearer " + c.token;
    EXPECT_EQ(ups[0].authorization, auth);
    // The line breaks on both sides pin the whole header line: its spelling, the single space
    // after the colon and nothing after the value.
    EXPECT_NE(ups[0].raw_head.find("\r\nAuthorization: " + auth + "\r\n"),
              std::string::npos)
        << ups[0].raw_head;
    EXPECT_TRUE(ups[0].raw_head.starts_with(std::string("GET ") + kDefaultQuery + " HTTP/1.1\r\n"));
    // The client must offer neither a subprotocol nor compression in its upgrade.
    EXPECT_EQ(ups[0].raw_head.find("Sec-WebSocket-Protocol"), std::string::npos);
    EXPECT_EQ(ups[0].raw_head.find("permessage-deflate"), std::string::npos);
    auto calls = client.proc->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, "OnJoinResponse");
    EXPECT_EQ(calls[0].arg, "PA_1");
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id()) << "first message on the caller";
  }
}

TEST(SignalTransport, LaterMessagesOnReaderInArrivalOrder) {
  TestServer server({[](Session& s) {
    if (!s.Accept()) return;
    s.SendBinary(Join("PA_1"));
    // Sent right behind the join response, so updates can already be waiting in the socket before
    // Start is called. None may be lost or dispatched early.
    for (int i = 0; i < 20; ++i) s.SendBinary(Update("PA_" + std::to_string(100 + i)));
    s.WaitUntilGone();
  }});
  Client client;
  ASSERT_FALSE(client.Join(server.WsURL()));
  // A join connects and dispatches the first message but leaves the reader off until Start.
  EXPECT_FALSE(client.transport->IsStarted());
  client.transport->Start();
  client.transport->Start();  // no second reader
  EXPECT_TRUE(client.transport->IsStarted());
  // One join response and 20 updates make 21 calls.
  ASSERT_TRUE(client.proc->WaitForCalls(21));
  auto calls = client.proc->Calls();
  ASSERT_EQ(calls.size(), 21u);
  // Call 0 is the join response, so update i sits at index 1 + i: the first is PA_100 at index 1,
  // the last PA_119 at index 20.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(calls[1 + i].op, "OnParticipantUpdate");
    EXPECT_EQ(calls[1 + i].arg, "PA_" + std::to_string(100 + i));
    EXPECT_NE(calls[1 + i].thread, std::this_thread::get_id());
    EXPECT_EQ(calls[1 + i].thread, calls[1].thread) << "one reader task";
  }
  client.transport->Close();
  EXPECT_FALSE(client.transport->IsStarted());
  EXPECT_TRUE(client.closer->WaitFor(1));
  // Close has waited for the reader, so the count is final here and a second reader from the
  // repeated Start would have made it 2.
  EXPECT_EQ(client.closer->Count(), 1);
}

// Text frames carry the same messages as JSON, both for the first message and on the reader.
TEST(SignalTransport, JsonTextFrames) {
  TestServer server({[](Session& s) {
    if (!s.Accept()) return;
    s.SendText(Json(Join("PA_json")));
    s.SendText(Json(Update("PA_2")));
    // The known field is valid; the extra one alone makes the parse fail, and on the reader a
    // parse failure ends the connection.
    s.SendText(R"({"update":{"participants":[]},"notAField":1})");
    // Must not be dispatched, since the reader has stopped at the frame before it. The count of
    // two calls below proves this.
    s.SendBinary(Update("PA_never"));
    s.WaitUntilGone();
  }});
  Client client;
  ASSERT_FALSE(client.Join(server.WsURL()));
  client.transport->Start();
  ASSERT_TRUE(client.closer->WaitFor(1)) << "an unknown field ends the reader";
  auto calls = client.proc->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].arg, "PA_json");
  EXPECT_EQ(calls[1].arg, "PA_2");
  EXPECT_EQ(client.sink->Find("error while reading from signal client").size(), 1u);
  // The report has just been seen, so this also requires the started state to be cleared before
  // OnTransportClose is called.
  EXPECT_FALSE(client.transport->IsStarted());
}

// The same parse failure before any reader exists: Join returns it to the caller, and the valid
// join part is not dispatched.
TEST(SignalTransport, UnknownFieldInFirstMessageFailsJoin) {
  TestServer server({[](Session& s) {
    if (!s.Accept()) return;
    s.SendText(R"({"join":{},"notAField":true})");
    s.WaitUntilGone();
  }});
  Client client;
  EXPECT_TRUE(client.Join(server.WsURL()));
  EXPECT_TRUE(client.proc->Calls().empty());
}

TEST(SignalTransport, BadTrickleIsLoggedAndSurvived) {
  TestServer server({[](Session& s) {
    if (!s.Accept()) return;
    s.SendBinary(Join("PA_1"));
    pb::SignalResponse bad;
    // The protobuf message itself is valid and only the JSON text inside it is broken. The failure
    // therefore arises while handling the message, not while reading it, and the reader goes on.
    bad.mutable_trickle()->set_candidateinit("{not json");
    s.SendBinary(bad);
    s.SendBinary(Update("PA_after"));
    s.WaitUntilGone();
  }});
  Client client;
  ASSERT_FALSE(client.Join(server.WsURL()));
  client.transport->Start();
  // Messages are handled in arrival order, so once the later update has been recorded the bad
  // candidate has been dealt with and its log line can be checked.
  ASSERT_TRUE(client.proc->WaitForCalls(2));
  EXPECT_EQ(client.proc->Ops(), (std::vector<std::string>{"OnJoinResponse", "OnParticipantUpdate"}));
  EXPECT_EQ(client.sink->Find("could not unmarshal ICE candidate").size(), 1u);
  EXPECT_TRUE(client.transport->IsStarted());
  EXPECT_EQ(client.closer->Count(), 0);
}

TEST(SignalTransport, EachWayOfEndingReportsOnce) {
  struct Case {
    std::string name;
    int code;  // 0: bare TCP drop; -1: a message over the read limit
    bool logged;
  };
  // A normal close and a bare drop are ordinary ends and leave no error line; an error close code
  // and an oversized message each leave one.
  const Case cases[] = {{"close 1000", 1000, false},
                        {"close 1011", 1011, true},
                        {"drop", 0, false},
                        {"oversized message", -1, true}};
  for (const auto& c : cases) {
    TestServer server({[code = c.code](Session& s) {
      if (!s.Accept()) return;
      s.SendBinary(Join("PA_1"));
      if (code > 0) {
        s.CloseWith(code);
      } else if (code < 0) {
        pb::SignalResponse huge;
        // 17 << 20 is 17,825,792 bytes in one message.
        huge.set_refresh_token(std::string(17 << 20, 't'));
        s.SendBinary(huge);
        s.Drop();
      } else {
        s.Drop();
      }
    }});
    Client client;
    ASSERT_FALSE(client.Join(server.WsURL())) << c.name;
    client.transport->Start();
    // The oversized case drains 17 MiB before the close completes: slow under ThreadSanitizer.
    ASSERT_TRUE(client.closer->WaitFor(1, 90s)) << c.name;
    // The reader has already ended by itself, so this Close must add no second report.
    client.transport->Close();
    EXPECT_EQ(client.closer->Count(), 1) << c.name;
    EXPECT_FALSE(client.transport->IsStarted());
    EXPECT_EQ(client.sink->Find("error while reading from signal client").size(),
              c.logged ? 1u : 0u)
        << c.name << "\n"
        << client.sink->Dump();
    // The ended connection has been forgotten, so a send fails at once with this text instead of
    // writing to a dead socket.
    core::Error err = client.transport->SendMessage(pb::SignalRequest());
    EXPECT_EQ(err.Text(), "signal transport is not connected") << c.name;
  }
}

TEST(SignalTransport, RefusedHandshakeGivesStatusAndBody) {
  TestServer server({[](Session& s) { s.Reject(401, "bad token"); }});
  // The distinctive token makes the search of the log further down meaningful.
  Client client;
  core::Error err = client.Join(server.WsURL(), "secret-token-123");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("(status 401 Unauthorized): bad token"), std::string::npos) << err.Text();
  auto lines = client.sink->Find("error establishing signal connection");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, core::LogLevel::kError);
  EXPECT_EQ(lines[0].Field("status"), "401");
  EXPECT_EQ(lines[0].Field("reason"), "Unauthorized");
  EXPECT_EQ(lines[0].Field("response"), "bad token");
  EXPECT_FALSE(lines[0].Field("duration").empty());
  // Searches every logged line, so the token may not appear in any field either, the failed dial's
  // included.
  EXPECT_EQ(client.sink->Dump().find("secret-token-123"), std::string::npos);
  EXPECT_TRUE(client.proc->Calls().empty());
}

TEST(SignalTransport, NothingListeningFailsTheDial) {
  uint16_t port;
  {
    // Binding to port 0 lets the system choose a free port. The acceptor closes at the end of this
    // block, so nothing listens there when the client dials.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  Client client;
  core::Error err = client.Join("ws://127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(err);
  EXPECT_EQ(client.sink->Find("error establishing signal connection").size(), 1u);
}

// Polls every 5 ms until the bound. Tests also use it the other way round, expecting false, to
// show that something does not happen for the whole bound.
bool EventuallyTrue(const std::function<bool()>& f, std::chrono::milliseconds bound = 10s) {
  for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the bound, so a condition that became true during the final sleep still
  // counts, and a zero bound checks once.
  return f();
}

// A server that takes the connection and then says nothing is told about at once, with what the
// dial waits for, instead of after the whole bound in silence; once, not for every attempt.
TEST(SignalTransport, ASlowDialIsToldOnceWithWhatItAwaits) {
  // Declared before the server, because its scripts hold references to them.
  Handoff<bool> answer, answerAgain;
  // The scripts follow the order of the dials below: join, join and reconnect without an answer to
  // the upgrade, then a join and a reconnect that get one.
  TestServer server({[](Session& s) { s.HoldUntilGone(); },  // the upgrade is never answered
                     [](Session& s) { s.HoldUntilGone(); },
                     [](Session& s) { s.HoldUntilGone(); },
                     [&](Session& s) {
                       if (!s.Accept()) return;
                       if (!answer.Get(30s)) return;
                       s.SendBinary(Join("PA_1"));
                       s.WaitUntilGone();
                     },
                     [&](Session& s) {
                       if (!s.Accept()) return;
                       if (!answerAgain.Get(30s)) return;
                       s.SendBinary(Update("PA_2"));
                       s.WaitUntilGone();
                     }});
  // The notice names the step current when it fires, so it comes well after a loopback
  // handshake takes even on a loaded sanitizer run, and well before the handshake's bound.
  constexpr auto kNotice = 500ms;
  Client client([=](auto& p) {
    // With 500 ms for the notice and 2 s for the handshake, the notice has time to fire before the
    // dial fails by itself.
    p.WaitNotice = kNotice;
    p.HandshakeTimeout = 2s;
  });
  auto waits = [&] { return client.sink->Find("waiting for the signal server"); };
  // A join that the test ends once `until` holds, or after the bound.
  auto joinUntil = [&](const std::function<bool()>& until) {
    auto [ctx, cancel] = core::WithCancel(core::Background());
    // Join blocks, so it runs on a thread of its own while this one watches the log. The task gets
    // its own copy of the context.
    auto join = std::async(std::launch::async, [&, ctx = ctx] { return client.Join(server.WsURL(), "tok", ctx); });
    // Waits at most 500 ms + 1 s = 1.5 s, which is less than the 2 s handshake bound, so the
    // cancel ends the join and not its own timeout.
    EventuallyTrue(until, kNotice + 1s);
    cancel();
    return join.get();
  };

  // True means the join failed, as it must after the cancel.
  ASSERT_TRUE(joinUntil([&] { return !waits().empty(); }));
  auto w = waits();
  ASSERT_EQ(w.size(), 1u) << client.sink->Dump();
  EXPECT_EQ(w[0].level, core::LogLevel::kInfo);
  EXPECT_EQ(w[0].Field("awaiting"), "WebSocket handshake response");
  EXPECT_EQ(w[0].Field("url"), server.WsURL() + "/rtc");
  // The bound of the step being awaited: the handshake's 2 s, not the 5 s of the first message.
  EXPECT_EQ(w[0].Field("timeout"), "2000ms");
  auto dials = client.sink->Find("error establishing signal connection");
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].level, core::LogLevel::kError) << "a join's failure goes to its caller as well";

  // Further attempts at the same silent server add no line; a reconnection's failed dial is
  // reported by the reconnection, with its attempt.
  ASSERT_TRUE(joinUntil([] { return false; }));
  // Reconnect takes no context, so this attempt runs until the 2 s handshake bound.
  ASSERT_TRUE(client.transport->Reconnect(server.WsURL(), "tok", ConnectParams{}, "PA_1"));
  EXPECT_EQ(waits().size(), 1u);
  dials = client.sink->Find("error establishing signal connection");
  // Two joins and one reconnect have failed, so index 2 is the reconnect's line.
  ASSERT_EQ(dials.size(), 3u);
  EXPECT_EQ(dials[2].level, core::LogLevel::kDebug);

  // Past the handshake the first message is what is awaited. A connection that comes up makes
  // the next wait news again.
  auto join = std::async(std::launch::async, [&] { return client.Join(server.WsURL()); });
  // Watches for 800 ms while the first message is held back. The notice point passes, but the
  // earlier line still stands for this silence.
  ASSERT_FALSE(EventuallyTrue([&] { return waits().size() > 1; }, kNotice + 300ms)) << "told only once";
  answer.Set(true);
  // The join succeeds here, and this is what allows the next slow dial to be logged again.
  EXPECT_FALSE(join.get());
  auto reconnect = std::async(std::launch::async, [&] {
    return client.transport->Reconnect(server.WsURL(), "tok", ConnectParams{}, "PA_1");
  });
  ASSERT_TRUE(EventuallyTrue([&] { return waits().size() == 2; }));
  EXPECT_EQ(waits()[1].Field("awaiting"), "first signal message");
  answerAgain.Set(true);
  EXPECT_FALSE(reconnect.get());
}

// Each input is refused before a connection is attempted. The last check proves it, since a failed
// dial would have left its error line.
TEST(SignalTransport, InputErrorsDialNothing) {
  Client client;
  EXPECT_TRUE(core::Is(client.Join(""), ErrURLNotProvided));
  EXPECT_TRUE(client.Join("ws://bad host"));
  EXPECT_TRUE(core::Is(client.Join("127.0.0.1:1"), ErrUnsupportedURL));
  ConnectParams cp;
  // The byte 0xff cannot occur in valid UTF-8. The URL of this call is well formed, so only the
  // attribute can be the cause of the error.
  cp.Attributes = std::map<std::string, std::string>{{"k", std::string("\xff", 1)}};
  EXPECT_TRUE(core::Is(client.transport->Join(core::Background(), "ws://127.0.0.1:1", "t", cp, {}, {}),
                       ErrInvalidParameter));
  EXPECT_TRUE(client.sink->Find("error establishing signal connection").empty());
}

TEST(SignalTransport, SilentServerIsBounded) {
  TestServer server({[](Session& s) {
    if (!s.Accept()) return;
    s.WaitUntilGone();  // never says a word
  }});
  {
    // The handshake completes, so the 300 ms bound on the first message is what ends both calls in
    // this block.
    Client client([](auto& p) { p.FirstMessageTimeout = 300ms; });
    core::Error err = client.Join(server.WsURL());
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("timeout"), std::string::npos) << err.Text();
    // Reconnect has no context of its own; the same bound holds.
    err = client.transport->Reconnect(server.WsURL(), "tok", {}, "PA_1");
    EXPECT_TRUE(err);
  }
  {
    Client client;
    // The caller's 300 ms come before the helper's 5 s for the first message, so the context's own
    // error must come back and not the transport's timeout.
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 300ms);
    core::Error err = client.Join(server.WsURL(), "tok", ctx);
    EXPECT_TRUE(core::Is(err, core::ErrDeadlineExceeded)) << err.Text();
    cancel();
  }
  {
    Client client;
    auto [ctx, cancel] = core::WithCancel(core::Background());
    // Cancels from a timer while Join is waiting, which must wake it. The error has to tell a
    // cancellation from a deadline.
    core::Timer t = core::AfterFunc(200ms, cancel);
    core::Error err = client.Join(server.WsURL(), "tok", ctx);
    EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << err.Text();
    t.Stop();
  }
}

TEST(SignalTransport, StalledHandshakeIsBounded) {
  // Takes the TCP connection but leaves the upgrade unanswered, so the wait stalls one step
  // earlier than with a server that is silent after the handshake.
  TestServer server({[](Session& s) { s.HoldUntilGone(); }});
  {
    Client client;
    // The handshake bound stays at its default of 45 s here, so only the context can end the join
    // this soon.
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 300ms);
    core::Error err = client.Join(server.WsURL(), "tok", ctx);
    EXPECT_TRUE(core::Is(err, core::ErrDeadlineExceeded)) << err.Text();
    cancel();
  }
  {
    Client client([](auto& p) { p.HandshakeTimeout = 300ms; });
    core::Error err = client.transport->Reconnect(server.WsURL(), "tok", {}, "PA_1");
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("timeout"), std::string::npos) << err.Text();
  }
}

// The line about a slow dial states the bound of the wait it names, and that bound is the one
// kept: a wait that our own bound ends fails with ErrSignalTimeout and says which wait it was;
// a caller's deadline keeps its own error.
TEST(SignalTransport, AWaitThatRunsOutIsTheOneItsLineNamed) {
  struct Case {
    const char* name;
    TestServer::Script script;
    std::function<void(SignalTransportWebSocketParams&)> tweak;
    std::optional<core::Duration> deadline;  // of the caller's context
    std::string awaiting;
    std::string timeout;  // empty: what is left of the caller's deadline
    std::string want;     // the error's text; empty: the caller's deadline
    core::Duration bound;
  };
  const Case cases[] = {
      {"the upgrade is never answered", [](Session& s) { s.HoldUntilGone(); },
       [](auto& p) { p.HandshakeTimeout = 1200ms; }, std::nullopt, "WebSocket handshake response", "1200ms",
       "websocket handshake: i/o timeout (no answer within 1200ms)", 1200ms},
      {"the first message never comes",
       [](Session& s) {
         if (s.Accept()) s.WaitUntilGone();
       },
       [](auto& p) { p.FirstMessageTimeout = 1200ms; }, std::nullopt, "first signal message", "1200ms",
       "read first signal message: i/o timeout (no answer within 1200ms)", 1200ms},
      {"the caller's deadline comes first", [](Session& s) { s.HoldUntilGone(); }, {}, 1200ms,
       "WebSocket handshake response", "", "", 1200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server({c.script});
    Client client([&](auto& p) {
      // Past a loaded sanitizer run's loopback handshake, so that it names the step that stalls.
      p.WaitNotice = 500ms;
      if (c.tweak) c.tweak(p);
    });
    // A case without a deadline still gets a cancellable context, so both branches yield the same
    // pair and the cancel below works for either.
    auto [ctx, cancel] = c.deadline ? core::WithTimeout(core::Background(), *c.deadline)
                                    : core::WithCancel(core::Background());
    const auto start = core::SteadyNow();
    core::Error err = client.Join(server.WsURL(), "tok", ctx);
    const auto took = core::SteadyNow() - start;
    cancel();
    ASSERT_TRUE(err);
    if (c.want.empty()) {
      EXPECT_TRUE(core::Is(err, core::ErrDeadlineExceeded)) << err.Text();
      // Callers tell the two apart: ErrSignalTimeout means a bound of the transport ran out, never
      // the caller's deadline.
      EXPECT_FALSE(core::Is(err, ErrSignalTimeout)) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.want);
      EXPECT_TRUE(core::Is(err, ErrSignalTimeout));
    }
    // The caller's deadline was set a moment before `start`.
    EXPECT_GE(took, c.bound - c.bound / 10);
    // With the 1200 ms bound of every case, the wait must take at least 1080 ms and less than 4.2
    // s.
    EXPECT_LT(took, c.bound + 3s);
    auto waits = client.sink->Find("waiting for the signal server");
    ASSERT_EQ(waits.size(), 1u) << client.sink->Dump();
    EXPECT_EQ(waits[0].Field("awaiting"), c.awaiting);
    if (!c.timeout.empty()) {
      EXPECT_EQ(waits[0].Field("timeout"), c.timeout);
    } else {
      // What is left of the caller's deadline when the dial starts: less by as long as a
      // loaded machine takes to get there.
      const std::string left = waits[0].Field("timeout");
      ASSERT_TRUE(left.ends_with("ms")) << left;
      // stoi stops at the first character that is not a digit, so "1195ms" gives 1195. With the
      // 1200 ms deadline, values above 1000 and up to 1200 pass.
      const auto ms = std::chrono::milliseconds(std::stoi(left));
      EXPECT_LE(ms, *c.deadline);
      EXPECT_GT(ms, *c.deadline - 200ms);
    }
  }
}

TEST(SignalTransport, StalledWriteIsBounded) {
  auto release = std::make_shared<Handoff<bool>>();
  TestServer server({[release](Session& s) {
    if (!s.Accept()) return;
    s.SendBinary(Join("PA_1"));
    // Holds the connection open without reading, so the data the client sends piles up in the
    // socket buffers.
    release->Get(20s);  // never reads
  }});
  Client client([](auto& p) { p.WriteTimeout = 300ms; });
  ASSERT_FALSE(client.Join(server.WsURL()));
  pb::SignalRequest big;
  // Each message carries 1 MiB.
  big.mutable_offer()->set_sdp(std::string(1 << 20, 'a'));
  core::Error err;
  // Small writes could vanish into the socket buffers, so sending repeats until these are full and
  // one write stalls past 300 ms. The loop stops at the first error, or after about 200 MiB.
  for (int i = 0; i < 200 && !err; ++i) err = client.transport->SendMessage(big);
  // Comes before the assertion, so the server's script is let go even when the test fails here.
  release->Set(true);
  ASSERT_TRUE(err) << "writes to a server that stopped reading must fail";
  EXPECT_NE(err.Text().find("timeout"), std::string::npos) << err.Text();
}

TEST(SignalTransport, RequestsGoOutAsBinaryAndCloseSendsNoCloseFrame) {
  auto got = std::make_shared<Handoff<pb::SignalRequest>>();
  auto gone_without_close = std::make_shared<Handoff<bool>>();
  TestServer server({[got, gone_without_close](Session& s) {
    if (!s.Accept()) return;
    s.SendBinary(Join("PA_1"));
    if (auto req = s.Read()) got->Set(*req);
    // WaitUntilGone also tells whether the client left without a close frame, which the end of the
    // test checks.
    gone_without_close->Set(s.WaitUntilGone());
  }});
  Client client;
  ASSERT_FALSE(client.Join(server.WsURL()));
  client.transport->Start();
  pb::LeaveRequest leave;
  leave.set_reason(pb::CLIENT_INITIATED);
  auto req = NewSignalling({})->SignalLeaveRequest(leave);
  ASSERT_FALSE(client.transport->SendMessage(*req));
  // Waits for the request to arrive before closing, so this test does not depend on how long Close
  // lingers.
  auto received = got->Get();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->message_case(), pb::SignalRequest::kLeave);
  EXPECT_EQ(received->leave().reason(), pb::CLIENT_INITIATED);

  client.transport->Close();
  EXPECT_FALSE(client.transport->IsStarted());
  EXPECT_EQ(client.closer->Count(), 1) << "the reader's end is reported before Close returns";
  auto no_close_frame = gone_without_close->Get();
  // An empty result would mean that the server never saw the client leave; the value itself then
  // says how it left.
  ASSERT_TRUE(no_close_frame.has_value());
  EXPECT_TRUE(*no_close_frame);
}

// Each request goes out as soon as it is written, not held back behind an unacknowledged one: a
// client that exits right after its leave resets the connection, and the reset drops what has
// not gone out yet.
TEST(SignalTransport, RequestsAreNotHeldBackBehindUnacknowledgedOnes) {
  TestServer server({[](Session& s) {
    if (!s.Accept()) return;
    s.SendBinary(Join("PA_1"));
    s.WaitUntilGone();
  }});
  Client client;
  ASSERT_FALSE(client.Join(server.WsURL()));
  // The client's socket is the one in this process whose peer is the server.
  int found = 0, noDelay = 0;
  // Walks this process's open descriptors through the Linux proc file system, where each entry's
  // name is a descriptor number.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // getpeername fails for descriptors that are not connected sockets. The server's accepted
    // socket is in this process too, but its peer port is the client's, so only the client's end
    // matches.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != server.port()) {
      continue;
    }
    ++found;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
  }
  // Exactly one match makes sure that the option was read from the client's connection; with none,
  // noDelay would just keep its initial 0.
  ASSERT_EQ(found, 1);
  EXPECT_EQ(noDelay, 1);
}

// Close lets the server read the last request and waits for the server's end, but not for
// ever: a server that keeps the connection open gets it closed after the linger.
TEST(SignalTransport, CloseWaitsForTheServersEndWithinTheLinger) {
  struct Case {
    std::string name;
    bool serverEnds;
  };
  const Case cases[] = {{"server ends its side", true}, {"server holds the connection", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = std::make_shared<Handoff<pb::SignalRequest>>();
    auto release = std::make_shared<Handoff<bool>>();
    TestServer server({[got, release, ends = c.serverEnds](Session& s) {
      if (!s.Accept()) return;
      s.SendBinary(Join("PA_1"));
      if (auto req = s.Read()) got->Set(*req);
      // Returning ends the server's side as soon as the request has been read.
      if (ends) return;
      // Keeps the connection open until the test has measured how long Close took.
      release->Get(10s);
    }});
    // The linger stands well apart from a loaded machine's loopback close.
    Client client([](SignalTransportWebSocketParams& p) { p.CloseLinger = 1500ms; });
    ASSERT_FALSE(client.Join(server.WsURL()));
    client.transport->Start();
    pb::LeaveRequest leave;
    leave.set_reason(pb::CLIENT_INITIATED);
    // Sent immediately before Close without waiting for its arrival, so the check on the received
    // request shows that Close does not cut it off.
    auto sendErr = client.transport->SendMessage(*NewSignalling({})->SignalLeaveRequest(leave));
    ASSERT_FALSE(sendErr) << sendErr.Text();
    auto start = std::chrono::steady_clock::now();
    client.transport->Close();
    auto took = std::chrono::steady_clock::now() - start;
    // Only after the measurement: releasing earlier would end the server's side and cut the linger
    // short.
    release->Set(true);
    auto received = got->Get();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->leave().reason(), pb::CLIENT_INITIATED);
    EXPECT_EQ(client.closer->Count(), 1);
    if (c.serverEnds) {
      EXPECT_LT(took, 1000ms) << "no wait once the server has ended its side";
    } else {
      // The limit is 100 ms below the 1500 ms linger to allow for timer slack. The other case must
      // stay under 1000 ms, so the two cannot be confused.
      EXPECT_GE(took, 1400ms) << "the server's end is waited for";
      EXPECT_LT(took, 4s) << "within the linger";
    }
    // An end that the client itself caused is ordinary and leaves no error line, with or without
    // the full linger.
    EXPECT_TRUE(client.sink->Find("error while reading from signal client").empty());
  }
}

TEST(SignalTransport, CloseAndStartWithoutConnection) {
  Client client;
  client.transport->Close();  // nothing connected: returns at once
  EXPECT_EQ(client.transport->SendMessage(pb::SignalRequest()).Text(),
            "signal transport is not connected");
  // Starting with no connection still runs a reader. It finds nothing to read, logs that once and
  // reports its end like any other reader.
  client.transport->Start();
  ASSERT_TRUE(client.closer->WaitFor(1));
  client.transport->Close();
  // Neither Close adds a report: the first had no reader, and the second comes after the reader
  // has ended.
  EXPECT_EQ(client.closer->Count(), 1);
  EXPECT_FALSE(client.transport->IsStarted());
  auto lines = client.sink->Find("error while reading from signal client");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Field("error"), "cannot read response without signal transport");
}

TEST(SignalTransport, CloseOnConnectedButNotStarted) {
  auto gone = std::make_shared<Handoff<bool>>();
  TestServer server({[gone](Session& s) {
    if (!s.Accept()) return;
    s.SendBinary(Join("PA_1"));
    gone->Set(s.WaitUntilGone());
  }});
  Client client;
  ASSERT_FALSE(client.Join(server.WsURL()));
  client.transport->Close();
  ASSERT_TRUE(gone->Get().has_value());
  // No reader was started, so there is no reader end to report, although the connection itself is
  // closed.
  EXPECT_EQ(client.closer->Count(), 0);
}

// Sets up a client that has joined and whose reader is running, then lets each test choose how the
// server answers the resume.
class Reconnect : public ::testing::Test {
 protected:
  // Connection 0 joins; connection 1 answers the resume with `first` and then `later`.
  void Serve(pb::SignalResponse first, std::optional<pb::SignalResponse> later) {
    server_ = std::make_unique<TestServer>(std::vector<TestServer::Script>{
        [this](Session& s) {
          if (!s.Accept()) return;
          s.SendBinary(Join("PA_me"));
          first_gone_without_close_->Set(s.WaitUntilGone());
        },
        [first, later](Session& s) {
          if (!s.Accept()) return;
          s.SendBinary(first);
          if (later) s.SendBinary(*later);
          s.WaitUntilGone();
        }});
    ASSERT_FALSE(client_.Join(server_->WsURL()));
    client_.transport->Start();
  }
  core::Error Resume() {
    ConnectParams cp;
    cp.AutoSubscribe = true;
    core::Error err = client_.transport->Reconnect(server_->WsURL(), "tok", cp, "PA_me");
    // The request on the wire carries reconnect=1, but the flag is set on the transport's own copy
    // of the settings.
    EXPECT_FALSE(cp.Reconnect) << "the caller's settings stay as they were";
    return err;
  }

  std::shared_ptr<Handoff<bool>> first_gone_without_close_ = std::make_shared<Handoff<bool>>();
  // Declared before the client, so at the end the client is destroyed and disconnected while the
  // server still exists.
  std::unique_ptr<TestServer> server_;
  Client client_;
};

TEST_F(Reconnect, AnsweredByReconnectResponse) {
  pb::SignalResponse res;
  auto* ice = res.mutable_reconnect()->add_ice_servers();
  ice->add_urls("turn:turn.example:3478");
  ice->set_username("turn-user-9");
  ice->set_credential("turn-secret-9");
  Serve(res, std::nullopt);
  EXPECT_FALSE(Resume()) << "the engine's handling result is not passed on";
  auto ups = server_->Upgrades();
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[1].target,
            "/rtc?version=2.16.6&protocol=17&auto_subscribe=1&reconnect=1&sid=PA_me&sdk=go&os=linux");
  auto calls = client_.proc->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].op, "OnReconnectResponse");
  EXPECT_EQ(calls[1].thread, std::this_thread::get_id());
  // The old connection was closed, without a close frame, once the new one was up.
  auto old = first_gone_without_close_->Get();
  ASSERT_TRUE(old.has_value());
  EXPECT_TRUE(*old);
  EXPECT_TRUE(client_.closer->WaitFor(1)) << "the old reader ended";
  // The old reader has ended and the new connection gets none until Start is called again.
  EXPECT_FALSE(client_.transport->IsStarted());
  // The response is logged without its TURN credentials.
  EXPECT_EQ(client_.sink->Find("reconnect received response").size(), 1u);
  EXPECT_EQ(client_.sink->Dump().find("turn-secret-9"), std::string::npos);
  EXPECT_EQ(client_.sink->Dump().find("turn-user-9"), std::string::npos);
  // The new connection is usable.
  EXPECT_FALSE(client_.transport->SendMessage(pb::SignalRequest()));
}

// A leave as the first answer does both: its handler runs, and Reconnect fails with the reason's
// name in the error.
TEST_F(Reconnect, AnsweredByLeave) {
  pb::SignalResponse res;
  res.mutable_leave()->set_reason(pb::CLIENT_INITIATED);
  Serve(res, std::nullopt);
  core::Error err = Resume();
  EXPECT_EQ(err.Text(), "reconnect received left, reason: CLIENT_INITIATED");
  EXPECT_EQ(client_.proc->Ops(), (std::vector<std::string>{"OnJoinResponse", "OnLeave"}));
}

// A first message that is neither a reconnect response nor a leave shows that the resume worked.
// It is kept until Start, and the reader dispatches it before anything that came later.
TEST_F(Reconnect, OtherFirstMessageWaitsForTheReader) {
  Serve(Update("PA_pending"), Update("PA_later"));
  EXPECT_FALSE(Resume());
  EXPECT_EQ(client_.proc->Ops(), std::vector<std::string>{"OnJoinResponse"}) << "not yet";
  client_.transport->Start();
  ASSERT_TRUE(client_.proc->WaitForCalls(3));
  auto calls = client_.proc->Calls();
  EXPECT_EQ(calls[1].arg, "PA_pending");
  EXPECT_EQ(calls[2].arg, "PA_later");
  EXPECT_NE(calls[1].thread, std::this_thread::get_id());
}

// A reader that ends while a newer connection is being stored must not forget the newer one.
TEST(SignalTransport, EndingReaderKeepsNewerConnection) {
  constexpr int kRounds = 10;
  std::vector<TestServer::Script> scripts;
  auto received = std::make_shared<std::atomic<int>>(0);
  // Each round uses two scripts in turn, so round i gets scripts 2i and 2i + 1: one that joins and
  // closes, one that answers the resume.
  for (int i = 0; i < kRounds; ++i) {
    scripts.push_back([](Session& s) {
      if (!s.Accept()) return;
      s.SendBinary(Join("PA_me"));
      s.CloseWith(1000);  // races the client's resume
    });
    scripts.push_back([received](Session& s) {
      if (!s.Accept()) return;
      pb::SignalResponse r;
      r.mutable_reconnect();
      s.SendBinary(r);
      // Counts only a request that arrived on the newer connection, which is the proof that the
      // client kept it.
      if (s.Read()) ++*received;
      s.WaitUntilGone();
    });
  }
  TestServer server(std::move(scripts));
  for (int i = 0; i < kRounds; ++i) {
    Client client;
    ASSERT_FALSE(client.Join(server.WsURL()));
    client.transport->Start();
    // The old reader may be handling the server's close at this very moment. If its cleanup
    // dropped whatever connection is stored, the send below would fail.
    ASSERT_FALSE(client.transport->Reconnect(server.WsURL(), "tok", {}, "PA_me")) << i;
    EXPECT_FALSE(client.transport->SendMessage(pb::SignalRequest())) << i;
  }
  // A send that succeeded may not have been read by the server yet, so this waits up to 100 times
  // 20 ms, 2 s in all.
  for (int w = 0; w < 100 && received->load() < kRounds; ++w) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(received->load(), kRounds);
}

TEST(SignalTransport, HandlerMayCloseFromReaderWithoutHanging) {
  // A processor that (wrongly) closes the transport from a server-message handler.
  struct Closing : RecordingProcessor {
    // Weak, because the transport holds the signal handler and through it this processor; a strong
    // pointer would form a cycle that keeps both alive.
    std::weak_ptr<SignalTransport> transport;
    void OnParticipantUpdate(
        const google::protobuf::RepeatedPtrField<pb::ParticipantInfo>& ps) override {
      RecordingProcessor::OnParticipantUpdate(ps);
      // Runs on the reader thread, so waiting for the reader here would mean waiting for itself.
      // The call has to return and the reader has to end.
      if (auto t = transport.lock()) t->Close();
    }
  };
  TestServer server({[](Session& s) {
    if (!s.Accept()) return;
    s.SendBinary(Join("PA_1"));
    s.SendBinary(Update("PA_2"));
    s.WaitUntilGone();
  }});
  auto proc = std::make_shared<Closing>();
  auto closer = std::make_shared<CountingCloser>();
  SignalTransportWebSocketParams p;
  p.Version = "2.16.6";
  p.Protocol = 17;
  p.Signalling = NewSignalling({});
  p.SignalTransportHandler = closer;
  p.SignalHandler = NewSignalHandler({core::Logger(), proc});
  auto transport = NewSignalTransportWebSocket(std::move(p));
  // Can only be set once the transport exists, and it is set before any message can be dispatched.
  proc->transport = transport;
  ASSERT_FALSE(transport->Join(core::Background(), server.WsURL(), "tok", {}, {}, {}));
  transport->Start();
  EXPECT_TRUE(closer->WaitFor(1));
  transport->Close();
}

TEST(SignalTransport, JoinHandlerStartsTheReader) {
  // As the engine does: the join response's handler starts the reader within the dispatch.
  struct Starting : RecordingProcessor {
    std::weak_ptr<SignalTransport> transport;
    core::Error OnJoinResponse(const pb::JoinResponse& res) override {
      core::Error err = RecordingProcessor::OnJoinResponse(res);
      // Join is still on the stack at this point, so it must not hold a lock that Start takes
      // while it dispatches the first message.
      if (auto t = transport.lock()) t->Start();
      return err;
    }
  };
  TestServer server({[](Session& s) {
    if (!s.Accept()) return;
    s.SendBinary(Join("PA_1"));
    s.SendBinary(Update("PA_2"));
    s.WaitUntilGone();
  }});
  auto proc = std::make_shared<Starting>();
  auto closer = std::make_shared<CountingCloser>();
  SignalTransportWebSocketParams p;
  p.Version = "2.16.6";
  p.Protocol = 17;
  p.Signalling = NewSignalling({});
  p.SignalTransportHandler = closer;
  p.SignalHandler = NewSignalHandler({core::Logger(), proc});
  auto transport = NewSignalTransportWebSocket(std::move(p));
  proc->transport = transport;
  ASSERT_FALSE(transport->Join(core::Background(), server.WsURL(), "tok", {}, {}, {}));
  // What the handler started has to last: Join must not reset the reader's state after the
  // dispatch.
  EXPECT_TRUE(transport->IsStarted());
  ASSERT_TRUE(proc->WaitForCalls(2));
  auto calls = proc->Calls();
  EXPECT_EQ(calls[0].op, "OnJoinResponse");
  EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
  EXPECT_EQ(calls[1].arg, "PA_2");
  EXPECT_NE(calls[1].thread, std::this_thread::get_id());
  transport->Close();
  EXPECT_TRUE(closer->WaitFor(1));
}

TEST(Validate, RequestReachesEndpoint) {
  // No scripts are needed, since validation is a plain HTTP request with a settable answer and no
  // upgrade.
  TestServer server({});
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {{200, ""}, {401, "invalid token"}, {404, "no such room"}};
  auto sig = NewSignalling({});
  ConnectParams cp;
  cp.AutoSubscribe = true;
  for (const auto& c : cases) {
    server.SetValidateAnswer(c.status, c.body);
    // Given the ws URL, the same one a join would use; the request built from it must still reach
    // the server's HTTP side.
    auto req = sig->HTTPRequestForValidate(core::Background(), "2.16.6", 17, server.WsURL(),
                                           "tok-v", cp, "");
    ASSERT_TRUE(req.has_value());
    auto res = DoHTTPRequest(*req, {.timeout = 5s});
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    EXPECT_EQ(res->status, c.status);
    // A plain text body comes back unchanged from the decoder, and an empty one stays empty.
    EXPECT_EQ(sig->DecodeErrorResponse(res->body), c.body);
  }
  auto v = server.Validates();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].target, "/rtc/validate?version=2.16.6&protocol=17&auto_subscribe=1&sdk=go&os=linux");
  EXPECT_EQ(v[0].authorization, "Bearer tok-v");
}

TEST(Validate, BoundedByContext) {
  TestServer server({[](Session& s) { s.HoldUntilGone(); }});
  HTTPRequest req;
  req.url = server.HttpURL() + "/rtc/x";
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 300ms);
  // The request is given no timeout of its own here; the 300 ms context has to end the wait for a
  // server that never answers.
  req.ctx = ctx;
  auto res = DoHTTPRequest(req);
  ASSERT_FALSE(res.has_value());
  cancel();
}

// An HTTP CONNECT proxy on loopback that tunnels every CONNECT to one local port.
class TunnelProxy {
 public:
  TunnelProxy(uint16_t target_port, int status)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        target_port_(target_port), status_(status) {
    port_ = acceptor_.local_endpoint().port();
    // Started last in the constructor, when every member the thread uses has been initialised.
    thread_ = std::thread([this] { Run(); });
  }
  // Shutting the listening socket down wakes an accept that is still waiting, so a proxy nobody
  // dialled can be destroyed as well.
  ~TunnelProxy() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // Once this thread has ended no more pipe threads are added, so the loop that joins them sees
    // the complete list.
    thread_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : pipes_) t.join();
  }
  uint16_t port() const { return port_; }
  // Empty until a complete request head has been read.
  std::string Head() {
    std::lock_guard lock(mu_);
    return head_;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  void Run() {
    boost::system::error_code ec;
    tcp::socket client(io_);
    acceptor_.accept(client, ec);
    if (ec) return;
    std::string head;
    char c;
    // Reads byte by byte so as not to take anything beyond the blank line: what follows belongs to
    // the tunnel. The head is capped at 8192 bytes.
    while (!head.ends_with("\r\n\r\n") && head.size() < 8192) {
      if (boost::asio::read(client, boost::asio::buffer(&c, 1), ec) != 1) return;
      head += c;
    }
    {
      // Stored before the answer is written, so a test can read it as soon as its dial has
      // returned.
      std::lock_guard lock(mu_);
      head_ = head;
    }
    // Any status but 200 is sent back with an empty body and the connection is shut down, without
    // contacting the target.
    if (status_ != 200) {
      std::string res = "HTTP/1.1 " + std::to_string(status_) + " Refused\r\nContent-Length: 0\r\n\r\n";
      boost::asio::write(client, boost::asio::buffer(res), ec);
      client.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    auto up = std::make_shared<tcp::socket>(io_);
    // Connects to the fixed local port whatever host the request names, which lets a test use a
    // host name that does not resolve.
    up->connect({boost::asio::ip::make_address("127.0.0.1"), target_port_}, ec);
    if (ec) return;
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    boost::asio::write(client, boost::asio::buffer(ok), ec);
    // Both directions use both sockets, so the pipes share ownership and a socket lives until the
    // last pipe lets go of it.
    auto down = std::make_shared<tcp::socket>(std::move(client));
    {
      std::lock_guard lock(mu_);
      fds_ = {down->native_handle(), up->native_handle()};
    }
    auto pipe = [](std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
      char buf[16384];
      boost::system::error_code e;
      while (true) {
        size_t n = from->read_some(boost::asio::buffer(buf), e);
        if (e) break;
        boost::asio::write(*to, boost::asio::buffer(buf, n), e);
        if (e) break;
      }
      // Passes on the end of this direction only; the other pipe can still deliver what is on its
      // way back.
      to->shutdown(tcp::socket::shutdown_send, e);
    };
    pipes_.emplace_back(pipe, down, up);
    pipes_.emplace_back(pipe, up, down);
  }

  // Declared before the acceptor, which is built on it and must be destroyed first.
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  uint16_t target_port_;
  int status_;
  std::thread thread_;
  std::vector<std::thread> pipes_;
  // Guards the descriptors and the head, which the proxy's thread writes and other threads read.
  std::mutex mu_;
  std::vector<int> fds_;
  std::string head_;
};

TEST(SignalTransport, DialsThroughProxyFromEnvironment) {
  TestServer server({[](Session& s) {
    if (!s.Accept()) return;
    s.SendBinary(Join("PA_proxied"));
    s.WaitUntilGone();
  }});
  // One server serves both rounds, but only the round with status 200 gets through to it.
  for (int status : {200, 407}) {
    TunnelProxy proxy(server.port(), status);
    std::string proxy_url = "http://user:pw@127.0.0.1:" + std::to_string(proxy.port());
    Client client([&](auto& p) {
      // Captures the URL by value, since the lookup is stored in the transport's parameters. Only
      // the lower-case name gives a value, so this is the variable a ws URL has to consult.
      p.Env = [proxy_url](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "http_proxy") return proxy_url;
        return std::nullopt;
      };
    });
    // The host never resolves: only the proxy is dialled.
    core::Error err = client.Join("ws://signal.invalid:7880");
    std::string head = proxy.Head();
    EXPECT_TRUE(head.starts_with("CONNECT signal.invalid:7880 HTTP/1.1\r\n")) << head;
    // The user and password in the proxy URL have to reach the proxy as a header of their own.
    EXPECT_NE(head.find("Proxy-Authorization: Basic dXNlcjpwdw=="), std::string::npos) << head;
    if (status == 200) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(client.proc->Calls().at(0).arg, "PA_proxied");
      auto ups = server.Upgrades();
      ASSERT_FALSE(ups.empty());
      // The access token travels inside the tunnel to the server, independently of the credentials
      // meant for the proxy.
      EXPECT_EQ(ups.back().authorization, "Bearer tok");
    } else {
      ASSERT_TRUE(err);
      // The proxy's status must appear in the error, so that a refusal by the proxy can be told
      // from one by the server.
      EXPECT_NE(err.Text().find("407"), std::string::npos) << err.Text();
    }
    client.transport->Close();
  }
}

// Only Join and Reconnect report that they are unimplemented. SendMessage returns no error, so a
// caller cannot recognise the stub by sending.
TEST(SignalTransport, StubAnswersUnimplemented) {
  signalTransportUnimplemented stub;
  EXPECT_TRUE(core::Is(stub.Join(core::Background(), "ws://x", "t", {}, {}, {}), ErrUnimplemented));
  EXPECT_TRUE(core::Is(stub.Reconnect("ws://x", "t", {}, "PA"), ErrUnimplemented));
  EXPECT_FALSE(stub.SendMessage(pb::SignalRequest()));
  EXPECT_FALSE(stub.IsStarted());
  stub.Start();
  stub.Close();
}

}  // namespace
}  // namespace ruzodoz::signalling
