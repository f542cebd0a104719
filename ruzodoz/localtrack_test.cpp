/*
 * These tests push samples and packets through a local track into fake bindings, whose recording
 * writers keep what arrives and when, and then check headers, payloads and pace. Some call
 * WriteSample or WriteRTP directly. Others let a writer task pull samples from a provider, which
 * starts once the track has both a binding and a provider, in whichever order the two arrive.
 * Since that task runs beside the test, its completion callback trips a fuse or fills a channel,
 * and most of these tests wait for that before they read the recorded packets. Tests without a
 * writer task need no such wait, as a write has reached the recorder when the call returns.
 */
#include "ruzodoz/localtrack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "core/channel.h"
#include "core/fuse.h"
#include "core/log.h"
#include "pkg/media/mediaio/byte_source.h"
#include "ruzodoz/localtrack_testutil.h"
#include "ruzodoz/readersampleprovider.h"
#include "testing/ivf_maker.h"
#include "utils/guid/guid.h"
#include "webrtc/codec/depacketizers.h"
#include "webrtc/codec/payloaders.h"
#include "webrtc/pc/peer_connection.h"
#include "webrtc/rtcp/packets.h"
#include "webrtc/rtp/extensions.h"

namespace ruzodoz {
namespace {

using namespace std::chrono_literals;
using namespace localtrack_testing;
using webrtc::rtp::Packet;

// The stack's transceiver is accepted as it is.
static_assert(requires(LocalTrack& t, std::shared_ptr<webrtc::RTPTransceiver> tr) { t.SetTransceiver(tr); });

// The peer connection owns its transceivers, whose senders hold their tracks: a track that held
// its transceiver would never be freed.
TEST(LocalTrackTest, TrackDoesNotKeepItsStackTransceiverAlive) {
  // Offers nothing but Mid(), which is enough for SetTransceiver to accept it, so ownership can be
  // tested without building a peer connection.
  struct StackTransceiver {
    std::string Mid() const { return "3"; }
  };
  auto t = MustTrack(Cap("video/VP8", 90000));
  auto tr = std::make_shared<StackTransceiver>();
  std::weak_ptr<StackTransceiver> weak = tr;
  t->SetTransceiver(tr);
  // The test gives up its own reference here, so the weak pointer expires only if the track kept
  // no shared one.
  tr.reset();
  EXPECT_TRUE(weak.expired());
}

// ---------------------------------------------------------------------------------------------
// Construction

TEST(LocalTrackTest, IDsRIDAndKind) {
  auto t = MustTrack(Cap("video/VP8", 90000));
  EXPECT_TRUE(guid::IsValid(t->ID(), guid::TrackPrefix)) << t->ID();
  EXPECT_TRUE(guid::IsValid(t->StreamID(), guid::StreamPrefix)) << t->StreamID();
  EXPECT_EQ(t->RID(), "");
  EXPECT_FALSE(t->IsBound());

  // A simulcast ID takes the place of both generated IDs, so tracks given the same one share their
  // track ID and stream ID.
  auto sim = MustTrack(Cap("video/VP8", 90000), {WithSimulcastID("TR_layered")});
  EXPECT_EQ(sim->ID(), "TR_layered");
  EXPECT_EQ(sim->StreamID(), "TR_layered");

  // OFF has no RID of its own and gives the empty string, the same as a track without a layer, yet
  // the layer itself is still stored on the track.
  const std::vector<std::pair<pb::VideoQuality, std::string>> rids = {
      {pb::LOW, "q"}, {pb::MEDIUM, "h"}, {pb::HIGH, "f"}, {pb::OFF, ""}};
  for (const auto& [q, want] : rids) {
    pb::VideoLayer layer;
    layer.set_quality(q);
    auto lt = MustTrack(Cap("video/VP8", 90000), {WithVideoLayer(layer)});
    EXPECT_EQ(lt->RID(), want) << pb::VideoQuality_Name(q);
    ASSERT_TRUE(lt->VideoLayer().has_value());
  }

  // The kind comes from the MIME type's prefix, and the match is case-sensitive: "Video/VP8"
  // counts as unknown although "video/H264" is video.
  const std::vector<std::pair<std::string, webrtc::RTPCodecType>> kinds = {
      {"audio/opus", webrtc::RTPCodecType::kAudio},
      {"video/H264", webrtc::RTPCodecType::kVideo},
      {"Video/VP8", webrtc::RTPCodecType::kUnknown},
      {"application/x-thing", webrtc::RTPCodecType::kUnknown}};
  for (const auto& [mime, kind] : kinds) {
    EXPECT_EQ(MustTrack(Cap(mime, 90000))->Kind(), kind) << mime;
  }
}

TEST(LocalTrackTest, SampleBeforeBindIsDropped) {
  auto t = MustTrack(Cap("video/VP8", 90000));
  // Writing with no binding is not an error: the sample is dropped and the caller sees success.
  EXPECT_FALSE(t->WriteSample(MakeSample(10ms)));
  auto ctx = MakeContext(t->Codec());
  ASSERT_TRUE(t->Bind(ctx));
  // The unbound sample set up no timing: a negative first duration is still refused.
  EXPECT_TRUE(core::Is(t->WriteSample(MakeSample(-1ns)), errInvalidDurationSample));
  // Neither the sample written before the bind nor the refused one reached the binding.
  EXPECT_EQ(ctx->writer->Count(), 0u);
}

// A bind that finds no payloader must undo whatever it had set up, because the caller gets an
// error and has no binding to unbind later.
TEST(LocalTrackTest, CodecWithoutPayloaderLeavesTrackUnbound) {
  auto t = MustTrack(Cap("video/x-nothing", 90000));
  auto ctx = MakeContext(t->Codec());
  auto r = t->Bind(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "the requested codec does not have a payloader");
  EXPECT_TRUE(core::Is(r.error(), webrtc::codec::ErrNoPayloader));
  EXPECT_FALSE(t->IsBound());
  // The static track must not keep writing to the binding that failed.
  Packet p;
  p.payload = {1, 2, 3};
  // With no binding left the packet goes nowhere and the write still reports success, so the count
  // below is what proves the failed binding was removed.
  EXPECT_FALSE(t->WriteRTP(p));
  EXPECT_EQ(ctx->writer->Count(), 0u);
}

// ---------------------------------------------------------------------------------------------
// WriteSample timing

struct Step {
  std::string what;
  std::chrono::nanoseconds duration{0};
  std::optional<std::chrono::milliseconds> at;  // time stamp relative to a fixed base
  // Stays 0 in the steps that do not exercise packet timestamps.
  uint32_t packetTimestamp = 0;
  uint16_t dropped = 0;
  // Set on the track before the write in each step, so a later step with false connects it again.
  bool disconnected = false;
  // An empty error means the write must succeed. A set one means it must fail with that error and
  // send no packet.
  core::Error want;
  // Against the last step that wrote packets: RTP timestamp and sequence-number advance.
  std::optional<uint32_t> tsStep;
  // Compared modulo 2^16, so an advance of 65536 is written as 0.
  std::optional<uint16_t> seqStep;
};

// The steps run in order on one track made for the case, so each step meets the timing state that
// the earlier ones left behind.
struct TimingCase {
  std::string name;
  std::vector<Step> steps;
};

// A packet's timestamp advances by the duration of the sample before it, cut down to whole ticks:
// 66666666 ns at 90 kHz is 5999.99994 ticks and gives 5999. Lost samples are charged at the sample
// duration too, so three dropped ones between two 500 ms samples give 4 x 45000 ticks and 4
// sequence numbers.
TEST(LocalTrackTest, WriteSampleTiming) {
  constexpr auto kHalf = 500ms;  // 45000 ticks at 90 kHz, exact in binary
  // Half the 32-bit range, the farthest a packet timestamp may jump ahead. From 1000 + 2^31, a
  // further 2^31 + 1 wraps round to 1001, which reads as a step back and is refused.
  const uint32_t k31 = 1u << 31;
  // The values follow the field order of Step: name, duration, time stamp, packet timestamp,
  // dropped count, disconnected, wanted error, timestamp step, sequence step. In the time stamp
  // case the last step moves 1000 ms, so 90000 ticks, although the sample before it lasted just
  // 500 ms. With 65535 dropped, the count plus one is 65536, which is 0 in 16 bits; the timestamp
  // advance of 65536 x 45000 = 2949120000 still fits in 32 bits.
  const std::vector<TimingCase> cases = {
      {"15 fps advances 5999 per frame",
       {{"f0", 66666666ns}, {"f1", 66666666ns, {}, 0, 0, false, {}, 5999, 1},
        {"f2", 66666666ns, {}, 0, 0, false, {}, 5999, 1}}},
      {"negative first duration keeps no timing base",
       {{"neg", -1ns, {}, 0, 0, false, errInvalidDurationSample},
        {"neg again", -5ms, {}, 0, 0, false, errInvalidDurationSample},
        {"ok", kHalf},
        {"next", kHalf, {}, 0, 0, false, {}, 45000, 1}}},
      {"time stamps: earlier is out of order, equal advances by the duration, a gap is skipped",
       {{"t1000", kHalf, 1000ms},
        {"t999", kHalf, 999ms, 0, 0, false, errOutOfOrderSample},
        {"t1000 again", kHalf, 1000ms, 0, 0, false, {}, 45000, 1},
        {"t2000", kHalf, 2000ms, 0, 0, false, {}, 90000, 1}}},
      {"packet timestamps: 2^31 ahead accepted, 2^31+1 out of order",
       {{"p1000", kHalf, {}, 1000},
        {"p+2^31", kHalf, {}, 1000 + k31, 0, false, {}, k31, 1},
        {"p+2^31+1", kHalf, {}, 1000 + k31 + k31 + 1, 0, false, errOutOfOrderSample}}},
      {"dropped packets consume sequence numbers and timestamp",
       {{"s1", kHalf},
        {"3 dropped", kHalf, {}, 0, 3, false, {}, 45000 + 3 * 45000, 4},
        {"s3", kHalf, {}, 0, 0, false, {}, 45000, 1}}},
      {"largest dropped count does not divide by zero",
       {{"s1", kHalf}, {"65535 dropped", kHalf, {}, 0, 65535, false, {}, 45000u + 65535u * 45000u, 0}}},
      {"zero duration shares the next sample's timestamp",
       {{"zero", 0ns}, {"s2", kHalf, {}, 0, 0, false, {}, 0, 1}, {"s3", kHalf, {}, 0, 0, false, {}, 45000, 1}}},
      {"disconnected consumes sequence numbers and sends nothing",
       {{"s1", kHalf},
        {"off1", kHalf, {}, 0, 0, true},
        {"off2", kHalf, {}, 0, 0, true},
        {"back", kHalf, {}, 0, 0, false, {}, 3 * 45000, 3}}},
  };

  // Fifty years of 365 days past the epoch, so a stamp such as base + 999 ms cannot be confused
  // with a default time point, which is the epoch itself.
  const auto base = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto t = MustTrack(Cap("video/VP8", 90000));
    auto ctx = MakeContext(t->Codec());
    ASSERT_TRUE(t->Bind(ctx));
    // Stays empty until a step sends a packet, so a first step that is refused has nothing to be
    // compared with.
    std::optional<Packet> last;
    for (const auto& st : tc.steps) {
      SCOPED_TRACE(st.what);
      auto s = MakeSample(st.duration);
      if (st.at) s.Timestamp = base + *st.at;
      s.PacketTimestamp = st.packetTimestamp;
      s.PrevDroppedPackets = st.dropped;
      t->setDisconnected(st.disconnected);
      // The recorder keeps the packets of earlier steps too, so the number written by this step is
      // found as a difference.
      const size_t before = ctx->writer->Count();
      auto err = t->WriteSample(s);
      if (st.want) {
        EXPECT_TRUE(core::Is(err, st.want)) << err.Text();
      } else {
        EXPECT_FALSE(err) << err.Text();
      }
      auto packets = ctx->writer->Snapshot();
      const size_t wrote = packets.size() - before;
      // Skipping the rest leaves `last` at the previous packet sent. That is why "back", after two
      // disconnected samples, expects three durations and three sequence numbers at once.
      if (st.want || st.disconnected) {
        EXPECT_EQ(wrote, 0u);
        continue;
      }
      // The samples are small enough for a single packet, which is therefore also the last of its
      // frame and must carry the marker.
      ASSERT_EQ(wrote, 1u);
      const Packet& p = packets.back().packet;
      EXPECT_TRUE(p.header.marker);
      // The payload type and SSRC are those MakeContext uses when it is given just a codec.
      EXPECT_EQ(p.header.payloadType, 96);
      EXPECT_EQ(p.header.ssrc, 0x11223344u);
      if (st.tsStep) {
        ASSERT_TRUE(last);
        EXPECT_EQ(static_cast<uint32_t>(p.header.timestamp - last->header.timestamp), *st.tsStep);
      }
      if (st.seqStep) {
        ASSERT_TRUE(last);
        // 16-bit operands are widened to int before the subtraction, so the cast is needed to wrap
        // again: 0 - 65535 is -65535 as an int and 1 after the cast.
        EXPECT_EQ(static_cast<uint16_t>(p.header.sequenceNumber - last->header.sequenceNumber), *st.seqStep);
      }
      last = p;
    }
  }
}

TEST(LocalTrackTest, FrameEncryptorFailureIsWrapped) {
  // Keeps its error in a field so the test can ask whether the returned error still leads back to
  // this very cause.
  struct Failing : FrameEncryptor {
    core::Result<std::vector<uint8_t>> EncryptFrame(std::span<const uint8_t>) override {
      return core::Fail(cause);
    }
    core::Error cause = core::Error::New("no key");
  };
  // Flips each bit and keeps the length, so the payload shows plainly whether encryption was
  // applied, and applied once.
  struct Xor : FrameEncryptor {
    core::Result<std::vector<uint8_t>> EncryptFrame(std::span<const uint8_t> d) override {
      std::vector<uint8_t> out(d.begin(), d.end());
      for (auto& b : out) b ^= 0xFF;
      return out;
    }
  };
  auto failing = std::make_shared<Failing>();
  auto t = MustTrack(Cap("audio/PCMU", 8000), {WithFrameEncryptor(failing)});
  auto ctx = MakeContext(t->Codec(), 1, {}, 0);
  ASSERT_TRUE(t->Bind(ctx));
  auto err = t->WriteSample(MakeSample(20ms));
  // The text gains a prefix while core::Is still finds the original error, so callers can both log
  // the failure and test for its cause.
  EXPECT_EQ(err.Text(), "frame encryption: no key");
  EXPECT_TRUE(core::Is(err, failing->cause));
  EXPECT_EQ(ctx->writer->Count(), 0u);

  // PCMU has no payload descriptor, so the bytes on the wire can be compared directly with the
  // encryptor's output: 0x42 becomes 0xBD.
  auto x = MustTrack(Cap("audio/PCMU", 8000), {WithFrameEncryptor(std::make_shared<Xor>())});
  auto ctx2 = MakeContext(x->Codec(), 2, {}, 0);
  ASSERT_TRUE(x->Bind(ctx2));
  ASSERT_FALSE(x->WriteSample(MakeSample(20ms, 4)));
  auto packets = ctx2->writer->Snapshot();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].packet.payload, std::vector<uint8_t>(4, 0x42 ^ 0xFF));
}

