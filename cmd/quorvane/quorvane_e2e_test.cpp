// The real quorvane binary against the development server on loopback: what it prints, how it
// exits, what the server received (the token, the frames with their timing, the leaves).
#include <arpa/inet.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/verifier.h"
#include "cmd/quorvane/e2e_process.h"
#include "devserver/server.h"
#include "devserver/test_client.h"
#include "pkg/media/ivfreader/ivfreader.h"
#include "pkg/media/mediaio/byte_source.h"
#include "signalling/test_server.h"
#include "testing/ivf_maker.h"
#include "testing/ogg_maker.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::Exited;
using testing::ExitStatus;
namespace pb = ruzodoz::pb;
namespace testmedia = ruzodoz::testmedia;

constexpr const char* kKey = "APIquorvanee2e";
constexpr const char* kSecret = "quorvane-e2e-secret-that-signs-the-tokens";
// Under ThreadSanitizer each frame costs several times its normal CPU, so arrival times tell
// about the sanitizer rather than the pacing; that run checks everything else.
#if defined(__SANITIZE_THREAD__)
constexpr bool kTimingChecked = false;
#else
constexpr bool kTimingChecked = true;
#endif

const std::string kTime = "[0-9][0-9][0-9][0-9]/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] ";

// Where the command dials.
enum class Target {
  kServer,     // the development server
  kRefused,    // a port nothing listens on
  kListener,   // a socket that listens but never answers: shows whether anything dialled
};
// Where the key and secret come from.
enum class Creds {
  kEnv,       // RUZODOZ_API_KEY and RUZODOZ_API_SECRET
  kSettings,  // a settings file, the key variable set but empty
  kNone,      // neither: no variable and no readable settings file
};
// What the server does to the command.
enum class Script {
  kNone,
  kHoldPublished,  // never confirms the track
  kDropSignal,     // drops the WebSocket once a third of the file has arrived
  kInterruptHeld,  // holds the track's confirmation and sends `stop` meanwhile
  kDuplicate,      // once the command publishes, the same identity joins the room again
  kCutShort,       // the file ends inside a frame: the command ends by itself once it reaches it
  kRefuseRepublish,  // once the file has arrived, a full reconnection whose republish is refused
  kHugeMediaSections,  // once the command publishes, a requirement of four billion sections, then `stop`
};
// What stands at the file's path when it is not a file written by the test.
enum class Special {
  kNone,
  kMissing,    // nothing
  kFifo,       // a named pipe that no one writes
  kDirectory,  // a directory
};

struct Case {
  const char* name;
  std::vector<std::string> args;  // "{file}" stands for the media file, "{room}" for the room
  Target target = Target::kServer;
  Creds creds = Creds::kEnv;
  int frames = 0;                 // a VP8 IVF of this many frames is made at `file`
  std::string file = "clip.ivf";  // in the command's working directory
  std::optional<std::string> content;  // the file's bytes, when it is no generated clip
  std::string tail;                    // bytes after the generated clip's frames
  Special special = Special::kNone;
  Script script = Script::kNone;
  int stop = SIGINT;                     // the signal that ends a run
  pb::TrackSource source = pb::CAMERA;   // of the published track

  ExitStatus exit = Exited(0);
  std::vector<std::string> lines;  // each a shell pattern (fnmatch) that some whole output line matches
  bool usage = false;              // the usage text is printed
  bool publishes = false;          // "publishing" is printed, and the run ends with SIGINT
  std::string room;                // the room the command joins (when it joins)
  int fps = 0;                     // the recording is paced at this rate (checked when set)
  uint32_t rtpStep = 0;            // timestamp step between recorded frames (when set)
  bool token = false;              // the access token is checked
  int leaves = 0;                  // leave requests the server must get
  int restarts = 0;                // full reconnections, each of which leaves its old session
  size_t joins = 1;                // joins to the room, the command's and others
  std::chrono::milliseconds minRun{0}, maxRun{120000};
};

