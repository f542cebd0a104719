// Simulcast publications and backup codecs sent on demand, against the development server on
// loopback: what the server is asked, what it records layer by layer, and what it can switch.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "ruzodoz/localtrack.h"
#include "ruzodoz/readersampleprovider.h"
#include "ruzodoz/room.h"
#include "ruzodoz/room_devserver_testutil.h"
#include "signalling/errors.h"
#include "testing/ivf_maker.h"
#include "webrtc/pc/peer_connection.h"

namespace ruzodoz {
namespace {

using namespace std::chrono_literals;
using testing::CallbackRecorder;
using testing::Eventually;

// Every layer track built in these tests carries this one simulcast ID, so within a publication
// the layers differ only in quality and size.
constexpr const char* kLayersID = "TR_simcam";

// Resumes the search one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa". A text without the pattern gives 0.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Fixture that encodes real clips to disk, wraps them in local tracks and reads back what the
// server saw. The lookups below return copies and treat an unknown SID as empty, so tests can poll
// them before the server has recorded anything.
class RoomSimulcastTest : public testing::RoomServerTest {
 protected:
  // Keeps the encoded clip in memory beside the path of its file, so that a recording can be
  // compared with the very frames the track was fed.
  struct Clip {
    std::string path;
    testmedia::IVFClip clip;
  };

  // Writes a clip of the given size under a fresh name. If encoding fails, the failure is recorded
  // and the returned Clip names a file that was never written, so a track made from it cannot be
  // relied on.
  Clip Encode(int width, int height, int frames, bool vp9 = false) {
    testmedia::VP8IVFOptions o{.Width = width, .Height = height, .Frames = frames};
    // The counter keeps names apart within one test: a third clip in VP9 becomes clip3-vp9.ivf.
    Clip c{(dir_ / ("clip" + std::to_string(++clips_) + (vp9 ? "-vp9" : "") + ".ivf")).string(), {}};
    auto made = vp9 ? testmedia::MakeVP9IVF(o) : testmedia::MakeVP8IVF(o);
    // EXPECT and an early return stand in for ASSERT, which cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(made) << made.error().Text();
    if (!made) return c;
    c.clip = *made;
    std::FILE* f = std::fopen(c.path.c_str(), "wb");
    std::fwrite(c.clip.File.data(), 1, c.clip.File.size(), f);
    std::fclose(f);
    return c;
  }

  // Returns null, with a failure recorded, when the track cannot be made. The frame duration is
  // fixed at a fifteenth of a second, so the frame count sets the playing time: 30 frames last 2
  // s, 150 last 10 s and 300 last 20 s.
  static std::shared_ptr<LocalTrack> Track(const Clip& c, std::vector<LocalTrackOptions> opts = {}) {
    auto t = NewLocalFileTrack(c.path, ReaderTrackWithFrameDuration(1000000000ns / 15),
                               ReaderTrackWithTrackOptions(std::move(opts)));
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : nullptr;
  }

  static pb::VideoLayer Layer(pb::VideoQuality q, int width, int height) {
    pb::VideoLayer l;
    l.set_quality(q);
    l.set_width(width);
    l.set_height(height);
    return l;
  }

  // Three layers of one source, given widest, narrowest, middle ("f", "q", "h"): 1280, 320 and
  // 640 wide, divided by `shrink` where long clips would cost too much encoding.
  struct Layers {
    std::vector<Clip> clips;  // f, q, h
    std::vector<std::shared_ptr<LocalTrack>> tracks;
  };
  // With shrink 4 the sizes become 320x180, 80x45 and 160x90. The order is deliberately not sorted
  // by width, so that a test can tell whether the publisher sorts the layers itself.
  Layers ThreeLayers(int frames, int shrink = 1) {
    Layers l;
    const struct {
      pb::VideoQuality q;
      int w, h;
    } spec[] = {{pb::HIGH, 1280, 720}, {pb::LOW, 320, 180}, {pb::MEDIUM, 640, 360}};
    // Clips and tracks grow together, so the same index means the same layer in both lists.
    for (const auto& s : spec) {
      const int w = s.w / shrink, h = s.h / shrink;
      l.clips.push_back(Encode(w, h, frames));
      l.tracks.push_back(Track(l.clips.back(), {WithSimulcastID(kLayersID), WithVideoLayer(Layer(s.q, w, h))}));
    }
    return l;
  }