// ---------------------------------------------------------------------------------------------
// Header extensions

constexpr uint8_t kMidID = 3, kRidID = 4, kAudioLevelID = 1, kAbsID = 7;

// Plays the part of the negotiated extension list, and the IDs given here are the ones the packets
// must carry.
std::vector<webrtc::RTPHeaderExtensionParameter> SDESExtensions() {
  return {{std::string(webrtc::kSDESMidURI), kMidID}, {std::string(webrtc::kSDESRTPStreamIDURI), kRidID}};
}

std::string ExtText(const Packet& p, uint8_t id) {
  auto e = p.header.GetExtension(id);
  if (!e) return "<none>";
  return std::string(e->begin(), e->end());
}

// The mid and RID tell the receiver which stream an unknown SSRC belongs to. They go out until a
// receiver report names the SSRC, which shows that the receiver knows it, and stop from then on to
// save bytes.
TEST(LocalTrackTest, SDESUntilReceiverReportNamesSSRC) {
  pb::VideoLayer layer;
  layer.set_quality(pb::LOW);
  // Carries each parsed RTCP packet from the track's reader task to the test, which also lets the
  // test wait until a fed packet has been handled.
  core::Channel<webrtc::rtcp::Packet> seen(64);
  auto sink = std::make_shared<core::MemoryLogSink>();
  auto t = MustTrack(Cap("video/VP8", 90000),
                     {WithVideoLayer(layer), WithRTCPHandler([&seen](const webrtc::rtcp::Packet& p) { seen.TrySend(p); })});
  t->SetLogger(core::Logger(sink));
  t->SetTransceiver(std::make_shared<FixedMid>("0"));
  const uint32_t ssrc = 0xABCD0001;
  auto ctx = MakeContext(t->Codec(), ssrc, SDESExtensions());
  ASSERT_TRUE(t->Bind(ctx));

  // Expects exactly one new packet per sample. It uses EXPECT because GoogleTest's ASSERT macros
  // return without a value, which a lambda returning a Packet does not allow.
  auto writeOne = [&](const std::shared_ptr<FakeContext>& c) -> Packet {
    const size_t before = c->writer->Count();
    EXPECT_FALSE(t->WriteSample(MakeSample(33ms)));
    auto all = c->writer->Snapshot();
    EXPECT_EQ(all.size(), before + 1);
    return all.back().packet;
  };

  Packet p = writeOne(ctx);
  EXPECT_EQ(ExtText(p, kMidID), "0");
  EXPECT_EQ(ExtText(p, kRidID), "q");

  // A damaged compound and a report about another stream leave the extensions on.
  ctx->rtcp->Feed({0x81, 0xC9, 0x00});
  ctx->rtcp->Feed(ReceiverReportFor(ssrc + 1));
  // The damaged compound was fed first, so once this report has come through, the reader has
  // already dealt with both and the next write sees their combined effect.
  ASSERT_TRUE(seen.ReceiveFor(kWait).has_value());
  p = writeOne(ctx);
  EXPECT_EQ(ExtText(p, kMidID), "0");
  EXPECT_EQ(sink->Find("could not unmarshal rtcp").size(), 1u);

  // The reader kept going after the damaged packet: this report acknowledges the SSRC.
  ctx->rtcp->Feed(ReceiverReportFor(ssrc));
  // The next write follows directly, so the track must note the acknowledgement before it calls
  // the handler. In the other order the write could still carry the extensions.
  auto got = seen.ReceiveFor(kWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::holds_alternative<webrtc::rtcp::ReceiverReport>(*got));
  p = writeOne(ctx);
  EXPECT_EQ(ExtText(p, kMidID), "<none>");
  EXPECT_EQ(ExtText(p, kRidID), "<none>");

  // A new binding must be acknowledged afresh.
  ASSERT_FALSE(t->Unbind(ctx));
  auto ctx2 = MakeContext(t->Codec(), ssrc + 7, SDESExtensions());
  ASSERT_TRUE(t->Bind(ctx2));
  // The SSRC comes from the current binding and not from the track's first one.
  EXPECT_EQ(t->SSRC(), ssrc + 7);
  p = writeOne(ctx2);
  EXPECT_EQ(ExtText(p, kMidID), "0");
  EXPECT_EQ(ExtText(p, kRidID), "q");
}

