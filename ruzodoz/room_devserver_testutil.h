// A fixture for tests of whole rooms against the development server on loopback: the server in
// this process, rooms that join it with ICE on 127.0.0.1 only, and a recorder of callbacks.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devserver/server.h"
#include "devserver/test_client.h"
#include "pkg/media/mediaio/byte_source.h"
#include "ruzodoz/localtrack.h"
#include "ruzodoz/readersampleprovider.h"
#include "ruzodoz/room.h"
#include "ruzodoz/stream_receiver.h"
#include "testing/ivf_maker.h"

namespace ruzodoz {

// Reaches the room's internals that tests shorten or inspect.
struct RoomTestAccess {
  static void SetPublishTimeout(Room& room, core::Duration d) { room.localParticipant_->publishTimeout_ = d; }
  // Runs on a publishing call's task between its wake-up and what it does with the response.
  static void SetAfterPublishWake(Room& room, std::function<void()> f) {
    room.localParticipant_->afterWake_ = std::move(f);
  }
  static std::shared_ptr<RTCEngine> Engine(Room& room) { return room.engine_; }
  static core::Error PublishAdditionalCodec(Room& room, const std::shared_ptr<LocalTrackPublication>& pub,
                                            const std::string& codec) {
    return room.localParticipant_->publishAdditionalCodecForTrack(pub, codec);
  }
  static void SetRpcAckTimeout(Room& room, core::Duration d) { room.localParticipant_->rpcAckTimeout_ = d; }
  static void SetServerInfo(Room& room, const pb::ServerInfo& info) { room.localParticipant_->setServerInfo(info); }
  static size_t OpenStreams(Room& room) { return room.streams_->openStreams(); }
  // What the engine reports when it gives up reconnecting, on the calling task.
  static void EngineDisconnected(Room& room, pb::DisconnectReason reason) {
    static_cast<engineHandler&>(room).OnDisconnected(reason);
  }
  static size_t BufferedStreamBytes(Room& room) { return room.streams_->bufferedBytes(); }
  static size_t PendingRpcCalls(Room& room) {
    return room.localParticipant_->rpcPendingAcks_.Size() + room.localParticipant_->rpcPendingResponses_.Size();
  }
};

namespace testing {

using namespace std::chrono_literals;

using devserver::testing::Eventually;

// The file of a file track, read as the track's own file would be; it tells whether the track
// has closed it.
class WatchedFile final : public mediaio::ByteSource {
 public:
  explicit WatchedFile(std::shared_ptr<mediaio::FileSource> file) : file_(std::move(file)) {}
  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return file_->Read(buf); }
  core::Error ReadAt(std::span<std::uint8_t> buf, std::int64_t offset) override { return file_->ReadAt(buf, offset); }
  core::Result<std::int64_t> Seek(std::int64_t offset, mediaio::Whence whence) override {
    return file_->Seek(offset, whence);
  }
  core::Error Close() override {
    closed_ = true;
    return file_->Close();
  }
  bool Closed() const { return closed_; }

