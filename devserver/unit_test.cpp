/*
 * Checks the development server's parts that need no network: join query parsing, the IVF
 * recorder, the reordering of RTP packets ahead of it, recording file names and the settings file.
 * Join queries are built by the client's own signalling code and parsed back, so both sides are
 * held to one format. Recordings go to the temporary directory, are read back with the IVF reader
 * and compared with the frames that went in. Writes return an error that tests false on success,
 * hence the EXPECT_FALSE around them, while a result tests true when it holds a value.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "devserver/join_params.h"
#include "devserver/recorder.h"
#include "devserver/settings.h"
#include "devserver/stream_recording.h"
#include "pkg/media/ivfreader/ivfreader.h"
#include "pkg/media/mediaio/byte_source.h"
#include "signalling/base64.h"
#include "signalling/signalling.h"
#include "webrtc/codec/payloaders.h"
#include "webrtc/rtp/packetizer.h"

namespace ruzodoz::devserver {
namespace {

// The process id keeps two test runs at the same time apart. Within one run a name always gives
// the same path, so the table tests reuse one file or directory in each pass.
std::filesystem::path TempPath(const std::string& name) {
  return std::filesystem::temp_directory_path() /
         ("devserver-unit-" + std::to_string(::getpid()) + "-" + name);
}

TEST(JoinParams, QueryVariantFromTheClientsBuilder) {
  auto sig = signalling::NewSignalling({});
  signalling::ConnectParams cp;
  cp.AutoSubscribe = false;
  cp.Reconnect = true;
  // The space and the ampersand would cut or change the value if it went into the query unencoded.
  // The map is compared whole, so the order of the pairs in the query does not matter.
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
  // Tells the plain form from the wrapped one: these values came from separate query parameters,
  // not from a join_request message.
  EXPECT_FALSE(j->joinRequest);
}

// The same join, with the fields carried inside a single join_request message. The track and the
// offer are passed to the builder here, where the plain variant passes empty ones.
TEST(JoinParams, JoinRequestVariantFromTheClientsBuilder) {
  auto sig = signalling::NewSignallingJoinRequest({});
  signalling::ConnectParams cp;
  cp.AutoSubscribe = true;
  cp.Reconnect = true;
  cp.Metadata = "meta";
  pb::AddTrackRequest at;
  at.set_cid("c1");
  at.set_name("cam");
  // The five bytes of the offer are enough, as the parser hands the SDP on as text. Its CR and LF
  // must come back unchanged.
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
  // Three bytes with the top bit set are a protobuf varint that never ends, so this decodes as
  // base64 but not as a message.
  std::string notWrapped = signalling::Base64Encode("\xff\xff\xff", true, true);
  // A valid wrapper around bytes that are not gzip: parsing gets through the base64 and the outer
  // message and must fail when it unpacks the inner one.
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
    // Either step may refuse a target. What counts is that the error is ErrBadQuery in both, and
    // that a target ParseTarget lets through is stopped by ParseJoinParams.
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
  // The leading bytes fb ff give the six-bit values 62 and 63, the two that the alphabets write
  // differently: "+/" in the standard one, "-_" in the URL-safe one.
  std::string data = "\xfb\xff\x00\x10 any bytes";
  for (bool urlSafe : {false, true}) {
    for (bool padded : {false, true}) {
      auto back = Base64Decode(signalling::Base64Encode(data, urlSafe, padded));
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, data);
    }
  }
  // One character holds only six bits, less than a byte, so no input encodes to it.
  EXPECT_FALSE(Base64Decode("a"));
}

// Builds the start of a VP8 key frame and fills the rest with 0x55; it has a readable size but no
// decodable picture. The size must be at least 10, the length of the header written here. Width
// and height are little-endian: 640 is 0x0280, stored as 80 02, and 360 is 0x0168, stored as 68
// 01. Values must stay below 16384, because VP8 uses the top two bits of each field for scaling.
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
  // The last argument is the time that goes to the sidecar file: 1000, 34000 and 67000 for the
  // three frames.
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
  // The count is already 3 with the recorder still open, so the header is kept up to date while
  // frames are written and not only on Close.
  EXPECT_EQ(r->second.NumFrames, 3u);
  EXPECT_EQ(r->second.TimebaseDenominator, 90000u);
  // Timestamps are stored relative to the first frame and extended past 32 bits. From 0xffffe000
  // to 0xfffff000 is 0x1000; from there across the wrap to 0x800 is 0x1800 more, which makes
  // 0x2800.
  uint64_t expectTs[] = {0, 0x1000, 0x2800};
  for (size_t i = 0; i < frames.size(); ++i) {
    auto f = r->first.ParseNextFrame();
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->Data, frames[i]);
    EXPECT_EQ(f->Header.Timestamp, expectTs[i]);
  }
  EXPECT_FALSE(r->first.ParseNextFrame());
  (*rec)->Close();
  // A write after Close must return an error, and it must leave no entry in the sidecar, which is
  // read next and holds three times only.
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
  // The size is not known when the first frame is written, so the file header has to be filled in
  // later. The inter frame ahead of the key frame is still recorded, as the loop below checks.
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
  // The directory does not exist, and Create is expected to report that and not to make it.
  auto rec = IVFRecorder::Create("/nonexistent-dir/x.ivf");
  ASSERT_FALSE(rec);
  EXPECT_TRUE(core::Is(rec.error(), ErrRecording));
  // Here the directory is usable, so it is the codec name that has to be refused.
  auto h264 = IVFRecorder::Create(TempPath("x.ivf").string(), "H264");
  ASSERT_FALSE(h264);
  EXPECT_TRUE(core::Is(h264.error(), ErrRecording));
}

// A VP8 stream whose first packets come out of order is recorded as if they had not.
TEST(StreamRecording, RecordsEveryFrameWhenTheFirstPacketsComeReordered) {
  using namespace std::chrono_literals;
  constexpr int kEveryMs = 10;  // a packet not moved comes at its index times this
  struct Moved {
    // Index of the packet in sending order, counted from 0 over all frames.
    size_t packet;
    int atMs;
  };
  struct Case {
    const char* name;
    // Sequence number the packetizer starts from; 65535 puts the wrap to 0 inside the key frame.
    uint16_t firstSeq;
    std::vector<Moved> moved;
    size_t firstFrame;  // the frames from this one on are recorded
    // Expected Late() count: packets that came after the recording had gone on without them.
    uint64_t late;
  };
  // Frame 0, the only key frame, is packets 0 to 2.
  const Case cases[] = {
      {"in order", 1000, {}, 0, 0},
      {"first two swapped", 1000, {{1, 0}, {0, 5}}, 0, 0},
      {"the key frame's first packet arriving third", 1000, {{0, 25}}, 0, 0},
      {"the key frame's packets reordered across the wrap", 65535, {{2, 0}, {0, 15}, {1, 16}}, 0, 0},
      {"the first packet later than the start may wait", 1000, {{0, 150}}, 1, 1},
  };
  // In the third case packets 1 and 2 come at 10 and 20 ms, packet 0 at 25 and packet 3 at 30, so
  // the key frame can still be put together. In the last one packet 0 comes at 150 ms, 140 after
  // the first arrival. The recording has started by then, so the whole key frame is left out
  // although its other two packets came, and one packet counts as late.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto payloader = std::make_shared<webrtc::codec::VP8Payloader>(true);
    auto packetizer = webrtc::rtp::NewPacketizerWithTimestamp(1200, 96, 0x55, payloader,
                                                              webrtc::rtp::NewFixedSequencer(c.firstSeq), 90000, 1000);
    std::vector<std::vector<uint8_t>> frames = {KeyFrame(640, 360, 3000)};
    for (uint8_t f = 1; f < 10; ++f) {
      // Each inter frame is filled with its own number, so a lost, doubled or swapped frame shows
      // up in the comparison at the end.
      frames.emplace_back(1500, f);
      frames.back()[0] = 0x11;  // an inter frame
    }
    struct Arrival {
      int atMs;
      webrtc::rtp::Packet packet;
    };
    std::vector<Arrival> arrivals;
    for (const auto& f : frames) {
      for (auto& p : packetizer->Packetize(f, 3000)) {
        // The number of packets collected so far is this packet's index, the one that Moved refers
        // to.
        const size_t i = arrivals.size();
        int at = int(i) * kEveryMs;
        for (const auto& m : c.moved) {
          if (m.packet == i) at = m.atMs;
        }
        arrivals.push_back({at, std::move(p)});
      }
    }
    // With at most 1200 bytes in a packet, the 3000-byte key frame takes three and each 1500-byte
    // inter frame two, 21 in all. The packet indices in the cases depend on this split.
    ASSERT_EQ(arrivals.size(), 3u + 9 * 2);
    // Stable, because times can be equal: in the last case packets 0 and 15 both come at 150 ms,
    // and packet 0 must stay ahead.
    std::ranges::stable_sort(arrivals, {}, &Arrival::atMs);

    auto path = TempPath("reordered.ivf").string();
    auto created = IVFRecorder::Create(path);
    ASSERT_TRUE(created) << created.error().Text();
    // Shared, because the stream recording writes through it and the test closes it afterwards.
    std::shared_ptr<IVFRecorder> recorder = std::move(*created);
    auto rec = StreamRecording::For("video/VP8", recorder);
    ASSERT_TRUE(rec);
    const auto t0 = StreamRecording::Clock::now();
    // Arrival times are passed in, not measured, so 200 ms of stream run without sleeping and the
    // outcome does not depend on the machine's speed.
    for (auto& a : arrivals) EXPECT_FALSE(rec->Push(std::move(a.packet), t0 + std::chrono::milliseconds(a.atMs)));
    // Flush has to come before Close, since a closed recorder refuses frames that might still be
    // waiting.
    EXPECT_FALSE(rec->Flush());
    recorder->Close();

    const std::vector<std::vector<uint8_t>> want(frames.begin() + long(c.firstFrame), frames.end());
    EXPECT_EQ(rec->Frames(), want.size());
    EXPECT_EQ(rec->Late(), c.late);
    // A packet that came too late is counted in Late() and must not be counted as missing as well.
    EXPECT_EQ(rec->Missing(), 0u);
    auto src = mediaio::FileSource::Open(path);
    ASSERT_TRUE(src);
    auto r = ivfreader::NewWith(*src);
    ASSERT_TRUE(r) << r.error().Text();
    std::vector<std::vector<uint8_t>> got;
    while (auto f = r->first.ParseNextFrame()) got.push_back(f->Data);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the frames recorded are not the ones sent";
    // Without the key frame no recorded frame carries a size, so the width is checked only when
    // frame 0 was kept.
    if (c.firstFrame == 0) {
      EXPECT_EQ(r->second.Width, 640);
    }
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".times");
  }
}

TEST(RecordingFileName, StaysOneFileInItsDirectoryAndWithinTheNameLimit) {
  // At 16 bytes this SID makes kFits 225: 225 + 4 + 16 + 4 + 6 = 255.
  const std::string sid = "TR_VCabcdefghijk";
  const std::string longRoom(5000, 'r');
  // Room, "-id-", the SID and ".ivf", then ".times": 255 bytes.
  const size_t kFits = kMaxRecordingFileName - 6 - 4 - sid.size() - 4;
  struct Case {
    const char* name;
    RecordingName in;
    std::string want;  // the whole name; empty: only the checks that follow the table
    size_t keep = 0;   // leading bytes of the room kept as they are, when cut
  };
  // A slash, a control byte and each byte of a non-ASCII character become one "_" apiece. A part's
  // leading dot is replaced too, while later dots stay: "../../etc" turns into "_._.._etc". A part
  // made only of dots shrinks to a single "_".
  const Case cases[] = {
      {"short names stay as they are", {"room", "alice", sid, "", ""}, "room-alice-" + sid + ".ivf"},
      {"a backup codec and a layer", {"room", "alice", sid, "vp8", "q"}, "room-alice-" + sid + "-vp8-q.ivf"},
      {"a slash, dots and control bytes cannot leave the directory",
       {"../../etc", "a/b\n\x01", sid, "", ".."},
       "_._.._etc-a_b__-" + sid + "-_.ivf"},
      {"a leading dot would hide the file", {".hidden", "alice", sid, "", ""}, "_hidden-alice-" + sid + ".ivf"},
      {"a room that is only dots", {"..", ".", sid, "", ""}, "_-_-" + sid + ".ivf"},
      {"non-ASCII bytes", {"caf\xc3\xa9", "\xe2\x82\xac", sid, "", ""}, "caf__-___-" + sid + ".ivf"},
      {"a long name that still fits is not cut",
       {std::string(200, 'r'), "alice", sid, "", ""},
       std::string(200, 'r') + "-alice-" + sid + ".ivf"},
      {"the longest name that fits with its .times",
       {std::string(kFits, 'r'), "id", sid, "", ""},
       std::string(kFits, 'r') + "-id-" + sid + ".ivf"},
      {"one byte more is cut", {std::string(kFits + 1, 'r'), "id", sid, "", ""}, "", 39},
      {"a 5000-byte room", {longRoom, "quorvane", sid, "", ""}, "", 39},
      {"every part long, as a peer may send", {longRoom, longRoom, longRoom, longRoom, longRoom}, "", 39},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = RecordingFileName(c.in);
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want);
    }
    // The sidecar's name is the recording's plus ".times", so those six bytes must fit within the
    // limit too.
    EXPECT_LE(got.size() + std::string(".times").size(), kMaxRecordingFileName);
    EXPECT_EQ(got.find('/'), std::string::npos);
    EXPECT_FALSE(got.starts_with("."));
    EXPECT_TRUE(got.ends_with(".ivf"));
    if (c.keep) {
      // A room that was cut keeps its first 39 bytes, and a "~" marks the cut.
      EXPECT_EQ(got.substr(0, c.keep + 1), std::string(c.keep, 'r') + "~") << got;
      // The case with every part long has a 5000-byte SID, which cannot be kept whole and is left
      // out of this check. In the other cut cases codec and layer are empty, so the SID is
      // followed directly by ".ivf".
      if (c.in.trackSID.size() <= 48) {
        EXPECT_NE(got.find("-" + c.in.trackSID + "."), std::string::npos) << "the track SID is kept whole";
      }
    }
    // The file system takes it: the recording and its sidecar are made in the directory.
    const auto dir = TempPath("names");
    std::filesystem::create_directories(dir);
    auto rec = IVFRecorder::Create((dir / got).string());
    ASSERT_TRUE(rec) << rec.error().Text();
    (*rec)->Close();
    EXPECT_TRUE(std::filesystem::exists(dir / got));
    EXPECT_TRUE(std::filesystem::exists(dir / (got + ".times")));
    std::filesystem::remove_all(dir);
  }
  // Names cut alike stay apart: the hash is of the whole part, before any byte was replaced.
  const std::string a = RecordingFileName({longRoom + "a", "quorvane", sid, "", ""});
  const std::string b = RecordingFileName({longRoom + "b", "quorvane", sid, "", ""});
  // Both rooms look the same once the slash has become "_", so only the hash can tell these two
  // names apart.
  const std::string slash = RecordingFileName({longRoom + "/", "quorvane", sid, "", ""});
  const std::string underscore = RecordingFileName({longRoom + "_", "quorvane", sid, "", ""});
  EXPECT_NE(a, b);
  EXPECT_NE(slash, underscore);
  EXPECT_EQ(a, RecordingFileName({longRoom + "a", "quorvane", sid, "", ""})) << "the same name twice";
}

TEST(Settings, LoadsTheDevelopmentFileAndRejectsBadOnes) {
  auto s = LoadSettings(DefaultSettingsPath());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE(s->APIKey.empty());
  EXPECT_FALSE(s->APISecret.empty());
  // The file sets this limit but not the one for tracks; a limit left out stays empty and does not
  // turn into 0.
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
    // The temporary stream truncates the file and closes it at the end of the statement, so
    // LoadSettings reads this case's complete text and nothing of the one before.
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
  // Zero is a limit of its own, distinct from a limit that is not set.
  EXPECT_EQ(limits->MaxTracksPerParticipant, 0);
  std::filesystem::remove(path);
  EXPECT_FALSE(LoadSettings("/nonexistent/settings.json"));
}

}  // namespace
}  // namespace ruzodoz::devserver