  // Hands out a copy of the server's entry, or nullopt while the server has no track under this
  // SID, which is a normal state while a publication is still being set up.
  std::optional<devserver::TrackStats> TrackOf(const std::string& sid) {
    for (auto& t : server_->Tracks()) {
      if (t.TrackSID == sid) return t;
    }
    return std::nullopt;
  }
  // Packets received so far per RID of the track.
  std::map<std::string, uint64_t> PacketsByRID(const std::string& sid) {
    std::map<std::string, uint64_t> out;
    if (auto t = TrackOf(sid)) {
      // Streams that share a RID are added up. A RID without a stream is missing from the map, and
      // callers that read it with operator[] get 0.
      for (const auto& s : t->Streams) out[s.RID] += s.Packets;
    }
    return out;
  }
  // A request that adds a codec to a published track names that track's SID, while the request
  // that first announces a track leaves the field empty. The filter relies on this to leave out
  // the main publications.
  std::vector<pb::AddTrackRequest> AdditionalCodecRequests(const std::string& identity) {
    std::vector<pb::AddTrackRequest> out;
    for (auto& r : server_->AddTrackRequests(identity)) {
      if (!r.sid().empty()) out.push_back(r);
    }
    return out;
  }

  // Builds one codec entry of a quality update. The codec name goes out exactly as given, "vp9"
  // and not "video/VP9", because the tests also check in which form it comes back.
  static pb::SubscribedCodec Wanted(const std::string& codec, std::vector<std::pair<pb::VideoQuality, bool>> qs) {
    pb::SubscribedCodec c;
    c.set_codec(codec);
    for (auto [q, on] : qs) {
      auto* sq = c.add_qualities();
      sq->set_quality(q);
      sq->set_enabled(on);
    }
    return c;
  }

  // Raised before each use, so the first clip is number 1.
  int clips_ = 0;
};

// Holds back the server's answer to see that no offer goes out early, then checks the
// announcement, the SDP, the recordings and the log line in the order in which they come about.
TEST_F(RoomSimulcastTest, ThreeLayersAreAnnouncedNarrowestFirstNegotiatedAfterTheAnswerAndRecordedWhole) {
  auto log = std::make_shared<core::MemoryLogSink>(core::LogLevel::kDebug);
  auto alice = Connect("alice", nullptr, {WithLogger(core::Logger(log))});
  ASSERT_TRUE(alice);
  auto layers = ThreeLayers(30);
  // Joining may already have caused offers, so later checks compare with this count and not with
  // zero.
  const size_t offersBefore = server_->PublisherOffers("alice").size();

  // The hold has to be in place before publishing starts, or the answer could slip through. These
  // helpers return an error value, hence ASSERT_FALSE for success.
  ASSERT_FALSE(server_->HoldTrackPublished("alice", true));
  TrackPublicationOptions opts{.Name = "simcam"};
  // Publishing waits for the held answer, so it runs on a thread of its own while this one
  // inspects the server and then lifts the hold.
  auto publishing = std::async(std::launch::async, [&] {
    return alice->LocalParticipant()->PublishSimulcastTrack(layers.tracks, &opts);
  });
  ASSERT_TRUE(Eventually([&] { return server_->AddTrackRequests("alice").size() == 1; }));
  // An offer that must not come cannot be waited for, so a premature one gets 300 ms to show
  // itself.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server_->PublisherOffers("alice").size(), offersBefore) << "no offer before the server's answer";
  ASSERT_FALSE(server_->HoldTrackPublished("alice", false));
  auto pub = publishing.get();
  ASSERT_TRUE(pub) << pub.error().Text();
  // The options are passed by pointer and filled in: Source was left unset above and comes back as
  // CAMERA.
  EXPECT_EQ(opts.Source, pb::CAMERA);
  EXPECT_EQ(layers.tracks[0]->RID(), "f") << "the caller's list keeps its order";

  const auto req = server_->AddTrackRequests("alice").at(0);
  // The widest layer stands for the whole publication: the request takes its cid, width and height
  // from tracks[0], the 1280x720 one.
  EXPECT_EQ(req.cid(), layers.tracks[0]->ID());
  EXPECT_EQ(req.type(), pb::VIDEO);
  EXPECT_EQ(req.width(), 1280u);
  EXPECT_EQ(req.height(), 720u);
  // The tracks were given as 1280, 320, 640, so this order shows that the publisher sorted the
  // layers for the request.
  std::vector<uint32_t> widths;
  for (const auto& l : req.layers()) widths.push_back(l.width());
  EXPECT_EQ(widths, (std::vector<uint32_t>{320, 640, 1280}));
  // All three layers use the same codec and therefore share a single codec entry, which repeats
  // the cid of the request.
  ASSERT_EQ(req.simulcast_codecs_size(), 1);
  EXPECT_EQ(req.simulcast_codecs(0).codec(), "video/VP8");
  EXPECT_EQ(req.simulcast_codecs(0).cid(), layers.tracks[0]->ID());
  EXPECT_EQ(req.simulcast_codecs(0).video_layer_mode(), pb::VideoLayer::ONE_SPATIAL_LAYER_PER_STREAM);
  EXPECT_EQ(req.simulcast_codecs(0).layers_size(), 3);

  // Exactly one more offer: the three layers are negotiated together, not one by one.
  ASSERT_TRUE(Eventually([&] { return server_->PublisherOffers("alice").size() == offersBefore + 1; }));
  const auto sdp = server_->PublisherOffers("alice").back().sdp();
  // The layers share one media section and are told apart inside it by their RIDs.
  EXPECT_EQ(Count(sdp, "m=video"), 1u);
  for (const char* rid : {"a=rid:q send", "a=rid:h send", "a=rid:f send"}) EXPECT_EQ(Count(sdp, rid), 1u) << rid;
  EXPECT_EQ(Count(sdp, "a=simulcast:send "), 1u);

  // Each layer is recorded in a file of its own, frame for frame the file it was read from.
  const std::map<std::string, const Clip*> byRID{
      {"f", &layers.clips[0]}, {"q", &layers.clips[1]}, {"h", &layers.clips[2]}};
  // The clips play for 2 s, and the 20 s bound leaves room for a slow machine. A recording counts
  // as done once it has at least as many frames as its source.
  ASSERT_TRUE(Eventually([&] {
    size_t done = 0;
    for (const auto& r : server_->Recordings()) {
      if (byRID.count(r.RID) && r.Frames >= byRID.at(r.RID)->clip.Frames.size()) ++done;
    }
    return done == 3;
  }, 20s));
  std::set<std::string> seen;
  for (const auto& r : server_->Recordings()) {
    SCOPED_TRACE(r.Path);
    ASSERT_TRUE(byRID.count(r.RID));
    // The insertion fails for a RID already seen, which catches a layer split over two recordings.
    EXPECT_TRUE(seen.insert(r.RID).second);
    EXPECT_EQ(r.TrackSID, (*pub)->SID());
    EXPECT_NE(r.Path.find("-" + r.RID + ".ivf"), std::string::npos);
    EXPECT_EQ(testmedia::ReadIVFFrames(r.Path), byRID.at(r.RID)->clip.Frames);
  }
  auto published = log->Find("published simulcast track");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].Field("name"), "simcam");
  EXPECT_EQ(published[0].Field("source"), "CAMERA");
  EXPECT_EQ(published[0].Field("trackID"), (*pub)->SID());
}

