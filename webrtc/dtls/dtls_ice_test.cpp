// DTLS and SRTP over two ICE agents on loopback, demultiplexed on the one component.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "webrtc/dtls/dtls.h"
#include "webrtc/ice/agent.h"
#include "webrtc/srtp/demux.h"
#include "webrtc/srtp/srtp.h"

namespace webrtc {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Collects what one end receives. The agent's and transport's callbacks write it while the test
// thread waits on it, so access goes through `mu`. Callbacks share ownership and can safely
// outlive the test's End.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  ice::ConnectionState ice_state = ice::ConnectionState::kNew;
  dtls::State dtls_state = dtls::State::kNew;
  std::vector<Bytes> app, rtp, rtcp;
  // Counts packets that failed to unprotect or were of no known kind; the test expects none at b.
  int dropped = 0;
  // Weak because the transport's callbacks own this Inbox; a strong pointer back would keep both
  // alive for good.
  std::weak_ptr<dtls::Transport> dtls;
  // Null until the handshake has produced keys.
  std::shared_ptr<srtp::Context> srtp;
  // The predicate runs with `mu` held and must not lock it. It is tested before the first sleep,
  // so an event that has already happened is not missed. Returns false on timeout.
  template <typename P>
  bool Wait(P p, std::chrono::milliseconds d = 10s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, d, [&] { return p(*this); });
  }
};

struct End {
  std::shared_ptr<ice::Agent> agent;
  std::shared_ptr<dtls::Transport> dtls;
  std::shared_ptr<dtls::Certificate> cert;
  std::shared_ptr<Inbox> in = std::make_shared<Inbox>();
};

// Sorts one agent's incoming packets by kind. The lambdas capture the Inbox and not the End, so
// they hold no reference back to the agent.
void Route(End& e) {
  auto in = e.in;
  e.agent->OnReceive([in](std::span<const uint8_t> d) {
    switch (srtp::Classify(d)) {
      case srtp::PacketKind::kDtls: {
        std::shared_ptr<dtls::Transport> t;
        {
          std::lock_guard l(in->mu);
          // The pointer is taken under the lock but used after it, so the transport is never
          // entered with the Inbox locked.
          t = in->dtls.lock();
        }
        if (t) t->HandleDatagram(d);
        return;
      }
      case srtp::PacketKind::kRtp:
      case srtp::PacketKind::kRtcp: {
        std::lock_guard l(in->mu);
        // Media before the keys is ignored without counting as dropped.
        if (!in->srtp) return;
        const bool rtcp = srtp::Classify(d) == srtp::PacketKind::kRtcp;
        auto r = rtcp ? in->srtp->UnprotectRtcp(d) : in->srtp->UnprotectRtp(d);
        if (r) (rtcp ? in->rtcp : in->rtp).push_back(*r);
        else ++in->dropped;
        in->cv.notify_all();
        return;
      }
      default: {
        std::lock_guard l(in->mu);
        ++in->dropped;
        return;
      }
    }
  });
  e.agent->OnConnectionStateChange([in](ice::ConnectionState s) {
    std::lock_guard l(in->mu);
    in->ice_state = s;
    in->cv.notify_all();
  });
}