std::string Usage() {
  return "Usage of quorvane:\n"
         "  -file string\n"
         "    \tmedia file to publish: .ivf (VP8, VP9, AV1), .h264 or .h265 as the camera, .ogg (Opus) or "
         ".wav (G.711) as the microphone (default \"test.ivf\")\n"
         "  -fps int\n"
         "    \tframe rate to pace a video file at (audio keeps the durations of its packets) (default 15)\n"
         "  -room string\n"
         "    \troom/call code to publish into (default \"test123\")\n";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool HasLine(const std::string& text, const std::string& pattern) {
  for (const auto& l : Lines(text)) {
    if (::fnmatch(pattern.c_str(), l.c_str(), 0) == 0) return true;
  }
  return false;
}

// The recorded frames with their stored timestamps (RTP ticks from the first frame).
struct Recorded {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint64_t> timestamps;
};

Recorded ReadRecording(const std::string& path) {
  Recorded out;
  auto src = ruzodoz::mediaio::FileSource::Open(path);
  if (!src) return out;
  auto r = ruzodoz::ivfreader::NewWith(*src);
  if (!r) return out;
  for (;;) {
    auto f = r->first.ParseNextFrame();
    if (!f) break;
    out.frames.push_back(std::move(f->Data));
    out.timestamps.push_back(f->Header.Timestamp);
  }
  return out;
}

std::vector<int64_t> ReadTimes(const std::string& path) {
  std::vector<int64_t> out;
  std::ifstream in(path);
  for (int64_t t; in >> t;) out.push_back(t);
  return out;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Arrival times (µs) against the schedule of one frame per 1000000000 / fps ns. The writer's
// first frame waits for the transport's keys, and the frames it is then late for go out at once
// to catch up; the schedule is judged from the first frame after them. Medians keep a loaded
// machine's stalls out of the verdict: the span must follow the schedule (no drift, no burst),
// while single frames may come late and catch up.
void ExpectPaced(const std::vector<int64_t>& times, int fps) {
  ASSERT_GE(times.size(), 9u);
  const double period = (1000000000 / fps) / 1000.0;  // µs
  size_t first = 0;
  while (first + 1 < times.size() && static_cast<double>(times[first + 1] - times[first]) < period / 2) ++first;
  ASSERT_LE(first * 2, times.size()) << "most of the file went out in a burst";
  std::vector<double> offsets, gaps;
  for (size_t i = first; i < times.size(); ++i) {
    offsets.push_back(static_cast<double>(times[i] - times[first]) - static_cast<double>(i - first) * period);
    if (i > first) gaps.push_back(static_cast<double>(times[i] - times[i - 1]));
  }
  const size_t third = offsets.size() / 3;
  const double early = Median({offsets.begin(), offsets.begin() + static_cast<long>(third)});
  const double late = Median({offsets.end() - static_cast<long>(third), offsets.end()});
  EXPECT_NEAR(late, early, 20000) << "the schedule drifts over the file";
  EXPECT_NEAR(Median(gaps), period, period * 0.15) << "frames are not " << period << " µs apart";
  const double anchor = Median(offsets);
  const auto onTime = std::count_if(offsets.begin(), offsets.end(),
                                    [&](double o) { return std::abs(o - anchor) <= 40000; });
  EXPECT_GE(onTime * 10, static_cast<long>(offsets.size()) * 8) << "frames are not on the schedule";
}

class QuorvaneE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("quorvane-e2e-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ruzodoz::devserver::Options opts;
    opts.Port = 0;
    opts.APIKey = kKey;
    opts.APISecret = kSecret;
    opts.RecordDir = (dir_ / "rec").string();
    opts.Control = true;  // keeps the joins and recordings the cases look at
    opts.Logger = core::Logger(serverLog_);
    auto s = ruzodoz::devserver::Server::Start(opts);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = *s;
  }

  void TearDown() override {
    if (server_) server_->Stop();
    if (HasFailure()) std::cerr << "server log:\n" << serverLog_->Dump();
    std::filesystem::remove_all(dir_);
  }

  // A loopback TCP socket on an ephemeral port: listening, or only bound so that a dial is
  // refused. Closed by the caller.
  static int LoopbackSocket(bool listening, uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (listening && ::listen(fd, 8) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "loopback socket: " << std::strerror(errno);
      return fd;
    }
    *port = ntohs(a.sin_port);
    return fd;
  }

  std::vector<std::string> Environment(const Case& c, const std::string& url, const std::string& caseDir) {
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + caseDir, "RUZODOZ_URL=" + url};
    // The sanitizer runs' settings reach the child too.
    for (const char* v : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "G_SLICE", "TZ"}) {
      if (const char* val = std::getenv(v)) env.push_back(std::string(v) + "=" + val);
    }
    switch (c.creds) {
      case Creds::kEnv:
        env.push_back(std::string("RUZODOZ_API_KEY=") + kKey);
        env.push_back(std::string("RUZODOZ_API_SECRET=") + kSecret);
        break;
      case Creds::kSettings: {
        const auto path = caseDir + "/settings.json";
        std::ofstream(path) << R"({"api_key": ")" << kKey << R"(", "api_secret": ")" << kSecret << R"("})";
        env.push_back("RUZODOZ_API_KEY=");
        env.push_back("QUORVANE_SETTINGS=" + path);
        break;
      }
      case Creds::kNone:
        env.push_back("QUORVANE_SETTINGS=" + caseDir + "/missing.json");
        break;
    }
    return env;
  }

  std::optional<ruzodoz::devserver::RecordingInfo> Recording(const std::string& room) {
    for (auto& r : server_->Recordings()) {
      if (r.Room == room && r.Identity == "quorvane") return r;
    }
    return std::nullopt;
  }

  std::vector<ruzodoz::devserver::ParticipantRecord> Joins(const std::string& room) {
    return server_->History(room);
  }

  void ExpectToken(const Case& c) {
    auto joins = Joins(c.room);
    ASSERT_EQ(joins.size(), 1u);
    auto t = ruzodoz::auth::VerifyToken(joins[0].AccessToken, kSecret, std::chrono::system_clock::now(), 60s);
    ASSERT_TRUE(t) << "the HMAC does not verify with the secret: " << t.error().Text();
    EXPECT_EQ(t->APIKey, kKey);
    EXPECT_EQ(t->Subject, "quorvane");
    ASSERT_TRUE(t->Grants.Video);
    EXPECT_TRUE(t->Grants.Video->RoomJoin);
    EXPECT_EQ(t->Grants.Video->Room, c.room);
    // Two clock readings may straddle a second.
    EXPECT_GE(t->Expiry - t->NotBefore, 21600);
    EXPECT_LE(t->Expiry - t->NotBefore, 21601);
  }

  void ExpectMedia(const Case& c, const testmedia::IVFClip& clip, ChildProcess& child) {
    const auto frames = clip.Frames.size();
    bool complete = false;
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      if (auto r = Recording(c.room); r && r->Frames >= frames) {
        complete = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(complete) << "only " << (Recording(c.room) ? Recording(c.room)->Frames : 0) << " of " << frames
                          << " frames arrived";
    // The file is sent once: nothing follows its last frame, and the command stays.
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(child.WaitExit(0ms)) << "the command ended after the file";
    auto rec = Recording(c.room);
    auto got = ReadRecording(rec->Path);
    EXPECT_EQ(got.frames.size(), frames) << "frames arrived after the end of the file";
    EXPECT_TRUE(got.frames == clip.Frames) << "the recorded frames differ from the file's";
    if (c.rtpStep) {
      for (size_t i = 1; i < got.timestamps.size(); ++i) {
        ASSERT_EQ(got.timestamps[i] - got.timestamps[i - 1], c.rtpStep) << "frame " << i;
      }
    }
    if (c.fps && kTimingChecked) ExpectPaced(ReadTimes(rec->TimesPath), c.fps);
  }

  void Run(const Case& c) {
    const std::string caseDir = (dir_ / ("case-" + std::to_string(++cases_))).string();
    std::filesystem::create_directories(caseDir);
    testmedia::IVFClip clip;
    const std::string file = caseDir + "/" + c.file;
    if (c.special == Special::kFifo) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << std::strerror(errno);
    } else if (c.special == Special::kDirectory) {
      std::filesystem::create_directories(file);
    } else if (c.special == Special::kMissing) {
      // Nothing is made.
    } else if (c.frames > 0) {
      auto made = testmedia::MakeVP8IVF({.Frames = c.frames});
      ASSERT_TRUE(made) << made.error().Text();
      clip = *made;
      std::ofstream out(file, std::ios::binary);
      out.write(reinterpret_cast<const char*>(clip.File.data()), static_cast<std::streamsize>(clip.File.size()));
      out << c.tail;
    } else if (!c.file.empty()) {
      std::ofstream(file, std::ios::binary) << c.content.value_or("not a media file");
    }
    std::vector<std::string> args;
    for (auto a : c.args) {
      if (a == "{file}") a = file;
      if (a == "{room}") a = c.room;
      args.push_back(a);
    }

    int sock = -1;
    uint16_t port = 0;
    std::string url = server_->URL();
    if (c.target != Target::kServer) {
      sock = LoopbackSocket(c.target == Target::kListener, &port);
      url = "ws://127.0.0.1:" + std::to_string(port);
    }
    struct Closer {
      int fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } closer{sock};
    if (c.script == Script::kHoldPublished || c.script == Script::kInterruptHeld) {
      server_->HoldTrackPublishedOnJoin("quorvane");
    }

    const auto start = std::chrono::steady_clock::now();
    auto spawned = ChildProcess::Spawn(QUORVANE_PATH, args, Environment(c, url, caseDir), caseDir);
    ASSERT_TRUE(spawned) << spawned.error().Text();
    auto& child = **spawned;

    if (c.script == Script::kInterruptHeld) {
      bool held = false;
      for (auto end = std::chrono::steady_clock::now() + 30s; !held && std::chrono::steady_clock::now() < end;) {
        for (const auto& e : serverLog_->Find("holding back track published response (test control)")) held |= e.Field("room") == c.room;
        std::this_thread::sleep_for(5ms);
      }
      ASSERT_TRUE(held);
      child.Signal(c.stop);
    }
    std::unique_ptr<ruzodoz::devserver::testing::TestClient> duplicate;
    if (c.publishes) {
      ASSERT_TRUE(child.WaitForOutput(" INFO publishing ", 60s)) << child.Output();
      // Printed only once the server has taken the track as the command asked for it.
      auto me = server_->Participant("quorvane", c.room);
      ASSERT_TRUE(me);
      ASSERT_EQ(me->tracks_size(), 1);
      EXPECT_EQ(me->tracks(0).name(), "test-pattern");
      EXPECT_EQ(me->tracks(0).source(), c.source);
      const bool video = c.source == pb::CAMERA;
      EXPECT_EQ(me->tracks(0).type(), video ? pb::VIDEO : pb::AUDIO);
      EXPECT_EQ(me->tracks(0).width(), video ? 320u : 0u);
      EXPECT_EQ(me->tracks(0).height(), video ? 240u : 0u);
      if (c.script == Script::kDropSignal) {
        bool third = false;
        for (auto end = std::chrono::steady_clock::now() + 30s; !third && std::chrono::steady_clock::now() < end;) {
          auto r = Recording(c.room);
          third = r && r->Frames * 3 >= static_cast<uint32_t>(c.frames);
          std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(third);
        ASSERT_FALSE(server_->DropSignal("quorvane", c.room));
      }
      if (c.frames > 0 && c.script != Script::kCutShort) ExpectMedia(c, clip, child);
      if (c.script == Script::kDropSignal) {
        EXPECT_FALSE(serverLog_->Find("participant resumed").empty()) << "the library did not resume";
      }
      if (c.script == Script::kRefuseRepublish) {
        server_->RefuseTrack("quorvane");
        ASSERT_FALSE(server_->SendLeave("quorvane", pb::LeaveRequest::RECONNECT, pb::UNKNOWN_REASON, c.room));
      } else if (c.script == Script::kDuplicate) {
        auto joined = ruzodoz::devserver::testing::TestClient::Connect(
            url, ruzodoz::devserver::testing::MakeToken({.key = kKey, .secret = kSecret, .room = c.room,
                                                         .identity = "quorvane"}),
            "version=2.16.6&protocol=17&auto_subscribe=1&sdk=go&os=linux");
        ASSERT_TRUE(joined) << joined.error().Text();
        duplicate = std::move(*joined);
      } else if (c.script != Script::kCutShort) {
        if (c.script == Script::kHugeMediaSections) {
          pb::SignalResponse req;
          req.mutable_media_sections_requirement()->set_num_videos(0xFFFFFFFF);
          ASSERT_FALSE(server_->SendResponse("quorvane", req, c.room));
          std::this_thread::sleep_for(500ms);
        }
        child.Signal(c.stop);
      }
    }

    auto status = child.WaitExit(60s);
    ASSERT_TRUE(status) << "still running\n" << child.Output();
    child.WaitOutputClosed(10s);
    const auto ran = std::chrono::steady_clock::now() - start;
    const std::string out = child.Output();
    SCOPED_TRACE("output:\n" + out);
    EXPECT_EQ(*status, c.exit) << status->Describe();
    EXPECT_GE(ran, c.minRun);
    EXPECT_LE(ran, c.maxRun);
    for (const auto& l : c.lines) EXPECT_TRUE(HasLine(out, l)) << "no line matches " << l;
    if (c.usage) {
      EXPECT_NE(out.find(Usage()), std::string::npos);
    }
    if (!c.publishes) {
      EXPECT_EQ(out.find(" INFO publishing "), std::string::npos);
    }
    EXPECT_EQ(out.find(kSecret), std::string::npos) << "the secret was printed";
    EXPECT_EQ(out.find("eyJ"), std::string::npos) << "a token was printed";
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos);
    EXPECT_EQ(out.find("runtime error"), std::string::npos);
    if (c.target == Target::kListener) {
      pollfd p{sock, POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 0), 0) << "the command dialled";
    }
    if (c.token) ExpectToken(c);
    if (c.script == Script::kCutShort) {
      // What went out before the cut is the file's own, from its first frame on.
      auto rec = Recording(c.room);
      ASSERT_TRUE(rec);
      auto got = ReadRecording(rec->Path);
      ASSERT_LE(got.frames.size(), clip.Frames.size());
      EXPECT_TRUE(std::equal(got.frames.begin(), got.frames.end(), clip.Frames.begin()));
      // A busy machine may still be depacketizing the last frames when the leave closes the session.
      EXPECT_GE(got.frames.size() * 2, clip.Frames.size()) << "the frames before the cut were not sent";
    }
    if (!c.room.empty() && c.target == Target::kServer) {
      // A leave that was sent has arrived before the process ended; give it time to be read.
      std::vector<pb::LeaveRequest> leaves;
      for (auto end = std::chrono::steady_clock::now() + (c.leaves ? 5s : 500ms);
           std::chrono::steady_clock::now() < end;) {
        leaves.clear();
        for (const auto& j : Joins(c.room)) leaves.insert(leaves.end(), j.Leaves.begin(), j.Leaves.end());
        if (c.leaves && static_cast<int>(leaves.size()) >= c.leaves) break;
        std::this_thread::sleep_for(20ms);
      }
      std::this_thread::sleep_for(200ms);
      leaves.clear();
      for (const auto& j : Joins(c.room)) leaves.insert(leaves.end(), j.Leaves.begin(), j.Leaves.end());
      EXPECT_EQ(static_cast<int>(leaves.size()), c.leaves + c.restarts);
      int restarted = 0;
      for (const auto& l : leaves) {
        // A full reconnection ends its old session with a leave of no reason.
        if (l.reason() == pb::UNKNOWN_REASON) {
          ++restarted;
        } else {
          EXPECT_EQ(l.reason(), pb::CLIENT_INITIATED);
        }
        EXPECT_EQ(l.action(), pb::LeaveRequest::DISCONNECT);
        EXPECT_FALSE(l.can_reconnect());
      }
      EXPECT_EQ(restarted, c.restarts);
    }
  }

  std::filesystem::path dir_;
  std::shared_ptr<core::MemoryLogSink> serverLog_ = std::make_shared<core::MemoryLogSink>(core::LogLevel::kInfo);
  std::shared_ptr<ruzodoz::devserver::Server> server_;
  int cases_ = 0;
};

