// What a subscriber's copy of a forwarded track lets through, and when it asks the publisher
// for a key frame.
#include "devserver/down_track.h"

#include <gtest/gtest.h>

namespace ruzodoz::devserver {
namespace {

using namespace std::chrono_literals;

enum class Kind { kKeyStart, kKeyRest, kDelta };

// A VP8 packet: payload descriptor (S set on a frame's first packet), then VP8 data whose first
// byte is the frame tag; bit 0 clear marks a key frame.
webrtc::rtp::Packet VP8(Kind k) {
  webrtc::rtp::Packet p;
  p.payload = {static_cast<uint8_t>(k == Kind::kKeyRest ? 0x00 : 0x10),
               static_cast<uint8_t>(k == Kind::kDelta ? 0x11 : 0x10), 0x5A};
  return p;
}

// A VP9 packet: descriptor with B on a frame's first packet, then the frame header (marker 2,
// profile 0, frame type 0 for a key frame).
webrtc::rtp::Packet VP9(Kind k) {
  webrtc::rtp::Packet p;
  p.payload = {static_cast<uint8_t>(k == Kind::kKeyRest ? 0x00 : 0x08),
               static_cast<uint8_t>(k == Kind::kDelta ? 0x86 : 0x82), 0x5A};
  return p;
}

TEST(StartsKeyFrame, TellsAKeyFramesFirstPacketForVP8AndVP9Only) {
  struct Case {
    const char* name;
    const char* mime;
    webrtc::rtp::Packet packet;
    std::optional<bool> want;
  };
  webrtc::rtp::Packet empty;
  const Case cases[] = {
      {"VP8 key frame, first packet", "video/VP8", VP8(Kind::kKeyStart), true},
      {"VP8 key frame, a later packet", "video/VP8", VP8(Kind::kKeyRest), false},
      {"VP8 inter frame", "video/VP8", VP8(Kind::kDelta), false},
      {"VP8 without a payload", "video/vp8", empty, false},
      {"VP9 key frame, first packet", "video/VP9", VP9(Kind::kKeyStart), true},
      {"VP9 key frame, a later packet", "video/VP9", VP9(Kind::kKeyRest), false},
      {"VP9 inter frame", "video/VP9", VP9(Kind::kDelta), false},
      {"H.264 is not told apart", "video/H264", VP8(Kind::kKeyStart), std::nullopt},
      {"Opus is not told apart", "audio/opus", VP8(Kind::kKeyStart), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StartsKeyFrame(c.mime, c.packet), c.want);
  }
}

TEST(DownTrackGate, StartsVideoAtAKeyFrameOnceTheCopyCanCarryIt) {
  constexpr auto kI = DownTrackGate::kRequestInterval;
  struct Step {
    Kind kind;
    bool ready;
    std::chrono::milliseconds at;  // since the first step
    bool pass;
  };
  struct Case {
    const char* name;
    const char* mime;
    std::vector<Step> steps;
    int requests;
    bool gaveUp;
  };
  std::vector<Step> tooLong;
  for (int i = 0; i <= DownTrackGate::kMaxRequests; ++i) tooLong.push_back({Kind::kDelta, true, i * kI, false});
  tooLong.back().pass = true;
  tooLong.push_back({Kind::kDelta, true, DownTrackGate::kMaxRequests * kI + 1ms, true});
  const Case cases[] = {
      {"nothing goes out, and nothing is asked, before the copy can carry it", "video/VP8",
       {{Kind::kKeyStart, false, 0ms, false}, {Kind::kDelta, false, 10 * kI, false}}, 0, false},
      {"a key frame as the copy becomes ready goes out unasked, and all after it", "video/VP8",
       {{Kind::kKeyStart, false, 0ms, false}, {Kind::kKeyStart, true, 10ms, true},
        {Kind::kKeyRest, true, 20ms, true}, {Kind::kDelta, true, 30ms, true}},
       0, false},
      {"inter frames wait for the key frame asked for once the copy is ready", "video/VP8",
       {{Kind::kDelta, false, 0ms, false}, {Kind::kDelta, true, 10ms, false}, {Kind::kDelta, true, 100ms, false},
        {Kind::kKeyStart, true, 200ms, true}, {Kind::kKeyRest, true, 210ms, true}, {Kind::kDelta, true, 240ms, true}},
       1, false},
      {"the rest of a key frame does not start the copy", "video/VP8",
       {{Kind::kKeyRest, true, 0ms, false}, {Kind::kKeyStart, true, 30ms, true}}, 1, false},
      {"the request is made again every interval while no key frame comes", "video/VP9",
       {{Kind::kDelta, true, 0ms, false}, {Kind::kDelta, true, kI - 1ms, false}, {Kind::kDelta, true, kI, false},
        {Kind::kDelta, true, 2 * kI, false}, {Kind::kKeyStart, true, 2 * kI + 10ms, true}},
       3, false},
      {"after its last request goes unanswered the copy starts without a key frame", "video/VP8", tooLong,
       DownTrackGate::kMaxRequests, true},
      {"audio goes out once the copy can carry it, unasked", "audio/opus",
       {{Kind::kDelta, false, 0ms, false}, {Kind::kDelta, true, 10ms, true}, {Kind::kDelta, true, 20ms, true}}, 0,
       false},
      {"other video goes out once the copy can carry it, with one request", "video/H264",
       {{Kind::kDelta, false, 0ms, false}, {Kind::kDelta, true, 10ms, true}, {Kind::kDelta, true, 2 * kI, true}}, 1,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownTrackGate gate(c.mime);
    int asked = 0;
    const auto t0 = core::SteadyNow();
    const bool vp9 = std::string_view(c.mime) == "video/VP9";
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const auto& s = c.steps[i];
      EXPECT_EQ(gate.Pass(vp9 ? VP9(s.kind) : VP8(s.kind), s.ready, t0 + s.at, [&] { ++asked; }), s.pass);
    }
    EXPECT_EQ(asked, c.requests);
    EXPECT_EQ(gate.Requests(), c.requests);
    EXPECT_EQ(gate.GaveUp(), c.gaveUp);
  }
}

// What goes out, in order, when the packets around the key frame a copy starts at come reordered.
// The copy keeps the publisher's sequence numbers, so a packet sent after a later one still
// finds its place at the subscriber.
TEST(DownTrackGate, SendsTheKeyFramesPacketsThatCameBeforeItsFirst) {
  struct Step {
    Kind kind;
    uint16_t seq;
    int atMs;
    bool ready = true;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<uint16_t> out;
  };
  constexpr int kKeepMs = int(DownTrackGate::kKeepFor.count());
  constexpr auto kKeep = uint16_t(DownTrackGate::kKeep);
  // The rest of the key frame, then `others` packets held that are not of it, then its start.
  auto heldAmong = [](uint16_t others) {
    std::vector<Step> steps = {{Kind::kKeyRest, 1, 0}};
    for (uint16_t i = 0; i < others; ++i) steps.push_back({Kind::kDelta, uint16_t(60000 + i), 1});
    steps.push_back({Kind::kKeyStart, 0, 2});
    return steps;
  };
  const Case cases[] = {
      {"in order", {{Kind::kDelta, 9, 0}, {Kind::kKeyStart, 10, 1}, {Kind::kKeyRest, 11, 2}, {Kind::kDelta, 12, 3}},
       {10, 11, 12}},
      {"first two swapped", {{Kind::kKeyRest, 11, 0}, {Kind::kKeyStart, 10, 1}, {Kind::kDelta, 12, 2}}, {10, 11, 12}},
      {"the key frame's first packet arriving third",
       {{Kind::kKeyRest, 11, 0}, {Kind::kKeyRest, 12, 1}, {Kind::kKeyStart, 10, 2}, {Kind::kDelta, 13, 3}},
       {10, 11, 12, 13}},
      {"reordered across the wrap",
       {{Kind::kKeyRest, 0, 0}, {Kind::kKeyRest, 65535, 1}, {Kind::kKeyStart, 65534, 2}, {Kind::kDelta, 1, 3}},
       {65534, 65535, 0, 1}},
      {"held before the copy could carry it", {{Kind::kKeyRest, 11, 0, false}, {Kind::kKeyStart, 10, 1}}, {10, 11}},
      // Forwarded as it is: the subscriber tells it from the packets after it by its number.
      {"earlier than the key frame", {{Kind::kDelta, 8, 0}, {Kind::kKeyStart, 10, 1}, {Kind::kDelta, 9, 2}},
       {10, 9}},
      {"kept for its time", {{Kind::kKeyRest, 11, 0}, {Kind::kKeyStart, 10, kKeepMs - 1}}, {10, 11}},
      {"kept no longer than its time", {{Kind::kKeyRest, 11, 0}, {Kind::kKeyStart, 10, kKeepMs}}, {10}},
      {"kept among its count", heldAmong(kKeep - 1), {0, 1}},
      {"kept no more than its count", heldAmong(kKeep), {0}},
      {"as far after the start as it may be", {{Kind::kKeyRest, kKeep, 0}, {Kind::kKeyStart, 0, 1}}, {0, kKeep}},
      {"further after the start than it may be", {{Kind::kKeyRest, kKeep + 1, 0}, {Kind::kKeyStart, 0, 1}}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownTrackGate gate("video/VP8");
    const auto t0 = core::SteadyNow();
    std::vector<uint16_t> out;
    for (const auto& s : c.steps) {
      auto p = VP8(s.kind);
      p.header.sequenceNumber = s.seq;
      if (!gate.Pass(p, s.ready, t0 + std::chrono::milliseconds(s.atMs), [] {})) continue;
      out.push_back(s.seq);
      for (const auto& r : gate.TakeReleased()) out.push_back(r.header.sequenceNumber);
    }
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(gate.TakeReleased().empty());
  }
}

}  // namespace
}  // namespace ruzodoz::devserver
