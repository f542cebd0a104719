// Our peer connection against GStreamer's webrtcbin, an independent WebRTC implementation, on
// 127.0.0.1: VP8 frames from us are depayloaded by GStreamer, and data-channel messages go both
// ways, with either side offering. webrtcbin takes a simulcast offer but receives no simulcast,
// so it gets the first layer only.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>
#include <nice/agent.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "core/channel.h"
#include "testing/ivf_maker.h"
#include "webrtc/codec/payloaders.h"
#include "webrtc/pc/peer_connection.h"
#include "webrtc/rtp/packetizer.h"

namespace webrtc {
namespace {

using namespace std::chrono_literals;

// A GstPromise whose reply is awaited with a bound.
class Promise {
 public:
  // The change function owns a heap copy of the shared_ptr, so a reply that comes after Wait gave
  // up and this object is gone still finds a live channel. The destroy notify deletes that copy.
  // Room for one value is enough, since a promise is settled once.
  Promise() : ch_(std::make_shared<core::Channel<int>>(1)) {
    auto* ch = new std::shared_ptr<core::Channel<int>>(ch_);
    p_ = gst_promise_new_with_change_func(
        [](GstPromise*, gpointer data) {
          (*static_cast<std::shared_ptr<core::Channel<int>>*>(data))->TrySend(1);
        },
        ch, [](gpointer data) { delete static_cast<std::shared_ptr<core::Channel<int>>*>(data); });
  }
  ~Promise() { gst_promise_unref(p_); }
  GstPromise* get() { return p_; }
  // The reply, or null after the bound.
  const GstStructure* Wait() {
    if (!ch_->ReceiveFor(10s)) return nullptr;
    // The structure belongs to the promise, so callers must finish reading it while this Promise
    // is in scope.
    return gst_promise_get_reply(p_);
  }

 private:
  std::shared_ptr<core::Channel<int>> ch_;
  GstPromise* p_;
};

// What the test thread and GStreamer's threads share. Frames and messages cross over through the
// channels, and mu guards the data channel pointer. The callbacks hold a raw pointer to this
// struct, so it has to outlive the running pipeline.
struct Gst {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  core::Channel<std::vector<uint8_t>> frames{4096};
  core::Channel<std::string> messages{64};
  std::mutex mu;
  // Holds a reference of its own, taken in WatchChannel and given back in TearDown.
  GstWebRTCDataChannel* channel = nullptr;
  std::function<void(guint, std::string)> onCandidate;
};

// Called through the sink's new-sample signal. The pulled sample is ours to unref, and null means
// the stream ended or the sink was stopped.
void OnSample(GstElement* sink, Gst* g) {
  GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
  if (!sample) return;
  GstBuffer* buf = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
    // The bytes are copied out because the mapped memory may not be touched after the unmap below.
    g->frames.TrySend(std::vector<uint8_t>(map.data, map.data + map.size));
    gst_buffer_unmap(buf, &map);
  }
  gst_sample_unref(sample);
}

// Called when webrtcbin gets a new pad. For a received stream it hangs a depayloader and an
// appsink on the pad, so whole VP8 frames rather than RTP packets reach OnSample.
void OnPadAdded(GstElement*, GstPad* pad, Gst* g) {
  // The signal also fires for pads that take media in, and those have nothing to read.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstElement* depay = gst_element_factory_make("rtpvp8depay", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  // An appsink emits no signals unless told to. Without sync it hands frames over as they come
  // instead of waiting for their timestamps on the pipeline clock.
  g_object_set(sink, "emit-signals", TRUE, "sync", FALSE, nullptr);
  g_signal_connect(sink, "new-sample", G_CALLBACK(+[](GstElement* s, gpointer d) -> GstFlowReturn {
                     OnSample(s, static_cast<Gst*>(d));
                     return GST_FLOW_OK;
                   }),
                   g);
  gst_bin_add_many(GST_BIN(g->pipeline), depay, sink, nullptr);
  gst_element_link(depay, sink);
  // Elements added to a running pipeline start out stopped. Both are brought to the pipeline's
  // state before the pad is linked, so the first buffer finds them ready to take it.
  gst_element_sync_state_with_parent(depay);
  gst_element_sync_state_with_parent(sink);
  GstPad* sinkpad = gst_element_get_static_pad(depay, "sink");
  gst_pad_link(pad, sinkpad);
  gst_object_unref(sinkpad);
}

// Makes ch the channel that ExpectMessagesBothWays sends on, and routes its text messages into
// g->messages. It takes its own reference, so the caller keeps and releases the one it has.
void WatchChannel(Gst* g, GstWebRTCDataChannel* ch) {
  {
    std::lock_guard lock(g->mu);
    if (g->channel) g_object_unref(g->channel);
    g->channel = GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch));
  }
  g_signal_connect(ch, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* s, gpointer d) {
                     // GStreamer can report a null string, which std::string can't be built from;
                     // it is passed on as an empty message.
                     static_cast<Gst*>(d)->messages.TrySend(s ? s : "");
                   }),
                   g);
}