// The extensions need both a RID and a mid that is not empty. Each case takes away one of them
// while the IDs stay negotiated, so a missing ID cannot be the cause.
TEST(LocalTrackTest, NoSDESWithoutRIDOrMid) {
  struct Case {
    std::string name;
    bool layer;
    std::optional<std::string> mid;  // none: no transceiver
  };
  const std::vector<Case> cases = {
      {"no RID", false, "0"}, {"empty mid", true, ""}, {"no transceiver", true, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LocalTrackOptions> opts;
    if (c.layer) {
      pb::VideoLayer layer;
      layer.set_quality(pb::HIGH);
      opts.push_back(WithVideoLayer(layer));
    }
    auto t = MustTrack(Cap("video/VP8", 90000), opts);
    if (c.mid) t->SetTransceiver(std::make_shared<FixedMid>(*c.mid));
    auto ctx = MakeContext(t->Codec(), 5, SDESExtensions());
    ASSERT_TRUE(t->Bind(ctx));
    ASSERT_FALSE(t->WriteSample(MakeSample(33ms)));
    // at() throws when nothing was written, where [] would read past the end of an empty vector.
    auto p = ctx->writer->Snapshot().at(0).packet;
    EXPECT_FALSE(p.header.GetExtension(kMidID));
    EXPECT_FALSE(p.header.GetExtension(kRidID));
  }
}

// The RID and the mid are still set during the second bind, so the cleared IDs are the one thing
// that keeps the extensions off.
TEST(LocalTrackTest, SDESExtensionIDsDoNotSurviveRebind) {
  pb::VideoLayer layer;
  layer.set_quality(pb::HIGH);
  auto t = MustTrack(Cap("video/VP8", 90000), {WithVideoLayer(layer)});
  t->SetTransceiver(std::make_shared<FixedMid>("1"));
  auto ctx = MakeContext(t->Codec(), 5, SDESExtensions());
  ASSERT_TRUE(t->Bind(ctx));
  ASSERT_FALSE(t->Unbind(ctx));
  // This session negotiated neither: the old IDs may name other extensions here.
  auto ctx2 = MakeContext(t->Codec(), 6, {});
  ASSERT_TRUE(t->Bind(ctx2));
  ASSERT_FALSE(t->WriteSample(MakeSample(33ms)));
  auto p = ctx2->writer->Snapshot().at(0).packet;
  // The header's extension flag covers every ID, so this also catches a value sent under an ID
  // other than the two old ones.
  EXPECT_FALSE(p.header.extension);
}

// The level takes seven bits of the extension byte and the voice-activity flag takes the eighth.
// So 127 is the largest level, and 128 would spill into the flag and is refused before a packet is
// sent.
TEST(LocalTrackTest, AudioLevelExtension) {
  auto t = MustTrack(Cap("audio/opus", 48000));
  auto ctx = MakeContext(t->Codec(), 9, {{std::string(webrtc::kAudioLevelURI), kAudioLevelID}}, 111);
  ASSERT_TRUE(t->Bind(ctx));
  struct Case {
    std::optional<uint8_t> level;
    bool ok;
  };
  // One track serves the whole list, so the accepted and refused levels share a binding. Without a
  // level the sample is sent as usual, just without the extension.
  for (const Case& c : std::vector<Case>{{10, true}, {127, true}, {std::nullopt, true}, {128, false}, {255, false}}) {
    SCOPED_TRACE(c.level ? std::to_string(*c.level) : "none");
    const size_t before = ctx->writer->Count();
    auto err = t->WriteSample(MakeSample(20ms), SampleWriteOptions{c.level});
    if (!c.ok) {
      EXPECT_TRUE(core::Is(err, webrtc::rtp::ErrAudioLevelOverflow)) << err.Text();
      EXPECT_EQ(ctx->writer->Count(), before);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    auto p = ctx->writer->Snapshot().back().packet;
    auto ext = p.header.GetExtension(kAudioLevelID);
    if (!c.level) {
      EXPECT_FALSE(ext);
      continue;
    }
    ASSERT_TRUE(ext);
    ASSERT_EQ(ext->size(), 1u);
    EXPECT_EQ((*ext)[0], *c.level);  // voice-activity bit clear
  }
}

// A write error ends the writer task instead of being skipped: of the five samples offered, the
// first fails on its level of 128 and the provider is not asked again.
TEST(LocalTrackTest, AudioLevelOverflowEndsWriter) {
  auto sink = std::make_shared<core::MemoryLogSink>();
  auto t = MustTrack(Cap("audio/opus", 48000));
  t->SetLogger(core::Logger(sink));
  auto ctx = MakeContext(t->Codec(), 9, {{std::string(webrtc::kAudioLevelURI), kAudioLevelID}}, 111);
  ASSERT_TRUE(t->Bind(ctx));
  auto provider = std::make_shared<ScriptedProvider>(Repeat(5, 1ms), 128);
  core::Fuse done;
  // The callback holds its own copy of the fuse, and copies share one state, so breaking it here
  // releases the wait below. The lambda is mutable because it changes that copy.
  ASSERT_FALSE(t->StartWrite(provider, [done]() mutable { done.Break(); }));
  ASSERT_TRUE(done.Wait(kWait));
  EXPECT_EQ(provider->calls.load(), 1u);
  auto lines = sink->Find("could not write sample");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].error, webrtc::rtp::ErrAudioLevelOverflow.Text());
  EXPECT_EQ(ctx->writer->Count(), 0u);
}