 private:
  std::shared_ptr<mediaio::FileSource> file_;
  std::atomic<bool> closed_{false};
};

// Callback lines in arrival order, each with the task it ran on.
class CallbackRecorder {
 public:
  struct Line {
    std::string text;
    std::thread::id task;
  };
  void Add(std::string text) {
    std::lock_guard lock(mu_);
    lines_.push_back({std::move(text), std::this_thread::get_id()});
    cv_.notify_all();
  }
  std::vector<std::string> Texts() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.text);
    return out;
  }
  std::optional<Line> Find(const std::string& text) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.text == text) return l;
    }
    return std::nullopt;
  }
  bool WaitFor(const std::string& text, std::chrono::milliseconds bound = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] {
      return std::any_of(lines_.begin(), lines_.end(), [&](const Line& l) { return l.text == text; });
    });
  }
  // Index of the first line equal to `text`, or -1.
  int IndexOf(const std::string& text) const {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].text == text) return static_cast<int>(i);
    }
    return -1;
  }
  size_t Count(const std::string& text) const {
    std::lock_guard lock(mu_);
    return std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) { return l.text == text; });
  }

  // A room record that writes every event it gets here.
  RoomCallback Callback() {
    RoomCallback cb;
    cb.OnDisconnected = [this] { Add("disconnected"); };
    cb.OnDisconnectedWithReason = [this](const std::string& r) { Add("disconnectedWithReason(" + r + ")"); };
    cb.OnParticipantConnected = [this](auto p) { Add("participantConnected(" + p->Identity() + ")"); };
    cb.OnParticipantDisconnected = [this](auto p) { Add("participantDisconnected(" + p->Identity() + ")"); };
    cb.OnActiveSpeakersChanged = [this](const std::vector<std::shared_ptr<Participant>>& ps) {
      std::string s;
      for (const auto& p : ps) s += (s.empty() ? "" : ",") + p->Identity();
      Add("activeSpeakers(" + s + ")");
    };
    cb.OnRoomMetadataChanged = [this](const std::string& m) { Add("roomMetadata(" + m + ")"); };
    cb.OnRecordingStatusChanged = [this](bool r) { Add(std::string("recording(") + (r ? "true" : "false") + ")"); };
    cb.OnReconnecting = [this] { Add("reconnecting"); };
    cb.OnReconnected = [this] { Add("reconnected"); };
    cb.OnLocalTrackPublished = [this](auto pub, auto) { Add("localPublished(" + pub->Name() + ")"); };
    cb.OnLocalTrackUnpublished = [this](auto pub, auto) { Add("localUnpublished(" + pub->Name() + ")"); };
    cb.OnLocalTrackSubscribed = [this](auto pub, auto) { Add("localSubscribed(" + pub->Name() + ")"); };
    cb.OnTrackMuted = [this](auto pub, auto p) { Add("muted(" + p->Identity() + "," + pub->Name() + ")"); };
    cb.OnTrackUnmuted = [this](auto pub, auto p) { Add("unmuted(" + p->Identity() + "," + pub->Name() + ")"); };
    cb.OnMetadataChanged = [this](const std::string& old, auto p) {
      Add("metadata(" + p->Identity() + "," + old + "->" + p->Metadata() + ")");
    };
    cb.OnAttributesChanged = [this](const std::map<std::string, std::string>& changed, auto p) {
      std::string s;
      for (const auto& [k, v] : changed) s += (s.empty() ? "" : ",") + k + "=" + v;
      Add("attributes(" + p->Identity() + "," + s + ")");
    };
    cb.OnConnectionQualityChanged = [this](const pb::ConnectionQualityInfo& q, auto p) {
      Add("quality(" + p->Identity() + "," + pb::ConnectionQuality_Name(q.quality()) + ")");
    };
    cb.OnIsSpeakingChanged = [this](auto p) {
      Add("speaking(" + p->Identity() + "," + (p->IsSpeaking() ? "true" : "false") + ")");
    };
    cb.OnTrackPublished = [this](auto pub, auto p) { Add("published(" + p->Identity() + "," + pub->Name() + ")"); };
    cb.OnTrackUnpublished = [this](auto pub, auto p) {
      Add("unpublished(" + p->Identity() + "," + pub->Name() + ")");
    };
    cb.OnTrackSubscribed = [this](auto, auto pub, auto p) {
      Add("subscribed(" + p->Identity() + "," + pub->Name() + ")");
    };
    cb.OnTrackUnsubscribed = [this](auto, auto pub, auto p) {
      Add("unsubscribed(" + p->Identity() + "," + pub->Name() + ")");
    };
    return cb;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
};