// Turns two of the three layers off and on again through quality updates and judges the effect by
// the packets the server receives. An update for a track that does not exist must only be logged.
TEST_F(RoomSimulcastTest, QualityUpdateStopsTheLayersNotAskedForAndResumesThem) {
  auto log = std::make_shared<core::MemoryLogSink>(core::LogLevel::kDebug);
  auto alice = Connect("alice", nullptr, {WithLogger(core::Logger(log))});
  ASSERT_TRUE(alice);
  auto layers = ThreeLayers(300, 4);  // 20 s, longer than the test
  TrackPublicationOptions opts{.Name = "simcam"};
  auto pub = alice->LocalParticipant()->PublishSimulcastTrack(layers.tracks, &opts);
  ASSERT_TRUE(pub) << pub.error().Text();
  const auto sid = (*pub)->SID();
  // True once more packets of the layer have arrived than in the earlier reading. A RID missing
  // from that reading counts as 0, so an empty map asks whether the layer has sent anything at
  // all.
  auto flowing = [&](const std::map<std::string, uint64_t>& before, const std::string& rid) {
    auto now = PacketsByRID(sid);
    return now[rid] > (before.count(rid) ? before.at(rid) : 0);
  };
  ASSERT_TRUE(Eventually([&] { return flowing({}, "q") && flowing({}, "h") && flowing({}, "f"); }));

  ASSERT_FALSE(server_->SendSubscribedQualityUpdate(
      "alice", sid, {Wanted("vp8", {{pb::LOW, true}, {pb::MEDIUM, false}, {pb::HIGH, false}})}));
  // One line is logged per layer, including the low one whose state stays the same, hence three
  // and not two.
  ASSERT_TRUE(Eventually([&] { return log->Find("updating layer enable").size() == 3; }));
  // Packets already on their way may still arrive: judge a window that starts after them.
  std::map<std::string, uint64_t> stopped;
  // Retries until a window of 250 ms passes without a packet on "h" and "f". The reading at the
  // end of that quiet window stays in `stopped` as the baseline for what follows.
  ASSERT_TRUE(Eventually([&] {
    auto before = PacketsByRID(sid);
    std::this_thread::sleep_for(250ms);
    stopped = PacketsByRID(sid);
    return stopped["h"] == before["h"] && stopped["f"] == before["f"];
  }));
  // At 15 frames a second about 22 frames fall due in this time, so a layer that was still sending
  // would show, and the low one has clearly moved on.
  std::this_thread::sleep_for(1500ms);
  auto later = PacketsByRID(sid);
  EXPECT_EQ(later["h"], stopped["h"]);
  EXPECT_EQ(later["f"], stopped["f"]);
  EXPECT_GT(later["q"], stopped["q"]) << "the low layer goes on";

  ASSERT_FALSE(server_->SendSubscribedQualityUpdate(
      "alice", sid, {Wanted("vp8", {{pb::LOW, true}, {pb::MEDIUM, true}, {pb::HIGH, true}})}));
  // Compares with the reading taken while the layers were off, so only packets sent after resuming
  // can satisfy it.
  EXPECT_TRUE(Eventually([&] { return flowing(later, "h") && flowing(later, "f"); }));

  auto handled = log->Find("handling subscribed quality update");
  ASSERT_EQ(handled.size(), 2u);
  EXPECT_EQ(handled[0].Field("trackID"), sid);
  EXPECT_EQ(handled[0].Field("mime"), "video/VP8");
  EXPECT_NE(handled[0].Field("subscribedQualityUpdate").find("vp8"), std::string::npos);
  // The update named the codec already being published, so it must not lead to the backup codec
  // path.
  EXPECT_TRUE(log->Find("publishing backup codec from subscribed quality update").empty());
  EXPECT_TRUE(AdditionalCodecRequests("alice").empty());

  ASSERT_FALSE(server_->SendSubscribedQualityUpdate("alice", "TR_nosuch", {Wanted("vp8", {{pb::LOW, true}})}));
  ASSERT_TRUE(Eventually([&] { return !log->Find("recieved subscribed quality update for unknown track").empty(); }));
  EXPECT_EQ(log->Find("recieved subscribed quality update for unknown track")[0].Field("trackID"), "TR_nosuch");
}