TEST_F(QuorvaneE2ETest, TheCommandAgainstTheDevelopmentServer) {
  const std::string fps0 = R"(invalid value "0" for flag -fps: the frame rate must be between 1 and 1000000000)";
  const Case cases[] = {
      {.name = "-h prints the usage", .args = {"-h"}, .target = Target::kListener, .usage = true},
      {.name = "-help prints the usage", .args = {"-help"}, .target = Target::kListener, .usage = true},
      {.name = "an unknown flag", .args = {"-nope"}, .target = Target::kListener, .exit = Exited(2),
       .lines = {"flag provided but not defined: -nope"}, .usage = true},
      {.name = "a frame rate that is no number", .args = {"-fps", "abc"}, .target = Target::kListener,
       .exit = Exited(2), .lines = {R"(invalid value "abc" for flag -fps: parse error)"}, .usage = true},
      {.name = "an argument that is no flag: nothing is dialled", .args = {"good.ivf"}, .target = Target::kListener,
       .exit = Exited(2),
       .lines = {R"(unexpected argument "good.ivf": only flags are taken (the file to publish is given with -file))"},
       .usage = true},
      {.name = "a frame rate of zero", .args = {"-fps", "0"}, .target = Target::kListener, .exit = Exited(2),
       .lines = {fps0}, .usage = true},
      {.name = "no credentials anywhere: nothing is dialled",
       .target = Target::kListener,
       .creds = Creds::kNone,
       .exit = Exited(1),
       .lines = {kTime + R"(FATA credentials err="set RUZODOZ_API_KEY and RUZODOZ_API_SECRET, or )"
                         R"(QUORVANE_SETTINGS to a settings file: cannot open */missing.json")"}},
      {.name = "no flags: test.ivf into test123 at 15 fps, then SIGINT",
       .frames = 60,
       .file = "test.ivf",
       .lines = {kTime + "INFO publishing room=test123 file=test.ivf",
                 kTime + "INFO published track *source=CAMERA*"},
       .publishes = true,
       .room = "test123",
       .fps = 15,
       .rtpStep = 5999,
       .token = true,
       .leaves = 1},
      {.name = "30 fps, credentials from the settings file, an extension in upper case",
       .args = {"-room", "{room}", "-file", "{file}", "-fps", "30"},
       .creds = Creds::kSettings,
       .frames = 120,
       .file = "CLIP.IVF",
       .lines = {kTime + "INFO publishing room=e2e-30fps file=*/CLIP.IVF"},
       .publishes = true,
       .room = "e2e-30fps",
       .fps = 30,
       .rtpStep = 2999,
       .token = true,
       .leaves = 1},
      {.name = "the server drops the WebSocket mid-file",
       .args = {"-room", "{room}", "-file", "{file}"},
       .frames = 45,
       .script = Script::kDropSignal,
       .publishes = true,
       .room = "e2e-drop",
       .rtpStep = 5999,
       .leaves = 1},
      {.name = "SIGTERM leaves the room as Ctrl-C does",
       .args = {"-room", "{room}", "-file", "{file}"},
       .frames = 15,
       .stop = SIGTERM,
       .publishes = true,
       .room = "e2e-sigterm",
       .leaves = 1},
      {.name = "SIGHUP leaves the room as Ctrl-C does",
       .args = {"-room", "{room}", "-file", "{file}"},
       .frames = 15,
       .stop = SIGHUP,
       .publishes = true,
       .room = "e2e-sighup",
       .leaves = 1},
      {.name = "the same identity joins again: the server's leave ends the command",
       .args = {"-room", "{room}", "-file", "{file}"},
       .frames = 15,
       .script = Script::kDuplicate,
       .exit = Exited(1),
       .lines = {kTime + "INFO server initiated leave reason=DUPLICATE_IDENTITY",
                 kTime + R"(FATA disconnected reason=DUPLICATE_IDENTITY err="duplicate identity")"},
       .publishes = true,
       .room = "e2e-duplicate",
       .joins = 2},
      {.name = "the server refuses the track after a full reconnection: the command leaves and ends",
       .args = {"-room", "{room}", "-file", "{file}"},
       .frames = 15,
       .script = Script::kRefuseRepublish,
       .exit = Exited(1),
       .lines = {kTime + "INFO restarting connection... reconnectCount=0",
                 kTime + R"(WARN could not republish track *error="timed out publishing track"*)",
                 kTime + R"(FATA unpublished track=test-pattern err="the track is published no more")"},
       .publishes = true,
       .room = "e2e-refused-track",
       .leaves = 1,
       .restarts = 1,
       .joins = 2},
      {.name = "a server that asks for four billion media sections: the command still leaves at once",
       .args = {"-room", "{room}", "-file", "{file}"},
       .frames = 15,
       .script = Script::kHugeMediaSections,
       .stop = SIGTERM,
       .lines = {kTime + "WARN ignoring media sections over the limit *kind=video asked=4294967295 adding=* limit=64"},
       .publishes = true,
       .room = "e2e-sections",
       .leaves = 1,
       .maxRun = 30s},
      {.name = "an Ogg Opus file is published as the microphone",
       .args = {"-room", "{room}", "-file", "{file}"},
       .file = "tone.ogg",
       .content = [] {
         auto b = ruzodoz::testmedia::MakeOggOpus({.Packets = 25});
         return std::string(b.begin(), b.end());
       }(),
       .source = pb::MICROPHONE,
       .publishes = true,
       .room = "e2e-ogg",
       .leaves = 1},
      {.name = "a server that never confirms the track",
       .args = {"-room", "{room}", "-file", "{file}"},
       .frames = 30,
       .script = Script::kHoldPublished,
       .exit = Exited(1),
       .lines = {kTime + R"(FATA publish err="timed out publishing track")"},
       .room = "e2e-held",
       .minRun = 10s,
       .maxRun = 25s},
      {.name = "an interrupt before the track is published ends the process the default way",
       .args = {"-room", "{room}", "-file", "{file}"},
       .frames = 30,
       .script = Script::kInterruptHeld,
       .exit = ExitStatus{false, 0, SIGINT},
       .room = "e2e-interrupted"},
      {.name = "SIGTERM before the track is published ends the process the default way",
       .args = {"-room", "{room}", "-file", "{file}"},
       .frames = 30,
       .script = Script::kInterruptHeld,
       .stop = SIGTERM,
       .exit = ExitStatus{false, 0, SIGTERM},
       .room = "e2e-terminated"},
      {.name = "a file of an unknown type",
       .args = {"-room", "{room}", "-file", "{file}"},
       .file = "x.mp4",
       .exit = Exited(1),
       .lines = {kTime + R"(FATA track err="cannot determine mimetype from file extension \\".mp4\\"; )"
                         R"(supported: .ivf, .h264, .h265, .ogg, .wav")"},
       .room = "e2e-mp4",
       .joins = 0},
      {.name = "random bytes named .ivf",
       .args = {"-room", "{room}", "-file", "{file}"},
       .file = "x.ivf",
       .exit = Exited(1),
       .lines = {kTime + R"(FATA track err="not an IVF file: bad signature")"},
       .room = "e2e-random",
       .joins = 0},
      {.name = "an empty file",
       .args = {"-room", "{room}", "-file", "{file}"},
       .file = "x.ivf",
       .content = "",
       .exit = Exited(1),
       .lines = {kTime + R"(FATA track err="empty file")"},
       .room = "e2e-empty",
       .joins = 0},
      {.name = "a file cut inside its first frame is refused before publishing",
       .args = {"-room", "{room}", "-file", "{file}"},
       .file = "x.ivf",
       .content = std::string("DKIF\0\0\x20\0VP80\x40\x01\xf0\0\x0f\0\0\0\x01\0\0\0\x01\0\0\0\0\0\0\0", 32) +
                  std::string("\x64\0\0\0\0\0\0\0\0\0\0\0partial", 19),
       .exit = Exited(1),
       .lines = {kTime + R"(FATA track err="incomplete frame data")"},
       .room = "e2e-cut",
       .joins = 0},
      {.name = "a file name with a typo: refused before joining",
       .args = {"-room", "{room}", "-file", "{file}"},
       .file = "typo.ivf",
       .special = Special::kMissing,
       .exit = Exited(1),
       .lines = {kTime + R"(FATA track err="stat */typo.ivf: no such file or directory")"},
       .room = "e2e-missing",
       .joins = 0},
      {.name = "a named pipe: refused at once, without waiting for a writer",
       .args = {"-room", "{room}", "-file", "{file}"},
       .file = "pipe.ivf",
       .special = Special::kFifo,
       .exit = Exited(1),
       .lines = {kTime + R"x(FATA track err="*/pipe.ivf is a named pipe (FIFO), not a regular file: )x"
                         R"(media is read from regular files only")"},
       .room = "e2e-fifo",
       .joins = 0,
       .maxRun = 10s},
      {.name = "a directory: refused at once",
       .args = {"-room", "{room}", "-file", "{file}"},
       .file = "dir.ivf",
       .special = Special::kDirectory,
       .exit = Exited(1),
       .lines = {kTime + R"(FATA track err="*/dir.ivf is a directory, not a regular file: )"
                         R"(media is read from regular files only")"},
       .room = "e2e-directory",
       .joins = 0,
       .maxRun = 10s},
      {.name = "a file cut short after its first frames: it leaves and fails once it reaches the cut",
       .args = {"-room", "{room}", "-file", "{file}"},
       .frames = 20,
       // A frame header that promises 100 bytes, and 7 of them.
       .tail = std::string("\x64\0\0\0\x14\0\0\0\0\0\0\0partial", 19),
       .script = Script::kCutShort,
       .exit = Exited(1),
       .lines = {kTime + R"(FATA send file=*/clip.ivf err="incomplete frame data")"},
       .publishes = true,
       .room = "e2e-cut-later",
       .leaves = 1,
       .maxRun = 30s},
      {.name = "no server listening",
       .args = {"-room", "e2e-refused", "-file", "{file}"},
       .target = Target::kRefused,
       .frames = 3,
       .exit = Exited(1),
       .lines = {kTime + R"(FATA connect err="?*")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run(c);
    if (c.target == Target::kServer && !c.room.empty()) {
      EXPECT_EQ(Joins(c.room).size(), c.joins) << "joins of the room: a bad file never joins";
    }
  }
}

