#include "devserver/server.h"

#include <google/protobuf/util/json_util.h>

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "auth/verifier.h"
#include "core/task.h"
#include "devserver/http.h"
#include "devserver/join_params.h"
#include "devserver/room.h"
#include "signalling/signalhandler.h"
#include "utils/guid/guid.h"
#include "webrtc/codec/depacketizers.h"
#include "webrtc/interceptor/nack_responder.h"
#include "webrtc/interceptor/reports.h"

namespace ruzodoz::devserver {

const core::Error ErrParticipantNotFound = core::Error::New("participant not found");
const core::Error ErrNotConnected = core::Error::New("participant has no signal connection");
const core::Error ErrListen = core::Error::New("cannot listen");
const core::Error ErrBadResponseJSON = core::Error::New("not a SignalResponse in JSON");

namespace {

constexpr std::string_view kServerVersion = "1.9.0";
constexpr int kProtocol = 17;
constexpr size_t kMaxPendingCandidates = 256;
constexpr auto kStopWait = std::chrono::seconds(10);
constexpr int kIOThreads = 2;

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Keeps file names to a safe alphabet whatever the room and identity hold.
std::string FileSafe(std::string_view s) {
  std::string out;
  for (char c : s) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    out.push_back(ok ? c : '_');
  }
  if (out.empty() || out == "." || out == "..") out = "_";
  return out;
}

std::string Serialize(const pb::SignalResponse& res) {
  std::string out;
  res.SerializeToString(&out);
  return out;
}

pb::SignalResponse LeaveResponse(pb::LeaveRequest::Action action, pb::DisconnectReason reason) {
  pb::SignalResponse res;
  auto* l = res.mutable_leave();
  l->set_action(action);
  l->set_reason(reason);
  l->set_can_reconnect(action != pb::LeaveRequest::DISCONNECT);
  return res;
}

webrtc::ICECandidateInit ToWebRTC(const signalling::ICECandidateInit& c) {
  return {c.candidate, c.sdpMid, c.sdpMLineIndex, c.usernameFragment};
}

signalling::ICECandidateInit FromWebRTC(const webrtc::ICECandidateInit& c) {
  return {c.Candidate, c.SDPMid, c.SDPMLineIndex, c.UsernameFragment};
}

std::string BearerToken(const Request& req, const JoinParams* params) {
  auto it = req.find(http::field::authorization);
  if (it != req.end()) {
    std::string_view v(it->value().data(), it->value().size());
    if (v.size() >= 7 && Lower(std::string(v.substr(0, 7))) == "bearer ") {
      return std::string(v.substr(7));
    }
  }
  return params ? params->accessToken : std::string();
}

}  // namespace

void SerialQueue::Post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  q_.push_back(std::move(fn));
  if (running_) return;
  running_ = true;
  core::Go([self = shared_from_this()] { self->Drain(); });
}

void SerialQueue::Drain() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (q_.empty()) {
        running_ = false;
        return;
      }
      fn = std::move(q_.front());
      q_.pop_front();
    }
    fn();
  }
}

struct Server::Core : public HttpHandler, public std::enable_shared_from_this<Server::Core> {
  struct Verified {
    std::string identity;
    std::string room;
    auth::VerifiedToken token;
    std::string raw;  // the token as sent
  };
  struct RefuseRule {
    std::string identity;
    int status = 0;
  };

  Options opts;
  core::Logger log;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  std::shared_ptr<Listener> listener;
  std::optional<webrtc::API> api;
  std::shared_ptr<WaitGroup> tasks = std::make_shared<WaitGroup>();

  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<Room>> rooms;
  std::vector<RefuseRule> refuse;
  std::vector<std::shared_ptr<PublishedTrack>> allTracks;
  std::vector<ParticipantRecord> history;  // in join order
  std::set<std::string> holdOnJoin;        // identities whose next join starts held
  bool stopped = false;

  explicit Core(Options o) : opts(std::move(o)), log(opts.Logger) {}

  // ---- set-up ---------------------------------------------------------------------------

  core::Error Init() {
    webrtc::MediaEngine me;
    if (auto err = me.RegisterDefaultCodecs()) return err;
    for (auto kind : {webrtc::RTPCodecType::kAudio, webrtc::RTPCodecType::kVideo}) {
      if (auto err = me.RegisterHeaderExtension({std::string(webrtc::kSDESMidURI)}, kind)) return err;
    }
    if (auto err = me.RegisterHeaderExtension({std::string(webrtc::kAudioLevelURI)},
                                              webrtc::RTPCodecType::kAudio)) {
      return err;
    }
    me.RegisterFeedback({"nack", ""}, webrtc::RTPCodecType::kVideo);
    me.RegisterFeedback({"nack", "pli"}, webrtc::RTPCodecType::kVideo);
    webrtc::SettingEngine se;
    se.LocalAddresses = opts.ICEAddresses;
    se.SetDTLSRetransmissionInterval(std::chrono::milliseconds(100));
    webrtc::interceptor::Registry reg;
    reg.Add(webrtc::interceptor::NewNackResponderFactory());
    reg.Add(webrtc::interceptor::NewReceiverReportFactory());
    reg.Add(webrtc::interceptor::NewSenderReportFactory());
    api.emplace(me, se, reg);
    if (!opts.RecordDir.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(opts.RecordDir, ec);
      if (ec) {
        return core::Error::New("cannot create record directory " + opts.RecordDir + ": " +
                                ec.message());
      }
    }
    auto l = Listener::Listen(io, opts.Host, opts.Port, weak_from_this(), opts.MaxMessageSize, log);
    if (!l) return core::Error::Wrap(l.error().Text(), ErrListen);
    listener = *l;
    guard.emplace(io.get_executor());
    for (int i = 0; i < kIOThreads; ++i) threads.emplace_back([this] { io.run(); });
    listener->Start();
    log.Infow("development server listening", "address",
              opts.Host + ":" + std::to_string(listener->Port()), "recordDir", opts.RecordDir,
              "control", opts.Control);
    return {};
  }

