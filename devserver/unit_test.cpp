#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "devserver/join_params.h"
#include "devserver/recorder.h"
#include "devserver/settings.h"
#include "pkg/media/ivfreader/ivfreader.h"
#include "pkg/media/mediaio/byte_source.h"
#include "signalling/base64.h"
#include "signalling/signalling.h"

namespace ruzodoz::devserver {
namespace {

std::filesystem::path TempPath(const std::string& name) {
  return std::filesystem::temp_directory_path() /
         ("devserver-unit-" + std::to_string(::getpid()) + "-" + name);
}

TEST(JoinParams, QueryVariantFromTheClientsBuilder) {
  auto sig = signalling::NewSignalling({});
  signalling::ConnectParams cp;
  cp.AutoSubscribe = false;
  cp.Reconnect = true;
  cp.Attributes = std::map<std::string, std::string>{{"b", "2"}, {"a", "x y&z"}};
  auto q = sig->ConnectQueryParams("2.16.6", 17, cp, {}, {}, "PA_abc");
  ASSERT_TRUE(q) << q.error().Text();
  auto t = ParseTarget("/rtc?" + *q);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/rtc");
  auto j = ParseJoinParams(t->params);
  ASSERT_TRUE(j) << j.error().Text();
  EXPECT_FALSE(j->autoSubscribe);
  EXPECT_TRUE(j->reconnect);
  EXPECT_EQ(j->participantSID, "PA_abc");
  EXPECT_EQ(j->protocol, 17);
  EXPECT_EQ(j->version, "2.16.6");
  EXPECT_EQ(j->attributes, (std::map<std::string, std::string>{{"a", "x y&z"}, {"b", "2"}}));
  EXPECT_FALSE(j->joinRequest);
}

TEST(JoinParams, JoinRequestVariantFromTheClientsBuilder) {
  auto sig = signalling::NewSignallingJoinRequest({});
  signalling::ConnectParams cp;
  cp.AutoSubscribe = true;
  cp.Reconnect = true;
  cp.Metadata = "meta";
  pb::AddTrackRequest at;
  at.set_cid("c1");
  at.set_name("cam");
  auto q = sig->ConnectQueryParams("2.16.6", 17, cp, {at},
                                   {signalling::SDPType::kOffer, "v=0\r\n"}, "PA_x");
  ASSERT_TRUE(q);
  auto t = ParseTarget("/rtc?" + *q);
  ASSERT_TRUE(t);
  auto j = ParseJoinParams(t->params);
  ASSERT_TRUE(j) << j.error().Text();
  EXPECT_TRUE(j->joinRequest);
  EXPECT_TRUE(j->reconnect);
  EXPECT_EQ(j->participantSID, "PA_x");
  EXPECT_EQ(j->metadata, "meta");
  ASSERT_EQ(j->addTrackRequests.size(), 1u);
  EXPECT_EQ(j->addTrackRequests[0].cid(), "c1");
  ASSERT_TRUE(j->publisherOffer);
  EXPECT_EQ(j->publisherOffer->sdp(), "v=0\r\n");
}

TEST(JoinParams, MalformedInputIsAnError) {
  std::string notWrapped = signalling::Base64Encode("\xff\xff\xff", true, true);
  pb::WrappedJoinRequest w;
  w.set_compression(pb::WrappedJoinRequest::GZIP);
  w.set_join_request("not gzip at all");
  std::string badGzip;
  w.SerializeToString(&badGzip);
  struct Case {
    const char* name;
    std::string target;
  } cases[] = {
      {"bad percent escape", "/rtc?sid=%zz"},
      {"cut percent escape", "/rtc?sid=%4"},
      {"attributes not base64", "/rtc?attributes=***"},
      {"attributes not an object", "/rtc?attributes=" + signalling::Base64Encode("[1]", true, true)},
      {"attribute not a string", "/rtc?attributes=" + signalling::Base64Encode(R"({"a":1})", true, true)},
      {"protocol not a number", "/rtc?protocol=x"},
      {"join_request not a message", "/rtc?join_request=" + notWrapped},
      {"join_request not gzip", "/rtc?join_request=" + signalling::Base64Encode(badGzip, true, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = ParseTarget(c.target);
    if (!t) {
      EXPECT_TRUE(core::Is(t.error(), ErrBadQuery));
      continue;
    }
    auto j = ParseJoinParams(t->params);
    ASSERT_FALSE(j);
    EXPECT_TRUE(core::Is(j.error(), ErrBadQuery)) << j.error().Text();
  }
}

TEST(JoinParams, Base64BothAlphabets) {
  std::string data = "\xfb\xff\x00\x10 any bytes";
  for (bool urlSafe : {false, true}) {
    for (bool padded : {false, true}) {
      auto back = Base64Decode(signalling::Base64Encode(data, urlSafe, padded));
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, data);
    }
  }
  EXPECT_FALSE(Base64Decode("a"));
}

std::vector<uint8_t> KeyFrame(uint16_t w, uint16_t h, size_t size) {
  std::vector<uint8_t> f(size, 0x55);
  f[0] = 0x10;  // key frame
  f[3] = 0x9d;
  f[4] = 0x01;
  f[5] = 0x2a;
  f[6] = static_cast<uint8_t>(w);
  f[7] = static_cast<uint8_t>(w >> 8);
  f[8] = static_cast<uint8_t>(h);
  f[9] = static_cast<uint8_t>(h >> 8);
  return f;
}

TEST(IVFRecorder, WritesReadableFilesAsItGoes) {
  auto path = TempPath("rec.ivf").string();
  auto rec = IVFRecorder::Create(path);
  ASSERT_TRUE(rec) << rec.error().Text();
  std::vector<std::vector<uint8_t>> frames = {KeyFrame(640, 360, 100), {0x11, 1, 2, 3},
                                              {0x11, 4, 5}};
  // The RTP timestamp wraps between the second and the third frame.
  uint32_t ts[] = {0xffffe000u, 0xfffff000u, 0x00000800u};
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_FALSE((*rec)->WriteFrame(frames[i], ts[i], 1000 + static_cast<int64_t>(i) * 33000));
  }
  // Readable before the recorder is closed.
  auto src = mediaio::FileSource::Open(path);
  ASSERT_TRUE(src);
  auto r = ivfreader::NewWith(*src);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->second.FourCC, "VP80");
  EXPECT_EQ(r->second.Width, 640);
  EXPECT_EQ(r->second.Height, 360);
  EXPECT_EQ(r->second.NumFrames, 3u);
  EXPECT_EQ(r->second.TimebaseDenominator, 90000u);
  uint64_t expectTs[] = {0, 0x1000, 0x2800};
  for (size_t i = 0; i < frames.size(); ++i) {
    auto f = r->first.ParseNextFrame();
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->Data, frames[i]);
    EXPECT_EQ(f->Header.Timestamp, expectTs[i]);
  }
  EXPECT_FALSE(r->first.ParseNextFrame());
  (*rec)->Close();
  EXPECT_TRUE((*rec)->WriteFrame(frames[0], 0, 0));
  std::ifstream times((*rec)->TimesPath());
  std::vector<int64_t> t;
  for (int64_t v; times >> v;) t.push_back(v);
  EXPECT_EQ(t, (std::vector<int64_t>{1000, 34000, 67000}));
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".times");
}