// A forwarded packet carries the ID its publisher negotiated, which may mean another extension to
// this receiver. The track therefore moves the value to the ID of its own binding, or removes it
// when the binding has none.
TEST(LocalTrackTest, AbsCaptureTimeRemapping) {
  struct Case {
    std::string name;
    // The ID set on the track for incoming packets; 0 leaves the remapping off.
    uint8_t incoming;
    uint8_t negotiated;  // 0: not negotiated
    // Where the test puts the value before the write, which in the last case is an ID the track
    // was told nothing about.
    uint8_t carriedUnder;
    uint8_t wantUnder;   // 0: removed
  };
  const std::vector<Case> cases = {
      {"moved to the negotiated ID", 5, kAbsID, 5, kAbsID},
      {"same ID left alone", kAbsID, kAbsID, kAbsID, kAbsID},
      {"not negotiated: dropped, not forwarded under a foreign ID", 5, 0, 5, 0},
      {"no incoming ID: packet untouched", 0, kAbsID, 5, 5},
  };
  const std::vector<uint8_t> value = webrtc::rtp::AbsCaptureTimeExtension{0x0102030405060708ull, {}}.Marshal();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = MustTrack(Cap("video/VP8", 90000));
    t->SetIncomingAbsCaptureTimeExtensionID(c.incoming);
    std::vector<webrtc::RTPHeaderExtensionParameter> exts;
    if (c.negotiated) exts.push_back({std::string(webrtc::kAbsCaptureTimeURI), c.negotiated});
    auto ctx = MakeContext(t->Codec(), 1, exts);
    ASSERT_TRUE(t->Bind(ctx));
    Packet p;
    p.payload = {1, 2, 3};
    ASSERT_FALSE(p.header.SetExtension(c.carriedUnder, value));
    ASSERT_FALSE(t->WriteRTP(p));
    auto out = ctx->writer->Snapshot().at(0).packet;
    // Both IDs are checked each time, so a value that was copied instead of moved fails too. When
    // `wantUnder` is 0 neither ID matches and both must be absent.
    for (uint8_t id : {uint8_t{5}, kAbsID}) {
      auto e = out.header.GetExtension(id);
      if (id == c.wantUnder) {
        ASSERT_TRUE(e) << int(id);
        EXPECT_EQ(std::vector<uint8_t>(e->begin(), e->end()), value);
      } else {
        EXPECT_FALSE(e) << int(id);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Writer task

TEST(LocalTrackTest, IVFFileTrackWritesPacedFrames) {
  constexpr int kFrames = 12;
  constexpr auto kFrameDuration = 66666666ns;
  auto clip = testmedia::MakeVP8IVF({.Frames = kFrames});
  ASSERT_TRUE(clip.has_value()) << clip.error().Text();
  core::Fuse done;
  auto track = NewLocalReaderTrack(
      mediaio::NewMemorySource(clip->File), "video/VP8",
      {ReaderTrackWithFrameDuration(kFrameDuration),
       [done](ReaderSampleProvider& p) { p.OnWriteComplete = [done]() mutable { done.Break(); }; }});
  ASSERT_TRUE(track.has_value());
  auto ctx = MakeContext((*track)->Codec(), 0x5EED);
  const auto beforeBind = core::SteadyNow();  // the writer's schedule starts no earlier
  ASSERT_TRUE((*track)->Bind(ctx));
  ASSERT_TRUE(done.Wait(kWait));
  EXPECT_TRUE((*track)->IsBound());  // the end of the file leaves the track bound

  auto written = ctx->writer->Snapshot();
  webrtc::codec::VP8FrameAssembler assembler;
  std::vector<webrtc::codec::VP8FrameAssembler::Frame> frames;
  std::vector<core::SteadyTime> frameStart;
  std::optional<uint32_t> lastTs;
  int prevPicture = -1;
  for (size_t i = 0; i < written.size(); ++i) {
    const auto& p = written[i].packet;
    EXPECT_EQ(p.header.payloadType, 96);
    EXPECT_EQ(p.header.ssrc, 0x5EEDu);
    EXPECT_LE(p.payload.size(), 1188u);
    if (i == 0) {
      // A start in the lower half of the 16-bit range leaves at least 32768 packets before the
      // sequence number wraps.
      EXPECT_LT(p.header.sequenceNumber, 32767);
    } else {
      EXPECT_EQ(p.header.sequenceNumber, static_cast<uint16_t>(written[i - 1].packet.header.sequenceNumber + 1));
    }
    // A new timestamp marks the start of a frame. This works because each frame here lasts 5999
    // ticks, so two neighbours never share one.
    if (!lastTs || *lastTs != p.header.timestamp) {
      if (lastTs) {
        EXPECT_EQ(p.header.timestamp - *lastTs, 5999u);
        EXPECT_TRUE(written[i - 1].packet.header.marker) << "frame must end with a marker";
      }
      lastTs = p.header.timestamp;
      frameStart.push_back(written[i].at);
      auto desc = webrtc::codec::VP8Packet::Unmarshal(p.payload);
      ASSERT_TRUE(desc.has_value());
      EXPECT_TRUE(desc->pictureID15);
      if (prevPicture >= 0) {
        // The picture ID has 15 bits, so the one after 32767 is 0.
        EXPECT_EQ(desc->pictureID, (prevPicture + 1) & 0x7FFF);
      }
      prevPicture = desc->pictureID;
    } else {
      EXPECT_FALSE(written[i - 1].packet.header.marker) << "marker only on a frame's last packet";
    }
    // The assembler gives back a frame with the packet that completes it and nothing for the
    // packets before.
    if (auto f = assembler.Push(p)) frames.push_back(std::move(*f));
  }
  EXPECT_TRUE(written.back().packet.header.marker);
  ASSERT_EQ(frames.size(), clip->Frames.size());
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].data, clip->Frames[i]) << "frame " << i;

  // Paced on the due times: frame k never leaves before k frame durations into the schedule,
  // and late ones do not push the later ones back (the slack covers a stalled, loaded run).
  ASSERT_EQ(frameStart.size(), static_cast<size_t>(kFrames));
  for (int k = 1; k < kFrames; ++k) {
    EXPECT_GE(frameStart[k] - beforeBind, k * kFrameDuration) << "frame " << k;
    EXPECT_LE(frameStart[k] - frameStart[0], k * kFrameDuration + 1500ms) << "frame " << k;
  }
}

TEST(LocalTrackTest, WavFileTrackSendsItsAudioData) {
  // fmt (18 bytes), an odd-sized chunk, then 400 bytes of mu-law data.
  std::vector<uint8_t> wav = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 18, 0, 0, 0,
                              7, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0, 1, 0, 8, 0, 0, 0,
                              'f', 'a', 'c', 't', 3, 0, 0, 0, 9, 9, 9, 0, 'd', 'a', 't', 'a', 0x90, 1, 0, 0};
  // The step of 7 repeats only after 256 bytes, so a lost, repeated or shifted 160-byte block
  // would not match.
  std::vector<uint8_t> data(400);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  wav.insert(wav.end(), data.begin(), data.end());
  const auto path = std::filesystem::temp_directory_path() / ("ltrack-" + guid::New("") + ".wav");
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(wav.data(), 1, wav.size(), f);
    std::fclose(f);
  }
  core::Fuse done;
  auto track = NewLocalFileTrack(path.string(), ReaderSampleProviderOption([done](ReaderSampleProvider& p) {
                                   p.OnWriteComplete = [done]() mutable { done.Break(); };
                                 }));
  // The file can go as soon as the track has opened it, because Linux keeps the data for an open
  // descriptor. Removing it before the check also cleans up when opening failed.
  std::filesystem::remove(path);
  ASSERT_TRUE(track.has_value()) << track.error().Text();
  EXPECT_EQ((*track)->Codec().MimeType, "audio/PCMU");
  auto ctx = MakeContext((*track)->Codec(), 8, {}, 0);
  ASSERT_TRUE((*track)->Bind(ctx));
  ASSERT_TRUE(done.Wait(kWait));
  auto w = ctx->writer->Snapshot();
  // At 8000 bytes a second, 20 ms is 160 bytes, so 400 bytes make packets of 160, 160 and 80. The
  // short last one must be sent as well.
  ASSERT_EQ(w.size(), 3u);
  std::vector<uint8_t> sent;
  for (const auto& x : w) sent.insert(sent.end(), x.packet.payload.begin(), x.packet.payload.end());
  EXPECT_EQ(sent, data);
  EXPECT_EQ(w[1].packet.header.timestamp - w[0].packet.header.timestamp, 160u);
  EXPECT_EQ(w[2].packet.header.timestamp - w[1].packet.header.timestamp, 160u);
}

