/*
 * Checks what publications report and what they send to the server. The recording engine's
 * transport keeps the requests, and two helpers pick out those of one kind, so a test can compare
 * them with the calls that should have caused them. Remote publications are tested for their
 * settings and subscription requests, local ones for muting, simulcast layers, backup codecs and
 * unpublishing. State the application does not set itself, such as a mute that comes from the
 * server, is driven through ModelTestAccess.
 */
#include "ruzodoz/publication.h"

#include <gtest/gtest.h>

#include <thread>

#include "ruzodoz/localpublication.h"
#include "ruzodoz/localtrack.h"
#include "ruzodoz/model_testaccess.h"
#include "ruzodoz/room_testutil.h"
#include "ruzodoz/transport.h"

namespace ruzodoz {
namespace {

using testing::RecordingEngine;

// Type, source and name are fixed, so tests can expect "cam" and CAMERA. An empty mime makes
// MimeType fall through to the codec list.
pb::TrackInfo VideoInfo(std::string sid, std::string mime = "video/VP8") {
  pb::TrackInfo ti;
  ti.set_sid(std::move(sid));
  ti.set_name("cam");
  ti.set_type(pb::VIDEO);
  ti.set_source(pb::CAMERA);
  ti.set_mime_type(std::move(mime));
  return ti;
}

// Keeps the order of sending, so entry i belongs to the i-th call that sent settings; requests of
// other kinds do not shift it.
std::vector<pb::UpdateTrackSettings> Settings(const RecordingEngine& e) {
  std::vector<pb::UpdateTrackSettings> out;
  for (const auto& r : e.transport->Sent()) {
    if (r.has_track_setting()) out.push_back(r.track_setting());
  }
  return out;
}

std::vector<pb::MuteTrackRequest> Mutes(const RecordingEngine& e) {
  std::vector<pb::MuteTrackRequest> out;
  for (const auto& r : e.transport->Sent()) {
    if (r.has_mute()) out.push_back(r.mute());
  }
  return out;
}

TEST(TrackPublicationBase, InfoFieldsTable) {
  struct Case {
    std::string name;
    std::optional<pb::TrackInfo> info;
    std::string wantMime;
    std::string wantKind;
    pb::TrackSource wantSource;
  };
  // The info's own type is empty and so is the first codec's, so the search has to go on to the
  // second, video/H264.
  pb::TrackInfo codecs = VideoInfo("TR_1", "");
  codecs.add_codecs()->set_mime_type("");
  codecs.add_codecs()->set_mime_type("video/H264");
  pb::TrackInfo data = VideoInfo("TR_2");
  // updateInfo sets the kind for AUDIO and VIDEO alone. A DATA type leaves what was there, which
  // on a new publication is the empty text.
  data.set_type(pb::DATA);
  const std::vector<Case> cases = {
      {"no info yet", std::nullopt, "", "", pb::UNKNOWN},
      {"mime type of the info", VideoInfo("TR_0"), "video/VP8", "video", pb::CAMERA},
      {"else the first codec that has one", codecs, "video/H264", "video", pb::CAMERA},
      {"a data track keeps the kind it had", data, "video/VP8", "", pb::CAMERA},
  };
  auto e = RecordingEngine::Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pub = newRemoteTrackPublication(e.engine, "PA_1");
    if (c.info) pub->updateInfo(*c.info);
    EXPECT_EQ(pub->MimeType(), c.wantMime);
    EXPECT_EQ(pub->Kind().String(), c.wantKind);
    EXPECT_EQ(pub->Source(), c.wantSource);
    EXPECT_EQ(pub->TrackInfo().has_value(), c.info.has_value());
    EXPECT_FALSE(pub->IsSubscribed());
  }
}

TEST(TrackPublicationBase, TrackInfoIsACopy) {
  auto e = RecordingEngine::Make();
  auto pub = newRemoteTrackPublication(e.engine, "PA_1");
  pub->updateInfo(VideoInfo("TR_0"));
  auto copy = pub->TrackInfo();
  copy->set_name("changed");
  EXPECT_EQ(pub->TrackInfo()->name(), "cam");
  EXPECT_EQ(pub->Name(), "cam");
}

// In these rows RTPType accepts "Video" as well as "video", while ProtoType does not: "Video"
// gives kVideo but AUDIO. The text "unknown" comes out as AUDIO too, since the proto side has no
// unknown result here.
TEST(TrackKindTest, TypesOfTheText) {
  struct Case {
    std::string text;
    webrtc::RTPCodecType rtp;
    pb::TrackType proto;
  };
  for (const auto& c : std::vector<Case>{{"audio", webrtc::RTPCodecType::kAudio, pb::AUDIO},
                                         {"video", webrtc::RTPCodecType::kVideo, pb::VIDEO},
                                         {"Video", webrtc::RTPCodecType::kVideo, pb::AUDIO},
                                         {"unknown", webrtc::RTPCodecType::kUnknown, pb::AUDIO}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TrackKind(c.text).RTPType(), c.rtp);
    EXPECT_EQ(TrackKind(c.text).ProtoType(), c.proto);
  }
  EXPECT_EQ(KindFromRTPType(webrtc::RTPCodecType::kUnknown).String(), "unknown");
}

TEST(RemoteTrackPublicationTest, EverySettingsMessageCarriesAllWishes) {
  auto e = RecordingEngine::Make();
  auto pub = newRemoteTrackPublication(e.engine, "PA_r");
  pub->updateInfo(VideoInfo("TR_r"));

  // Enabled is already the default, yet a message goes out: the setters do not compare with the
  // old value. It is row 0 below, with no size and the default HIGH.
  pub->SetEnabled(true);
  pub->SetVideoDimensions(640, 360);
  pub->SetEnabled(false);
  // Tried before LOW, so an OFF that was stored or sent would show in the count or in the rows.
  EXPECT_TRUE(core::Is(pub->SetVideoQuality(pb::OFF), ErrCannotSetVideoQualityOff));
  EXPECT_FALSE(pub->SetVideoQuality(pb::LOW));

  auto sent = Settings(e);
  ASSERT_EQ(sent.size(), 4u) << "OFF is refused and sends nothing";
  struct Want {
    bool disabled;
    uint32_t width, height;
    pb::VideoQuality quality;
  };
  const Want want[] = {{false, 0, 0, pb::HIGH}, {false, 640, 360, pb::HIGH}, {true, 640, 360, pb::HIGH},
                       {true, 640, 360, pb::LOW}};
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(sent[i].track_sids_size(), 1);
    EXPECT_EQ(sent[i].track_sids(0), "TR_r");
    EXPECT_EQ(sent[i].disabled(), want[i].disabled);
    EXPECT_EQ(sent[i].width(), want[i].width);
    EXPECT_EQ(sent[i].height(), want[i].height);
    EXPECT_EQ(sent[i].quality(), want[i].quality);
  }
  EXPECT_FALSE(pub->IsEnabled());
}