// Follows a backup track from idle to published: nothing is negotiated for it at first, one update
// brings one request and one offer, and a repeated update brings neither.
TEST_F(RoomSimulcastTest, BackupCodecIsPublishedOnceWhenSubscribersAskForIt) {
  auto log = std::make_shared<core::MemoryLogSink>(core::LogLevel::kDebug);
  auto alice = Connect("alice", nullptr, {WithLogger(core::Logger(log))});
  ASSERT_TRUE(alice);
  // The main clip lasts 20 s and the backup 3 s, so the backup can be recorded to its end while
  // the main track is still playing.
  auto vp8 = Encode(320, 240, 300);
  auto vp9 = Encode(320, 240, 45, /*vp9=*/true);
  auto main = Track(vp8);
  auto backup = Track(vp9);
  ASSERT_TRUE(main && backup);
  TrackPublicationOptions opts{.Name = "cam"};
  auto pub = alice->LocalParticipant()->PublishTrack(main, &opts, {WithBackupCodec(backup)});
  ASSERT_TRUE(pub) << pub.error().Text();
  const auto sid = (*pub)->SID();
  ASSERT_TRUE(Eventually([&] {
    auto o = server_->PublisherOffers("alice");
    return !o.empty() && Count(o.back().sdp(), "m=video") > 0;
  }));
  // Lets a stray offer for the backup arrive before the count is taken, so that the later "offers
  // + 1" measures the update alone.
  std::this_thread::sleep_for(300ms);
  const size_t offers = server_->PublisherOffers("alice").size();
  EXPECT_EQ(Count(server_->PublisherOffers("alice").back().sdp(), "m=video"), 1u) << "the backup waits";

  ASSERT_FALSE(server_->SendSubscribedQualityUpdate("alice", sid, {Wanted("vp9", {{pb::HIGH, true}})}));
  ASSERT_TRUE(Eventually([&] { return !log->Find("published additional codec for track").empty(); }));
  auto extra = AdditionalCodecRequests("alice");
  ASSERT_EQ(extra.size(), 1u);
  // The request pairs the backup track's own cid with the SID of the track already published,
  // which tells the server that this is another codec of that track and not a new one.
  EXPECT_EQ(extra[0].cid(), backup->ID());
  EXPECT_EQ(extra[0].sid(), sid);
  ASSERT_EQ(extra[0].simulcast_codecs_size(), 1);
  EXPECT_EQ(extra[0].simulcast_codecs(0).codec(), "vp9") << "echoed as the server sent it";
  EXPECT_EQ(extra[0].simulcast_codecs(0).cid(), backup->ID());
  EXPECT_TRUE(extra[0].name().empty() && extra[0].layers().empty());
  ASSERT_TRUE(Eventually([&] { return server_->PublisherOffers("alice").size() == offers + 1; }));
  // The backup gets a media section of its own beside the main track's.
  EXPECT_EQ(Count(server_->PublisherOffers("alice").back().sdp(), "m=video"), 2u);
  EXPECT_NE(server_->PublisherOffers("alice").back().sdp().find("VP9/90000"), std::string::npos);

  // The backup's file arrives whole, in a recording of its own.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : server_->Recordings()) {
      if (r.MimeType == "video/VP9" && r.Frames >= vp9.clip.Frames.size()) return true;
    }
    return false;
  }, 20s));
  for (const auto& r : server_->Recordings()) {
    // The main track's recording is still growing at this point and is not compared.
    if (r.MimeType != "video/VP9") continue;
    EXPECT_EQ(r.TrackSID, sid);
    // Both recordings belong to the same track SID, so the codec in the file name keeps them
    // apart.
    EXPECT_NE(r.Path.find("-vp9"), std::string::npos) << r.Path;
    EXPECT_EQ(testmedia::ReadIVFFrames(r.Path), vp9.clip.Frames);
  }

  // Asked again, it is not published again.
  ASSERT_FALSE(server_->SendSubscribedQualityUpdate("alice", sid, {Wanted("vp9", {{pb::HIGH, true}})}));
  // The second handling line proves that the repeated update got through. Only then does the pause
  // that follows show that nothing came of it.
  ASSERT_TRUE(Eventually([&] { return log->Find("handling subscribed quality update").size() == 2; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(AdditionalCodecRequests("alice").size(), 1u);
  EXPECT_EQ(server_->PublisherOffers("alice").size(), offers + 1);
  // The repeated update does not even start another attempt, as this line is logged only once.
  EXPECT_EQ(log->Find("publishing backup codec from subscribed quality update").size(), 1u);
  auto debug = log->Find("publishing additional codec for track");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].Field("cID"), backup->ID());
  EXPECT_EQ(debug[0].Field("codec"), "vp9");
  EXPECT_EQ(debug[0].Field("trackID"), sid);
}