// ---- Names and addresses a new user tries: long room names, IPv6 loopback, a URL without a
// scheme. ----

// Each recording's file name fits the file system's limit, with its ".times" beside it.
void ExpectFileNameFits(const ruzodoz::devserver::RecordingInfo& r) {
  const auto name = std::filesystem::path(r.Path).filename().string();
  EXPECT_LE(name.size() + std::string(".times").size(), 255u) << name;
  EXPECT_TRUE(std::filesystem::exists(r.TimesPath));
}

TEST_F(QuorvaneE2ETest, LongRoomNamesAreRecordedOrRefusedWithTheServersAnswer) {
  const auto room = [](size_t n, char c) { return "long-" + std::string(n - 5, c); };
  const Case cases[] = {
      {.name = "a 1000-byte room is published and recorded",
       .args = {"-room", "{room}", "-file", "{file}"},
       .frames = 15,
       .publishes = true,
       .room = room(1000, 'a'),
       .leaves = 1},
      {.name = "a 5000-byte room is published and recorded",
       .args = {"-room", "{room}", "-file", "{file}"},
       .frames = 15,
       .publishes = true,
       .room = room(5000, 'b'),
       .leaves = 1},
      {.name = "a room that makes the request header too long: the server's status and reason",
       .args = {"-room", "{room}", "-file", "{file}"},
       .frames = 15,
       .exit = Exited(1),
       .lines = {kTime + R"(FATA connect err="431 Request Header Fields Too Large: *")"},
       .room = room(6000, 'c')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run(c);
    if (c.publishes) {
      auto r = Recording(c.room);
      ASSERT_TRUE(r);
      ExpectFileNameFits(*r);
    }
  }
  // Two rooms that differ only past the cut are two files.
  auto a = Recording(room(1000, 'a')), b = Recording(room(5000, 'b'));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Path, b->Path);
  EXPECT_EQ(std::filesystem::path(a->Path).parent_path(), std::filesystem::path(b->Path).parent_path());
}

