// ICE agent over libnice: full ICE in either role with trickle, restarts, STUN/TURN servers and
// the WebRTC connection states. One bundled, rtcp-muxed component carries every datagram.
//
// Threads: libnice runs every agent of the process on one shared GLib main context and its
// thread (webrtc/ice/glib_loop.h). Every callback (candidates, states, received datagrams) is
// delivered in order on the agent's event loop, never on the GLib thread and never inside a
// call into the agent. The API is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/log.h"

namespace webrtc::ice {

enum class Role { kControlling, kControlled };

// The WebRTC ICE connection states.
enum class ConnectionState { kNew, kChecking, kConnected, kCompleted, kDisconnected, kFailed, kClosed };
enum class GatheringState { kNew, kGathering, kComplete };
enum class TransportPolicy { kAll, kRelay };

std::string_view ConnectionStateName(ConnectionState s);  // "new", "checking", ...
std::string_view GatheringStateName(GatheringState s);    // "new", "gathering", "complete"
std::string_view RoleName(Role r);                        // "controlling", "controlled"

struct Server {
  std::vector<std::string> urls;  // "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]", "turns:..."
  std::string username;
  std::string credential;
};

struct Config {
  Role role = Role::kControlling;
  std::vector<Server> servers;
  TransportPolicy policy = TransportPolicy::kAll;
  // Gather only on these local IP addresses; empty means every interface libnice finds
  // (which leaves out loopback).
  std::vector<std::string> local_addresses;
  // Liveness once connected: a pair that hears nothing from its peer for `disconnected_timeout`
  // is disconnected, and failed `failed_timeout` after that, for good (a restart makes a new
  // pair). Any datagram that comes in counts, STUN, DTLS, SRTP or SCTP: losing some, a
  // keep-alive's answer among them, is no failure while others arrive, and libnice's own
  // verdict on the component is not taken. Every `keepalive_interval` without a send the pair
  // gets a STUN binding indication, so that an idle peer keeps hearing us. Checks that find no
  // pair for both timeouts together fail.
  std::chrono::milliseconds disconnected_timeout{10000};
  std::chrono::milliseconds failed_timeout{5000};
  std::chrono::milliseconds keepalive_interval{2000};
  // Gathering that has not finished by then is reported complete with what it has.
  std::chrono::milliseconds gathering_timeout{10000};
  // After a restart the old pair keeps receiving this long once the new one carries the data.
  std::chrono::milliseconds restart_grace{3000};
  // Report "completed" once checks have finished; off by default because callers treat only
  // "connected" as up.
  bool report_completed = false;
  core::Logger log;
};

struct Credentials {
  std::string ufrag;
  std::string pwd;
  bool operator==(const Credentials&) const = default;
};

// Candidates in the SDP attribute form without "a=": "candidate:1 1 UDP 2015363327 127.0.0.1
// 50000 typ host".
struct CandidatePair {
  std::string local;
  std::string remote;
  std::string ToString() const { return local + " <-> " + remote; }
};

extern const core::Error ErrClosed;             // "ice: agent closed"
extern const core::Error ErrNotConnected;       // "ice: no selected candidate pair"
extern const core::Error ErrBadCandidate;       // "ice: malformed remote candidate"
extern const core::Error ErrBadCredentials;     // "ice: invalid remote credentials"
extern const core::Error ErrBadServerURL;       // "ice: invalid ICE server URL"
extern const core::Error ErrAgent;              // "ice: agent failure"
extern const core::Error ErrBadLocalAddress;    // "ice: invalid local address"

class Agent {
 public:
  struct Impl;

  static core::Result<std::shared_ptr<Agent>> New(Config config);
  ~Agent();  // closes
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Callbacks; set them before GatherCandidates. Each runs on the agent's event loop.
  // `candidate` is empty for end-of-candidates of the current gathering.
  void OnCandidate(std::function<void(std::optional<std::string> candidate)> cb);
  void OnConnectionStateChange(std::function<void(ConnectionState)> cb);
  void OnGatheringStateChange(std::function<void(GatheringState)> cb);
  void OnSelectedPairChange(std::function<void(const CandidatePair&)> cb);
  void OnReceive(std::function<void(std::span<const uint8_t>)> cb);

  // Role before the checks start (the offerer controls).
  core::Error SetRole(Role role);
  Role GetRole() const;

  Credentials LocalCredentials() const;
  // Credentials that differ from the ones already set are a restart by the peer: the agent
  // restarts itself first (new local credentials, new gathering), so read LocalCredentials
  // again afterwards.
  core::Error SetRemoteCredentials(const Credentials& creds);

  core::Error GatherCandidates();
  // "candidate:..." or "a=candidate:..."; an empty text is end-of-candidates. Candidates may
  // come before the remote credentials.
  core::Error AddRemoteCandidate(std::string_view candidate);
  core::Error EndOfRemoteCandidates();

  // New local credentials and a new gathering. The selected pair keeps carrying data until the
  // new checks select a pair.
  core::Error Restart();

  // Replaces the servers and the policy for the next gathering (a restart).
  core::Error SetServers(std::vector<Server> servers, TransportPolicy policy);

  // On the selected pair. Inside a core::SendBurst the datagram waits for the burst's end and
  // then goes out with the others of the burst (on a direct UDP pair in one system call per run
  // of equal sizes); an error is then only what is known at once (closed, not connected).
  core::Error Send(std::span<const uint8_t> datagram);

  ConnectionState GetConnectionState() const;
  GatheringState GetGatheringState() const;
  std::optional<CandidatePair> SelectedPair() const;

  // Stops checks and frees the sockets; "closed" is the last state reported.
  void Close();

 private:
  explicit Agent(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Parses "stun:", "turn:" and "turns:" URLs. `port` is 3478 (5349 for turns) when absent.
struct ServerURL {
  enum class Scheme { kStun, kStuns, kTurn, kTurns } scheme;
  std::string host;
  uint16_t port = 0;
  enum class Transport { kUdp, kTcp } transport = Transport::kUdp;
};
core::Result<ServerURL> ParseServerURL(std::string_view url);

}  // namespace webrtc::ice
