/*
 * Runs the development server in the test process and drives it as clients do, over its signal
 * WebSocket, its peer connections and its HTTP paths. The fixture starts a server for a test; Join
 * and then Publish bring a client to where media can flow. The tests compare what clients received
 * with what the server reports through calls such as Recordings, Tracks and History, and with
 * lines in its in-memory log. Work on other threads is polled with Eventually, and the absence of
 * a message is checked by a short wait. A core::Error is true when it holds a failure, hence
 * EXPECT_FALSE around sends; a core::Result is true on success.
 */
#include "devserver/server.h"

#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>

#include "auth/verifier.h"
#include "devserver/test_client.h"
#include "pkg/media/ivfreader/ivfreader.h"
#include "pkg/media/mediaio/byte_source.h"
#include "signalling/signalhandler.h"
#include "signalling/signalling.h"
#include "testing/ivf_maker.h"
#include "webrtc/codec/payloaders.h"

namespace ruzodoz::devserver {
namespace {

using namespace std::chrono_literals;
using testing::MakeToken;
using testing::Eventually;
using testing::TestClient;
using testing::TokenSpec;

constexpr const char* kKey = "test-key";
// Besides signing tokens, this is searched for in the log by RefusesBadTokens, so it has to be a
// string that no ordinary log line would contain.
constexpr const char* kSecret = "test-secret-of-the-server-tests";

// One server per test, with recording and the control interface on. A test that needs other
// options stops this server and puts its own in `server_`, which Join and TearDown then use.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test's name keep runs side by side from writing into one another's
    // recordings.
    dir_ = std::filesystem::temp_directory_path() /
           ("devserver-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process IDs come round again, so a run that died before TearDown may have left a directory
    // of this name.
    std::filesystem::remove_all(dir_);
    Options opts;
    // Port 0 lets the system pick a free port; tests ask the running server for it through URL()
    // or Port().
    opts.Port = 0;
    opts.APIKey = kKey;
    opts.APISecret = kSecret;
    opts.RecordDir = dir_.string();
    opts.Control = true;
    opts.Logger = core::Logger(sink_);
    auto s = Server::Start(opts);
    // A failed start ends SetUp here with `server_` still null, which is why TearDown checks it.
    ASSERT_TRUE(s) << s.error().Text();
    server_ = *s;
  }
  // The order matters: the server stops first, so that the dumped log includes its shutdown and
  // nothing still records into the directory when it is deleted.
  void TearDown() override {
    if (server_) server_->Stop();
    if (HasFailure()) std::cerr << "server log:\n" << sink_->Dump();
    std::filesystem::remove_all(dir_);
  }

  std::string Token(const std::string& identity, const std::string& room = "room") {
    return MakeToken({kKey, kSecret, room, identity});
  }

  // Connects and consumes the first message, which has to be the JoinResponse. On failure it
  // records the failure and returns null, so callers assert the pointer before using it. `jr`,
  // when given, gets a copy that outlives the client.
  std::unique_ptr<TestClient> Join(const std::string& identity, pb::JoinResponse* jr = nullptr,
                                   const std::string& room = "room") {
    auto c = TestClient::Connect(server_->URL(), Token(identity, room), testing::kJoinQuery);
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return nullptr;
    auto first = (*c)->First();
    EXPECT_TRUE(first && first->has_join()) << identity << " got no JoinResponse";
    if (!first || !first->has_join()) return nullptr;
    if (jr) *jr = first->join();
    return std::move(*c);
  }

  // Sends an AddTrackRequest, waits for its response, adds the track and negotiates.
  pb::TrackInfo Publish(TestClient& c, testing::VP8Sender& sender) {
    pb::SignalRequest req;
    auto* at = req.mutable_add_track();
    // The announced cid is the ID the track has in the SDP, so the server can match the media that
    // arrives to this announcement.
    at->set_cid(sender.track->ID());
    at->set_name("camera");
    at->set_type(pb::VIDEO);
    at->set_source(pb::CAMERA);
    at->set_width(320);
    at->set_height(240);
    EXPECT_FALSE(c.Send(req));
    // The track is added and negotiated after the server has answered, so its media does not
    // arrive ahead of the announcement.
    auto res = c.WaitFor([&](const pb::SignalResponse& r) {
      return r.has_track_published() && r.track_published().cid() == sender.track->ID();
    });
    EXPECT_TRUE(res) << "no TrackPublishedResponse";
    EXPECT_TRUE(c.pub->AddTrack(sender.track));
    EXPECT_FALSE(c.NegotiatePublisher());
    EXPECT_TRUE(c.WaitPublisherConnected());
    // Without a response this is an empty TrackInfo; callers notice it by the empty SID.
    return res ? res->track_published().track() : pb::TrackInfo{};
  }