TEST(RemoteTrackPublicationTest, SubscriptionNamesTheParticipantAndTrack) {
  auto e = RecordingEngine::Make();
  auto pub = newRemoteTrackPublication(e.engine, "PA_r");
  pub->updateInfo(VideoInfo("TR_r"));
  ASSERT_FALSE(pub->SetSubscribed(true));
  auto sent = e.transport->Sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].has_subscription());
  const auto& sub = sent[0].subscription();
  EXPECT_TRUE(sub.subscribe());
  EXPECT_EQ(sub.track_sids_size(), 0);
  ASSERT_EQ(sub.participant_tracks_size(), 1);
  EXPECT_EQ(sub.participant_tracks(0).participant_sid(), "PA_r");
  ASSERT_EQ(sub.participant_tracks(0).track_sids_size(), 1);
  EXPECT_EQ(sub.participant_tracks(0).track_sids(0), "TR_r");
}

// ---- local publications ----

std::shared_ptr<LocalTrack> VP8Track(std::optional<pb::VideoQuality> layer = std::nullopt,
                                     std::string mime = "video/VP8") {
  // Without a layer the track is made with no options and serves as a plain single track; with one
  // it can be added as the simulcast layer of that quality.
  std::vector<LocalTrackOptions> opts;
  if (layer) {
    pb::VideoLayer l;
    l.set_quality(*layer);
    opts.push_back(WithVideoLayer(l));
  }
  auto t = NewLocalTrack(webrtc::RTPCodecCapability{mime, 90000}, std::move(opts));
  EXPECT_TRUE(t.has_value());
  return *t;
}