TEST(LocalTrackTest, LateWriterCatchesUpWithoutResettingDueTime) {
  // Sample 1 comes a second late, past the whole schedule: the rest are all overdue then and go
  // at once. A due time reset after the stall would space them 100 ms apart, 800 ms in all.
  std::vector<ScriptedProvider::Item> items = Repeat(10, 100ms);
  items[1].delay = 1000ms;
  auto provider = std::make_shared<ScriptedProvider>(items);
  auto t = MustTrack(Cap("audio/PCMU", 8000));
  auto ctx = MakeContext(t->Codec(), 3, {}, 0);
  ASSERT_TRUE(t->Bind(ctx));
  core::Fuse done;
  const auto start = core::SteadyNow();
  ASSERT_FALSE(t->StartWrite(provider, [done]() mutable { done.Break(); }));
  ASSERT_TRUE(done.Wait(kWait));
  auto w = ctx->writer->Snapshot();
  ASSERT_EQ(w.size(), 10u);
  // Shows that the stall really took place; without it the limit on the next line would prove
  // nothing about catching up.
  EXPECT_GE(w.back().at - start, 1000ms);
  EXPECT_LT(w.back().at - w[1].at, 400ms);
  for (size_t i = 1; i < w.size(); ++i) {
    // Being late moves the sending times but not the RTP clock, which still advances 100 ms x 8 =
    // 800 ticks a packet.
    EXPECT_EQ(w[i].packet.header.timestamp - w[i - 1].packet.header.timestamp, 800u);
  }
}