TEST_F(QuorvaneE2ETest, AURLWithoutASchemeSaysWhichSchemesAreTakenAndDialsNothing) {
  uint16_t port = 0;
  const int sock = LoopbackSocket(true, &port);
  const std::string caseDir = (dir_ / "no-scheme").string();
  std::filesystem::create_directories(caseDir);
  const std::string url = "127.0.0.1:" + std::to_string(port);
  // A good file, as the file is checked before the URL.
  const std::string file = caseDir + "/clip.ivf";
  ASSERT_FALSE(testmedia::WriteVP8IVFFile(file, {.Frames = 3}));
  auto spawned = ChildProcess::Spawn(QUORVANE_PATH, {"-room", "e2e-no-scheme", "-file", file},
                                     Environment(Case{}, url, caseDir), caseDir);
  ASSERT_TRUE(spawned) << spawned.error().Text();
  auto status = (*spawned)->WaitExit(30s);
  ASSERT_TRUE(status) << "still running\n" << (*spawned)->Output();
  (*spawned)->WaitOutputClosed(10s);
  const std::string out = (*spawned)->Output();
  SCOPED_TRACE("output:\n" + out);
  EXPECT_EQ(*status, Exited(1)) << status->Describe();
  EXPECT_TRUE(HasLine(out, kTime + R"(FATA connect err="unsupported server URL \\")" + url +
                               R"(\\": no scheme; use ws://, wss://, http:// or https:// (as in ws://)" + url + ")\""));
  EXPECT_EQ(out.find("slashes"), std::string::npos);
  pollfd p{sock, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the command dialled";
  ::close(sock);
}

TEST_F(QuorvaneE2ETest, AServerOnIPv6LoopbackIsReachedAtTheURLItPrints) {
  {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    if (!bound) GTEST_SKIP() << "this machine has no IPv6 loopback (bind [::1]: " << why << ")";
  }
  server_->Stop();
  ruzodoz::devserver::Options opts;
  opts.Host = "::1";
  opts.Port = 0;
  opts.APIKey = kKey;
  opts.APISecret = kSecret;
  opts.RecordDir = (dir_ / "rec").string();
  opts.Control = true;
  opts.Logger = core::Logger(serverLog_);
  auto s = ruzodoz::devserver::Server::Start(opts);
  ASSERT_TRUE(s) << s.error().Text();
  server_ = *s;
  ASSERT_EQ(server_->URL(), "ws://[::1]:" + std::to_string(server_->Port()));
  Run({.name = "publishing over [::1]",
       .args = {"-room", "{room}", "-file", "{file}"},
       .frames = 30,
       .publishes = true,
       .room = "e2e-ipv6",
       .fps = 15,
       .rtpStep = 5999,
       .leaves = 1});
  EXPECT_EQ(Joins("e2e-ipv6").size(), 1u);
}

// Every wait of the join against a server that stops answering at that wait: the line that
// says what the command waits for states the bound, the command ends when that bound runs out
// and not later, and its fatal line names the wait. All run at once, so the test lasts as long
// as the longest bound.
TEST_F(QuorvaneE2ETest, EachWaitOfTheJoinEndsAtTheBoundItsLinesState) {
  namespace sigtest = ruzodoz::signalling::testing;
  // Completes the WebSocket upgrade and then says nothing.
  sigtest::TestServer silentAfterUpgrade({[](sigtest::Session& s) {
    if (s.Accept()) s.WaitUntilGone();
  }});
  // Refuses the upgrade, and never answers the validate request that asks why.
  sigtest::TestServer refusesThenSilent({[](sigtest::Session& s) { s.Reject(500, "overloaded"); }});
  refusesThenSilent.SetValidateAnswer(0, "");
  // Signals as always but cannot gather (TEST-NET-1 is no address of this machine), so ICE
  // never connects.
  ruzodoz::devserver::Options opts;
  opts.Port = 0;
  opts.APIKey = kKey;
  opts.APISecret = kSecret;
  opts.ICEAddresses = {"192.0.2.1"};
  auto noICE = ruzodoz::devserver::Server::Start(opts);
  ASSERT_TRUE(noICE) << noICE.error().Text();
  uint16_t port = 0;
  const int listener = LoopbackSocket(true, &port);  // the kernel accepts; no one reads
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{listener};

  struct Wait {
    const char* name;
    std::string url;
    std::string notice;  // the line that says what is awaited, with the bound (none: no line)
    std::string fatal;
    std::chrono::seconds bound;
  };
  const Wait waits[] = {
      {"the TCP connection is accepted and the upgrade never answered", "ws://127.0.0.1:" + std::to_string(port),
       R"(INFO waiting for the signal server awaiting="WebSocket handshake response" url=ws://127.0.0.1:*/rtc )"
       "waited=2000ms timeout=45000ms",
       R"(FATA connect err="could not establish signal connection: websocket handshake: i/o timeout )"
       R"x((no answer within 45s)")x",
       45s},
      {"the upgrade is answered and the join response never comes", silentAfterUpgrade.WsURL(),
       R"(INFO waiting for the signal server awaiting="first signal message" url=ws://127.0.0.1:*/rtc )"
       "waited=2000ms timeout=15000ms",
       R"(FATA connect err="could not establish signal connection: read first signal message: i/o timeout )"
       R"x((no answer within 15s)")x",
       15s},
      {"the upgrade is refused and the validate request never answered", refusesThenSilent.WsURL(), "",
       R"(FATA connect err="could not dial signal connection: validate request: no answer within 10s")", 10s},
      {"the join is answered and ICE never connects", (*noICE)->URL(), "",
       R"x(FATA connect err="could not connect after timeout: ICE not connected within 5s (publisher: *")x", 5s},
  };
  const std::string file = (dir_ / "clip.ivf").string();
  ASSERT_FALSE(testmedia::WriteVP8IVFFile(file, {.Frames = 3}));
  struct Running {
    std::unique_ptr<ChildProcess> child;
    std::optional<std::chrono::steady_clock::duration> ran;
  };
  std::vector<Running> runs;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& w : waits) {
    auto child = ChildProcess::Spawn(QUORVANE_PATH, {"-room", "e2e-waits", "-file", file},
                                     Environment(Case{}, w.url, dir_.string()), dir_.string());
    ASSERT_TRUE(child) << child.error().Text();
    runs.push_back({std::move(*child), std::nullopt});
  }
  for (auto end = start + 90s; std::chrono::steady_clock::now() < end;) {
    bool all = true;
    for (auto& r : runs) {
      if (!r.ran && r.child->WaitExit(0ms)) r.ran = std::chrono::steady_clock::now() - start;
      all = all && r.ran;
    }
    if (all) break;
    std::this_thread::sleep_for(20ms);
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const auto& w = waits[i];
    auto& r = runs[i];
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(r.ran) << "still running\n" << r.child->Output();
    r.child->WaitOutputClosed(10s);
    const std::string out = r.child->Output();
    SCOPED_TRACE("output:\n" + out);
    EXPECT_EQ(*r.child->WaitExit(0ms), Exited(1));
    // The bound runs from the start of its wait, a little after the process started; a loaded
    // machine adds its start-up and scheduling, never another wait. curl's timer may fire a
    // moment early.
    EXPECT_GE(*r.ran, w.bound - 100ms);
    EXPECT_LE(*r.ran, w.bound + 8s);
    if (!w.notice.empty()) {
      EXPECT_TRUE(HasLine(out, kTime + w.notice)) << "no line matches " << w.notice;
    }
    EXPECT_TRUE(HasLine(out, kTime + w.fatal)) << "no line matches " << w.fatal;
  }
  EXPECT_TRUE(silentAfterUpgrade.Validates().empty()) << "a server that let the wait run out was asked again";
  EXPECT_EQ(refusesThenSilent.Validates().size(), 1u);
  (*noICE)->Stop();
}

}  // namespace
}  // namespace quorvane