// A track of the application's own type that counts its closes and mute calls.
class ForeignTrack final : public LocalTrackWithClose, public MuteFuncProvider {
 public:
  core::Result<webrtc::RTPCodecParameters> Bind(const std::shared_ptr<webrtc::TrackLocalContext>&) override {
    return core::Fail(webrtc::ErrUnsupportedCodec);
  }
  core::Error Unbind(const std::shared_ptr<webrtc::TrackLocalContext>&) override { return {}; }
  std::string ID() const override { return "TR_foreign"; }
  std::string RID() const override { return ""; }
  std::string StreamID() const override { return "ST_foreign"; }
  webrtc::RTPCodecType Kind() const override { return webrtc::RTPCodecType::kVideo; }
  core::Error Close() override {
    ++closes;
    return {};
  }
  // The returned function refers to this object and must not outlive it. mutes is mutable because
  // the getter is const, so the function records through a const pointer.
  MuteFunc GetMuteFunc() const override {
    return [this](bool m) {
      mutes.push_back(m);
      return core::Error();
    };
  }
  std::atomic<int> closes{0};
  mutable std::vector<bool> mutes;
};

// updateInfo plays the server's confirmation; until it runs the SID is empty and a mute request
// could not name the track. A null track gives a publication to which layers can be added one by
// one.
std::shared_ptr<LocalTrackPublication> Published(const RecordingEngine& e, std::shared_ptr<Track> track,
                                                 std::string sid = "TR_pub") {
  auto pub = NewLocalTrackPublication(TrackKindVideo, std::move(track), TrackPublicationOptions{.Name = "cam"},
                                      e.engine, core::Logger());
  pub->updateInfo(VideoInfo(std::move(sid)));
  return pub;
}