// The audio counterpart of the quality update test. The tracks are given no samples, because only
// requests and log lines are checked.
TEST_F(RoomSimulcastTest, AudioCodecUpdatePublishesTheBackupCodecOnce) {
  auto log = std::make_shared<core::MemoryLogSink>(core::LogLevel::kDebug);
  auto alice = Connect("alice", nullptr, {WithLogger(core::Logger(log))});
  ASSERT_TRUE(alice);
  auto opus = NewLocalTrack(webrtc::RTPCodecCapability{"audio/opus", 48000, 2});
  auto pcmu = NewLocalTrack(webrtc::RTPCodecCapability{"audio/PCMU", 8000, 1});
  ASSERT_TRUE(opus && pcmu);
  TrackPublicationOptions opts{.Name = "mic", .Source = pb::MICROPHONE};
  auto pub = alice->LocalParticipant()->PublishTrack(*opus, &opts, {WithBackupCodec(*pcmu)});
  ASSERT_TRUE(pub) << pub.error().Text();
  const auto sid = (*pub)->SID();

  // Builds the signalling message by hand with one enabled codec, "pcmu", for the given track SID.
  auto update = [&](const std::string& track) {
    pb::SignalResponse res;
    auto* u = res.mutable_subscribed_audio_codec_update();
    u->set_track_sid(track);
    auto* c = u->add_subscribed_audio_codecs();
    c->set_codec("pcmu");
    c->set_enabled(true);
    return server_->SendResponse("alice", res);
  };
  ASSERT_FALSE(update(sid));
  ASSERT_TRUE(Eventually([&] { return !log->Find("published additional codec for track").empty(); }));
  ASSERT_FALSE(update(sid));
  ASSERT_FALSE(update("TR_nosuch"));
  // The update for the unknown track is sent last, and its log line serves as the sign that the
  // repeat before it has been taken in too.
  ASSERT_TRUE(Eventually([&] { return !log->Find("recieved subscribed audio codec update for unknown track").empty(); }));
  std::this_thread::sleep_for(300ms);

  auto extra = AdditionalCodecRequests("alice");
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(extra[0].cid(), (*pcmu)->ID());
  ASSERT_EQ(extra[0].simulcast_codecs_size(), 1);
  EXPECT_EQ(extra[0].simulcast_codecs(0).codec(), "pcmu");
  auto handled = log->Find("handling subscribed audio codec update");
  // Two updates for the known track were handled, yet the codec was published once. The unknown
  // track's update is not counted here.
  ASSERT_EQ(handled.size(), 2u);
  EXPECT_EQ(handled[0].Field("trackID"), sid);
  EXPECT_EQ(handled[0].Field("mime"), "audio/opus");
  EXPECT_NE(handled[0].Field("subscribedAudioCodecUpdate").find("pcmu"), std::string::npos);
  EXPECT_EQ(log->Find("publishing backup codec from subscribed audio codec update").size(), 1u);
  auto unknown = log->Find("recieved subscribed audio codec update for unknown track");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].level, core::LogLevel::kDebug);
  EXPECT_EQ(unknown[0].Field("trackID"), "TR_nosuch");
}