// Stops the first callback that passes it after Arm, on that callback's task, until Release or
// the latch's end: a race made to happen at a chosen point of the room's work.
class CallbackLatch {
 public:
  ~CallbackLatch() { Release(); }
  void Arm() {
    std::lock_guard lock(s_->mu);
    s_->armed = true;
  }
  // For the callback; it may outlive the latch.
  std::function<void()> Hook() const {
    return [s = s_] {
      std::unique_lock lock(s->mu);
      if (!std::exchange(s->armed, false)) return;
      s->entered = true;
      s->cv.notify_all();
      s->cv.wait(lock, [&] { return s->released; });
    };
  }
  bool WaitEntered(std::chrono::milliseconds bound = 20s) const {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, bound, [&] { return s_->entered; });
  }
  void Release() const {
    std::lock_guard lock(s_->mu);
    s_->released = true;
    s_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = false, entered = false, released = false;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

class RoomServerTest : public ::testing::Test {
 protected:
  static constexpr const char* kKey = "APIroomtest";
  static constexpr const char* kSecret = "room-test-secret-of-thirty-two-bytes!";

  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("room-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    devserver::Options opts;
    opts.Port = 0;
    opts.APIKey = kKey;
    opts.APISecret = kSecret;
    opts.RecordDir = (dir_ / "rec").string();
    opts.DepartureTimeout = 3s;
    opts.Control = true;  // keeps what the tests look at after the fact: joins, requests, recordings
    opts.Logger = core::Logger(serverLog_);
    ConfigureServer(opts);
    auto s = devserver::Server::Start(opts);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = *s;
  }

  void TearDown() override {
    for (auto& r : rooms_) r->Disconnect();
    rooms_.clear();
    if (server_) server_->Stop();
    if (HasFailure()) std::cerr << "server log:\n" << serverLog_->Dump();
    std::filesystem::remove_all(dir_);
  }

  // Changes the server's options before it starts.
  virtual void ConfigureServer(devserver::Options&) {}

  // A recorder that outlives the test's rooms, which go on raising callbacks until TearDown
  // disconnects them; one on the test's stack would be written to after it is gone.
  CallbackRecorder& NewRecorder() { return recorders_.emplace_back(); }

  static ConnectInfo Info(const std::string& identity, const std::string& room = "room") {
    return ConnectInfo{.APIKey = kKey, .APISecret = kSecret, .RoomName = room, .ParticipantIdentity = identity};
  }

  static RTCEngineOptions Loopback() {
    RTCEngineOptions o;
    o.LocalAddresses = {"127.0.0.1"};
    return o;
  }

  // A joined room, disconnected at the end of the test.
  std::shared_ptr<Room> Connect(const std::string& identity, const RoomCallback* cb = nullptr,
                                std::vector<ConnectOption> opts = {},
                                RTCEngineOptions engine = Loopback()) {
    auto room = ConnectToRoom(server_->URL(), Info(identity), cb, std::move(opts), std::move(engine));
    EXPECT_TRUE(room) << identity << ": " << room.error().Text();
    if (!room) return nullptr;
    rooms_.push_back(*room);
    return *room;
  }

  // A libvpx clip written to the test's folder and a track that plays it paced; `file`, when
  // given, is the track's file.
  std::shared_ptr<LocalTrack> FileTrack(int frames, testmedia::IVFClip* clip = nullptr,
                                        std::shared_ptr<WatchedFile>* file = nullptr) {
    testmedia::VP8IVFOptions o{.Frames = frames};
    auto made = testmedia::MakeVP8IVF(o);
    EXPECT_TRUE(made);
    if (!made) return nullptr;
    const auto path = (dir_ / ("clip" + std::to_string(++clips_) + ".ivf")).string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(made->File.data(), 1, made->File.size(), f);
    std::fclose(f);
    if (clip) *clip = *made;
    const auto duration = ReaderTrackWithFrameDuration(std::chrono::nanoseconds(1000000000) / o.Fps);
    if (file) {
      auto opened = mediaio::FileSource::Open(path);
      EXPECT_TRUE(opened) << opened.error().Text();
      if (!opened) return nullptr;
      *file = std::make_shared<WatchedFile>(*opened);
      auto track = NewLocalReaderTrack(*file, "video/VP8", {duration});
      EXPECT_TRUE(track) << track.error().Text();
      return track ? *track : nullptr;
    }
    auto track = NewLocalFileTrack(path, duration);
    EXPECT_TRUE(track) << track.error().Text();
    return track ? *track : nullptr;
  }

  std::filesystem::path dir_;
  int clips_ = 0;
  std::shared_ptr<core::MemoryLogSink> serverLog_ = std::make_shared<core::MemoryLogSink>(core::LogLevel::kInfo);
  std::shared_ptr<devserver::Server> server_;
  std::vector<std::shared_ptr<Room>> rooms_;
  std::deque<CallbackRecorder> recorders_;  // destroyed after TearDown
};

}  // namespace testing
}  // namespace ruzodoz