TEST(LocalTrackTest, WriterTimestampsFollowDurations) {
  struct Case {
    std::string name;
    std::vector<std::chrono::nanoseconds> durations;
    std::vector<uint32_t> steps;  // RTP timestamp advance from each packet to the next
  };
  // Each step is the duration of the earlier packet's sample at 8 ticks per millisecond: 40 ms
  // gives 320 and 10 ms gives 80. The last duration shows in no step, since no packet follows it.
  const std::vector<Case> cases = {
      {"zero durations share the next sample's timestamp", {0ns, 0ns, 0ns, 20ms, 20ms}, {0, 0, 0, 160}},
      {"shorter and longer samples open no gaps", {40ms, 20ms, 10ms, 40ms, 20ms}, {320, 160, 80, 320}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScriptedProvider::Item> items;
    for (auto d : c.durations) items.push_back({d});
    auto provider = std::make_shared<ScriptedProvider>(items);
    auto t = MustTrack(Cap("audio/PCMU", 8000));
    auto ctx = MakeContext(t->Codec(), 3, {}, 0);
    ASSERT_TRUE(t->Bind(ctx));
    core::Fuse done;
    ASSERT_FALSE(t->StartWrite(provider, [done]() mutable { done.Break(); }));
    ASSERT_TRUE(done.Wait(kWait));
    auto w = ctx->writer->Snapshot();
    ASSERT_EQ(w.size(), c.durations.size());
    for (size_t i = 1; i < w.size(); ++i) {
      EXPECT_EQ(w[i].packet.header.timestamp - w[i - 1].packet.header.timestamp, c.steps[i - 1]) << i;
    }
  }
}

TEST(LocalTrackTest, MutedWriterKeepsPace) {
  std::shared_ptr<LocalTrack> t = MustTrack(Cap("audio/PCMU", 8000));
  // The track holds the provider, which holds these callbacks. A shared pointer in them would
  // close a cycle and keep the track alive for good.
  std::weak_ptr<LocalTrack> weak = t;
  std::vector<ScriptedProvider::Item> items = Repeat(7, 50ms);
  // The hook runs before its sample is handed over, so sample 2 is already muted and sample 5 is
  // already heard.
  items[2].before = [weak] { weak.lock()->setMuted(true); };
  items[5].before = [weak] { weak.lock()->setMuted(false); };
  auto provider = std::make_shared<ScriptedProvider>(items);
  auto ctx = MakeContext(t->Codec(), 3, {}, 0);
  ASSERT_TRUE(t->Bind(ctx));
  core::Fuse done;
  const auto start = core::SteadyNow();
  ASSERT_FALSE(t->StartWrite(provider, [done]() mutable { done.Break(); }));
  ASSERT_TRUE(done.Wait(kWait));
  // Seven samples and the call that finds the end.
  EXPECT_EQ(provider->calls.load(), 8u);  // every sample consumed, muted or not
  auto w = ctx->writer->Snapshot();
  ASSERT_EQ(w.size(), 4u);  // samples 0, 1, 5, 6
  // Three muted samples: the next one is (3 + 1) x 400 ticks on, as if they had been sent.
  EXPECT_EQ(w[2].packet.header.timestamp - w[1].packet.header.timestamp, 1600u);
  EXPECT_EQ(w[3].packet.header.timestamp - w[2].packet.header.timestamp, 400u);
  // Muted samples use no sequence numbers, unlike disconnected ones, so the receiver sees a pause
  // and not three lost packets.
  EXPECT_EQ(static_cast<uint16_t>(w[2].packet.header.sequenceNumber - w[1].packet.header.sequenceNumber), 1);
  EXPECT_GE(w[2].at - start, 250ms);  // sample 5 is due five durations into the schedule
}

// Attaching to an unbound track just stores the provider, and its OnBind waits for the bind. On a
// bound track OnBind runs at once, and its failure comes back from StartWrite.
TEST(LocalTrackTest, StartWriteAttachProtocol) {
  auto t = MustTrack(Cap("audio/PCMU", 8000));
  auto a = std::make_shared<ScriptedProvider>(Repeat(2, 0ns));
  core::Fuse aDone;
  // Unbound: only attached.
  ASSERT_FALSE(t->StartWrite(a, [aDone]() mutable { aDone.Break(); }));
  EXPECT_EQ(a->binds.load(), 0);
  auto ctx = MakeContext(t->Codec(), 3, {}, 0);
  ASSERT_TRUE(t->Bind(ctx));
  ASSERT_TRUE(aDone.Wait(kWait));
  EXPECT_EQ(a->binds.load(), 1);
  // Two samples and the call that reports the end.
  EXPECT_EQ(a->calls.load(), 3u);

  // The same provider again changes nothing, even though its writer has ended.
  core::Fuse again;
  ASSERT_FALSE(t->StartWrite(a, [again]() mutable { again.Break(); }));
  // The wait is meant to time out: the second callback is never called, because the attached
  // provider is recognised as the same one.
  EXPECT_FALSE(again.Wait(200ms));
  EXPECT_EQ(a->calls.load(), 3u);
  EXPECT_EQ(a->binds.load(), 1);

  // A provider whose OnBind fails is not attached; the old one keeps its place.
  auto bad = std::make_shared<ScriptedProvider>(Repeat(2, 0ns));
  bad->bindErr = core::Error::New("cannot open");
  auto err = t->StartWrite(bad, nullptr);
  EXPECT_EQ(err.Text(), "cannot open");
  // The old provider has already been told to unbind by the time the new one fails, even though it
  // stays attached.
  EXPECT_EQ(a->unbinds.load(), 1);

  // A different provider on a bound track: the old one is told, the new one written.
  auto b = std::make_shared<ScriptedProvider>(Repeat(3, 0ns));
  core::Fuse bDone;
  ASSERT_FALSE(t->StartWrite(b, [bDone]() mutable { bDone.Break(); }));
  ASSERT_TRUE(bDone.Wait(kWait));
  // It is told a second time, which shows that it was still the attached provider after the failed
  // attempt.
  EXPECT_EQ(a->unbinds.load(), 2);
  EXPECT_EQ(b->binds.load(), 1);
  // Two packets from the first provider and three from this one, as the provider that failed was
  // never read.
  EXPECT_EQ(ctx->writer->Count(), 5u);
  EXPECT_EQ(bad->calls.load(), 0u);

  // Detaching stops the running writer.
  auto endless = std::make_shared<ScriptedProvider>(Repeat(100000, 5ms));
  core::Fuse endlessDone;
  ASSERT_FALSE(t->StartWrite(endless, [endlessDone]() mutable { endlessDone.Break(); }));
  // Five packets are there already, so the seventh shows that the endless writer is running and
  // has sent two.
  ASSERT_TRUE(ctx->writer->WaitForCount(7));
  // A null provider detaches the current one without putting another in its place. The completion
  // callback must still run, or a caller waiting for the writer would hang.
  ASSERT_FALSE(t->StartWrite(nullptr, nullptr));
  ASSERT_TRUE(endlessDone.Wait(kWait));
  EXPECT_EQ(b->unbinds.load(), 1);
}

TEST(LocalTrackTest, ProviderBindFailureKeepsBinding) {
  auto sink = std::make_shared<core::MemoryLogSink>();
  auto t = MustTrack(Cap("audio/PCMU", 8000));
  t->SetLogger(core::Logger(sink));
  auto p = std::make_shared<ScriptedProvider>(Repeat(2, 0ns));
  p->bindErr = core::Error::New("bad header");
  // Succeeds although the provider is bound to fail, since an unbound track does not call OnBind
  // yet.
  ASSERT_FALSE(t->StartWrite(p, nullptr));
  auto ctx = MakeContext(t->Codec(), 3, {}, 0);
  ASSERT_TRUE(t->Bind(ctx));  // the stack keeps this binding and will unbind it
  EXPECT_TRUE(t->IsBound());
  ASSERT_EQ(sink->Find("could not prepare sample provider").size(), 1u);
  std::this_thread::sleep_for(50ms);
  // A provider that could not be prepared must not be read, so no writer is started for it.
  EXPECT_EQ(p->calls.load(), 0u);
  // The binding is still good for samples written directly.
  ASSERT_FALSE(t->WriteSample(MakeSample(20ms)));
  EXPECT_EQ(ctx->writer->Count(), 1u);
}

TEST(LocalTrackTest, UnbindStopsWriterAndRebindContinuesFile) {
  constexpr int kFrames = 20;
  auto clip = testmedia::MakeVP8IVF({.Frames = kFrames});
  ASSERT_TRUE(clip.has_value());
  // A channel and not a fuse, because the callback runs once for each writer: first when the
  // unbind stops it, then again at the end of the file.
  core::Channel<int> completions(8);
  std::atomic<int> unbindHooks{0};
  auto track = NewLocalReaderTrack(mediaio::NewMemorySource(clip->File), "video/VP8",
                                   {ReaderTrackWithFrameDuration(30ms), [&completions](ReaderSampleProvider& p) {
                                      p.OnWriteComplete = [&completions] { completions.TrySend(1); };
                                    }});
  ASSERT_TRUE(track.has_value());
  auto t = *track;
  t->OnUnbind([&unbindHooks] { ++unbindHooks; });
  auto ctx1 = MakeContext(t->Codec(), 0x1111);
  ASSERT_TRUE(t->Bind(ctx1));
  ASSERT_TRUE(ctx1->writer->WaitForCount(3));
  ASSERT_FALSE(t->Unbind(ctx1));
  // The first writer must have ended before the packets of the first binding are read, or more
  // could still be added.
  ASSERT_TRUE(completions.ReceiveFor(kWait).has_value());
  EXPECT_FALSE(t->IsBound());

  // Finds a frame by its content, and gives -1 for data that matches no frame of the clip, which
  // the sequence checks then report.
  auto frameIndex = [&](const std::vector<uint8_t>& data) -> int {
    for (size_t i = 0; i < clip->Frames.size(); ++i) {
      if (clip->Frames[i] == data) return static_cast<int>(i);
    }
    return -1;
  };
  // Each call uses a new assembler, so packets of a frame cut by the unbind cannot be joined to
  // those of the next binding.
  auto framesOf = [&](const std::shared_ptr<FakeContext>& c) {
    webrtc::codec::VP8FrameAssembler a;
    std::vector<int> idx;
    for (const auto& w : c->writer->Snapshot()) {
      if (auto f = a.Push(w.packet)) idx.push_back(frameIndex(f->data));
    }
    return idx;
  };
  auto first = framesOf(ctx1);
  ASSERT_FALSE(first.empty());
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], static_cast<int>(i));

  auto ctx2 = MakeContext(t->Codec(), 0x2222);
  ASSERT_TRUE(t->Bind(ctx2));
  ASSERT_TRUE(completions.ReceiveFor(kWait).has_value());
  auto second = framesOf(ctx2);
  // A frame that was only partly sent does not count in `first`, since the assembler never
  // completed it, so the second binding begins with that same number.
  ASSERT_FALSE(second.empty());
  // The file goes on where it stopped; a frame in flight at the unbind comes first.
  EXPECT_EQ(second.front(), first.back() + 1);
  EXPECT_EQ(second.back(), kFrames - 1);
  for (size_t i = 1; i < second.size(); ++i) EXPECT_EQ(second[i], second[i - 1] + 1);
  for (const auto& w : ctx2->writer->Snapshot()) EXPECT_EQ(w.packet.header.ssrc, 0x2222u);
  // The hook need not have run when Unbind returns, so it is polled for up to a second instead of
  // being checked once.
  for (int i = 0; i < 100 && unbindHooks.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(unbindHooks.load(), 1);
}