// Holds both ends in one process: g_ is webrtcbin's side and pc_ ours. Candidates flow by callback
// from SetUp on, while each test carries the descriptions across by hand. A test must call
// RemoteApplied once pc_ has its remote description, or webrtcbin's early candidates stay queued.
class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    g_.pipeline = gst_pipeline_new("interop");
    g_.webrtc = gst_element_factory_make("webrtcbin", "w");
    ASSERT_TRUE(g_.webrtc) << "webrtcbin is missing (gstreamer1.0-plugins-bad, gstreamer1.0-nice)";
    gst_util_set_object_arg(G_OBJECT(g_.webrtc), "bundle-policy", "max-bundle");
    gst_bin_add(GST_BIN(g_.pipeline), g_.webrtc);
    // The bin took over the floating reference just above. This second one keeps g_.webrtc valid
    // by itself until TearDown drops it.
    gst_object_ref(g_.webrtc);
    // Gather on loopback only: libnice then uses just the addresses it is given.
    GObject* ice = nullptr;
    // Reading an object property yields a new reference, hence the two unrefs once the address is
    // set.
    g_object_get(g_.webrtc, "ice-agent", &ice, nullptr);
    ASSERT_TRUE(ice);
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    ASSERT_TRUE(agent);
    NiceAddress addr;
    nice_address_init(&addr);
    ASSERT_TRUE(nice_address_set_from_string(&addr, "127.0.0.1"));
    // This has to come before webrtcbin gets a local description, because that starts the
    // gathering.
    nice_agent_add_local_address(agent, &addr);
    g_object_unref(agent);
    g_object_unref(ice);
    g_signal_connect(g_.webrtc, "pad-added", G_CALLBACK(OnPadAdded), &g_);
    g_signal_connect(g_.webrtc, "on-ice-candidate",
                     G_CALLBACK(+[](GstElement*, guint mline, gchar* cand, gpointer d) {
                       auto* g = static_cast<Gst*>(d);
                       if (g->onCandidate) g->onCandidate(mline, cand);
                     }),
                     &g_);
    g_signal_connect(g_.webrtc, "on-data-channel",
                     G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* ch, gpointer d) {
                       WatchChannel(static_cast<Gst*>(d), ch);
                     }),
                     &g_);
    // A state change may also finish later and report ASYNC, so only an outright failure is ruled
    // out. webrtcbin has to be out of its NULL state before it is asked for an offer or answer.
    ASSERT_NE(gst_element_set_state(g_.pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

    MediaEngine me;
    // Calls that return a core::Error are checked with ASSERT_FALSE, as an error is true when
    // something failed; calls that return a result are checked with ASSERT_TRUE.
    ASSERT_FALSE(me.RegisterDefaultCodecs());
    me.RegisterFeedback({"nack", ""}, RTPCodecType::kVideo);
    me.RegisterFeedback({"nack", "pli"}, RTPCodecType::kVideo);
    me.RegisterHeaderExtension({std::string(kSDESMidURI)}, RTPCodecType::kVideo);
    me.RegisterHeaderExtension({std::string(kSDESRTPStreamIDURI)}, RTPCodecType::kVideo);
    SettingEngine se;
    se.LocalAddresses = {"127.0.0.1"};
    se.SetDTLSRetransmissionInterval(100ms);
    auto pc = API(me, se, interceptor::Registry{}).NewPeerConnection(Configuration{});
    ASSERT_TRUE(pc);
    pc_ = *pc;
    // webrtcbin's candidates can come before our remote description.
    g_.onCandidate = [this](guint mline, std::string cand) {
      // The lock is kept through the call below. A candidate is thus either queued before
      // RemoteApplied empties the list or added after it, and none is lost between the two.
      std::lock_guard lock(candMu_);
      ICECandidateInit init{cand, std::nullopt, static_cast<uint16_t>(mline), std::nullopt};
      if (!remoteSet_) {
        pending_.push_back(init);
      } else {
        pc_->AddICECandidate(init);
      }
    };
    GstElement* w = g_.webrtc;
    // An empty candidate marks the end of gathering and has no text to pass on.
    pc_->OnICECandidate([w](std::optional<ICECandidate> c) {
      if (!c) return;
      // Index 0 serves for every candidate, since the sections are bundled and share one
      // transport.
      g_signal_emit_by_name(w, "add-ice-candidate", 0u, c->ToJSON().Candidate.c_str());
    });
    track_ = std::make_shared<TrackLocalStaticRTP>(
        RTPCodecCapability{"video/VP8", 90000, 0, "", {}}, "video", "interop");
    auto clip = ruzodoz::testmedia::MakeVP8IVF({.Width = 160, .Height = 120, .Fps = 30, .Frames = 30});
    ASSERT_TRUE(clip) << clip.error().Text();
    clip_ = clip->Frames;
  }

  void TearDown() override {
    if (pc_) pc_->Close();
    if (g_.pipeline) {
      // Going to NULL stops the streaming threads, so the references below are dropped when no pad
      // is delivering data any more.
      gst_element_set_state(g_.pipeline, GST_STATE_NULL);
      std::lock_guard lock(g_.mu);
      if (g_.channel) g_object_unref(g_.channel);
      gst_object_unref(g_.webrtc);
      gst_object_unref(g_.pipeline);
    }
  }

  // Sets the flag and hands over the queue under the same lock that the candidate callback takes.
  // Candidates that come later go straight to pc_.
  void RemoteApplied() {
    std::lock_guard lock(candMu_);
    remoteSet_ = true;
    for (const auto& c : pending_) pc_->AddICECandidate(c);
    pending_.clear();
  }

  // Sets a description on webrtcbin; false on error or timeout.
  bool GstSet(const char* signal, GstWebRTCSDPType type, const std::string& sdp) {
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK) return false;
    // The description takes over msg, so freeing the description below frees both.
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, msg);
    Promise p;
    g_signal_emit_by_name(g_.webrtc, signal, desc, p.get());
    const GstStructure* reply = p.Wait();
    gst_webrtc_session_description_free(desc);
    if (reply && gst_structure_has_field(reply, "error")) return false;
    return true;
  }

  // create-offer / create-answer on webrtcbin, set as its local description; the SDP text.
  std::string GstCreate(const char* signal, const char* field) {
    Promise p;
    // The null argument is the options structure, which both signals take and neither needs here.
    g_signal_emit_by_name(g_.webrtc, signal, nullptr, p.get());
    const GstStructure* reply = p.Wait();
    if (!reply) return "";
    GstWebRTCSessionDescription* desc = nullptr;
    // This hands out a copy, which is why it is freed below. When webrtcbin replies with an error
    // the field is absent and desc stays null, so the caller gets an empty string.
    gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    if (!desc) return "";
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    std::string sdp = text;
    g_free(text);
    // A promise is answered once, so the second request needs its own. Waiting for it means the
    // local description has been dealt with before the other side sees the text.
    Promise set;
    g_signal_emit_by_name(g_.webrtc, "set-local-description", desc, set.get());
    set.Wait();
    gst_webrtc_session_description_free(desc);
    return sdp;
  }

  // Sends the clip repeatedly until GStreamer has delivered `want` frames; every frame it
  // delivers must be one of ours, byte for byte.
  void ExpectFramesArrive(size_t want) {
    auto payloader = codec::NewPayloader("video/VP8");
    ASSERT_TRUE(payloader);
    auto packetizer = rtp::NewPacketizer(1200, 96, 1, *payloader, rtp::NewRandomSequencer(), 90000);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      // Ends by itself after 3000 frames, at least 15 seconds at 5 ms each, even if stop is never
      // set. One pass over the 30-frame clip takes about 150 ms, so a receiver that becomes ready
      // late soon gets the clip's first frame again, a key frame it can start from.
      for (size_t i = 0; !stop && i < 3000; ++i) {
        // 3000 ticks of the 90000 Hz clock are one frame at 30 fps. The frames are sent faster
        // than that, which doesn't matter to a sink that ignores timestamps.
        for (auto& p : packetizer->Packetize(clip_[i % clip_.size()], 3000)) track_->WriteRTP(p);
        std::this_thread::sleep_for(5ms);
      }
    });
    // Looking frames up by content makes the check independent of where in the clip delivery
    // starts and of frames lost on the way. Repeats of a frame count each time.
    std::set<std::vector<uint8_t>> ours(clip_.begin(), clip_.end());
    size_t got = 0, foreign = 0;
    while (got < want) {
      // The bound applies to each frame, not to the whole loop. A foreign frame doesn't count
      // towards want but doesn't end the loop either.
      auto f = g_.frames.ReceiveFor(10s);
      if (!f) break;
      if (ours.count(*f)) {
        ++got;
      } else {
        ++foreign;
      }
    }
    // The writer uses locals of this function by reference, so it is joined before anything can
    // return.
    stop = true;
    writer.join();
    EXPECT_GE(got, want);
    EXPECT_EQ(foreign, 0u);
    std::printf("interop: %zu VP8 frames depayloaded by GStreamer, all byte-identical\n", got);
  }

  void ExpectMessagesBothWays(const std::shared_ptr<DataChannel>& ours) {
    core::Channel<std::string> atUs(16);
    ours->OnMessage([&](const DataChannelMessage& m) {
      atUs.TrySend(std::string(m.data.begin(), m.data.end()));
    });
    // Polls for at most 500 times 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && ours->ReadyState() != DataChannelState::kOpen; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(ours->ReadyState(), DataChannelState::kOpen);
    ASSERT_FALSE(ours->SendText("hello from us"));
    EXPECT_EQ(g_.messages.ReceiveFor(10s), "hello from us");
    GstWebRTCDataChannel* ch = nullptr;
    // When we offer, webrtcbin's channel turns up on one of its own threads and may come later
    // than ours. The inner block lets go of the mutex before the sleep, so WatchChannel can take
    // it.
    for (int i = 0; i < 500 && !ch; ++i) {
      {
        std::lock_guard lock(g_.mu);
        ch = g_.channel;
      }
      if (!ch) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(ch);
    g_signal_emit_by_name(ch, "send-string", "hello from gstreamer");
    EXPECT_EQ(atUs.ReceiveFor(10s), "hello from gstreamer");
    // Removes the handler, which refers to atUs, before that local goes away.
    ours->OnMessage(nullptr);
  }

  Gst g_;
  std::shared_ptr<PeerConnection> pc_;
  std::shared_ptr<TrackLocalStaticRTP> track_;
  std::vector<std::vector<uint8_t>> clip_;
  // Guards remoteSet_ and pending_, which the candidate callback and the test thread both use.
  std::mutex candMu_;
  bool remoteSet_ = false;
  std::vector<ICECandidateInit> pending_;
};