// Of the four calls two change the state, so the observer sees true and then false. The server
// gets a request for the first change alone, because the second came from its own side.
TEST(LocalTrackPublicationTest, MuteIsMirroredToTheServerAndTheTrackOnce) {
  auto e = RecordingEngine::Make();
  auto track = VP8Track();
  auto pub = Published(e, track);
  std::vector<bool> changes;
  ModelTestAccess::OnMuteChanged(*pub, [&](auto, bool m) { changes.push_back(m); });

  pub->SetMuted(false);  // already unmuted: nothing at all
  pub->SetMuted(true);
  pub->SetMuted(true);
  EXPECT_TRUE(track->isMuted());
  ModelTestAccess::SetMuted(*pub, false, /*byRemote=*/true);
  EXPECT_FALSE(track->isMuted());
  EXPECT_FALSE(pub->IsMuted());

  auto mutes = Mutes(e);
  ASSERT_EQ(mutes.size(), 1u) << "a mute the server asked for is not sent back";
  EXPECT_EQ(mutes[0].sid(), "TR_pub");
  EXPECT_TRUE(mutes[0].muted());
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

TEST(LocalTrackPublicationTest, MuteReachesLayersAndBackupTracksAndLayerEnablingKeepsItsOwnState) {
  auto e = RecordingEngine::Make();
  auto pub = Published(e, nullptr);
  // A std::map iterates in key order, which makes the letters printed by muted() line up by
  // quality.
  std::map<pb::VideoQuality, std::shared_ptr<LocalTrack>> layers, backups;
  for (auto q : {pb::LOW, pb::MEDIUM, pb::HIGH}) {
    layers[q] = VP8Track(q);
    backups[q] = VP8Track(q, "video/VP9");
    ModelTestAccess::AddLayer(*pub, layers[q]);
  }
  ModelTestAccess::SetBackupLayers(*pub, {backups[pb::LOW], backups[pb::MEDIUM], backups[pb::HIGH]});
  // Without this mark the request for vp9 further down would come back as a codec that still has
  // to be published.
  ASSERT_TRUE(ModelTestAccess::MarkBackupPublished(*pub));
  EXPECT_FALSE(ModelTestAccess::MarkBackupPublished(*pub)) << "announced once";
  EXPECT_FALSE(pub->IsSubscribed()) << "a simulcast publication holds no single track";
  EXPECT_EQ(pub->GetSimulcastTrack(pb::MEDIUM), layers[pb::MEDIUM]);
  EXPECT_FALSE(pub->TrackLocal());

  auto muted = [](const auto& m) {
    std::string s;
    for (const auto& [q, t] : m) s += t->isMuted() ? "M" : "-";
    return s;
  };
  pub->SetMuted(true);
  EXPECT_EQ(muted(layers), "MMM");
  EXPECT_EQ(muted(backups), "MMM");

  // Subscribers need only the low layer, of both codecs.
  google::protobuf::RepeatedPtrField<pb::SubscribedCodec> want;
  // Codec names come without the "video/" prefix and in lower case, and still have to match tracks
  // made with "video/VP8" and "video/VP9".
  for (std::string codec : {"vp8", "vp9"}) {
    auto* c = want.Add();
    c->set_codec(codec);
    for (auto q : {pb::LOW, pb::MEDIUM, pb::HIGH}) {
      auto* sq = c->add_qualities();
      sq->set_quality(q);
      sq->set_enabled(q == pb::LOW);
    }
  }
  EXPECT_TRUE(ModelTestAccess::CodecsQuality(*pub, want).empty());
  EXPECT_EQ(muted(layers), "MMM") << "a muted publication sends no layer";
  // The layer choice arrived while muted and was remembered: unmuting opens the low layer of both
  // codecs and leaves the other two muted.
  pub->SetMuted(false);
  EXPECT_EQ(muted(layers), "-MM");  // LOW, MEDIUM, HIGH
  EXPECT_EQ(muted(backups), "-MM");
}

// Eight threads make 200 calls each, half of the threads starting with mute and half with unmute,
// so calls collide. How many of the 1600 are changes depends on scheduling, so the test checks
// what holds for any interleaving: requests alternate, and the last one equals the final state.
// That would break if another thread's change could slip in between a change and its send.
TEST(LocalTrackPublicationTest, ConcurrentMutesReachTheServerInTheOrderTheyHappened) {
  auto e = RecordingEngine::Make();
  auto pub = Published(e, VP8Track());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([pub, t] {
      for (int i = 0; i < 200; ++i) pub->SetMuted((i + t) % 2 == 0);
    });
  }
  for (auto& t : threads) t.join();
  auto mutes = Mutes(e);
  ASSERT_FALSE(mutes.empty());
  for (size_t i = 1; i < mutes.size(); ++i) {
    ASSERT_NE(mutes[i].muted(), mutes[i - 1].muted()) << "each request is a change, " << i;
  }
  EXPECT_EQ(mutes.back().muted(), pub->IsMuted()) << "the server ends where the publication is";
}

// This track is not a LocalTrack, so the publication has to reach it through GetMuteFunc and
// Close. The recorded values show that both directions of the mute are passed on, in order.
TEST(LocalTrackPublicationTest, ForeignTracksAreMutedAndClosedThroughTheirHooks) {
  auto e = RecordingEngine::Make();
  auto foreign = std::make_shared<ForeignTrack>();
  auto pub = Published(e, foreign);
  pub->SetMuted(true);
  pub->SetMuted(false);
  EXPECT_EQ(foreign->mutes, (std::vector<bool>{true, false}));
  pub->CloseTrack();
  EXPECT_EQ(foreign->closes, 1);
  EXPECT_FALSE(std::dynamic_pointer_cast<LocalTrack>(pub->Track()));
  pub->SimulateDisconnection(std::chrono::seconds(1));  // not a LocalTrack: no effect
}