// Two requests for the same backup codec that overlap (two quick updates) announce it once.
TEST_F(RoomSimulcastTest, OverlappingRequestsForOneBackupCodecSendOneRequest) {
  // Drives the publishing call directly from two threads. The held server answer keeps the first
  // call open for as long as the second needs to overlap with it.
  auto alice = Connect("alice");
  ASSERT_TRUE(alice);
  auto main = Track(Encode(320, 240, 150));
  auto backup = Track(Encode(320, 240, 15, /*vp9=*/true));
  auto pub = alice->LocalParticipant()->PublishTrack(main, nullptr, {WithBackupCodec(backup)});
  ASSERT_TRUE(pub) << pub.error().Text();

  // Set only after the main track is published, since PublishTrack itself waits for the server's
  // answer.
  ASSERT_FALSE(server_->HoldTrackPublished("alice", true));
  auto first = std::async(std::launch::async, [&] { return RoomTestAccess::PublishAdditionalCodec(*alice, *pub, "vp9"); });
  // The second call may start only when the first has sent its request, otherwise the two might
  // not overlap.
  ASSERT_TRUE(Eventually([&] { return AdditionalCodecRequests("alice").size() == 1; }));
  // Returns without an error while the hold is still on, so it cannot have sent a request and
  // waited for an answer of its own.
  EXPECT_FALSE(RoomTestAccess::PublishAdditionalCodec(*alice, *pub, "vp9")) << "the second leaves it to the first";
  ASSERT_FALSE(server_->HoldTrackPublished("alice", false));
  EXPECT_FALSE(first.get());
  EXPECT_EQ(AdditionalCodecRequests("alice").size(), 1u);
  // One transceiver for the main track and one for the backup. A second addition would make three.
  EXPECT_EQ(alice->LocalParticipant()->GetPublisherPeerConnection()->GetTransceivers().size(), 2u)
      << "the backup track was added once";
}

// A log that holds the task writing `message`, once, until released.
class HoldingLog final : public core::LogSink {
 public:
  // The message is compared as a whole, so it has to match the logged text exactly.
  HoldingLog(std::shared_ptr<core::MemoryLogSink> memory, std::string message)
      : memory_(std::move(memory)), message_(std::move(message)) {}
  bool Enabled(core::LogLevel level) const override { return memory_->Enabled(level); }
  void Write(core::LogLevel level, std::string_view msg, const core::Error& err,
             const core::LogFields& fields) override {
    // Recorded before the wait, so the test can find the line while its writer is still held.
    memory_->Write(level, msg, err, fields);
    if (msg != message_) return;
    std::unique_lock lock(mu_);
    // Only the first writer of the message is held; later ones pass straight through.
    if (std::exchange(entered_, true)) return;
    cv_.notify_all();
    // Waiting gives up the mutex, which lets WaitEntered and Release take it. If Release came
    // first the predicate is already true and nothing is held.
    cv_.wait(lock, [&] { return released_; });
  }
  // Returns false if nobody has written the message within 10 s.
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return entered_; });
  }
  // May be called repeatedly: the test calls it at the right moment and the Releaser below calls
  // it again at the end of the round.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<core::MemoryLogSink> memory_;
  const std::string message_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Neither flag is ever reset, so one log object holds one task in its lifetime.
  bool entered_ = false, released_ = false;
};

// Subscribers ask for the backup codec just before the publication ends, unpublished or
// replaced by a full reconnection's republish, and the task that publishes it in the background
// runs after that: it adds no sender and asks the server about no track that is gone.
TEST_F(RoomSimulcastTest, BackupCodecOfAPublicationEndedMeanwhileIsNotPublished) {
  struct Case {
    const char* identity;
    bool restart;  // else unpublished
  };
  // Each round joins under its own identity, so the requests the server lists for one round do not
  // mix with those of the other.
  for (const Case& c : {Case{"unpublishing", false}, Case{"restarting", true}}) {
    SCOPED_TRACE(c.identity);
    auto memory = std::make_shared<core::MemoryLogSink>(core::LogLevel::kDebug);
    auto log = std::make_shared<HoldingLog>(memory, "publishing backup codec from subscribed quality update");
    // A failed ASSERT leaves the test early, and without this guard the held task would go on
    // waiting for its release.
    struct Releaser {
      std::shared_ptr<HoldingLog> log;
      ~Releaser() { log->Release(); }
    } releaser{log};
    CallbackRecorder& events = NewRecorder();
    auto cb = events.Callback();
    auto room = Connect(c.identity, &cb, {WithLogger(core::Logger(log))});
    ASSERT_TRUE(room);
    RoomTestAccess::SetPublishTimeout(*room, 2s);
    auto main = Track(Encode(320, 240, 150));
    auto backup = Track(Encode(320, 240, 15, /*vp9=*/true));
    TrackPublicationOptions opts{.Name = "cam"};
    auto pub = room->LocalParticipant()->PublishTrack(main, &opts, {WithBackupCodec(backup)});
    ASSERT_TRUE(pub) << pub.error().Text();
    const auto sid = (*pub)->SID();

    ASSERT_FALSE(server_->SendSubscribedQualityUpdate(c.identity, sid, {Wanted("vp9", {{pb::HIGH, true}})}));
    // From here the task has decided to publish the backup but is stopped at its log line, and the
    // publication is ended in that gap.
    ASSERT_TRUE(log->WaitEntered()) << "no backup codec task";
    if (c.restart) {
      ASSERT_FALSE(server_->SendLeave(c.identity, pb::LeaveRequest::RECONNECT, pb::UNKNOWN_REASON));
      ASSERT_TRUE(events.WaitFor("reconnected", 20s));
    } else {
      EXPECT_FALSE(room->LocalParticipant()->UnpublishTrack(sid));
    }
    log->Release();
    // Waits for either outcome, so that a wrongly published backup fails the checks below at once
    // and does not just run out the wait.
    ASSERT_TRUE(Eventually([&] {
      return !memory->Find("failed to publish backup codec").empty() ||
             !memory->Find("published additional codec for track").empty();
    }));
    // The connection is fetched after the release, so in the restart round the senders are those
    // of the connection in use after reconnecting.
    for (const auto& sender : room->LocalParticipant()->GetPublisherPeerConnection()->GetSenders()) {
      EXPECT_NE(sender->Track(), backup) << "the backup's sender is on the connection";
    }
    EXPECT_TRUE(AdditionalCodecRequests(c.identity).empty()) << "the server was asked about a track gone";
    auto failed = memory->Find("failed to publish backup codec");
    ASSERT_EQ(failed.size(), 1u) << "published for a track that is gone";
    EXPECT_EQ(failed[0].error, "could not find the track");
    if (!c.restart) continue;

    // The republished track's own backup codec is published when asked for.
    auto now = room->LocalParticipant()->TrackPublications();
    // Reconnecting published the track again, so there is one publication and its SID has to be
    // read anew.
    ASSERT_EQ(now.size(), 1u);
    ASSERT_FALSE(server_->SendSubscribedQualityUpdate(c.identity, now[0]->SID(), {Wanted("vp9", {{pb::HIGH, true}})}));
    ASSERT_TRUE(Eventually([&] { return !memory->Find("published additional codec for track").empty(); }));
    auto extra = AdditionalCodecRequests(c.identity);
    // This is the only request for an additional codec in the whole round, and it names the new
    // SID.
    ASSERT_EQ(extra.size(), 1u);
    EXPECT_EQ(extra[0].sid(), now[0]->SID());
  }
}