TEST_F(Interop, WeOfferWebrtcbinAnswers) {
  // The track and the channel are added before the offer is made, so that one exchange covers
  // video and data.
  ASSERT_TRUE(pc_->AddTrack(track_));
  auto dc = pc_->CreateDataChannel("chat");
  ASSERT_TRUE(dc);
  auto offer = pc_->CreateOffer();
  ASSERT_TRUE(offer);
  ASSERT_FALSE(pc_->SetLocalDescription(*offer));
  ASSERT_TRUE(GstSet("set-remote-description", GST_WEBRTC_SDP_TYPE_OFFER, offer->SDP));
  std::string answer = GstCreate("create-answer", "answer");
  ASSERT_FALSE(answer.empty());
  ASSERT_FALSE(pc_->SetRemoteDescription({SDPType::kAnswer, answer})) << answer;
  RemoteApplied();
  ExpectFramesArrive(60);
  ExpectMessagesBothWays(*dc);
}

TEST_F(Interop, WebrtcbinOffersWeAnswer) {
  GstCaps* caps = gst_caps_from_string(
      "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000");
  GstWebRTCRTPTransceiver* trans = nullptr;
  // webrtcbin has no media of its own here. Asking for a receive-only video transceiver puts a
  // section in its offer that our track can answer.
  g_signal_emit_by_name(g_.webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY,
                        caps, &trans);
  gst_caps_unref(caps);
  ASSERT_TRUE(trans);
  gst_object_unref(trans);
  GstWebRTCDataChannel* gch = nullptr;
  g_signal_emit_by_name(g_.webrtc, "create-data-channel", "gstchat", nullptr, &gch);
  ASSERT_TRUE(gch);
  // The on-data-channel signal reports channels opened by the other side, so one that webrtcbin
  // creates itself has to be watched by hand.
  WatchChannel(&g_, gch);
  g_object_unref(gch);
  core::Channel<std::shared_ptr<DataChannel>> remoteChannel(1);
  // Set before the offer is applied, so the announcement of the channel can't be missed.
  pc_->OnDataChannel([&](std::shared_ptr<DataChannel> dc) { remoteChannel.TrySend(dc); });

  // The track has to be there before CreateAnswer, since a side with nothing to send can't answer
  // a receive-only section with sending.
  ASSERT_TRUE(pc_->AddTrack(track_));
  std::string offer = GstCreate("create-offer", "offer");
  ASSERT_FALSE(offer.empty());
  ASSERT_FALSE(pc_->SetRemoteDescription({SDPType::kOffer, offer})) << offer;
  RemoteApplied();
  auto answer = pc_->CreateAnswer();
  ASSERT_TRUE(answer);
  ASSERT_FALSE(pc_->SetLocalDescription(*answer));
  ASSERT_TRUE(GstSet("set-remote-description", GST_WEBRTC_SDP_TYPE_ANSWER, answer->SDP)) << answer->SDP;
  ExpectFramesArrive(60);
  auto dc = remoteChannel.ReceiveFor(10s);
  ASSERT_TRUE(dc);
  EXPECT_EQ((*dc)->Label(), "gstchat");
  ExpectMessagesBothWays(*dc);
}