// A source whose reads block until it is closed, like a pipe with no writer.
class BlockingSource : public mediaio::ByteSource {
 public:
  // Never delivers data. It notes that a reader has arrived, then sleeps until Close; a read that
  // begins after Close fails at once, because the closed flag stays set.
  core::Result<size_t> Read(std::span<uint8_t>) override {
    std::unique_lock lock(mu_);
    reading_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_; });
    return core::Fail(mediaio::ErrClosed);
  }
  core::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    // The reader and WaitReading share one condition variable but wait for different flags, so all
    // waiters are woken and each checks its own.
    cv_.notify_all();
    return {};
  }
  // False means the time ran out before any read began. The flag is never cleared, so a call after
  // the first read returns at once.
  bool WaitReading(core::Duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return reading_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool reading_ = false, closed_ = false;
};

TEST(LocalTrackTest, CloseWhileWriterReads) {
  auto src = std::make_shared<BlockingSource>();
  core::Fuse done;
  auto sink = std::make_shared<core::MemoryLogSink>();
  auto track = NewLocalReaderTrack(src, "video/H264", {[done](ReaderSampleProvider& p) {
                                     p.OnWriteComplete = [done]() mutable { done.Break(); };
                                   }});
  ASSERT_TRUE(track.has_value());
  (*track)->SetLogger(core::Logger(sink));
  auto ctx = MakeContext((*track)->Codec());
  ASSERT_TRUE((*track)->Bind(ctx));
  // Without this wait the close could come before the writer has started, and no read would then
  // be there to interrupt.
  ASSERT_TRUE(src->WaitReading(kWait));
  // Close has to reach the source while the writer is still inside Read. If it waited for the read
  // to finish first, neither would ever return.
  EXPECT_FALSE((*track)->Close());
  ASSERT_TRUE(done.Wait(kWait));
  auto lines = sink->Find("could not get sample from provider");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].error, mediaio::ErrClosed.Text());
  EXPECT_TRUE((*track)->IsBound());  // closing does not unbind
}