// Feeds the publisher lists with one flaw each and checks that the refusal leaves no transceiver,
// request or publication behind.
TEST_F(RoomSimulcastTest, InvalidPublicationsAreRefusedBeforeAnythingIsAddedOrSent) {
  auto alice = Connect("alice");
  ASSERT_TRUE(alice);
  auto vp8 = Encode(160, 120, 2);
  // The declared size, such as 320x160 for w = 320, need not match the clip, because none of these
  // tracks gets as far as sending.
  auto layer = [&](pb::VideoQuality q, int w) {
    return Track(vp8, {WithSimulcastID(kLayersID), WithVideoLayer(Layer(q, w, w / 2))});
  };
  auto noLayer = Track(vp8, {WithSimulcastID(kLayersID)});
  // The audio track is given a video layer so that its kind, and not a missing layer, is the
  // reason for the refusal.
  auto audio = NewLocalTrack(webrtc::RTPCodecCapability{"audio/opus", 48000, 2}, {WithVideoLayer(Layer(pb::HIGH, 320, 160))});
  ASSERT_TRUE(audio) << audio.error().Text();

  struct Case {
    const char* name;
    std::vector<std::shared_ptr<LocalTrack>> tracks;
    std::vector<LocalTrackPublishOption> pubOpts;
    core::Error want;
  };
  // Apart from the empty list, each case starts with a valid layer, so the check has to look
  // beyond the first entry. In the last case the main layers are valid and only the backup list is
  // flawed.
  const Case cases[] = {
      {"no layers", {}, {}, ErrInvalidSimulcastTrack},
      {"an empty entry", {layer(pb::LOW, 160), nullptr}, {}, signalling::ErrInvalidParameter},
      {"audio", {layer(pb::LOW, 160), *audio}, {}, ErrUnsupportedSimulcastKind},
      {"a layer without its video layer", {layer(pb::LOW, 160), noLayer}, {}, ErrInvalidSimulcastTrack},
      {"a backup layer without its video layer",
       {layer(pb::LOW, 160), layer(pb::HIGH, 320)},
       {WithBackupCodecForSimulcastTrack({layer(pb::LOW, 160), noLayer})},
       ErrInvalidSimulcastTrack},
  };
  auto pc = alice->LocalParticipant()->GetPublisherPeerConnection();
  const auto transceivers = pc->GetTransceivers().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pub = alice->LocalParticipant()->PublishSimulcastTrack(c.tracks, nullptr, c.pubOpts);
    ASSERT_FALSE(pub);
    EXPECT_TRUE(core::Is(pub.error(), c.want)) << pub.error().Text();
    // Checked after every case, so a leftover transceiver is blamed on the case that added it.
    EXPECT_EQ(pc->GetTransceivers().size(), transceivers);
  }
  // Gives a request sent by mistake time to reach the server before its absence is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(server_->AddTrackRequests("alice").empty());
  EXPECT_TRUE(alice->LocalParticipant()->TrackPublications().empty());
}