  std::shared_ptr<core::MemoryLogSink> sink_ = std::make_shared<core::MemoryLogSink>();
  std::filesystem::path dir_;
  std::shared_ptr<Server> server_;
};

core::Result<testmedia::IVFClip> Clip(int frames) {
  testmedia::VP8IVFOptions o;
  o.Frames = frames;
  o.Fps = 30;
  return testmedia::MakeVP8IVF(o);
}

// Returns the frames' payloads in file order. A file that can't be opened or whose header can't be
// read gives an empty list, so callers compare the count before the contents. `hdr` may be null.
std::vector<std::vector<uint8_t>> ReadIVF(const std::string& path, ivfreader::IVFFileHeader* hdr) {
  std::vector<std::vector<uint8_t>> out;
  auto src = mediaio::FileSource::Open(path);
  if (!src) return out;
  auto r = ivfreader::NewWith(*src);
  if (!r) return out;
  if (hdr) *hdr = r->second;
  for (;;) {
    // The end of the file and a damaged frame end the loop alike; a truncated recording therefore
    // shows up as a frame count that is too small.
    auto f = r->first.ParseNextFrame();
    if (!f) break;
    out.push_back(std::move(f->Data));
  }
  return out;
}

// A VP8 track sent by our stack is recorded frame for frame, with one arrival time per frame.
TEST_F(ServerTest, RecordsPublishedVP8FramesExactly) {
  auto clip = Clip(40);
  ASSERT_TRUE(clip) << clip.error().Text();
  pb::JoinResponse jr;
  auto c = Join("alice", &jr);
  ASSERT_TRUE(c);
  EXPECT_TRUE(jr.participant().sid().starts_with("PA_"));
  EXPECT_EQ(jr.participant().identity(), "alice");
  EXPECT_EQ(jr.room().name(), "room");
  EXPECT_TRUE(jr.room().sid().starts_with("RM_"));
  EXPECT_EQ(jr.ice_servers_size(), 0);
  EXPECT_FALSE(jr.subscriber_primary());
  EXPECT_EQ(jr.other_participants_size(), 0);

  testing::VP8Sender sender("cam-1");
  auto info = Publish(*c, sender);
  EXPECT_TRUE(info.sid().starts_with("TR_"));
  EXPECT_EQ(info.name(), "camera");
  EXPECT_EQ(info.type(), pb::VIDEO);
  EXPECT_EQ(info.source(), pb::CAMERA);
  EXPECT_EQ(info.width(), 320u);

  const auto interval = 20ms;
  std::vector<int64_t> sentAt;  // on the recorder's clock: microseconds since the epoch
  for (const auto& f : clip->Frames) {
    // Taken before the send, so it is a lower bound for the arrival stamp of the same frame.
    // Client and server share one process and so one clock, which makes the two comparable.
    sentAt.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
    ASSERT_FALSE(sender.Send(f, 3000));
    std::this_thread::sleep_for(interval);
  }
  std::optional<RecordingInfo> rec;
  ASSERT_TRUE(Eventually([&] {
    for (auto& r : server_->Recordings()) {
      // The copy is taken once the count is reached. Recordings are matched by track SID, the one
      // name the server gave this track when it was published.
      if (r.TrackSID == info.sid() && r.Frames >= clip->Frames.size()) rec = r;
    }
    return rec.has_value();
  })) << "recording did not reach " << clip->Frames.size() << " frames";
  EXPECT_EQ(rec->Identity, "alice");
  ivfreader::IVFFileHeader hdr;
  auto frames = ReadIVF(rec->Path, &hdr);
  EXPECT_EQ(hdr.FourCC, "VP80");
  EXPECT_EQ(hdr.Width, 320);
  EXPECT_EQ(hdr.Height, 240);
  // The publisher is still connected here, so the count in the file header must be right while the
  // track is live and not just after it has ended.
  EXPECT_EQ(hdr.NumFrames, clip->Frames.size());
  // Fatal on a mismatch, because the loop below indexes both lists by the same number.
  ASSERT_EQ(frames.size(), clip->Frames.size());
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], clip->Frames[i]) << "frame " << i;

  std::ifstream times(rec->TimesPath);
  std::vector<int64_t> t;
  for (int64_t v; times >> v;) t.push_back(v);
  ASSERT_EQ(t.size(), clip->Frames.size());
  EXPECT_TRUE(std::is_sorted(t.begin(), t.end()));
  // Stamped on arrival: no frame before it was sent, and the stamps spread over the sending.
  // Frames queued behind a late first one arrive closer together, hence half the span.
  for (size_t i = 0; i < t.size(); ++i) EXPECT_GE(t[i], sentAt[i]) << "frame " << i;
  // With 40 frames there are 39 pauses of at least 20 ms, so sending spans about 780 ms or more
  // and the stamps must span at least half of that, about 390 ms. Stamps all taken when the file
  // is written out at the end would fail here.
  EXPECT_GE(t.back() - t.front(), (sentAt.back() - sentAt.front()) / 2);

  auto p = server_->Participant("alice");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->tracks_size(), 1);
  EXPECT_EQ(p->tracks(0).mime_type(), "video/VP8");
}

// UDP may reorder (across an ICE restart the last packets on the old pair can come after the
// first ones on the new, and the first packet the server reads need not be the stream's first) or
// lose packets: the recording puts them back in order and drops only the frame that lost one,
// without holding up the frames behind it.
TEST_F(ServerTest, RecordsReorderedPacketsInOrderAndDropsOnlyTheFrameThatLostOne) {
  auto clip = Clip(30);
  ASSERT_TRUE(clip);
  auto c = Join("alice");
  ASSERT_TRUE(c);
  testing::VP8Sender sender("cam-1");
  auto info = Publish(*c, sender);
  ASSERT_FALSE(info.sid().empty());

  constexpr size_t kLost = 20;  // the frame whose last packet never arrives
  std::vector<webrtc::rtp::Packet> held;
  for (size_t i = 0; i < clip->Frames.size(); ++i) {
    // Packetizing in frame order numbers the packets in that order, even for a frame written
    // later. Holding packets back thus reorders them on the wire, and dropping one leaves a gap in
    // the sequence numbers.
    auto packets = sender.Packetize(clip->Frames[i], 3000);
    if (i == kLost) packets.pop_back();
    // The key frame's first packet comes after its second.
    if (i == 0) {
      // The swap needs two packets. With the second one first, the server starts reading in the
      // middle of the key frame and has to take the earlier packet when it follows.
      ASSERT_GE(packets.size(), 2u);
      std::swap(packets[0], packets[1]);
    }
    // Frames 5, 10, 15 and 24 come after the frame that follows them.
    if (i == 5 || i == 10 || i == 15 || i == 24) {
      held = std::move(packets);
    } else {
      // The current frame goes out before the one held back: with frame 5 held, the wire carries
      // 4, 6, 5, 7. Clearing `held` keeps frame 5 from going out again with frame 7.
      for (auto& p : packets) ASSERT_FALSE(sender.track->WriteRTP(p));
      for (auto& p : held) ASSERT_FALSE(sender.track->WriteRTP(p));
      held.clear();
    }
    std::this_thread::sleep_for(20ms);
  }
  for (auto& p : held) ASSERT_FALSE(sender.track->WriteRTP(p));

  std::vector<std::vector<uint8_t>> want = clip->Frames;
  // Of the 30 frames 29 remain, and from index 20 on the list is shifted by one: want[20] is the
  // clip's frame 21.
  want.erase(want.begin() + kLost);
  std::optional<RecordingInfo> rec;
  ASSERT_TRUE(Eventually([&] {
    for (auto& r : server_->Recordings()) {
      // A count of 29 needs the reordered first frame as well as the frames behind the loss, so
      // reaching it rules out both a lost start and a stall at frame 20.
      if (r.TrackSID == info.sid() && r.Frames >= want.size()) rec = r;
    }
    return rec.has_value();
  })) << "frames stayed held behind the lost packet, or the first one was lost";
  auto frames = ReadIVF(rec->Path, nullptr);
  ASSERT_EQ(frames.size(), want.size());
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], want[i]) << "frame " << i;
}

// The offer with the RID header extension in each video section, as a browser offers it; the
// extension's ID in `*id`.
std::string WithRIDExtension(std::string sdp, uint8_t* id) {
  // The new ID must not clash with one the offer already uses, so the highest in the whole SDP is
  // found first; if that is 4, the RID extension gets 5.
  int top = 0;
  for (size_t at = sdp.find("a=extmap:"); at != std::string::npos; at = sdp.find("a=extmap:", at + 1)) {
    // Nine is the length of "a=extmap:". atoi stops at the first character that is no digit, so
    // "a=extmap:4 urn:..." gives 4.
    top = std::max(top, std::atoi(sdp.c_str() + at + 9));
  }
  *id = static_cast<uint8_t>(top + 1);
  const std::string line = "a=extmap:" + std::to_string(*id) + " " + std::string(webrtc::kSDESRTPStreamIDURI) + "\r\n";
  // The search goes on one character past the section's start. The insertion lies behind that
  // point, so `at` stays valid although the string has grown.
  for (size_t at = sdp.find("m=video"); at != std::string::npos; at = sdp.find("m=video", at + 1)) {
    const size_t ext = sdp.find("a=extmap:", at);
    if (ext == std::string::npos) break;
    // The line goes in right behind an existing extmap line; the 2 steps over its "\r\n", so the
    // new line starts at the beginning of a line.
    sdp.insert(sdp.find("\r\n", ext) + 2, line);
  }
  return sdp;
}