TEST(LocalTrackPublicationTest, SubscribedCodecRequests) {
  auto log = std::make_shared<core::MemoryLogSink>();
  auto e = RecordingEngine::Make();
  auto single = NewLocalTrackPublication(TrackKindVideo, VP8Track(), {}, e.engine, core::Logger(log));
  single->updateInfo(VideoInfo("TR_s"));

  auto codec = [](std::string name, bool enabled) {
    google::protobuf::RepeatedPtrField<pb::SubscribedCodec> r;
    auto* c = r.Add();
    c->set_codec(std::move(name));
    auto* q = c->add_qualities();
    q->set_quality(pb::HIGH);
    q->set_enabled(enabled);
    return r;
  };
  EXPECT_TRUE(ModelTestAccess::CodecsQuality(*single, codec("vp8", true)).empty())
      << "the primary codec of a single track changes nothing";
  EXPECT_TRUE(ModelTestAccess::CodecsQuality(*single, codec("vp9", true)).empty());
  // One line for two requests: vp8 is the track's own codec and logs nothing, while vp9 has no
  // backup track yet.
  EXPECT_EQ(log->Find("subscriber requested backup codec but no track found").size(), 1u);

  ModelTestAccess::SetBackup(*single, VP8Track(std::nullopt, "video/VP9"));
  EXPECT_TRUE(ModelTestAccess::CodecsQuality(*single, codec("vp9", false)).empty())
      << "no enabled quality, nothing to publish";
  // Returns the codecs the caller still has to publish. Asking does not mark them as published;
  // MarkBackupPublished does, and after it the same request returns nothing.
  EXPECT_EQ(ModelTestAccess::CodecsQuality(*single, codec("vp9", true)), std::vector<std::string>{"vp9"});
  ModelTestAccess::MarkBackupPublished(*single);
  EXPECT_TRUE(ModelTestAccess::CodecsQuality(*single, codec("vp9", true)).empty());

  google::protobuf::RepeatedPtrField<pb::SubscribedAudioCodec> audio;
  audio.Add()->set_codec("red");
  audio.Mutable(0)->set_enabled(true);
  // This publication has neither a track nor a backup, so the enabled red request ends in a log
  // line with its own wording, counted apart from the video one.
  auto mic = NewLocalTrackPublication(TrackKindAudio, nullptr, {}, e.engine, core::Logger(log));
  EXPECT_TRUE(ModelTestAccess::AudioCodecs(*mic, audio).empty());
  EXPECT_EQ(log->Find("subscriber requested backup codec but no backup codec track found").size(), 1u);
}

TEST(LocalTrackPublicationTest, UnpublishRemovesTheSendersOfItsTracksOnly) {
  PCTransportParams p;
  p.IsSender = true;
  p.LocalAddresses = {"127.0.0.1"};
  auto t = NewPCTransport(std::move(p));
  ASSERT_TRUE(t);
  auto pc = (*t)->PeerConnection();
  // Both tracks have the same codec, so removal has to go by the track itself; matching by codec
  // would take the other one away too.
  auto mine = VP8Track();
  auto other = VP8Track();
  ASSERT_TRUE(pc->AddTrack(mine));
  ASSERT_TRUE(pc->AddTrack(other));

  auto e = RecordingEngine::Make();
  auto pub = Published(e, mine);
  EXPECT_FALSE(ModelTestAccess::Unpublish(*pub, *t));
  std::vector<std::shared_ptr<webrtc::TrackLocal>> left;
  for (const auto& s : pc->GetSenders()) {
    // Removing a track can leave its sender in the list without a track, so empty ones are
    // skipped.
    if (auto tr = s->Track()) left.push_back(tr);
  }
  EXPECT_EQ(left, (std::vector<std::shared_ptr<webrtc::TrackLocal>>{other}));
  EXPECT_FALSE(ModelTestAccess::Unpublish(*pub, *t)) << "nothing left to remove is no error";
  (*t)->Close();
}

// Name and options come from the caller at once. SID, Source and TrackInfo come from the server's
// info, so Source is UNKNOWN here even though the options say CAMERA.
TEST(LocalTrackPublicationTest, BeforeConfirmationTheServerFieldsAreEmpty) {
  auto e = RecordingEngine::Make();
  TrackPublicationOptions opts{.Name = "cam", .Source = pb::CAMERA};
  auto pub = NewLocalTrackPublication(TrackKindVideo, VP8Track(), opts, e.engine, core::Logger());
  EXPECT_EQ(pub->SID(), "");
  EXPECT_EQ(pub->Name(), "cam");
  EXPECT_EQ(pub->Source(), pb::UNKNOWN);
  EXPECT_FALSE(pub->TrackInfo());
  EXPECT_EQ(pub->PublicationOptions().Source, pb::CAMERA);
  EXPECT_FALSE(pub->GetSimulcastTrack(pb::HIGH));
}

}  // namespace
}  // namespace ruzodoz