  void Stop() {
    std::vector<std::shared_ptr<Member>> all;
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      stopped = true;
      for (auto& [_, room] : rooms) {
        for (auto& p : room->participants) all.push_back(p);
      }
    }
    if (listener) listener->Stop();
    for (auto& p : all) RemoveParticipant(p, pb::SERVER_SHUTDOWN, /*sendLeave=*/true);
    if (!tasks->WaitFor(kStopWait)) log.Warnw("media tasks still running at stop", core::Error());
    // Let the leaves go out before the connections end.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    guard.reset();
    io.stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    threads.clear();
    log.Infow("development server stopped");
  }

  void Post(const std::shared_ptr<Member>& p, std::function<void()> fn) {
    tasks->Add();
    p->serial->Post([wg = tasks, fn = std::move(fn)] {
      fn();
      wg->Done();
    });
  }

  // ---- tokens and admission ---------------------------------------------------------------

  core::Result<Verified> Authenticate(const std::string& token) const {
    if (token.empty()) return core::Fail(core::Error::New("no access token"));
    auto key = auth::PeekAPIKey(token);
    if (!key) return core::Fail(key.error());
    if (*key != opts.APIKey) return core::Fail(auth::ErrUnknownAPIKey);
    auto v = auth::VerifyToken(token, opts.APISecret, std::chrono::system_clock::now());
    if (!v) return core::Fail(v.error());
    if (!v->Grants.Video || !v->Grants.Video->RoomJoin) {
      return core::Fail(core::Error::New("token has no room join grant"));
    }
    Verified out;
    out.room = v->Grants.Video->Room;
    out.identity = v->Grants.Identity.empty() ? v->Subject : v->Grants.Identity;
    if (out.room.empty()) return core::Fail(core::Error::New("token names no room"));
    if (out.identity.empty()) return core::Fail(core::Error::New("token has no identity"));
    out.token = std::move(*v);
    out.raw = token;
    return out;
  }

  // Everything a join or a resume needs before the upgrade: the token, the query, the room.
  struct Checked {
    Verified who;
    JoinParams params;
  };
  std::variant<Checked, HttpReply> Check(const Request& req, const Target& target) const {
    auto params = ParseJoinParams(target.params);
    auto who = Authenticate(BearerToken(req, params ? &*params : nullptr));
    if (!who) {
      log.Infow("refusing signal connection", "status", 401, "reason", who.error().Text());
      return HttpReply{401, who.error().Text()};
    }
    if (!params) {
      log.Infow("refusing signal connection", "status", 400, "reason", params.error().Text(),
                "participant", who->identity);
      return HttpReply{400, params.error().Text()};
    }
    return Checked{std::move(*who), std::move(*params)};
  }

  std::shared_ptr<Member> FindBySIDLocked(const std::string& room, const std::string& sid,
                                               const std::string& identity) const {
    auto it = rooms.find(room);
    if (it == rooms.end()) return nullptr;
    for (auto& p : it->second->participants) {
      if (!p->gone && p->sid == sid && p->identity == identity) return p;
    }
    return nullptr;
  }

  std::shared_ptr<Member> FindLocked(std::string_view identity, std::string_view room) const {
    for (auto& [name, r] : rooms) {
      if (!room.empty() && name != room) continue;
      for (auto& p : r->participants) {
        if (!p->gone && p->identity == identity) return p;
      }
    }
    return nullptr;
  }

  Admission AdmitSignal(const Request& req, const Target& target) override {
    auto checked = Check(req, target);
    if (auto* reply = std::get_if<HttpReply>(&checked)) return Admission{*reply, nullptr};
    auto c = std::get<Checked>(std::move(checked));
    std::weak_ptr<Core> weak = weak_from_this();
    if (!c.params.reconnect) {
      auto who = std::make_shared<Verified>(std::move(c.who));
      auto params = std::make_shared<JoinParams>(std::move(c.params));
      return Admission{std::nullopt, [weak, who, params](std::shared_ptr<WsConn> conn) {
                         if (auto self = weak.lock()) self->HandleJoin(conn, *who, *params);
                       }};
    }
    std::shared_ptr<Member> p;
    std::optional<int> refused;
    {
      std::lock_guard lock(mu);
      for (auto it = refuse.begin(); it != refuse.end(); ++it) {
        if (it->identity.empty() || it->identity == c.who.identity) {
          refused = it->status;
          refuse.erase(it);
          break;
        }
      }
      p = FindBySIDLocked(c.who.room, c.params.participantSID, c.who.identity);
    }
    if (refused && *refused > 0) {
      log.Infow("refusing resume (test control)", "participant", c.who.identity, "status",
                *refused);
      return Admission{HttpReply{*refused, "resume refused by test control"}, nullptr};
    }
    if (refused || !p) {
      if (!p) {
        log.Infow("resume of an unknown participant, asking for a full reconnect", "participant",
                  c.who.identity, "sid", c.params.participantSID);
      } else {
        log.Infow("refusing resume (test control), asking for a full reconnect", "participant",
                  c.who.identity);
      }
      auto reason = p ? pb::UNKNOWN_REASON : pb::STATE_MISMATCH;
      return Admission{std::nullopt, [reason](std::shared_ptr<WsConn> conn) {
                         conn->Send(Serialize(LeaveResponse(pb::LeaveRequest::RECONNECT, reason)));
                         conn->CloseAfterFlush();
                       }};
    }
    std::weak_ptr<Member> wp = p;
    return Admission{std::nullopt, [weak, wp](std::shared_ptr<WsConn> conn) {
                       auto self = weak.lock();
                       auto p = wp.lock();
                       if (!self || !p) {
                         conn->CloseAfterFlush();
                         return;
                       }
                       self->HandleResume(conn, p);
                     }};
  }

  // ---- HTTP endpoints -----------------------------------------------------------------------

  HttpReply HandleHTTP(const Request& req, const Target& target,
                       const asio::ip::address& remote) override {
    if (target.path == "/rtc/validate") return Validate(req, target);
    if (target.path == "/rtc") return HttpReply{400, "expected a WebSocket upgrade"};
    if (target.path.starts_with("/debug/")) return Control(req, target, remote);
    if (target.path == "/") return HttpReply{200, "OK"};
    return HttpReply{404, "not found"};
  }

  HttpReply Validate(const Request& req, const Target& target) {
    auto checked = Check(req, target);
    if (auto* reply = std::get_if<HttpReply>(&checked)) return *reply;
    auto& c = std::get<Checked>(checked);
    if (c.params.reconnect) {
      std::lock_guard lock(mu);
      if (!FindBySIDLocked(c.who.room, c.params.participantSID, c.who.identity)) {
        return HttpReply{404, "participant not found"};
      }
    }
    return HttpReply{200, "success"};
  }

  HttpReply Control(const Request& req, const Target& target, const asio::ip::address& remote) {
    if (!opts.Control) return HttpReply{404, "not found"};
    if (!remote.is_loopback()) {
      log.Warnw("refusing control request from a non-loopback address", core::Error(), "remote",
                remote.to_string());
      return HttpReply{403, "control is served to loopback clients only"};
    }
    auto param = [&](const char* k) -> std::string {
      auto it = target.params.find(k);
      return it == target.params.end() ? std::string() : it->second;
    };
    const std::string action = target.path.substr(std::string_view("/debug/").size());
    const std::string identity = param("identity");
    const std::string room = param("room");
    auto reply = [](core::Error err) {
      if (!err) return HttpReply{200, "ok"};
      int status = core::Is(err, ErrParticipantNotFound) ? 404
                   : core::Is(err, ErrBadResponseJSON)   ? 400
                                                         : 409;
      return HttpReply{status, err.Text()};
    };
    if (req.method() == http::verb::get) {
      if (action == "participants") return HttpReply{200, StateJSON(), "application/json"};
      return HttpReply{404, "unknown control request"};
    }
    if (req.method() != http::verb::post) return HttpReply{405, "use POST"};
    log.Infow("control request", "action", action, "participant", identity);
    if (action == "send") return reply(SendJSON(identity, req.body(), room));
    if (action == "drop") return reply(DropSignal(identity, room));
    if (action == "refuse-resume") {
      int status = 0;
      if (!param("status").empty()) {
        try {
          status = std::stoi(param("status"));
        } catch (const std::exception&) {
          return HttpReply{400, "status is not a number"};
        }
        if (status < 100 || status > 599) return HttpReply{400, "status out of range"};
      }
      RefuseNextResume(identity, status);
      return HttpReply{200, "ok"};
    }
    if (action == "hold-track-published") {
      std::string hold = param("hold");
      return reply(HoldTrackPublished(identity, hold.empty() || hold == "1" || hold == "true", room));
    }
    if (action == "leave") {
      pb::LeaveRequest::Action a = pb::LeaveRequest::DISCONNECT;
      pb::DisconnectReason r = pb::UNKNOWN_REASON;
      if (auto s = param("action"); !s.empty()) {
        if (!pb::LeaveRequest::Action_Parse(s, &a)) {
          int n = -1;
          try {
            n = std::stoi(s);
          } catch (const std::exception&) {
          }
          if (!pb::LeaveRequest::Action_IsValid(n)) return HttpReply{400, "unknown action " + s};
          a = static_cast<pb::LeaveRequest::Action>(n);
        }
      }
      if (auto s = param("reason"); !s.empty()) {
        if (!pb::DisconnectReason_Parse(s, &r)) {
          int n = -1;
          try {
            n = std::stoi(s);
          } catch (const std::exception&) {
          }
          if (!pb::DisconnectReason_IsValid(n)) return HttpReply{400, "unknown reason " + s};
          r = static_cast<pb::DisconnectReason>(n);
        }
      }
      return reply(SendLeave(identity, a, r, room));
    }
    return HttpReply{404, "unknown control request"};
  }

  std::string StateJSON() const {
    nlohmann::json out;
    out["participants"] = nlohmann::json::array();
    google::protobuf::util::JsonPrintOptions po;
    po.preserve_proto_field_names = true;
    {
      std::lock_guard lock(mu);
      for (auto& [name, r] : rooms) {
        for (auto& p : r->participants) {
          if (p->gone) continue;
          std::string text;
          (void)google::protobuf::util::MessageToJsonString(p->info, &text, po);
          auto j = nlohmann::json::parse(text, nullptr, false);
          if (j.is_discarded()) continue;
          j["room"] = name;
          j["connected"] = p->conn != nullptr;
          out["participants"].push_back(std::move(j));
        }
      }
    }
    out["recordings"] = nlohmann::json::array();
    for (const auto& rec : Recordings()) {
      out["recordings"].push_back({{"room", rec.Room},
                                   {"identity", rec.Identity},
                                   {"track_sid", rec.TrackSID},
                                   {"path", rec.Path},
                                   {"times_path", rec.TimesPath},
                                   {"frames", rec.Frames},
                                   {"finished", rec.Finished}});
    }
    return out.dump();
  }

  // ---- sending ------------------------------------------------------------------------------

  void SendLocked(const std::shared_ptr<Member>& p, const pb::SignalResponse& res) {
    if (p->conn) p->conn->Send(Serialize(res));
  }

  void Send(const std::shared_ptr<Member>& p, const pb::SignalResponse& res) {
    std::lock_guard lock(mu);
    SendLocked(p, res);
  }

  std::shared_ptr<Room> RoomLocked(const std::string& name) const {
    auto it = rooms.find(name);
    return it == rooms.end() ? nullptr : it->second;
  }

  // Sends `p`'s description to the others of its room, and to `p` itself when asked.
  void BroadcastInfoLocked(const std::shared_ptr<Member>& p, bool includeSelf) {
    auto room = RoomLocked(p->roomName);
    pb::SignalResponse res;
    *res.mutable_update()->add_participants() = p->info;
    std::string bytes = Serialize(res);
    if (includeSelf && p->conn) p->conn->Send(bytes);
    if (!room) return;
    for (auto& q : room->participants) {
      if (q != p && !q->gone && q->conn) q->conn->Send(bytes);
    }
  }

  void BumpLocked(const std::shared_ptr<Member>& p) {
    p->info.set_version(p->info.version() + 1);
  }

  pb::ServerInfo MakeServerInfo() const {
    pb::ServerInfo si;
    si.set_edition(pb::ServerInfo::STANDARD);
    si.set_version(std::string(kServerVersion));
    si.set_protocol(kProtocol);
    si.set_node_id("ND_devserver");
    si.set_region("local");
    return si;
  }

  // ---- join, resume, leave ------------------------------------------------------------------

  void StartReading(const std::shared_ptr<WsConn>& conn, const std::shared_ptr<Member>& p) {
    std::weak_ptr<Core> weak = weak_from_this();
    std::weak_ptr<Member> wp = p;
    std::weak_ptr<WsConn> wc = conn;
    conn->Start(
        [weak, wp](std::string data, bool text) {
          auto self = weak.lock();
          auto p = wp.lock();
          if (self && p) self->OnSignalMessage(p, data, text);
        },
        [weak, wp, wc](const core::Error& why) {
          auto self = weak.lock();
          auto p = wp.lock();
          if (self && p) self->OnSignalClosed(p, wc.lock(), why);
        });
  }

  void HandleJoin(const std::shared_ptr<WsConn>& conn, const Verified& who, const JoinParams& params) {
    // A second connection with the same identity replaces the first one.
    std::vector<std::shared_ptr<Member>> duplicates;
    {
      std::lock_guard lock(mu);
      if (auto room = RoomLocked(who.room)) {
        for (auto& q : room->participants) {
          if (!q->gone && q->identity == who.identity) duplicates.push_back(q);
        }
      }
    }
    for (auto& q : duplicates) {
      log.Infow("identity joined again, removing the earlier participant", "room", who.room,
                "participant", who.identity, "sid", q->sid);
      RemoveParticipant(q, pb::DUPLICATE_IDENTITY, /*sendLeave=*/true);
    }

    auto p = std::make_shared<Member>();
    p->sid = guid::New("PA_");
    p->identity = who.identity;
    p->roomName = who.room;
    p->log = log.WithValues("room", who.room, "participant", who.identity, "pID", p->sid);
    p->autoSubscribe = params.autoSubscribe;
    p->single = params.joinRequest;
    const auto& grants = who.token.Grants;
    auto& info = p->info;
    info.set_sid(p->sid);
    info.set_identity(who.identity);
    info.set_name(grants.Name);
    info.set_state(pb::ParticipantInfo::JOINED);
    info.set_metadata(params.metadata.empty() ? grants.Metadata : params.metadata);
    auto now = std::chrono::system_clock::now().time_since_epoch();
    info.set_joined_at(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    info.set_joined_at_ms(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    info.set_version(1);
    *info.mutable_permission() = grants.Video->ToPermission();
    info.set_kind(grants.GetParticipantKind());
    for (const auto& [k, v] : grants.Attributes) (*info.mutable_attributes())[k] = v;
    for (const auto& [k, v] : params.attributes) (*info.mutable_attributes())[k] = v;

    {
      std::lock_guard lock(mu);
      if (stopped) {
        conn->CloseAfterFlush();
        return;
      }
      auto& room = rooms[who.room];
      if (!room) {
        room = std::make_shared<Room>();
        room->name = who.room;
        room->sid = guid::New("RM_");
        room->createdAt = std::chrono::duration_cast<std::chrono::seconds>(now).count();
        log.Infow("room created", "room", who.room, "roomID", room->sid);
      }
      room->participants.push_back(p);
      history.push_back({who.room, who.identity, p->sid, who.raw, {}});
      p->holdPublished = holdOnJoin.erase(who.identity) > 0;
      p->conn = conn;
      pb::SignalResponse res;
      auto* jr = res.mutable_join();
      auto* r = jr->mutable_room();
      r->set_sid(room->sid);
      r->set_name(room->name);
      r->set_creation_time(room->createdAt);
      r->set_creation_time_ms(room->createdAt * 1000);
      r->set_num_participants(static_cast<uint32_t>(room->participants.size()));
      *jr->mutable_participant() = p->info;
      for (auto& q : room->participants) {
        if (q != p && !q->gone) *jr->add_other_participants() = q->info;
      }
      jr->set_server_version(std::string(kServerVersion));
      *jr->mutable_server_info() = MakeServerInfo();
      jr->set_server_region("local");
      jr->set_subscriber_primary(false);
      jr->set_fast_publish(false);
      conn->Send(Serialize(res));
      BroadcastInfoLocked(p, /*includeSelf=*/false);
    }
    p->log.Infow("participant joined", "remote", conn->Remote(), "autoSubscribe",
                 params.autoSubscribe, "singlePeerConnection", params.joinRequest, "sdk",
                 params.sdk, "version", params.version, "protocol", params.protocol);
    // Set-up first: every request of the connection is handled after it.
    auto self = shared_from_this();
    Post(p, [self, p, params] { self->SetUpPeerConnections(p, params); });
    StartReading(conn, p);
  }

  void HandleResume(const std::shared_ptr<WsConn>& conn, const std::shared_ptr<Member>& p) {
    std::shared_ptr<WsConn> old;
    {
      std::lock_guard lock(mu);
      if (p->gone || stopped) {
        conn->Send(Serialize(LeaveResponse(pb::LeaveRequest::RECONNECT, pb::STATE_MISMATCH)));
        conn->CloseAfterFlush();
        return;
      }
      old = std::move(p->conn);
      p->conn = conn;
      if (p->departure) p->departure->Stop();
      p->departure.reset();
      pb::SignalResponse res;
      *res.mutable_reconnect()->mutable_server_info() = MakeServerInfo();
      conn->Send(Serialize(res));
    }
    if (old) old->Drop();
    p->log.Infow("participant resumed", "remote", conn->Remote());
    StartReading(conn, p);
    auto self = shared_from_this();
    Post(p, [self, p] {
      if (!p->sub) return;
      if (p->negotiating) {
        // The offer may have been lost with the old connection.
        if (auto local = p->sub->LocalDescription()) {
          pb::SignalResponse res;
          auto* o = res.mutable_offer();
          o->set_type("offer");
          o->set_sdp(local->SDP);
          o->set_id(p->offerID);
          self->Send(p, res);
        }
        return;
      }
      auto state = p->sub->GetICEConnectionState();
      if (state != webrtc::ICEConnectionState::kConnected &&
          state != webrtc::ICEConnectionState::kCompleted) {
        self->Negotiate(p, /*iceRestart=*/true);
      }
    });
  }

  void OnSignalClosed(const std::shared_ptr<Member>& p, const std::shared_ptr<WsConn>& conn,
                      const core::Error& why) {
    std::lock_guard lock(mu);
    if (p->gone || !conn || p->conn != conn) return;
    p->conn.reset();
    if (stopped) return;
    p->log.Infow("signal connection closed, waiting for a resume", "reason", why.Text(),
                 "timeout", opts.DepartureTimeout);
    std::weak_ptr<Core> weak = weak_from_this();
    std::weak_ptr<Member> wp = p;
    p->departure = core::AfterFunc(opts.DepartureTimeout, [weak, wp] {
      auto self = weak.lock();
      auto p = wp.lock();
      if (!self || !p) return;
      {
        std::lock_guard lock(self->mu);
        if (p->gone || p->conn) return;
      }
      p->log.Infow("participant did not resume in time");
      self->RemoveParticipant(p, pb::CONNECTION_TIMEOUT, /*sendLeave=*/false);
    });
  }

  void RemoveParticipant(const std::shared_ptr<Member>& p, pb::DisconnectReason reason,
                         bool sendLeave) {
    std::shared_ptr<WsConn> conn;
    std::vector<std::shared_ptr<PublishedTrack>> gone;
    std::vector<std::shared_ptr<Member>> others;
    {
      std::lock_guard lock(mu);
      if (p->gone) return;
      p->gone = true;
      if (p->departure) p->departure->Stop();
      p->departure.reset();
      conn = std::move(p->conn);
      p->info.set_state(pb::ParticipantInfo::DISCONNECTED);
      p->info.set_disconnect_reason(reason);
      BumpLocked(p);
      BroadcastInfoLocked(p, /*includeSelf=*/false);
      if (auto room = RoomLocked(p->roomName)) {
        std::erase(room->participants, p);
        for (auto& q : room->participants) others.push_back(q);
        if (room->participants.empty()) {
          log.Infow("room closed", "room", room->name, "roomID", room->sid);
          rooms.erase(room->name);
        }
      }
      for (auto& [_, t] : p->tracks) gone.push_back(t);
      for (auto& t : allTracks) {
        std::lock_guard tl(t->mu);
        std::erase_if(t->outputs, [&](const Output& o) { return o.subscriberSID == p->sid; });
      }
      p->subReliable.reset();
      p->subLossy.reset();
      p->unmatched.clear();
    }
    if (conn) {
      if (sendLeave) conn->Send(Serialize(LeaveResponse(pb::LeaveRequest::DISCONNECT, reason)));
      conn->CloseAfterFlush();
    }
    p->log.Infow("participant left", "reason", pb::DisconnectReason_Name(reason));
    Post(p, [p] {
      if (p->pub) p->pub->Close();
      if (p->sub) p->sub->Close();
      p->subSenders.clear();
      p->pub.reset();
      p->sub.reset();
    });
    auto self = shared_from_this();
    for (auto& q : others) {
      Post(q, [self, q, gone] {
        bool changed = false;
        for (auto& t : gone) changed |= self->RemoveSubscription(q, t->sid);
        if (changed) self->Negotiate(q, false);
      });
    }
  }

  // ---- signal requests ---------------------------------------------------------------------

  void OnSignalMessage(const std::shared_ptr<Member>& p, const std::string& data, bool text) {
    auto req = std::make_shared<pb::SignalRequest>();
    bool ok;
    if (text) {
      google::protobuf::util::JsonParseOptions jo;
      jo.ignore_unknown_fields = false;
      ok = google::protobuf::util::JsonStringToMessage(data, req.get(), jo).ok();
    } else {
      ok = req->ParseFromString(data);
    }
    if (!ok) {
      p->log.Warnw("dropping malformed signal message", core::Error(), "bytes", data.size(),
                   "text", text);
      return;
    }
    if (req->has_leave()) {
      // Kept on arrival, so that a leave that comes after the first one counts too.
      std::lock_guard lock(mu);
      for (auto& r : history) {
        if (r.SID == p->sid) r.Leaves.push_back(req->leave());
      }
    }
    auto self = shared_from_this();
    Post(p, [self, p, req] { self->HandleRequest(p, *req); });
  }

  void HandleRequest(const std::shared_ptr<Member>& p, const pb::SignalRequest& req) {
    {
      std::lock_guard lock(mu);
      if (p->gone) return;
    }
    switch (req.message_case()) {
      case pb::SignalRequest::kOffer:
        HandlePublisherOffer(p, req.offer());
        break;
      case pb::SignalRequest::kAnswer:
        HandleSubscriberAnswer(p, req.answer());
        break;
      case pb::SignalRequest::kTrickle:
        HandleTrickle(p, req.trickle());
        break;
      case pb::SignalRequest::kAddTrack:
        HandleAddTrack(p, req.add_track());
        break;
      case pb::SignalRequest::kMute:
        HandleMute(p, req.mute());
        break;
      case pb::SignalRequest::kSubscription:
        HandleSubscription(p, req.subscription());
        break;
      case pb::SignalRequest::kUpdateMetadata:
        HandleUpdateMetadata(p, req.update_metadata());
        break;
      case pb::SignalRequest::kLeave: {
        auto reason = req.leave().reason();
        p->log.Infow("participant asked to leave", "reason", pb::DisconnectReason_Name(reason));
        RemoveParticipant(p, reason == pb::UNKNOWN_REASON ? pb::CLIENT_INITIATED : reason,
                          /*sendLeave=*/false);
        break;
      }
      case pb::SignalRequest::kTrackSetting:
        p->log.Debugw("track settings received", "tracks", req.track_setting().track_sids_size());
        break;
      case pb::SignalRequest::kSubscriptionPermission:
        p->log.Debugw("subscription permission received");
        break;
      case pb::SignalRequest::kSyncState:
        p->log.Debugw("sync state received");
        break;
      case pb::SignalRequest::kSimulate:
        p->log.Infow("simulate scenario ignored");
        break;
      default:
        p->log.Debugw("signal request without a message");
        break;
    }
  }

  std::shared_ptr<webrtc::PeerConnection> NewPC(const std::shared_ptr<Member>& p,
                                                pb::SignalTarget target) {
    auto pc = api->NewPeerConnection(webrtc::Configuration{});
    if (!pc) {
      p->log.Errorw("cannot create peer connection", pc.error(), "target",
                    pb::SignalTarget_Name(target));
      return nullptr;
    }
    std::weak_ptr<Core> weak = weak_from_this();
    std::weak_ptr<Member> wp = p;
    (*pc)->OnICECandidate([weak, wp, target](std::optional<webrtc::ICECandidate> c) {
      auto self = weak.lock();
      auto p = wp.lock();
      if (!self || !p || !c) return;
      pb::SignalResponse res;
      *res.mutable_trickle() = signalling::ToProtoTrickle(FromWebRTC(c->ToJSON()), target, false);
      self->Send(p, res);
    });
    (*pc)->OnICEConnectionStateChange([weak, wp, target](webrtc::ICEConnectionState s) {
      auto self = weak.lock();
      auto p = wp.lock();
      if (!self || !p) return;
      p->log.Debugw("ICE connection state", "target", pb::SignalTarget_Name(target), "state",
                    webrtc::ICEConnectionStateName(s));
      if (s == webrtc::ICEConnectionState::kConnected && target == pb::PUBLISHER) {
        self->MarkActive(p);
      }
    });
    return *pc;
  }

  void SetUpPeerConnections(const std::shared_ptr<Member>& p, const JoinParams& params) {
    p->pub = NewPC(p, pb::PUBLISHER);
    if (!p->pub) return;
    std::weak_ptr<Core> weak = weak_from_this();
    std::weak_ptr<Member> wp = p;
    std::weak_ptr<webrtc::PeerConnection> wpc = p->pub;
    p->pub->OnTrack([weak, wp, wpc](std::shared_ptr<webrtc::TrackRemote> track,
                                    std::shared_ptr<webrtc::RTPReceiver> receiver) {
      auto self = weak.lock();
      auto p = wp.lock();
      if (self && p) self->OnPublisherTrack(p, wpc.lock(), track, receiver);
    });
    p->pub->OnDataChannel([weak, wp](std::shared_ptr<webrtc::DataChannel> dc) {
      auto self = weak.lock();
      auto p = wp.lock();
      if (self && p) self->OnPublisherDataChannel(p, dc);
    });
    if (!p->single) {
      p->sub = NewPC(p, pb::SUBSCRIBER);
      if (!p->sub) return;
      auto reliable = p->sub->CreateDataChannel("_reliable", webrtc::DataChannelInit{});
      webrtc::DataChannelInit lossyInit;
      lossyInit.ordered = false;
      lossyInit.maxRetransmits = 0;
      auto lossy = p->sub->CreateDataChannel("_lossy", lossyInit);
      if (!reliable || !lossy) {
        p->log.Errorw("cannot create subscriber data channels",
                      reliable ? lossy.error() : reliable.error());
      }
      std::vector<std::shared_ptr<PublishedTrack>> ready;
      {
        std::lock_guard lock(mu);
        if (reliable) p->subReliable = *reliable;
        if (lossy) p->subLossy = *lossy;
        if (auto room = RoomLocked(p->roomName)) {
          for (auto& q : room->participants) {
            if (q == p || q->gone) continue;
            for (auto& [sid, t] : q->tracks) {
              if (t->remote && !t->ended && p->Wants(sid)) ready.push_back(t);
            }
          }
        }
      }
      for (auto& t : ready) AddSubscription(p, t);
      Negotiate(p, false);
    } else {
      for (const auto& r : params.addTrackRequests) HandleAddTrack(p, r);
      if (params.publisherOffer) HandlePublisherOffer(p, *params.publisherOffer);
    }
  }

  void MarkActive(const std::shared_ptr<Member>& p) {
    std::lock_guard lock(mu);
    if (p->gone || p->info.state() == pb::ParticipantInfo::ACTIVE) return;
    p->info.set_state(pb::ParticipantInfo::ACTIVE);
    BumpLocked(p);
    BroadcastInfoLocked(p, /*includeSelf=*/false);
  }

  void HandlePublisherOffer(const std::shared_ptr<Member>& p, const pb::SessionDescription& offer) {
    if (!p->pub) return;
    webrtc::SessionDescription sd{webrtc::SDPTypeFromName(offer.type()), offer.sdp()};
    if (sd.Type != webrtc::SDPType::kOffer) {
      p->log.Warnw("ignoring publisher description that is not an offer", core::Error(), "type",
                   offer.type());
      return;
    }
    if (auto err = p->pub->SetRemoteDescription(sd)) {
      p->log.Warnw("cannot apply publisher offer", err);
      return;
    }
    for (auto& c : std::exchange(p->pendingPub, {})) {
      if (auto err = p->pub->AddICECandidate(c)) p->log.Warnw("cannot add ICE candidate", err);
    }
    auto answer = p->pub->CreateAnswer();
    if (!answer) {
      p->log.Warnw("cannot answer publisher offer", answer.error());
      return;
    }
    pb::SignalResponse res;
    auto* a = res.mutable_answer();
    a->set_type("answer");
    a->set_sdp(answer->SDP);
    a->set_id(offer.id());
    // The answer goes out before gathering starts, so that no candidate overtakes it.
    Send(p, res);
    if (auto err = p->pub->SetLocalDescription(*answer)) {
      p->log.Warnw("cannot set publisher answer", err);
      return;
    }
    p->log.Debugw("answered publisher offer", "offerId", offer.id());
  }

  void Negotiate(const std::shared_ptr<Member>& p, bool iceRestart) {
    if (!p->sub) return;
    if (p->negotiating) {
      p->renegotiate = true;
      p->restartPending = p->restartPending || iceRestart;
      return;
    }
    auto offer = p->sub->CreateOffer(webrtc::OfferOptions{iceRestart});
    if (!offer) {
      p->log.Warnw("cannot create subscriber offer", offer.error());
      return;
    }
    pb::SignalResponse res;
    auto* o = res.mutable_offer();
    o->set_type("offer");
    o->set_sdp(offer->SDP);
    o->set_id(++p->offerID);
    Send(p, res);
    if (auto err = p->sub->SetLocalDescription(*offer)) {
      p->log.Warnw("cannot set subscriber offer", err);
      return;
    }
    p->negotiating = true;
    p->log.Debugw("sent subscriber offer", "offerId", p->offerID, "iceRestart", iceRestart);
  }

  void HandleSubscriberAnswer(const std::shared_ptr<Member>& p,
                              const pb::SessionDescription& answer) {
    if (!p->sub) {
      p->log.Debugw("ignoring subscriber answer without a subscriber connection");
      return;
    }
    webrtc::SessionDescription sd{webrtc::SDPTypeFromName(answer.type()), answer.sdp()};
    if (sd.Type != webrtc::SDPType::kAnswer) {
      p->log.Warnw("ignoring subscriber description that is not an answer", core::Error(), "type",
                   answer.type());
      return;
    }
    if (!p->negotiating) {
      p->log.Warnw("ignoring subscriber answer without an offer", core::Error());
      return;
    }
    if (auto err = p->sub->SetRemoteDescription(sd)) {
      p->log.Warnw("cannot apply subscriber answer", err);
    }
    p->negotiating = false;
    for (auto& c : std::exchange(p->pendingSub, {})) {
      if (auto err = p->sub->AddICECandidate(c)) p->log.Warnw("cannot add ICE candidate", err);
    }
    if (p->renegotiate) {
      p->renegotiate = false;
      bool restart = std::exchange(p->restartPending, false);
      Negotiate(p, restart);
    }
  }

  void HandleTrickle(const std::shared_ptr<Member>& p, const pb::TrickleRequest& t) {
    auto init = signalling::FromProtoTrickle(t);
    if (!init) {
      p->log.Warnw("dropping malformed ICE candidate", init.error());
      return;
    }
    if (init->candidate.empty()) return;
    std::shared_ptr<webrtc::PeerConnection> pc;
    std::vector<webrtc::ICECandidateInit>* pending = nullptr;
    if (t.target() == pb::PUBLISHER) {
      pc = p->pub;
      pending = &p->pendingPub;
    } else if (t.target() == pb::SUBSCRIBER) {
      pc = p->sub;
      pending = &p->pendingSub;
    } else {
      p->log.Warnw("dropping ICE candidate for an unknown target", core::Error(), "target",
                   static_cast<int>(t.target()));
      return;
    }
    if (!pc) return;
    auto c = ToWebRTC(*init);
    if (!pc->RemoteDescription()) {
      if (pending->size() < kMaxPendingCandidates) pending->push_back(std::move(c));
      return;
    }
    if (auto err = pc->AddICECandidate(c)) p->log.Warnw("cannot add ICE candidate", err);
  }

  void HandleAddTrack(const std::shared_ptr<Member>& p, const pb::AddTrackRequest& req) {
    std::optional<std::pair<std::shared_ptr<webrtc::TrackRemote>, std::shared_ptr<webrtc::RTPReceiver>>>
        match;
    std::shared_ptr<PublishedTrack> track;
    {
      std::lock_guard lock(mu);
      if (p->gone) return;
      const pb::TrackInfo* existing = nullptr;
      for (const auto& ti : p->info.tracks()) {
        if ((!req.sid().empty() && ti.sid() == req.sid()) ||
            (req.sid().empty() && p->tracks.count(ti.sid()) && p->tracks[ti.sid()]->cid == req.cid())) {
          existing = &ti;
        }
      }
      pb::SignalResponse res;
      auto* tp = res.mutable_track_published();
      tp->set_cid(req.cid());
      if (existing) {
        *tp->mutable_track() = *existing;
      } else {
        if (!p->info.permission().can_publish()) {
          p->log.Warnw("refusing to publish without permission", core::Error(), "cid", req.cid());
          return;
        }
        track = std::make_shared<PublishedTrack>();
        track->sid = guid::New("TR_");
        track->cid = req.cid();
        track->room = p->roomName;
        track->publisherSID = p->sid;
        track->publisherIdentity = p->identity;
        track->type = req.type();
        track->publisherPC = p->pub;
        pb::TrackInfo ti;
        ti.set_sid(track->sid);
        ti.set_type(req.type());
        ti.set_name(req.name());
        ti.set_muted(req.muted());
        ti.set_width(req.width());
        ti.set_height(req.height());
        ti.set_simulcast(req.layers_size() > 1);
        ti.set_disable_dtx(req.disable_dtx());
        ti.set_source(req.source());
        *ti.mutable_layers() = req.layers();
        if (req.simulcast_codecs_size() > 0) ti.set_mime_type(req.simulcast_codecs(0).codec());
        for (const auto& sc : req.simulcast_codecs()) {
          auto* ci = ti.add_codecs();
          ci->set_mime_type(sc.codec());
          ci->set_cid(sc.cid());
          *ci->mutable_layers() = sc.layers();
          ci->set_video_layer_mode(sc.video_layer_mode());
        }
        ti.set_stereo(req.stereo());
        ti.set_disable_red(req.disable_red());
        ti.set_encryption(req.encryption());
        ti.set_stream(req.stream());
        ti.set_backup_codec_policy(req.backup_codec_policy());
        *ti.mutable_audio_features() = req.audio_features();
        *ti.mutable_packet_trailer_features() = req.packet_trailer_features();
        *tp->mutable_track() = ti;
        *p->info.add_tracks() = ti;
        p->info.set_is_publisher(true);
        BumpLocked(p);
        p->tracks[track->sid] = track;
        allTracks.push_back(track);
        for (auto it = p->unmatched.begin(); it != p->unmatched.end(); ++it) {
          if (it->first->ID() == req.cid()) {
            match = *it;
            p->unmatched.erase(it);
            break;
          }
        }
      }
      p->log.Infow("track published", "trackID", tp->track().sid(), "cid", req.cid(), "name",
                   req.name(), "type", pb::TrackType_Name(req.type()), "source",
                   pb::TrackSource_Name(req.source()));
      if (p->holdPublished) {
        p->log.Infow("holding back track published response (test control)", "cid", req.cid());
        p->held.push_back(*tp);
      } else {
        SendLocked(p, res);
      }
      if (track) BroadcastInfoLocked(p, /*includeSelf=*/true);
    }
    if (match) AttachRemote(p, track, match->first, match->second, nullptr);
  }

  void HandleMute(const std::shared_ptr<Member>& p, const pb::MuteTrackRequest& req) {
    std::lock_guard lock(mu);
    for (auto& ti : *p->info.mutable_tracks()) {
      if (ti.sid() != req.sid()) continue;
      if (ti.muted() != req.muted()) {
        ti.set_muted(req.muted());
        BumpLocked(p);
        BroadcastInfoLocked(p, /*includeSelf=*/true);
      }
      p->log.Infow("track mute changed", "trackID", req.sid(), "muted", req.muted());
      return;
    }
    p->log.Debugw("mute for an unknown track", "trackID", req.sid());
  }

  void HandleUpdateMetadata(const std::shared_ptr<Member>& p,
                            const pb::UpdateParticipantMetadata& req) {
    std::lock_guard lock(mu);
    // Each field the request sets; a request of metadata alone may also clear it.
    if (!req.metadata().empty() || (req.name().empty() && req.attributes().empty())) {
      p->info.set_metadata(req.metadata());
    }
    if (!req.name().empty()) p->info.set_name(req.name());
    for (const auto& [k, v] : req.attributes()) {
      if (v.empty()) {
        p->info.mutable_attributes()->erase(k);
      } else {
        (*p->info.mutable_attributes())[k] = v;
      }
    }
    BumpLocked(p);
    BroadcastInfoLocked(p, /*includeSelf=*/true);
    p->log.Debugw("participant metadata updated");
  }

  std::shared_ptr<PublishedTrack> TrackBySIDLocked(const std::string& room, const std::string& sid) {
    auto r = RoomLocked(room);
    if (!r) return nullptr;
    for (auto& q : r->participants) {
      if (auto it = q->tracks.find(sid); it != q->tracks.end()) return it->second;
    }
    return nullptr;
  }

  void HandleSubscription(const std::shared_ptr<Member>& p, const pb::UpdateSubscription& req) {
    std::vector<std::string> sids(req.track_sids().begin(), req.track_sids().end());
    for (const auto& pt : req.participant_tracks()) {
      sids.insert(sids.end(), pt.track_sids().begin(), pt.track_sids().end());
    }
    std::vector<std::shared_ptr<PublishedTrack>> found;
    {
      std::lock_guard lock(mu);
      for (const auto& sid : sids) {
        if (req.subscribe()) {
          p->wantOn.insert(sid);
          p->wantOff.erase(sid);
        } else {
          p->wantOff.insert(sid);
          p->wantOn.erase(sid);
        }
        auto t = TrackBySIDLocked(p->roomName, sid);
        if (t && t->publisherSID != p->sid && t->remote) found.push_back(t);
      }
    }
    p->log.Debugw("subscription update", "subscribe", req.subscribe(), "tracks", sids.size());
    bool changed = false;
    for (auto& t : found) {
      changed |= req.subscribe() ? AddSubscription(p, t) : RemoveSubscription(p, t->sid);
    }
    if (changed) Negotiate(p, false);
  }

  // ---- media --------------------------------------------------------------------------------

  void OnPublisherTrack(const std::shared_ptr<Member>& p,
                        const std::shared_ptr<webrtc::PeerConnection>& pc,
                        std::shared_ptr<webrtc::TrackRemote> remote,
                        std::shared_ptr<webrtc::RTPReceiver> receiver) {
    std::shared_ptr<PublishedTrack> track;
    {
      std::lock_guard lock(mu);
      if (p->gone) return;
      auto kind = remote->Kind() == webrtc::RTPCodecType::kVideo ? pb::VIDEO : pb::AUDIO;
      for (auto& [sid, t] : p->tracks) {
        if (!t->remote && t->cid == remote->ID()) track = t;
      }
      if (!track) {
        // The stream's track ID is the client's track ID; fall back to the kind.
        for (auto& [sid, t] : p->tracks) {
          if (!t->remote && t->type == kind) {
            track = t;
            break;
          }
        }
      }
      if (!track) {
        p->log.Infow("media for a track not announced yet", "trackID", remote->ID());
        p->unmatched.emplace_back(remote, receiver);
        return;
      }
    }
    AttachRemote(p, track, remote, receiver, pc);
  }

  void AttachRemote(const std::shared_ptr<Member>& p, const std::shared_ptr<PublishedTrack>& t,
                    std::shared_ptr<webrtc::TrackRemote> remote,
                    std::shared_ptr<webrtc::RTPReceiver> receiver,
                    std::shared_ptr<webrtc::PeerConnection> pc) {
    if (!pc) pc = t->publisherPC.lock();
    std::string mid;
    if (pc) {
      for (auto& tr : pc->GetTransceivers()) {
        if (tr->Receiver() == receiver) mid = tr->Mid();
      }
    }
    auto codec = remote->Codec();
    std::shared_ptr<IVFRecorder> recorder;
    bool vp8 = Lower(codec.Capability.MimeType) == "video/vp8";
    if (vp8 && !opts.RecordDir.empty()) {
      std::string path = (std::filesystem::path(opts.RecordDir) /
                          (FileSafe(t->room) + "-" + FileSafe(t->publisherIdentity) + "-" +
                           FileSafe(t->sid) + ".ivf"))
                             .string();
      auto r = IVFRecorder::Create(path);
      if (r) {
        recorder = std::move(*r);
        p->log.Infow("recording track", "trackID", t->sid, "path", path);
      } else {
        p->log.Errorw("cannot record track", r.error(), "trackID", t->sid);
      }
    }
    std::vector<std::shared_ptr<Member>> subscribers;
    {
      std::lock_guard lock(mu);
      if (p->gone) return;
      t->remote = remote;
      t->codec = codec;
      t->recorder = recorder;
      for (auto& ti : *p->info.mutable_tracks()) {
        if (ti.sid() != t->sid) continue;
        ti.set_mime_type(codec.Capability.MimeType);
        if (!mid.empty()) ti.set_mid(mid);
      }
      BumpLocked(p);
      BroadcastInfoLocked(p, /*includeSelf=*/true);
      if (auto room = RoomLocked(p->roomName)) {
        for (auto& q : room->participants) {
          if (q != p && !q->gone && !q->single && q->Wants(t->sid)) subscribers.push_back(q);
        }
      }
    }
    p->log.Infow("receiving track", "trackID", t->sid, "mimeType", codec.Capability.MimeType,
                 "ssrc", remote->SSRC(), "mid", mid);
    auto self = shared_from_this();
    for (auto& q : subscribers) {
      Post(q, [self, q, t] {
        if (self->AddSubscription(q, t)) self->Negotiate(q, false);
      });
    }
    tasks->Add();
    std::weak_ptr<Core> weak = weak_from_this();
    core::Go([weak, wg = tasks, t, vp8, log = p->log] {
      ReadLoop(t, vp8, log);
      if (auto self = weak.lock()) self->OnTrackEnded(t);
      wg->Done();
    });
  }

  static void ReadLoop(const std::shared_ptr<PublishedTrack>& t, bool vp8, const core::Logger& log) {
    webrtc::codec::VP8FrameAssembler assembler;
    std::vector<std::shared_ptr<webrtc::TrackLocalStaticRTP>> outs;
    bool recordFailed = false;
    for (;;) {
      auto pkt = t->remote->ReadRTP();
      if (!pkt) break;
      t->packets.fetch_add(1, std::memory_order_relaxed);
      if (vp8) {
        if (auto f = assembler.Push(*pkt)) {
          t->frames.fetch_add(1, std::memory_order_relaxed);
          if (t->recorder && !recordFailed) {
            if (auto err = t->recorder->WriteFrame(f->data, f->timestamp, NowMicros())) {
              log.Errorw("recording stopped", err, "trackID", t->sid);
              recordFailed = true;
            }
          }
        }
      }
      {
        std::lock_guard lock(t->mu);
        outs.clear();
        for (auto& o : t->outputs) outs.push_back(o.local);
      }
      if (outs.empty()) continue;
      // The publisher's header extensions use its own IDs and mids; subscribers get none.
      webrtc::rtp::Packet fwd = std::move(*pkt);
      fwd.header.extension = false;
      fwd.header.extensionProfile = 0;
      fwd.header.extensions.clear();
      for (auto& o : outs) {
        if (!o->WriteRTP(fwd)) t->forwarded.fetch_add(1, std::memory_order_relaxed);
      }
    }
    t->ended = true;
    if (t->recorder) t->recorder->Close();
    log.Infow("track ended", "trackID", t->sid, "packets", t->packets.load(), "frames",
              t->frames.load(), "dropped", assembler.Dropped());
  }

  void OnTrackEnded(const std::shared_ptr<PublishedTrack>& t) {
    std::shared_ptr<Member> p;
    std::vector<std::shared_ptr<Member>> others;
    {
      std::lock_guard lock(mu);
      auto room = RoomLocked(t->room);
      if (!room) return;
      for (auto& q : room->participants) {
        if (q->sid == t->publisherSID) p = q;
      }
      if (!p || p->gone) return;
      p->tracks.erase(t->sid);
      auto* tracks = p->info.mutable_tracks();
      for (int i = 0; i < tracks->size(); ++i) {
        if (tracks->Get(i).sid() == t->sid) {
          tracks->DeleteSubrange(i, 1);
          break;
        }
      }
      BumpLocked(p);
      BroadcastInfoLocked(p, /*includeSelf=*/true);
      for (auto& q : room->participants) {
        if (q != p && !q->gone) others.push_back(q);
      }
    }
    p->log.Infow("track unpublished", "trackID", t->sid);
    auto self = shared_from_this();
    for (auto& q : others) {
      Post(q, [self, q, t] {
        if (self->RemoveSubscription(q, t->sid)) self->Negotiate(q, false);
      });
    }
  }

  // On `s`'s queue. True when a sender was added.
  bool AddSubscription(const std::shared_ptr<Member>& s, const std::shared_ptr<PublishedTrack>& t) {
    if (!s->sub || s->subSenders.count(t->sid) || t->ended) return false;
    auto local = std::make_shared<webrtc::TrackLocalStaticRTP>(t->codec.Capability, t->sid,
                                                               t->publisherSID + "|" + t->sid);
    auto sender = s->sub->AddTrack(local);
    if (!sender) {
      s->log.Warnw("cannot subscribe to track", sender.error(), "trackID", t->sid);
      return false;
    }
    s->subSenders[t->sid] = *sender;
    {
      std::lock_guard lock(t->mu);
      t->outputs.push_back({s->sid, local});
    }
    s->log.Infow("subscribed to track", "trackID", t->sid, "publisher", t->publisherIdentity);
    {
      std::lock_guard lock(mu);
      if (auto room = RoomLocked(t->room)) {
        for (auto& q : room->participants) {
          if (q->sid == t->publisherSID && !q->gone) {
            pb::SignalResponse res;
            res.mutable_track_subscribed()->set_track_sid(t->sid);
            SendLocked(q, res);
          }
        }
      }
    }
    RequestKeyFrame(t);
    // Key-frame requests of the subscriber go to the publisher.
    tasks->Add();
    core::Go([wg = tasks, t, sender = *sender] {
      for (;;) {
        auto pkts = sender->ReadRTCP();
        if (!pkts) break;
        for (const auto& pkt : *pkts) {
          if (std::holds_alternative<webrtc::rtcp::PictureLossIndication>(pkt)) {
            RequestKeyFrame(t);
            break;
          }
        }
      }
      wg->Done();
    });
    return true;
  }

  static void RequestKeyFrame(const std::shared_ptr<PublishedTrack>& t) {
    auto pc = t->publisherPC.lock();
    if (!pc || !t->remote) return;
    webrtc::rtcp::PictureLossIndication pli;
    pli.mediaSSRC = t->remote->SSRC();
    (void)pc->WriteRTCP({pli});
  }

  // On `s`'s queue. True when a sender was removed.
  bool RemoveSubscription(const std::shared_ptr<Member>& s, const std::string& trackSID) {
    auto it = s->subSenders.find(trackSID);
    if (it == s->subSenders.end()) return false;
    if (s->sub) {
      if (auto err = s->sub->RemoveTrack(it->second)) {
        s->log.Warnw("cannot remove subscribed track", err, "trackID", trackSID);
      }
    }
    s->subSenders.erase(it);
    std::lock_guard lock(mu);
    for (auto& t : allTracks) {
      if (t->sid != trackSID) continue;
      std::lock_guard tl(t->mu);
      std::erase_if(t->outputs, [&](const Output& o) { return o.subscriberSID == s->sid; });
    }
    s->log.Infow("unsubscribed from track", "trackID", trackSID);
    return true;
  }

  // ---- data packets -------------------------------------------------------------------------

  void OnPublisherDataChannel(const std::shared_ptr<Member>& p,
                              const std::shared_ptr<webrtc::DataChannel>& dc) {
    const std::string label = dc->Label();
    if (label != "_reliable" && label != "_lossy") {
      p->log.Infow("ignoring data channel with an unknown label", "label", label);
      return;
    }
    p->log.Debugw("publisher data channel opened", "label", label);
    std::weak_ptr<Core> weak = weak_from_this();
    std::weak_ptr<Member> wp = p;
    dc->OnMessage([weak, wp, label](const webrtc::DataChannelMessage& m) {
      auto self = weak.lock();
      auto p = wp.lock();
      if (self && p) self->ForwardData(p, label == "_reliable", m);
    });
  }

  void ForwardData(const std::shared_ptr<Member>& p, bool reliable,
                   const webrtc::DataChannelMessage& m) {
    if (m.data.size() > opts.MaxMessageSize) {
      p->log.Warnw("dropping oversized data packet", core::Error(), "bytes", m.data.size());
      return;
    }
    pb::DataPacket pkt;
    bool ok;
    std::string_view bytes(reinterpret_cast<const char*>(m.data.data()), m.data.size());
    if (m.isString) {
      ok = google::protobuf::util::JsonStringToMessage(bytes, &pkt).ok();
    } else {
      ok = pkt.ParseFromArray(m.data.data(), static_cast<int>(m.data.size()));
    }
    if (!ok) {
      p->log.Warnw("dropping malformed data packet", core::Error(), "bytes", m.data.size());
      return;
    }
    pkt.set_participant_identity(p->identity);
    pkt.set_participant_sid(p->sid);
    if (pkt.has_user()) {
      auto* u = pkt.mutable_user();
      if (u->participant_identity().empty()) u->set_participant_identity(p->identity);
      if (u->participant_sid().empty()) u->set_participant_sid(p->sid);
    }
    std::set<std::string> dest(pkt.destination_identities().begin(),
                               pkt.destination_identities().end());
    std::string out;
    pkt.SerializeToString(&out);
    std::vector<std::shared_ptr<webrtc::DataChannel>> targets;
    {
      std::lock_guard lock(mu);
      auto room = RoomLocked(p->roomName);
      if (!room) return;
      for (auto& q : room->participants) {
        if (q == p || q->gone) continue;
        if (!dest.empty() && !dest.count(q->identity)) continue;
        auto& dc = reliable ? q->subReliable : q->subLossy;
        if (dc) targets.push_back(dc);
      }
    }
    for (auto& dc : targets) {
      if (dc->ReadyState() != webrtc::DataChannelState::kOpen) continue;
      if (auto err = dc->Send(std::span<const uint8_t>(
              reinterpret_cast<const uint8_t*>(out.data()), out.size()))) {
        p->log.Debugw("data packet not forwarded", "error", err.Text());
      }
    }
  }

  // ---- control ------------------------------------------------------------------------------

  core::Error SendResponse(std::string_view identity, const pb::SignalResponse& res,
                           std::string_view room) {
    std::lock_guard lock(mu);
    auto p = FindLocked(identity, room);
    if (!p) return ErrParticipantNotFound;
    if (!p->conn) return ErrNotConnected;
    p->log.Infow("sending scripted signal response (test control)", "kind",
                 std::to_string(static_cast<int>(res.message_case())));
    p->conn->Send(Serialize(res));
    return {};
  }

  core::Error SendJSON(std::string_view identity, std::string_view json, std::string_view room) {
    pb::SignalResponse res;
    auto status = google::protobuf::util::JsonStringToMessage(json, &res);
    if (!status.ok()) {
      return core::Error::Wrapping(
          std::string(ErrBadResponseJSON.Text()) + ": " + std::string(status.message()),
          ErrBadResponseJSON);
    }
    return SendResponse(identity, res, room);
  }

  core::Error DropSignal(std::string_view identity, std::string_view room) {
    std::lock_guard lock(mu);
    auto p = FindLocked(identity, room);
    if (!p) return ErrParticipantNotFound;
    if (!p->conn) return ErrNotConnected;
    p->log.Infow("dropping signal connection (test control)");
    p->conn->Drop();
    return {};
  }

  void RefuseNextResume(std::string identity, int status) {
    std::lock_guard lock(mu);
    log.Infow("next resume will be refused (test control)", "participant", identity, "status",
              status);
    refuse.push_back({std::move(identity), status});
  }

  core::Error HoldTrackPublished(std::string_view identity, bool hold, std::string_view room) {
    std::lock_guard lock(mu);
    auto p = FindLocked(identity, room);
    if (!p) return ErrParticipantNotFound;
    p->holdPublished = hold;
    p->log.Infow("track published responses held (test control)", "hold", hold, "released",
                 hold ? 0 : p->held.size());
    if (!hold) {
      for (auto& tp : std::exchange(p->held, {})) {
        pb::SignalResponse res;
        *res.mutable_track_published() = std::move(tp);
        SendLocked(p, res);
      }
    }
    return {};
  }

  void HoldTrackPublishedOnJoin(std::string identity) {
    std::lock_guard lock(mu);
    log.Infow("track published responses held from the next join (test control)", "participant", identity);
    holdOnJoin.insert(std::move(identity));
  }

  core::Error SendLeave(std::string_view identity, pb::LeaveRequest::Action action,
                        pb::DisconnectReason reason, std::string_view room) {
    std::shared_ptr<Member> p;
    {
      std::lock_guard lock(mu);
      p = FindLocked(identity, room);
      if (!p) return ErrParticipantNotFound;
      if (!p->conn) return ErrNotConnected;
      p->log.Infow("sending leave (test control)", "action", pb::LeaveRequest::Action_Name(action),
                   "reason", pb::DisconnectReason_Name(reason));
      SendLocked(p, LeaveResponse(action, reason));
    }
    if (action == pb::LeaveRequest::DISCONNECT) RemoveParticipant(p, reason, /*sendLeave=*/false);
    return {};
  }

  std::vector<RecordingInfo> Recordings() const {
    std::vector<RecordingInfo> out;
    std::lock_guard lock(mu);
    for (auto& t : allTracks) {
      if (!t->recorder) continue;
      out.push_back({t->room, t->publisherIdentity, t->sid, t->recorder->Path(),
                     t->recorder->TimesPath(), t->recorder->Frames(), t->ended.load()});
    }
    return out;
  }
};

// ---- Server -------------------------------------------------------------------------------

core::Result<std::shared_ptr<Server>> Server::Start(Options options) {
  if (options.APIKey.empty() || options.APISecret.empty()) {
    return core::Fail(core::Error::New("the server needs an API key and secret"));
  }
  auto core = std::make_shared<Core>(std::move(options));
  if (auto err = core->Init()) {
    core->Stop();
    return core::Fail(err);
  }
  return std::shared_ptr<Server>(new Server(std::move(core)));
}

Server::Server(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Server::~Server() { Stop(); }

void Server::Stop() { core_->Stop(); }

uint16_t Server::Port() const { return core_->listener ? core_->listener->Port() : 0; }

std::string Server::URL() const {
  return "ws://" + core_->opts.Host + ":" + std::to_string(Port());
}

core::Error Server::SendResponse(std::string_view identity, const pb::SignalResponse& response,
                                 std::string_view room) {
  return core_->SendResponse(identity, response, room);
}

core::Error Server::SendResponseJSON(std::string_view identity, std::string_view json,
                                     std::string_view room) {
  return core_->SendJSON(identity, json, room);
}

core::Error Server::DropSignal(std::string_view identity, std::string_view room) {
  return core_->DropSignal(identity, room);
}

void Server::RefuseNextResume(std::string identity, int httpStatus) {
  core_->RefuseNextResume(std::move(identity), httpStatus);
}

core::Error Server::HoldTrackPublished(std::string_view identity, bool hold, std::string_view room) {
  return core_->HoldTrackPublished(identity, hold, room);
}

void Server::HoldTrackPublishedOnJoin(std::string identity) {
  core_->HoldTrackPublishedOnJoin(std::move(identity));
}

core::Error Server::SendLeave(std::string_view identity, pb::LeaveRequest::Action action,
                              pb::DisconnectReason reason, std::string_view room) {
  return core_->SendLeave(identity, action, reason, room);
}

std::vector<pb::ParticipantInfo> Server::Participants(std::string_view room) const {
  std::vector<pb::ParticipantInfo> out;
  std::lock_guard lock(core_->mu);
  auto it = core_->rooms.find(std::string(room));
  if (it == core_->rooms.end()) return out;
  for (auto& p : it->second->participants) {
    if (!p->gone) out.push_back(p->info);
  }
  return out;
}

std::optional<pb::ParticipantInfo> Server::Participant(std::string_view identity,
                                                       std::string_view room) const {
  std::lock_guard lock(core_->mu);
  auto p = core_->FindLocked(identity, room);
  if (!p) return std::nullopt;
  return p->info;
}

std::vector<RecordingInfo> Server::Recordings() const { return core_->Recordings(); }

std::vector<ParticipantRecord> Server::History(std::string_view room) const {
  std::lock_guard lock(core_->mu);
  std::vector<ParticipantRecord> out;
  for (const auto& r : core_->history) {
    if (room.empty() || r.Room == room) out.push_back(r);
  }
  return out;
}

std::vector<TrackStats> Server::Tracks() const {
  std::vector<TrackStats> out;
  std::lock_guard lock(core_->mu);
  for (auto& t : core_->allTracks) {
    out.push_back({t->room, t->publisherIdentity, t->sid,
                   t->remote ? t->codec.Capability.MimeType : std::string(), t->packets.load(),
                   t->frames.load(), t->forwarded.load()});
  }
  return out;
}

}  // namespace ruzodoz::devserver