// A browser may announce a track ID other than its SDP's (Firefox announces its
// MediaStreamTrack.id): every layer of a stream still goes to one announced track, each layer
// recorded on its own, and two such tracks do not share a stream.
TEST_F(ServerTest, SimulcastLayersStayWithOneTrackWhateverIDWasAnnounced) {
  auto clip = Clip(20);
  ASSERT_TRUE(clip);
  const std::vector<std::string> qhf{"q", "h", "f"};
  // `announceSDPID` says whether the cid in the AddTrackRequest is the track ID in the SDP. `rids`
  // has one entry per layer and `tracks` counts the senders, so a case yields tracks times rids
  // streams, 6 in the last one.
  struct Case {
    const char* name;
    bool announceSDPID;
    std::vector<std::string> rids;
    size_t tracks;
  } cases[] = {
      {"IDs agree", true, qhf, 1},
      {"IDs differ", false, qhf, 1},
      {"IDs differ, one layer", false, {""}, 1},
      {"IDs differ, two tracks", false, qhf, 2},
  };
  // The text of a log line, searched for as it stands; a change of wording in the server must be
  // made here too, or the check at the end of the loop passes without testing anything.
  constexpr const char* kUnannounced = "media for a track not announced yet";
  // One simulcast sender: its layers share a track ID and differ by RID. Each layer has a
  // packetizer of its own, so its sequence numbers run without gaps. `mid` is filled in once the
  // local description is set.
  struct Video {
    std::vector<std::shared_ptr<webrtc::TrackLocalStaticRTP>> layers;
    std::vector<std::shared_ptr<webrtc::rtp::Packetizer>> packetizers;
    std::shared_ptr<webrtc::RTPSender> sender;
    std::string mid;
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new identity per case keeps the results apart, since recordings stay listed after their
    // track is gone.
    const std::string identity = "browser-" + std::to_string(n++);
    // The log is shared by the cases, so the count before this one is what the count after it is
    // compared with.
    const size_t unannouncedBefore = sink_->Find(kUnannounced).size();
    auto cl = Join(identity);
    ASSERT_TRUE(cl);
    std::vector<Video> videos(c.tracks);
    for (size_t i = 0; i < c.tracks; ++i) {
      const std::string sdpID = "{sdp-" + identity + "-" + std::to_string(i) + "}";
      // In the second case, for example, the SDP says "{sdp-browser-1-0}" and the request
      // "{announced-browser-1-0}", which leaves the server no match by ID.
      const std::string cid = c.announceSDPID ? sdpID : "{announced-" + identity + "-" + std::to_string(i) + "}";
      pb::SignalRequest req;
      auto* at = req.mutable_add_track();
      at->set_cid(cid);
      at->set_name("camera-" + std::to_string(i));
      at->set_type(pb::VIDEO);
      at->set_source(pb::CAMERA);
      at->set_width(320);
      at->set_height(240);
      if (c.rids.size() > 1) {
        for (auto q : {pb::LOW, pb::MEDIUM, pb::HIGH}) at->add_layers()->set_quality(q);
      }
      auto* sc = at->add_simulcast_codecs();
      sc->set_codec("video/VP8");
      // The codec entry repeats the announced cid, so where the IDs differ the request nowhere
      // gives away the SDP's ID.
      sc->set_cid(cid);
      ASSERT_FALSE(cl->Send(req));
      ASSERT_TRUE(cl->WaitFor([&](const pb::SignalResponse& r) {
        return r.has_track_published() && r.track_published().cid() == cid;
      }));
      auto& v = videos[i];
      for (const auto& rid : c.rids) {
        v.layers.push_back(std::make_shared<webrtc::TrackLocalStaticRTP>(
            webrtc::RTPCodecCapability{"video/VP8", 90000, 0, "", {}}, sdpID, "stream-" + identity, rid));
        auto payloader = webrtc::codec::NewPayloader("video/VP8");
        ASSERT_TRUE(payloader);
        // Every packetizer is given payload type 96 and SSRC 1. What tells the layers apart on the
        // wire is the SSRC of the sender's encoding, put in when the track writes the packet;
        // those SSRCs are compared below.
        v.packetizers.push_back(
            webrtc::rtp::NewPacketizer(1200, 96, 1, *payloader, webrtc::rtp::NewRandomSequencer(), 90000));
      }
      auto sender = cl->pub->AddTrack(v.layers[0]);
      ASSERT_TRUE(sender);
      // Starts at 1 because AddTrack has already taken layer 0 as the first encoding.
      for (size_t l = 1; l < v.layers.size(); ++l) ASSERT_FALSE((*sender)->AddEncoding(v.layers[l]));
      v.sender = *sender;
    }
    auto offer = cl->pub->CreateOffer();
    ASSERT_TRUE(offer);
    ASSERT_FALSE(cl->pub->SetLocalDescription(*offer));
    uint8_t ridID = 0;
    pb::SignalRequest req;
    req.mutable_offer()->set_type("offer");
    // Only the copy sent to the server names the RID extension; the local description keeps the
    // offer as made. Our own stack thus knows nothing of it, and the packets below get the
    // extension by hand.
    req.mutable_offer()->set_sdp(WithRIDExtension(offer->SDP, &ridID));
    ASSERT_FALSE(cl->Send(req));
    ASSERT_TRUE(cl->WaitPublisherConnected());
    uint8_t midID = 0;
    // Read after the connection is up, when the header extensions have been negotiated. Zero
    // stands for "not found", as no extension may have that ID.
    for (const auto& e : videos[0].sender->GetParameters().HeaderExtensions) {
      if (e.URI == webrtc::kSDESMidURI) midID = static_cast<uint8_t>(e.ID);
    }
    ASSERT_NE(midID, 0);
    for (const auto& tr : cl->pub->GetTransceivers()) {
      for (auto& v : videos) {
        // The transceiver is found by its sender, not by its position, so the order in which the
        // offer lists the sections doesn't matter.
        if (tr->Sender() == v.sender) v.mid = tr->Mid();
      }
    }
    // A view, not a copy: the string passed in must outlive the call that uses the result, as the
    // mids and RIDs here do.
    auto bytes = [](const std::string& s) { return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
    for (const auto& f : clip->Frames) {
      for (auto& v : videos) {
        for (size_t l = 0; l < v.layers.size(); ++l) {
          // Each layer sends the same frames, so a recording is whole at 20 frames whichever layer
          // it belongs to. 3000 ticks of the 90 kHz clock are 33 ms, a frame's time at 30 fps,
          // although frames go out every 20 ms.
          for (auto& p : v.packetizers[l]->Packetize(f, 3000)) {
            // The MID names the video section and the RID the layer. With the track IDs differing,
            // these are what lets the server put a stream with its siblings.
            ASSERT_FALSE(p.header.SetExtension(midID, bytes(v.mid)));
            if (!c.rids[l].empty()) {
              ASSERT_FALSE(p.header.SetExtension(ridID, bytes(c.rids[l])));
            }
            ASSERT_FALSE(v.layers[l]->WriteRTP(p));
          }
        }
      }
      std::this_thread::sleep_for(20ms);
    }

    const size_t layers = c.tracks * c.rids.size();
    size_t whole = 0;
    EXPECT_TRUE(Eventually([&] {
      // Counted afresh at each poll; otherwise a recording that was whole early would be counted
      // again each time.
      whole = 0;
      for (const auto& r : server_->Recordings()) {
        if (r.Identity == identity && r.Frames >= clip->Frames.size()) ++whole;
      }
      return whole == layers;
    }, 15s)) << whole << " of " << layers << " layers recorded";
    // Each track has exactly the layers of one sender.
    std::set<std::set<uint32_t>> sent, got;
    // Tracks are compared as sets of SSRCs, so their order doesn't matter but the grouping does.
    // Two tracks that had swapped a layer would still have three streams each, yet the sets would
    // differ.
    for (const auto& v : videos) {
      std::set<uint32_t> ssrcs;
      for (const auto& e : v.sender->GetParameters().Encodings) ssrcs.insert(e.SSRC);
      sent.insert(ssrcs);
    }
    // A multiset, so that a track with one RID twice in place of another doesn't pass for a
    // complete one.
    const std::multiset<std::string> rids(c.rids.begin(), c.rids.end());
    for (const auto& t : server_->Tracks()) {
      if (t.Identity != identity) continue;
      std::set<uint32_t> ssrcs;
      std::multiset<std::string> trackRIDs;
      for (const auto& st : t.Streams) {
        ssrcs.insert(st.SSRC);
        trackRIDs.insert(st.RID);
      }
      EXPECT_EQ(trackRIDs, rids) << t.TrackSID;
      got.insert(ssrcs);
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(sink_->Find(kUnannounced).size(), unannouncedBefore) << "layers taken for an unannounced track";
  }
}

// Two participants see each other, the subscriber gets the publisher's frames, and data packets
// reach the participants they name, with the sender's identity filled in.
TEST_F(ServerTest, ParticipantsSeeEachOthersTracksAndData) {
  auto clip = Clip(20);
  ASSERT_TRUE(clip);
  auto a = Join("alice");
  ASSERT_TRUE(a);
  pb::JoinResponse bj;
  auto b = Join("bob", &bj);
  ASSERT_TRUE(b);
  ASSERT_EQ(bj.other_participants_size(), 1);
  EXPECT_EQ(bj.other_participants(0).identity(), "alice");
  EXPECT_TRUE(a->WaitFor([](const pb::SignalResponse& r) {
    return r.has_update() && r.update().participants(0).identity() == "bob";
  }));

  testing::VP8Sender sender("cam-a");
  auto info = Publish(*a, sender);
  ASSERT_FALSE(info.sid().empty());
  EXPECT_TRUE(b->WaitFor([&](const pb::SignalResponse& r) {
    if (!r.has_update()) return false;
    for (auto& p : r.update().participants()) {
      for (auto& t : p.tracks()) {
        if (t.sid() == info.sid() && p.identity() == "alice") return true;
      }
    }
    return false;
  })) << "bob never heard of alice's track";

  std::atomic<bool> stop{false};
  // The subscription may start in the middle of the clip, so it is repeated. Fifty rounds of 20
  // frames with 5 ms between them last at least 5 s, unless `stop` ends them sooner.
  std::thread feeder([&] {
    // Repeat the clip until bob has a whole copy of it.
    for (int i = 0; !stop && i < 50; ++i) {
      for (const auto& f : clip->Frames) {
        (void)sender.Send(f, 3000);
        std::this_thread::sleep_for(5ms);
      }
    }
  });
  auto track = b->WaitTrack();
  ASSERT_TRUE(track) << "bob got no track";
  // A forwarded track carries the server's names, not the publisher's: the track SID as its ID,
  // and "participant SID|track SID" as its stream ID.
  EXPECT_EQ(track->track->ID(), info.sid());
  auto alice = server_->Participant("alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(track->track->StreamID(), alice->sid() + "|" + info.sid());
  bool whole = Eventually([&] {
    // Frames are still arriving on another thread while this one searches the list.
    std::lock_guard lock(track->mu);
    auto& fr = track->frames;
    // Somewhere in what arrived, the clip in order from its first frame.
    for (size_t s = 0; s + clip->Frames.size() <= fr.size(); ++s) {
      // The loop's bound leaves room for a whole clip from `s` on, so the three-iterator form
      // can't run past the end: with 45 frames received, `s` goes from 0 to 25.
      if (std::equal(clip->Frames.begin(), clip->Frames.end(), fr.begin() + static_cast<long>(s))) {
        return true;
      }
    }
    return false;
  }, 20s);
  // Set before the join, which would otherwise wait for the feeder to finish its remaining rounds.
  stop = true;
  feeder.join();
  EXPECT_TRUE(whole) << "bob never received the clip whole";

  // Data: one packet for carol only, then one for everyone; bob must see only the second.
  auto c = Join("carol");
  ASSERT_TRUE(c);
  ASSERT_TRUE(Eventually([&] {
    return a->pubReliable->ReadyState() == webrtc::DataChannelState::kOpen;
  }));
  // Sends on alice's reliable channel as a client would; an empty `dest` addresses everyone. The
  // sender's identity is left out, and the check at bob shows that the server fills it in.
  auto sendUser = [&](const std::string& payload, std::vector<std::string> dest) {
    pb::DataPacket pkt;
    pkt.mutable_user()->set_payload(payload);
    for (auto& d : dest) pkt.add_destination_identities(d);
    std::string bytes;
    pkt.SerializeToString(&bytes);
    return a->pubReliable->Send(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  };
  // Carol's subscriber channels open some time after her join.
  ASSERT_TRUE(Eventually([&] {
    // A probe sent before carol's channel opens may not reach her, so it is repeated until one
    // does. More than one may arrive in the end, which is why her packets are read up to "for-all"
    // below.
    if (sendUser("probe", {"carol"})) return false;
    return c->WaitData(200ms).has_value();
  }));
  ASSERT_FALSE(sendUser("for-carol", {"carol"}));
  ASSERT_FALSE(sendUser("for-all", {}));
  auto atB = b->WaitData();
  ASSERT_TRUE(atB);
  // This is the first packet bob gets. The probes and "for-carol" went out earlier on the same
  // channel, so any of them forwarded to him would have been read here instead.
  EXPECT_EQ(atB->user().payload(), "for-all");
  EXPECT_EQ(atB->participant_identity(), "alice");
  std::vector<std::string> atC;
  while (auto d = c->WaitData(5s)) {
    atC.push_back(d->user().payload());
    if (atC.back() == "for-all") break;
  }
  ASSERT_GE(atC.size(), 2u);
  // With one probe the list is probe, for-carol, for-all, and the last but one is "for-carol" at
  // index 1. Counting from the end holds for any number of probes.
  EXPECT_EQ(atC[atC.size() - 2], "for-carol");

  // A mute reaches the others as a participant update.
  pb::SignalRequest mute;
  mute.mutable_mute()->set_sid(info.sid());
  mute.mutable_mute()->set_muted(true);
  ASSERT_FALSE(a->Send(mute));
  EXPECT_TRUE(b->WaitFor([&](const pb::SignalResponse& r) {
    if (!r.has_update()) return false;
    for (auto& p : r.update().participants()) {
      for (auto& t : p.tracks()) {
        if (t.sid() == info.sid() && t.muted()) return true;
      }
    }
    return false;
  })) << "bob never saw the mute";

  // Bob leaves: the others are told.
  pb::SignalRequest leave;
  leave.mutable_leave()->set_reason(pb::CLIENT_INITIATED);
  ASSERT_FALSE(b->Send(leave));
  EXPECT_TRUE(a->WaitFor([](const pb::SignalResponse& r) {
    // The state is checked as well as the identity, since an update about bob was also sent when
    // he joined.
    return r.has_update() && r.update().participants(0).identity() == "bob" &&
           r.update().participants(0).state() == pb::ParticipantInfo::DISCONNECTED;
  }));
  EXPECT_TRUE(Eventually([&] { return !server_->Participant("bob"); }));
  // What bob sent outlives him: his token and his leave.
  std::vector<ParticipantRecord> bobs;
  for (auto& r : server_->History("room")) {
    if (r.Identity == "bob") bobs.push_back(r);
  }
  ASSERT_EQ(bobs.size(), 1u);
  // The history keeps the token as it was sent, so it still verifies against the secret and yields
  // bob's identity as its subject.
  auto token = auth::VerifyToken(bobs[0].AccessToken, kSecret, std::chrono::system_clock::now());
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(token->Subject, "bob");
  ASSERT_EQ(bobs[0].Leaves.size(), 1u);
  EXPECT_EQ(bobs[0].Leaves[0].reason(), pb::CLIENT_INITIATED);
  EXPECT_TRUE(server_->History("elsewhere").empty());
}

// Refused tokens get 401 with the reason, on the signal endpoint and on the validate endpoint.
TEST_F(ServerTest, RefusesBadTokens) {
  struct Case {
    const char* name;
    TokenSpec spec;
    std::string body;
  };
  std::vector<Case> cases = {
      {"unknown key", {"other-key", kSecret, "room", "eve"}, "unknown API key"},
      {"bad signature", {kKey, "not-the-secret", "room", "eve"}, "invalid token signature"},
      {"expired", {kKey, kSecret, "room", "eve", true, std::chrono::seconds(-30)}, "token is expired"},
      {"no room join", {kKey, kSecret, "room", "eve", false}, "token has no room join grant"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int status = 0;
    std::string body;
    auto c = TestClient::Connect(server_->URL(), MakeToken(tc.spec), testing::kJoinQuery, &status, &body);
    EXPECT_FALSE(c);
    EXPECT_EQ(status, 401);
    EXPECT_NE(body.find(tc.body), std::string::npos) << body;
    // The validate path must give the same verdict as the WebSocket, as clients ask it for the
    // reason after a failed connection.
    auto v = testing::HttpRequest(server_->Port(), "GET", std::string("/rtc/validate?") + testing::kJoinQuery,
                                  MakeToken(tc.spec));
    EXPECT_EQ(v.status, 401);
    EXPECT_NE(v.body.find(tc.body), std::string::npos) << v.body;
  }
  auto ok = testing::HttpRequest(server_->Port(), "GET", std::string("/rtc/validate?") + testing::kJoinQuery,
                                 Token("eve"));
  EXPECT_EQ(ok.status, 200);
  // Validating a good token must not join anyone: none of the requests above may leave a
  // participant behind.
  EXPECT_TRUE(server_->Participants("room").empty());
  // Each case is refused twice, once on each endpoint, so four cases make eight lines; the valid
  // request adds none.
  EXPECT_EQ(sink_->Find("refusing signal connection").size(), 2 * cases.size());
  // Neither a token nor the secret reaches the log.
  std::string dump = sink_->Dump();
  EXPECT_EQ(dump.find(kSecret), std::string::npos);
  // Looking for just the start of a token also catches a log line that has cut the token short.
  EXPECT_EQ(dump.find(Token("eve").substr(0, 36)), std::string::npos);
}

// Garbage on the signal connection is logged and dropped; the connection and the server go on.
TEST_F(ServerTest, SurvivesMalformedMessages) {
  auto c = Join("mallory");
  ASSERT_TRUE(c);
  // The count of 14 takes the five binary bytes, the eight of " garbage" and the literal's closing
  // null byte.
  ASSERT_FALSE(c->SendRaw(std::string("\xff\xff\xff\xff\x0f garbage", 14)));
  pb::SignalRequest badTrickle;
  badTrickle.mutable_trickle()->set_candidateinit("{not json");
  ASSERT_FALSE(c->Send(badTrickle));
  pb::SignalRequest badOffer;
  badOffer.mutable_offer()->set_type("offer");
  badOffer.mutable_offer()->set_sdp("v=0 nonsense");
  ASSERT_FALSE(c->Send(badOffer));
  // A request that parses but has none of its message kinds set.
  pb::SignalRequest empty;
  ASSERT_FALSE(c->Send(empty));
  // Still served: an AddTrackRequest is answered.
  pb::SignalRequest at;
  at.mutable_add_track()->set_cid("mic");
  at.mutable_add_track()->set_type(pb::AUDIO);
  ASSERT_FALSE(c->Send(at));
  EXPECT_TRUE(c->WaitFor([](const pb::SignalResponse& r) {
    return r.has_track_published() && r.track_published().cid() == "mic";
  }));
  // Looked up without polling: the malformed messages went out before the request whose answer has
  // just arrived.
  EXPECT_FALSE(sink_->Find("dropping malformed signal message").empty());
  EXPECT_FALSE(sink_->Find("dropping malformed ICE candidate").empty());

  // An oversized frame ends that connection only.
  // The server may close before the whole frame is written, so the send itself can fail.
  (void)c->SendRaw(std::string(2 << 20, 'x'));
  // 2 << 20 bytes are 2 MiB, more than the server takes in one signal message.
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_TRUE(Eventually(
      [&] { return !sink_->Find("signal message too large, closing the connection").empty(); }));
  auto d = Join("dave");
  ASSERT_TRUE(d);
}

// The test controls: scripted messages, held responses, leaves, dropped connections, resumes.
TEST_F(ServerTest, ControlScriptsTheServer) {
  auto c = Join("tess");
  ASSERT_TRUE(c);
  // Kept for its SID, which the resume below has to name and must find unchanged.
  auto me = server_->Participant("tess");
  ASSERT_TRUE(me);

  ASSERT_FALSE(server_->SendResponseJSON("tess", R"({"refreshToken":"new-token"})"));
  EXPECT_TRUE(c->WaitFor([](const pb::SignalResponse& r) { return r.refresh_token() == "new-token"; }));
  EXPECT_TRUE(core::Is(server_->SendResponseJSON("nobody", "{}"), ErrParticipantNotFound));
  // The JSON is checked strictly: a field the message doesn't have is an error and not skipped, so
  // a typo in a test script can't go unnoticed.
  EXPECT_TRUE(core::Is(server_->SendResponseJSON("tess", R"({"noSuchField":1})"), ErrBadResponseJSON));

  ASSERT_FALSE(server_->HoldTrackPublished("tess", true));
  pb::SignalRequest at;
  at.mutable_add_track()->set_cid("held");
  ASSERT_FALSE(c->Send(at));
  auto isHeld = [](const pb::SignalResponse& r) {
    return r.has_track_published() && r.track_published().cid() == "held";
  };
  // Nothing may arrive within the half second. The same response must then follow the release,
  // which shows it was kept and not dropped.
  EXPECT_FALSE(c->WaitFor(isHeld, 500ms));
  ASSERT_FALSE(server_->HoldTrackPublished("tess", false));
  EXPECT_TRUE(c->WaitFor(isHeld));

  // Held from the join on, for one join only.
  server_->HoldTrackPublishedOnJoin("hank");
  // The rule is used up by the first join: the second one, of the same identity, gets its response
  // at once. The first is given 500 ms because its wait is meant to run out, the second up to 10
  // s.
  for (bool heldJoin : {true, false}) {
    SCOPED_TRACE(heldJoin);
    auto h = Join("hank");
    ASSERT_TRUE(h);
    ASSERT_FALSE(h->Send(at));
    EXPECT_EQ(h->WaitFor(isHeld, heldJoin ? 500ms : 10s).has_value(), !heldJoin);
  }

  // A refused track gets no answer and is not published; a rule refuses one request, of the
  // track it names (any, unnamed).
  auto addTrack = [&](const std::string& cid, const std::string& name) {
    pb::SignalRequest req;
    req.mutable_add_track()->set_cid(cid);
    req.mutable_add_track()->set_name(name);
    return c->Send(req);
  };
  auto answered = [&](const std::string& cid) {
    return c->WaitFor([cid](const pb::SignalResponse& r) {
      return r.has_track_published() && r.track_published().cid() == cid;
    });
  };
  auto answeredSoFar = [&](const std::string& cid) {
    // Looks through what has already arrived and doesn't wait, so it can also prove that an answer
    // is missing.
    const auto got = c->Received();
    return std::any_of(got.begin(), got.end(), [&](const pb::SignalResponse& r) {
      return r.has_track_published() && r.track_published().cid() == cid;
    });
  };
  ASSERT_EQ(testing::HttpRequest(server_->Port(), "POST", "/debug/refuse-track?identity=tess&name=cam").status,
            200);
  // Two rules now stand, one for "cam" and one for any name. mic-1 fits just the second and uses
  // it up, cam-1 uses up the first, and mic-2 and cam-2 find no rule left.
  server_->RefuseTrack("tess");
  ASSERT_FALSE(addTrack("mic-1", "mic"));  // any name
  ASSERT_FALSE(addTrack("cam-1", "cam"));
  ASSERT_FALSE(addTrack("mic-2", "mic"));
  ASSERT_FALSE(addTrack("cam-2", "cam"));
  // Answered in the order asked: once the last is, the refused ones never will be.
  ASSERT_TRUE(answered("cam-2"));
  EXPECT_TRUE(answeredSoFar("mic-2"));
  EXPECT_FALSE(answeredSoFar("mic-1"));
  EXPECT_FALSE(answeredSoFar("cam-1"));
  std::vector<std::string> published;
  const auto tess = server_->Participant("tess");
  ASSERT_TRUE(tess);
  for (const auto& t : tess->tracks()) published.push_back(t.name());
  EXPECT_EQ(published, (std::vector<std::string>{"", "mic", "cam"}));  // the first unnamed

  // Dropped WebSocket, then a resume with the SID.
  ASSERT_FALSE(server_->DropSignal("tess"));
  EXPECT_TRUE(c->WaitClosed());
  // `reconnect=1` with the SID asks for the old session; the first answer is then a reconnect
  // message in place of a join, and the SID stays the same.
  std::string resumeQuery = std::string(testing::kJoinQuery) + "&reconnect=1&sid=" + me->sid();
  auto r = TestClient::Connect(server_->URL(), Token("tess"), resumeQuery);
  ASSERT_TRUE(r) << r.error().Text();
  auto first = (*r)->First();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->has_reconnect());
  EXPECT_EQ(server_->Participant("tess")->sid(), me->sid());

  // A refused resume: a leave that asks for a full reconnect, or an HTTP refusal.
  server_->RefuseNextResume("tess");
  // Without a status the WebSocket is accepted and the refusal comes as its first message. With
  // one, as below, the handshake itself fails with that HTTP status.
  auto refused = TestClient::Connect(server_->URL(), Token("tess"), resumeQuery);
  ASSERT_TRUE(refused);
  first = (*refused)->First();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_leave());
  EXPECT_EQ(first->leave().action(), pb::LeaveRequest::RECONNECT);
  server_->RefuseNextResume("", 503);
  int status = 0;
  EXPECT_FALSE(TestClient::Connect(server_->URL(), Token("tess"), resumeQuery, &status));
  EXPECT_EQ(status, 503);
  // A resume of a SID the server does not know.
  auto unknown = TestClient::Connect(server_->URL(), Token("tess"),
                                     std::string(testing::kJoinQuery) + "&reconnect=1&sid=PA_unknown");
  // Here too the connection opens and a leave follows, while the validate path can say it in its
  // status, 404.
  ASSERT_TRUE(unknown);
  first = (*unknown)->First();
  ASSERT_TRUE(first && first->has_leave());
  EXPECT_EQ(
      testing::HttpRequest(server_->Port(), "GET",
                           std::string("/rtc/validate?") + testing::kJoinQuery + "&reconnect=1&sid=PA_unknown",
                           Token("tess"))
          .status,
      404);

  // The resumed connection still works; a leave with an action and a reason reaches it.
  ASSERT_FALSE(server_->SendLeave("tess", pb::LeaveRequest::RESUME, pb::MIGRATION));
  // `r` is still the connection in use: neither the refused resumes nor the one with an unknown
  // SID took its place.
  auto leave = (*r)->WaitFor([](const pb::SignalResponse& m) { return m.has_leave(); });
  ASSERT_TRUE(leave);
  EXPECT_EQ(leave->leave().action(), pb::LeaveRequest::RESUME);
  EXPECT_EQ(leave->leave().reason(), pb::MIGRATION);
  EXPECT_TRUE(leave->leave().can_reconnect());

  // Over HTTP, from loopback.
  auto sent = testing::HttpRequest(server_->Port(), "POST", "/debug/send?identity=tess", "",
                                   R"({"roomUpdate":{"room":{"metadata":"from-http"}}})");
  EXPECT_EQ(sent.status, 200) << sent.body;
  EXPECT_TRUE((*r)->WaitFor([](const pb::SignalResponse& m) {
    return m.has_room_update() && m.room_update().room().metadata() == "from-http";
  }));
  EXPECT_EQ(testing::HttpRequest(server_->Port(), "POST", "/debug/send?identity=tess", "", "{oops")
                .status,
            400);
  struct Case {
    const char* target;
    const char* body;
    int status;
  };
  // In order: a proper update, a missing track parameter, a body that is no JSON, and an identity
  // that isn't in the room. Only the first reaches tess, so the update she gets below is that one.
  const Case qualityCases[] = {
      {"/debug/subscribed-quality?identity=tess&track=TR_q",
       R"({"subscribedCodecs":[{"codec":"vp8","qualities":[{"quality":"LOW","enabled":true}]}]})", 200},
      {"/debug/subscribed-quality?identity=tess", R"({"subscribedCodecs":[]})", 400},
      {"/debug/subscribed-quality?identity=tess&track=TR_q", "{oops", 400},
      {"/debug/subscribed-quality?identity=nobody&track=TR_q", "{}", 404},
  };
  for (const auto& c : qualityCases) {
    SCOPED_TRACE(c.target);
    auto got = testing::HttpRequest(server_->Port(), "POST", c.target, "", c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
  }
  auto quality = (*r)->WaitFor([](const pb::SignalResponse& m) { return m.has_subscribed_quality_update(); });
  ASSERT_TRUE(quality);
  EXPECT_EQ(quality->subscribed_quality_update().track_sid(), "TR_q");
  ASSERT_EQ(quality->subscribed_quality_update().subscribed_codecs_size(), 1);
  EXPECT_EQ(quality->subscribed_quality_update().subscribed_codecs(0).codec(), "vp8");
  EXPECT_TRUE(quality->subscribed_quality_update().subscribed_codecs(0).qualities(0).enabled());
  // Data packets are held by the names of their value fields; other names are refused.
  struct HoldCase {
    std::string kinds;
    int status;
  };
  for (const auto& c : std::vector<HoldCase>{{"rpc_ack,stream_chunk", 200}, {"", 200}, {"rpc_ack,bogus", 400},
                                         {"kind", 400}}) {
    SCOPED_TRACE(c.kinds);
    EXPECT_EQ(testing::HttpRequest(server_->Port(), "POST", "/debug/hold-data?identity=tess&kinds=" + c.kinds).status,
              c.status);
  }
  EXPECT_EQ(testing::HttpRequest(server_->Port(), "POST", "/debug/hold-data?identity=nobody").status, 404);
  auto packets = testing::HttpRequest(server_->Port(), "GET", "/debug/data-packets?identity=tess");
  EXPECT_EQ(packets.status, 200);
  // An empty list, not an error: tess is known but has sent no data packets.
  EXPECT_EQ(packets.body, "[]");
  auto http = testing::HttpRequest(server_->Port(), "POST",
                                   "/debug/leave?identity=tess&action=DISCONNECT&reason=ROOM_DELETED");
  EXPECT_EQ(http.status, 200) << http.body;
  // A DISCONNECT leave sent this way ends the session and not just the connection: tess is removed
  // without waiting for a resume, and the next request about her gets 404.
  EXPECT_TRUE((*r)->WaitClosed());
  EXPECT_TRUE(Eventually([&] { return !server_->Participant("tess"); }));
  EXPECT_EQ(testing::HttpRequest(server_->Port(), "POST", "/debug/drop?identity=tess").status, 404);
  // The identity is unknown too, so the 400 shows that the action is checked before the
  // participant is looked up.
  EXPECT_EQ(testing::HttpRequest(server_->Port(), "POST", "/debug/leave?identity=x&action=NOPE").status,
            400);
}

// The room's own state: a change reaches everyone in the room now, and later joins carry it.
// A held join is accepted but not answered until it is let go; one still held ends with the server.
TEST_F(ServerTest, HeldJoinsAreAnsweredOnceLetGo) {
  // Set before the client connects, as it is the join's arrival that finds the rule.
  server_->HoldJoins("hana");
  auto c = TestClient::Connect(server_->URL(), Token("hana"), testing::kJoinQuery);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_FALSE((*c)->First(500ms)) << "a held join was answered";
  // While it is held the join has changed nothing in the room; the participant appears when the
  // join is let go.
  EXPECT_FALSE(server_->Participant("hana"));
  ASSERT_EQ(testing::HttpRequest(server_->Port(), "POST", "/debug/hold-join?identity=hana&on=0").status, 200);
  auto first = (*c)->First();
  ASSERT_TRUE(first && first->has_join());
  EXPECT_TRUE(server_->Participant("hana"));

  ASSERT_EQ(testing::HttpRequest(server_->Port(), "POST", "/debug/hold-join?identity=held").status, 200);
  auto held = TestClient::Connect(server_->URL(), Token("held"), testing::kJoinQuery);
  ASSERT_TRUE(held) << held.error().Text();
  // One line was logged for hana and one for this join. Waiting for the second makes sure that the
  // join is really being held when the server stops.
  ASSERT_TRUE(Eventually([&] { return sink_->Find("holding back join (test control)").size() == 2; }));
  // TearDown stops the server once more, so Stop has to bear being called twice.
  server_->Stop();
  EXPECT_TRUE((*held)->WaitClosed());
  // The wait is zero because the connection has ended: any message the server had sent would have
  // arrived by now.
  EXPECT_FALSE((*held)->First(0ms));
}

// Changes the room once through the method and once over HTTP, and reads the result from the
// update pushed to ann and from the JoinResponses of those who come later. Ann stays connected
// throughout, so it is the same room all along.
TEST_F(ServerTest, RoomUpdateReachesTheRoomAndLaterJoins) {
  pb::JoinResponse first;
  auto ann = Join("ann", &first);
  ASSERT_TRUE(ann);
  EXPECT_TRUE(first.room().metadata().empty());
  EXPECT_FALSE(first.room().active_recording());
  // An update of a room that doesn't exist fails; it doesn't create the room.
  EXPECT_TRUE(core::Is(server_->UpdateRoom("nosuch", "m", true), ErrRoomNotFound));

  ASSERT_FALSE(server_->UpdateRoom("room", "first", true));
  auto update = ann->WaitFor([](const pb::SignalResponse& m) { return m.has_room_update(); });
  ASSERT_TRUE(update);
  EXPECT_EQ(update->room_update().room().sid(), first.room().sid());
  EXPECT_EQ(update->room_update().room().name(), "room");
  EXPECT_EQ(update->room_update().room().metadata(), "first");
  EXPECT_TRUE(update->room_update().room().active_recording());
  pb::JoinResponse later;
  // The client is gone when this statement ends; the response was copied into `later` and stays
  // readable.
  ASSERT_TRUE(Join("ben", &later));
  EXPECT_EQ(later.room().metadata(), "first");
  EXPECT_TRUE(later.room().active_recording());

  struct Case {
    const char* target;
    int status;
  };
  const Case cases[] = {
      {"/debug/room?room=room&metadata=second&recording=0", 200},
      {"/debug/room?room=nosuch&metadata=x", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(testing::HttpRequest(server_->Port(), "POST", c.target, "", "").status, c.status);
  }
  pb::JoinResponse third;
  ASSERT_TRUE(Join("cat", &third));
  // Both values have changed, so the HTTP request replaces the flag as well: recording=0 turns it
  // off.
  EXPECT_EQ(third.room().metadata(), "second");
  EXPECT_FALSE(third.room().active_recording());
}

// A participant whose connection dropped and who does not resume is removed after the departure
// timeout; a second join of one identity replaces the first.
TEST_F(ServerTest, DepartureAndDuplicateIdentity) {
  // The fixture's server is replaced by one with a short departure timeout. Control stays off,
  // which is fine for DropSignal, as it is called directly and not over HTTP.
  server_->Stop();
  Options opts;
  opts.Port = 0;
  opts.APIKey = kKey;
  opts.APISecret = kSecret;
  opts.DepartureTimeout = 300ms;
  opts.Logger = core::Logger(sink_);
  auto s = Server::Start(opts);
  ASSERT_TRUE(s);
  server_ = *s;
  auto watcher = Join("watcher");
  auto gone = Join("gone");
  ASSERT_TRUE(watcher && gone);
  // The connection is cut without a leave, so the server has to allow for a resume and keeps the
  // participant for the 300 ms first.
  ASSERT_FALSE(server_->DropSignal("gone"));
  auto left = watcher->WaitFor([](const pb::SignalResponse& r) {
    return r.has_update() && r.update().participants(0).identity() == "gone" &&
           r.update().participants(0).state() == pb::ParticipantInfo::DISCONNECTED;
  });
  ASSERT_TRUE(left);
  EXPECT_EQ(left->update().participants(0).disconnect_reason(), pb::CONNECTION_TIMEOUT);

  auto first = Join("twin");
  ASSERT_TRUE(first);
  // Copied now, because after the second join the name "twin" refers to another participant.
  auto firstSID = server_->Participant("twin")->sid();
  auto second = Join("twin");
  ASSERT_TRUE(second);
  auto kicked = first->WaitFor([](const pb::SignalResponse& r) { return r.has_leave(); });
  ASSERT_TRUE(kicked);
  EXPECT_EQ(kicked->leave().reason(), pb::DUPLICATE_IDENTITY);
  EXPECT_NE(server_->Participant("twin")->sid(), firstSID);
  // The replaced twin and the timed-out participant must both be out of the room, not merely
  // disconnected.
  EXPECT_EQ(server_->Participants("room").size(), 2u);  // watcher and the new twin
}

TEST(ServerOptions, ControlIsOffByDefault) {
  Options opts;
  opts.Port = 0;
  opts.APIKey = kKey;
  opts.APISecret = kSecret;
  opts.Logger = core::Logger(std::make_shared<core::MemoryLogSink>());
  auto s = Server::Start(opts);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(testing::HttpRequest((*s)->Port(), "POST", "/debug/drop?identity=a").status, 404);
  EXPECT_FALSE(Server::Start(Options{}));  // no key and secret
}

// The single-connection variant: tracks and the offer travel in the join request.
// The server sends to loopback only: a client's candidates on other addresses, trickled or in
// its offer, are not used, and the connection comes up over loopback.
TEST_F(ServerTest, UsesOnlyLoopbackCandidates) {
  auto c = Join("alice");
  ASSERT_TRUE(c);
  // Addresses that are not loopback in the forms a client may send: public-looking IPv4 and IPv6,
  // a private one and an mDNS host name, for both connections.
  const std::vector<std::pair<pb::SignalTarget, std::string>> trickled = {
      {pb::PUBLISHER, "candidate:9 1 udp 2130706431 192.0.2.7 40000 typ host"},
      {pb::SUBSCRIBER, "candidate:9 1 udp 2130706431 10.1.2.3 40000 typ host"},
      {pb::PUBLISHER, "candidate:9 1 udp 2130706431 2001:db8::1 40000 typ host"},
      {pb::PUBLISHER, "candidate:9 1 udp 2130706431 4f1c7a1e-0c43-4d1d.local 40000 typ host"},
  };
  for (const auto& [target, line] : trickled) {
    pb::SignalRequest req;
    *req.mutable_trickle() = signalling::ToProtoTrickle({line, "0", 0, std::nullopt}, target, false);
    ASSERT_FALSE(c->Send(req));
  }
  auto offer = c->pub->CreateOffer();
  ASSERT_TRUE(offer);
  ASSERT_FALSE(c->pub->SetLocalDescription(*offer));
  std::string sdp = offer->SDP;
  // The match is at the start of a line, so the candidate goes in as a line of its own among the
  // ICE attributes. The local description was set from the unaltered offer.
  const auto at = sdp.find("a=ice-pwd:");
  ASSERT_NE(at, std::string::npos);
  sdp.insert(at, "a=candidate:8 1 udp 2130706431 192.0.2.8 40001 typ host\r\n");
  pb::SignalRequest req;
  req.mutable_offer()->set_type("offer");
  req.mutable_offer()->set_sdp(sdp);
  ASSERT_FALSE(c->Send(req));
  EXPECT_TRUE(c->WaitPublisherConnected());

  std::vector<std::string> ignored;
  ASSERT_TRUE(Eventually([&] {
    ignored.clear();
    for (const auto& e : sink_->Find("ignoring ICE candidate off loopback")) ignored.push_back(e.Field("candidate"));
    // Four trickled candidates and the one in the offer, five in all. They may be logged in
    // another order than sent, hence the sorting before the comparison.
    return ignored.size() >= trickled.size() + 1;
  }));
  std::vector<std::string> want;
  for (const auto& t : trickled) want.push_back(t.second);
  want.push_back("candidate:8 1 udp 2130706431 192.0.2.8 40001 typ host");
  std::sort(ignored.begin(), ignored.end());
  std::sort(want.begin(), want.end());
  // An exact match also proves the reverse: a loopback candidate wrongly ignored would appear here
  // as an extra entry.
  EXPECT_EQ(ignored, want) << "the client's own loopback candidates are used";
}

TEST_F(ServerTest, AcceptsJoinRequestVariant) {
  auto sig = signalling::NewSignallingJoinRequest({});
  signalling::ConnectParams cp;
  cp.AutoSubscribe = true;
  pb::AddTrackRequest at;
  at.set_cid("in-join");
  at.set_type(pb::VIDEO);
  at.set_name("joined");
  // This client lends its publisher connection to make a real offer; the connection under test is
  // opened below under another identity.
  auto pc = testing::TestClient::Connect(server_->URL(), Token("sam"), testing::kJoinQuery);  // for an offer
  ASSERT_TRUE(pc);
  // Gives the offer a video section without a track to send.
  ASSERT_TRUE((*pc)->pub->AddTransceiverFromKind(webrtc::RTPCodecType::kVideo));
  auto offer = (*pc)->pub->CreateOffer();
  ASSERT_TRUE(offer);
  // The track request and the offer are packed into the query string, which then takes the place
  // of the usual join query.
  auto q = sig->ConnectQueryParams("2.16.6", 17, cp, {at}, {signalling::SDPType::kOffer, offer->SDP}, "");
  ASSERT_TRUE(q) << q.error().Text();
  auto c = TestClient::Connect(server_->URL(), Token("sam-single"), *q);
  ASSERT_TRUE(c) << c.error().Text();
  auto first = (*c)->First();
  ASSERT_TRUE(first && first->has_join());
  // No AddTrackRequest is sent on this connection, so the response can only come from the track in
  // the join request.
  auto tp = (*c)->WaitFor([](const pb::SignalResponse& r) {
    return r.has_track_published() && r.track_published().cid() == "in-join";
  });
  ASSERT_TRUE(tp);
  EXPECT_EQ(tp->track_published().track().name(), "joined");
}

}  // namespace
}  // namespace ruzodoz::devserver