TEST(IVFRecorder, VP9FilesTakeTheirSizeFromTheFirstKeyFrame) {
  auto path = TempPath("rec9.ivf").string();
  auto rec = IVFRecorder::Create(path, "VP90");
  ASSERT_TRUE(rec) << rec.error().Text();
  // An inter frame first, then a key frame of 320x180 (profile 0).
  const std::vector<std::vector<uint8_t>> frames = {{0x86, 0x00}, {0x82, 0x49, 0x83, 0x42, 0x20, 0x13, 0xF0, 0x0B, 0x30, 7}};
  for (size_t i = 0; i < frames.size(); ++i) ASSERT_FALSE((*rec)->WriteFrame(frames[i], 3000 * i, 0));
  auto src = mediaio::FileSource::Open(path);
  ASSERT_TRUE(src);
  auto r = ivfreader::NewWith(*src);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->second.FourCC, "VP90");
  EXPECT_EQ(r->second.Width, 320);
  EXPECT_EQ(r->second.Height, 180);
  for (const auto& want : frames) {
    auto f = r->first.ParseNextFrame();
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->Data, want);
  }
  (*rec)->Close();
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".times");
}

TEST(IVFRecorder, UnwritablePathAndUnknownCodecAreErrors) {
  auto rec = IVFRecorder::Create("/nonexistent-dir/x.ivf");
  ASSERT_FALSE(rec);
  EXPECT_TRUE(core::Is(rec.error(), ErrRecording));
  auto h264 = IVFRecorder::Create(TempPath("x.ivf").string(), "H264");
  ASSERT_FALSE(h264);
  EXPECT_TRUE(core::Is(h264.error(), ErrRecording));
}

TEST(Settings, LoadsTheDevelopmentFileAndRejectsBadOnes) {
  auto s = LoadSettings(DefaultSettingsPath());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE(s->APIKey.empty());
  EXPECT_FALSE(s->APISecret.empty());
  EXPECT_EQ(s->MaxParticipants, 256);
  EXPECT_FALSE(s->MaxTracksPerParticipant);
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {{"not json", "{"}, {"no secret", R"({"api_key":"k"})"},
               {"empty key", R"({"api_key":"","api_secret":"s"})"},
               {"wrong type", R"({"api_key":1,"api_secret":"s"})"},
               {"negative limit", R"({"api_key":"k","api_secret":"s","max_participants":-1})"},
               {"limit not a number",
                R"({"api_key":"k","api_secret":"s","max_tracks_per_participant":"8"})"}};
  auto path = TempPath("settings.json").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path) << c.text;
    auto r = LoadSettings(path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), ErrSettings));
    // The error names the file, never its contents.
    EXPECT_EQ(r.error().Text().find("\"s\""), std::string::npos);
  }
  std::ofstream(path) << R"({"api_key":"k","api_secret":"s","max_tracks_per_participant":0})";
  auto limits = LoadSettings(path);
  ASSERT_TRUE(limits) << limits.error().Text();
  EXPECT_FALSE(limits->MaxParticipants);
  EXPECT_EQ(limits->MaxTracksPerParticipant, 0);
  std::filesystem::remove(path);
  EXPECT_FALSE(LoadSettings("/nonexistent/settings.json"));
}

}  // namespace
}  // namespace ruzodoz::devserver