TEST_F(Interop, WebrtcbinTakesOurSimulcastOfferAndGetsTheFirstLayer) {
  std::vector<std::shared_ptr<TrackLocalStaticRTP>> layers;
  std::vector<std::vector<std::vector<uint8_t>>> clips = {clip_};
  // With the first clip 160 wide, the layers are 160, 176 and 192 wide. Their frames differ in
  // bytes, so a received frame tells which layer it came from.
  for (int w : {176, 192}) {
    auto clip = ruzodoz::testmedia::MakeVP8IVF({.Width = w, .Height = 144, .Fps = 30, .Frames = 30});
    ASSERT_TRUE(clip) << clip.error().Text();
    clips.push_back(clip->Frames);
  }
  for (const char* rid : {"q", "h", "f"}) {
    layers.push_back(std::make_shared<TrackLocalStaticRTP>(RTPCodecCapability{"video/VP8", 90000, 0, "", {}},
                                                           "video", "interop", rid));
  }
  auto sender = pc_->AddTrack(layers[0]);
  ASSERT_TRUE(sender);
  ASSERT_FALSE((*sender)->AddEncoding(layers[1]));
  ASSERT_FALSE((*sender)->AddEncoding(layers[2]));
  auto offer = pc_->CreateOffer();
  ASSERT_TRUE(offer);
  // The order is the one jsep::Write gives: a rid line per layer in the order the encodings were
  // added, then one simulcast line with the layers parted by semicolons.
  EXPECT_NE(offer->SDP.find("a=rid:q send\r\na=rid:h send\r\na=rid:f send\r\na=simulcast:send q;h;f\r\n"),
            std::string::npos)
      << offer->SDP;
  ASSERT_FALSE(pc_->SetLocalDescription(*offer));
  ASSERT_TRUE(GstSet("set-remote-description", GST_WEBRTC_SDP_TYPE_OFFER, offer->SDP)) << offer->SDP;
  std::string answer = GstCreate("create-answer", "answer");
  ASSERT_FALSE(answer.empty());
  ASSERT_FALSE(pc_->SetRemoteDescription({SDPType::kAnswer, answer})) << answer;
  RemoteApplied();
  EXPECT_EQ(answer.find("a=simulcast"), std::string::npos) << "webrtcbin now takes simulcast: " << answer;
  // An answer without simulcast leaves just the first encoding bound to the connection.
  EXPECT_EQ(layers[0]->BindingCount(), 1u);
  EXPECT_EQ(layers[1]->BindingCount(), 0u);
  EXPECT_EQ(layers[2]->BindingCount(), 0u);

  std::vector<std::shared_ptr<rtp::Packetizer>> packetizers;
  for (size_t l = 0; l < layers.size(); ++l) {
    auto payloader = codec::NewPayloader("video/VP8");
    ASSERT_TRUE(payloader);
    packetizers.push_back(rtp::NewPacketizer(1200, 96, 1, *payloader, rtp::NewRandomSequencer(), 90000));
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (size_t i = 0; !stop && i < 3000; ++i) {
      // Every layer is written, including the two that aren't bound, so a packet of theirs that
      // got out would show up below as another frame.
      for (size_t l = 0; l < layers.size(); ++l) {
        for (auto& p : packetizers[l]->Packetize(clips[l][i % clips[l].size()], 3000)) layers[l]->WriteRTP(p);
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  std::set<std::vector<uint8_t>> first(clips[0].begin(), clips[0].end());
  size_t got = 0, other = 0;
  while (got < 60) {
    auto f = g_.frames.ReceiveFor(10s);
    if (!f) break;
    (first.count(*f) ? got : other)++;
  }
  stop = true;
  writer.join();
  EXPECT_GE(got, 60u);
  EXPECT_EQ(other, 0u) << "frames of a layer the answer did not take";
}

}  // namespace
}  // namespace webrtc