TEST(DtlsOverIce, HandshakeKeysAndSrtpOverLoopbackAndAcrossAnIceRestart) {
  End a, b;
  for (auto [e, role] : {std::pair{&a, ice::Role::kControlling}, std::pair{&b, ice::Role::kControlled}}) {
    ice::Config c;
    c.role = role;
    c.local_addresses = {"127.0.0.1"};
    auto ag = ice::Agent::New(c);
    ASSERT_TRUE(ag);
    e->agent = *ag;
    auto cert = dtls::Certificate::Generate();
    ASSERT_TRUE(cert);
    e->cert = *cert;
    Route(*e);
  }
  // Each agent's candidate callback refers to the other agent; strong pointers would form a cycle.
  std::weak_ptr<ice::Agent> wa = a.agent, wb = b.agent;
  // An empty optional marks the end of the candidates and is passed on as such.
  a.agent->OnCandidate([wb](std::optional<std::string> c) {
    if (auto o = wb.lock()) c ? (void)o->AddRemoteCandidate(*c) : (void)o->EndOfRemoteCandidates();
  });
  b.agent->OnCandidate([wa](std::optional<std::string> c) {
    if (auto o = wa.lock()) c ? (void)o->AddRemoteCandidate(*c) : (void)o->EndOfRemoteCandidates();
  });

  // The offerer (a) is the DTLS client here ("a=setup:actpass" answered with "passive").
  for (auto [self, peer, role] : {std::tuple{&a, &b, dtls::Role::kClient}, std::tuple{&b, &a, dtls::Role::kServer}}) {
    dtls::Config c;
    c.certificate = self->cert;
    c.role = role;
    // Each side expects the other's certificate, as if the fingerprints had been exchanged in SDP.
    c.remote_fingerprint = peer->cert->Fingerprint();
    std::weak_ptr<ice::Agent> w = self->agent;
    auto t = dtls::Transport::New(c, [w](std::span<const uint8_t> d) {
      auto ag = w.lock();
      return ag ? ag->Send(d) : ice::ErrClosed;
    });
    ASSERT_TRUE(t);
    self->dtls = *t;
    std::lock_guard l(self->in->mu);
    self->in->dtls = self->dtls;
    auto in = self->in;
    self->dtls->OnStateChange([in](dtls::State s, core::Error) {
      std::lock_guard l2(in->mu);
      in->dtls_state = s;
      in->cv.notify_all();
    });
    self->dtls->OnData([in](std::span<const uint8_t> d) {
      std::lock_guard l2(in->mu);
      in->app.emplace_back(d.begin(), d.end());
      in->cv.notify_all();
    });
  }

  auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(a.agent->SetRemoteCredentials(b.agent->LocalCredentials()));
  ASSERT_FALSE(b.agent->SetRemoteCredentials(a.agent->LocalCredentials()));
  ASSERT_FALSE(a.agent->GatherCandidates());
  ASSERT_FALSE(b.agent->GatherCandidates());
  // The server starts early and waits silently for a hello. The client starts only once ICE is
  // connected, so its first hello has a path and t2 - t1 measures the handshake alone.
  ASSERT_FALSE(b.dtls->Start());
  auto connected = [](Inbox& i) { return i.ice_state == ice::ConnectionState::kConnected; };
  ASSERT_TRUE(a.in->Wait(connected));
  ASSERT_TRUE(b.in->Wait(connected));
  auto t1 = std::chrono::steady_clock::now();
  ASSERT_FALSE(a.dtls->Start());
  auto up = [](Inbox& i) { return i.dtls_state == dtls::State::kConnected; };
  ASSERT_TRUE(a.in->Wait(up));
  ASSERT_TRUE(b.in->Wait(up));
  auto t2 = std::chrono::steady_clock::now();
  std::printf("over loopback ICE: ICE connect %.1f ms, DTLS handshake %.1f ms\n",
              std::chrono::duration<double, std::milli>(t1 - t0).count(),
              std::chrono::duration<double, std::milli>(t2 - t1).count());

  auto ka = a.dtls->ExportSrtpKeys();
  auto kb = b.dtls->ExportSrtpKeys();
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(ka->profile, srtp::Profile::kAeadAes128Gcm);
  EXPECT_EQ(ka->client_key, kb->client_key);
  EXPECT_EQ(ka->server_salt, kb->server_salt);
  // Opposite roles make a's sending key b's receiving key.
  auto ca = srtp::Context::New(ka->ForRole(dtls::Role::kClient));
  auto cb = srtp::Context::New(kb->ForRole(dtls::Role::kServer));
  ASSERT_TRUE(ca && cb);
  std::shared_ptr<srtp::Context> sa = std::move(*ca), sb = std::move(*cb);
  {
    std::lock_guard l(a.in->mu);
    a.in->srtp = sa;
  }
  {
    std::lock_guard l(b.in->mu);
    b.in->srtp = sb;
  }

  // Sends `count` RTP packets from a, numbered from `from`, and one RTCP packet from b. The
  // sequence number fills bytes 2 and 3: i = 10 gives 0x00 0x0A. A failed ASSERT leaves only this
  // lambda, and the waits after it then time out.
  auto send_media = [&](uint16_t from, uint16_t count) {
    for (uint16_t i = from; i < from + count; ++i) {
      Bytes rtp = {0x80, 96, uint8_t(i >> 8), uint8_t(i), 0, 0, 0, 9, 0x12, 0x34, 0x56, 0x78, 0xaa, 0xbb};
      auto p = sa->ProtectRtp(rtp);
      ASSERT_TRUE(p);
      ASSERT_FALSE(a.agent->Send(*p));
    }
    Bytes rr = {0x80, 201, 0, 1, 0x87, 0x65, 0x43, 0x21};
    auto p = sb->ProtectRtcp(rr);
    ASSERT_TRUE(p);
    ASSERT_FALSE(b.agent->Send(*p));
  };
  send_media(1, 10);
  ASSERT_TRUE(b.in->Wait([](Inbox& i) { return i.rtp.size() >= 10; }));
  ASSERT_TRUE(a.in->Wait([](Inbox& i) { return i.rtcp.size() >= 1; }));
  ASSERT_FALSE(a.dtls->Send(Bytes{'h', 'i'}));
  ASSERT_TRUE(b.in->Wait([](Inbox& i) { return i.app.size() >= 1; }));

  // ICE restart under a live DTLS session: both still carry data afterwards.
  ASSERT_FALSE(a.agent->Restart());
  // The restart gives a new credentials, so both directions are exchanged again. The DTLS and SRTP
  // objects are left untouched.
  ASSERT_FALSE(b.agent->SetRemoteCredentials(a.agent->LocalCredentials()));
  ASSERT_FALSE(a.agent->SetRemoteCredentials(b.agent->LocalCredentials()));
  std::this_thread::sleep_for(300ms);
  // Numbering goes on at 11 because SRTP treats a repeated sequence number as a replay. The totals
  // become 10 + 10 = 20 RTP packets at b and 1 + 1 = 2 RTCP packets at a.
  send_media(11, 10);
  ASSERT_TRUE(b.in->Wait([](Inbox& i) { return i.rtp.size() >= 20; }));
  ASSERT_TRUE(a.in->Wait([](Inbox& i) { return i.rtcp.size() >= 2; }));
  // Application data went from a to b before the restart; this covers the other direction.
  ASSERT_FALSE(b.dtls->Send(Bytes{'o', 'k'}));
  ASSERT_TRUE(a.in->Wait([](Inbox& i) { return i.app.size() >= 1; }));
  EXPECT_EQ(a.dtls->GetState(), dtls::State::kConnected);
  std::lock_guard l(b.in->mu);
  EXPECT_EQ(b.in->dropped, 0);

  a.dtls->Close();
  b.dtls->Close();
  a.agent->Close();
  b.agent->Close();
}

}  // namespace
}  // namespace webrtc