// Asks directly for a codec that the publication cannot supply, once with no backup at all and
// once with a backup in a different codec.
TEST_F(RoomSimulcastTest, BackupCodecThatCannotBeFoundIsAnErrorBeforeAnythingIsSent) {
  auto alice = Connect("alice");
  ASSERT_TRUE(alice);
  auto vp8 = Encode(160, 120, 150);
  auto plain = alice->LocalParticipant()->PublishTrack(Track(vp8));
  auto withBackup = alice->LocalParticipant()->PublishTrack(
      Track(vp8), nullptr, {WithBackupCodec(Track(Encode(160, 120, 2, /*vp9=*/true)))});
  ASSERT_TRUE(plain && withBackup);
  auto pc = alice->LocalParticipant()->GetPublisherPeerConnection();
  const auto transceivers = pc->GetTransceivers().size();

  struct Case {
    const char* name;
    std::shared_ptr<LocalTrackPublication> pub;
    std::string codec;
    std::string text;
  };
  // The text mentions an available codec only if the publication has a backup, which is why the
  // two messages differ in their ending.
  const Case cases[] = {
      {"no backup", *plain, "vp9", "could not find the track: required codec vp9"},
      {"another codec", *withBackup, "av1", "could not find the track: required codec av1, available codec video/VP9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = RoomTestAccess::PublishAdditionalCodec(*alice, c.pub, c.codec);
    EXPECT_TRUE(core::Is(err, ErrCannotFindTrack));
    EXPECT_EQ(err.Text(), c.text);
  }
  EXPECT_EQ(pc->GetTransceivers().size(), transceivers);
  EXPECT_TRUE(AdditionalCodecRequests("alice").empty());
}

// Hands the layers over as a connect option, so they must be published by the time Connect
// returns, without a separate publish call.
TEST_F(RoomSimulcastTest, LayersPublishedWithTheJoinAllReachTheServer) {
  auto layers = ThreeLayers(150, 4);
  auto alice = Connect("alice", nullptr,
                       {WithSinglePeerConnection(), WithSimulcastTrack(layers.tracks, {.Name = "simcam"})});
  ASSERT_TRUE(alice);
  auto pubs = alice->LocalParticipant()->TrackPublications();
  ASSERT_EQ(pubs.size(), 1u) << "published when the join returns";
  EXPECT_EQ(pubs[0]->Source(), pb::CAMERA);
  const auto sid = pubs[0]->SID();
  auto info = server_->Participant("alice");
  ASSERT_TRUE(info);
  // The server knows one track with three layers, not three tracks.
  ASSERT_EQ(info->tracks_size(), 1);
  EXPECT_EQ(info->tracks(0).sid(), sid);
  EXPECT_EQ(info->tracks(0).layers_size(), 3);
  // The publication exists before any media has flowed, so the packets of each layer are waited
  // for separately.
  EXPECT_TRUE(Eventually([&] {
    auto now = PacketsByRID(sid);
    return now["q"] > 0 && now["h"] > 0 && now["f"] > 0;
  }, 15s)) << ::testing::PrintToString(PacketsByRID(sid));
}

// Makes the server ask for a full reconnection and follows the same three layers from their old
// SID to the new one.
TEST_F(RoomSimulcastTest, FullReconnectRepublishesEveryLayer) {
  CallbackRecorder events;
  auto cb = events.Callback();
  auto alice = Connect("alice", &cb);
  ASSERT_TRUE(alice);
  // The clips last 20 s, so there is normally still media left to send once the room has
  // reconnected.
  auto layers = ThreeLayers(300, 4);
  TrackPublicationOptions opts{.Name = "simcam"};
  auto pub = alice->LocalParticipant()->PublishSimulcastTrack(layers.tracks, &opts);
  ASSERT_TRUE(pub) << pub.error().Text();
  const auto oldSID = (*pub)->SID();
  ASSERT_TRUE(Eventually([&] { return PacketsByRID(oldSID).size() == 3; }));

  ASSERT_FALSE(server_->SendLeave("alice", pb::LeaveRequest::RECONNECT, pb::UNKNOWN_REASON));
  ASSERT_TRUE(events.WaitFor("reconnected", 20s));
  // The first event comes from the original publish and the second from the republish.
  ASSERT_TRUE(Eventually([&] { return events.Count("localPublished(simcam)") == 2; }));
  auto pubs = alice->LocalParticipant()->TrackPublications();
  ASSERT_EQ(pubs.size(), 1u);
  const auto newSID = pubs[0]->SID();
  EXPECT_NE(newSID, oldSID);
  auto local = std::dynamic_pointer_cast<LocalTrackPublication>(pubs[0]);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->TrackLocalForSimulcast().size(), 3u);

  auto requests = server_->AddTrackRequests("alice");
  // One request per publish. The second must again describe the whole set, with the width of the
  // widest layer: 1280 / 4 = 320.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].layers_size(), 3);
  EXPECT_EQ(requests[1].width(), 320u);
  // Every layer reaches the server again under the new SID.
  EXPECT_TRUE(Eventually([&] {
    auto now = PacketsByRID(newSID);
    return now["q"] > 0 && now["h"] > 0 && now["f"] > 0;
  }, 15s)) << ::testing::PrintToString(PacketsByRID(newSID));
}

}  // namespace
}  // namespace ruzodoz