TEST(LocalTrackTest, CloseWhileWritingFileRepeatedly) {
  auto clip = testmedia::MakeVP8IVF({.Frames = 40});
  ASSERT_TRUE(clip.has_value());
  const auto path = std::filesystem::temp_directory_path() / ("ltrack-close-" + guid::New("") + ".ivf");
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(clip->File.data(), 1, clip->File.size(), f), clip->File.size());
    std::fclose(f);
  }
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    core::Fuse done;
    auto track = NewLocalFileTrack(path.string(), ReaderTrackWithFrameDuration(1ms),
                                   ReaderSampleProviderOption([done](ReaderSampleProvider& p) {
                                     p.OnWriteComplete = [done]() mutable { done.Break(); };
                                   }));
    ASSERT_TRUE(track.has_value()) << track.error().Text();
    (*track)->SetLogger(core::Logger(std::make_shared<core::MemoryLogSink>()));
    auto ctx = MakeContext((*track)->Codec());
    ASSERT_TRUE((*track)->Bind(ctx));
    // Closed while writing: a track closed before its writer starts never starts one (below).
    ASSERT_TRUE(ctx->writer->WaitForCount(1));
    // The extra 0 to 8 ms move the close to a different point of the 40 ms clip in each round,
    // such as during a read, a wait or a write.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * round));
    EXPECT_FALSE((*track)->Close());
    ASSERT_TRUE(done.Wait(kWait));
    // Counted after the writer reported its end, so any packet added during the sleep would have
    // come from a writer that outlived its own completion.
    const size_t sent = ctx->writer->Count();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ctx->writer->Count(), sent) << "nothing is written after the writer ended";
  }
  std::filesystem::remove(path);
}

TEST(LocalTrackTest, DroppedTrackEndsItsWriter) {
  auto provider = std::make_shared<ScriptedProvider>(Repeat(100000, 5ms));
  core::Fuse done;
  // Made outside the block so that the binding's recorder outlives the track and the writer never
  // loses its target.
  auto ctx = MakeContext(Cap("audio/PCMU", 8000), 3, {}, 0);
  {
    // The test holds no other reference, so the block's end leaves the track to be freed, provided
    // its own writer task does not keep it alive.
    auto t = MustTrack(Cap("audio/PCMU", 8000));
    ASSERT_TRUE(t->Bind(ctx));
    ASSERT_FALSE(t->StartWrite(provider, [done]() mutable { done.Break(); }));
    ASSERT_TRUE(ctx->writer->WaitForCount(2));
  }
  ASSERT_TRUE(done.Wait(kWait));
  // The full run of 100000 samples at 5 ms would take 500 seconds, so a lower count shows that the
  // writer stopped early and did not simply run out.
  EXPECT_LT(provider->calls.load(), 100000u);
}

}  // namespace
}  // namespace ruzodoz
