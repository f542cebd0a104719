/*
 * Checks the grant structs from their setters to the three outputs built from them: token JSON,
 * protocol permission messages and log text. Most tests run a table in which each row fills a
 * fresh, default-built grant through a lambda and names the expected result, so rows share no
 * state and can be added or reordered freely. FullGrant and WithEgress build the inputs that
 * several tests or rows need. Core errors and results are tested as booleans: an error is true
 * when something failed, a result is true when it holds a value. The last test covers text
 * encoding in the room configuration.
 */
#include "auth/grants.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "auth/protojson.h"

namespace ruzodoz::auth {
namespace {

using nlohmann::json;

// The two kinds of flag differ here: a plain bool is written only when true, while an optional
// flag is written once it has been set, even to false. The rows must keep both halves, because a
// dropped canPublish:false would read back as absent and GetCanPublish would then report true.
TEST(VideoGrantTest, JSONOmissionRules) {
  struct Case {
    const char* name;
    std::function<void(VideoGrant&)> set;
    const char* want;
  };
  const Case cases[] = {
      {"empty", [](VideoGrant&) {}, "{}"},
      {"join a room", [](VideoGrant& g) { g.RoomJoin = true; g.Room = "r"; }, R"({"roomJoin":true,"room":"r"})"},
      {"plain flags false are left out",
       [](VideoGrant& g) { g.RoomCreate = g.RoomList = g.RoomRecord = g.RoomAdmin = g.Hidden = false; },
       "{}"},
      {"every plain flag",
       [](VideoGrant& g) {
         // All nine plain bool fields of VideoGrant are set across these two lines. A new plain
         // flag belongs here and in the expected text below, or its JSON key stays untested.
         g.RoomCreate = g.RoomList = g.RoomRecord = g.RoomAdmin = g.RoomJoin = true;
         g.IngressAdmin = g.Hidden = g.Recorder = g.Agent = true;
       },
       R"({"roomCreate":true,"roomList":true,"roomRecord":true,"roomAdmin":true,"roomJoin":true,
           "ingressAdmin":true,"hidden":true,"recorder":true,"agent":true})"},
      {"optional flags false are written",
       [](VideoGrant& g) {
         g.SetCanPublish(false);
         g.SetCanSubscribe(false);
         g.SetCanPublishData(false);
         g.SetCanUpdateOwnMetadata(false);
         g.SetCanSubscribeMetrics(false);
         g.SetCanManageAgentSession(false);
       },
       R"({"canPublish":false,"canSubscribe":false,"canPublishData":false,"canUpdateOwnMetadata":false,
           "canSubscribeMetrics":false,"canManageAgentSession":false})"},
      {"optional flag true", [](VideoGrant& g) { g.SetCanPublish(true); }, R"({"canPublish":true})"},
      {"sources as text forms",
       [](VideoGrant& g) {
         // The cast makes a source value without a schema name, so its text form is the decimal
         // digits "9", while the named sources come out as lower-case schema names. The list keeps
         // the order in which it was given.
         g.SetCanPublishSources({pb::CAMERA, pb::SCREEN_SHARE_AUDIO, static_cast<pb::TrackSource>(9)});
       },
       R"({"canPublishSources":["camera","screen_share_audio","9"]})"},
      {"empty source list left out", [](VideoGrant& g) { g.SetCanPublishSources({}); }, "{}"},
      {"destination room", [](VideoGrant& g) { g.DestinationRoom = "d"; }, R"({"destinationRoom":"d"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoGrant g;
    c.set(g);
    // Both sides are compared as parsed JSON, so key order and the line breaks inside the raw
    // strings don't matter, but an extra or a missing key fails the row.
    EXPECT_EQ(ToJSON(g), json::parse(c.want));
  }
}

// Strings, lists and maps are left out when empty, so an empty Identity can't be told from an
// unset one. Sub-grants follow another rule: being present is information in itself, and a present
// one is written as {} even if all its flags are false.
TEST(ClaimGrantsTest, JSONOmissionRules) {
  struct Case {
    const char* name;
    std::function<void(ClaimGrants&)> set;
    const char* want;
  };
  const Case cases[] = {
      {"empty", [](ClaimGrants&) {}, "{}"},
      {"empty strings and maps", [](ClaimGrants& g) { g.Identity = ""; g.Attributes.clear(); }, "{}"},
      {"present but empty sub-grants are written",
       [](ClaimGrants& g) {
         // emplace() makes the optional present with default contents, which is what separates
         // "video":{} from no video key at all.
         g.Video.emplace();
         g.SIP.emplace();
         g.Agent.emplace();
         g.Inference.emplace();
         g.Observability.emplace();
       },
       R"({"video":{},"sip":{},"agent":{},"inference":{},"observability":{}})"},
      {"small grants",
       [](ClaimGrants& g) {
         // The braces fill members by position: Admin then Call, and Admin then SimulationAdmin
         // below. Reordering the struct members would silently change what these rows set.
         g.SIP = SIPGrant{true, true};
         g.Agent = AgentGrant{true, true};
         g.Inference = InferenceGrant{true};
         g.Observability = ObservabilityGrant{true};
       },
       R"({"sip":{"admin":true,"call":true},"agent":{"admin":true,"simulationAdmin":true},
           "inference":{"perform":true},"observability":{"write":true}})"},
      {"strings",
       [](ClaimGrants& g) {
         g.Identity = "i";
         g.Name = "n";
         g.Kind = "agent";
         g.RoomPreset = "p";
         g.Sha256 = "s";
         g.Metadata = "m";
         g.KindDetails = {"forwarded"};
         g.Attributes = {{"k", "v"}};
       },
       R"({"identity":"i","name":"n","kind":"agent","roomPreset":"p","sha256":"s","metadata":"m",
           "kindDetails":["forwarded"],"attributes":{"k":"v"}})"},
      {"empty room configuration", [](ClaimGrants& g) { g.RoomConfig.emplace(); }, R"({"roomConfig":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClaimGrants g;
    c.set(g);
    auto j = ToJSON(g);
    // Unlike the overloads for the single grants, this one returns a Result, since writing the
    // room configuration can fail. The assertion must come before the dereference below and stops
    // the test on an error.
    ASSERT_TRUE(j) << j.error().Text();
    EXPECT_EQ(*j, json::parse(c.want));
  }
}

// Compares what the getters report rather than what is stored. An absent publish or subscribe flag
// counts as true, the other absent flags as false, except publishData, which takes the effective
// value of publish.
TEST(VideoGrantTest, EffectiveFlags) {
  struct Case {
    const char* name;
    std::function<void(VideoGrant&)> set;
    // The values at the end of each row are positional and follow this order, so a new flag has to
    // be added at the same place in each row.
    bool publish, subscribe, publishData, updateMetadata, metrics, agentSession;
  };
  const Case cases[] = {
      {"all absent", [](VideoGrant&) {}, true, true, true, false, false, false},
      {"publish false, data follows", [](VideoGrant& g) { g.SetCanPublish(false); }, false, true, false, false,
       false, false},
      {"publish false, data true",
       [](VideoGrant& g) {
         g.SetCanPublish(false);
         // An explicit data flag wins over the fallback: publish is false, yet publishData is
         // expected to be true.
         g.SetCanPublishData(true);
       },
       false, true, true, false, false, false},
      {"all set against their defaults",
       [](VideoGrant& g) {
         // CanPublish is left absent on purpose. It counts as true, so publishData being false can
         // only come from its own flag, which covers the opposite direction of the row above.
         g.SetCanSubscribe(false);
         g.SetCanPublishData(false);
         g.SetCanUpdateOwnMetadata(true);
         g.SetCanSubscribeMetrics(true);
         g.SetCanManageAgentSession(true);
       },
       true, false, false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoGrant g;
    c.set(g);
    EXPECT_EQ(g.GetCanPublish(), c.publish);
    EXPECT_EQ(g.GetCanSubscribe(), c.subscribe);
    EXPECT_EQ(g.GetCanPublishData(), c.publishData);
    EXPECT_EQ(g.GetCanUpdateOwnMetadata(), c.updateMetadata);
    EXPECT_EQ(g.GetCanSubscribeMetrics(), c.metrics);
    EXPECT_EQ(g.GetCanManageAgentSession(), c.agentSession);
  }
}

TEST(TextFormsTest, Kinds) {
  // Numbers are used instead of enumerators because 5, 6 and -1 have no name in the schema and
  // must come out as digits. The table has no row for 2; EGRESS is checked separately at the end
  // of the test.
  const std::pair<int, const char*> written[] = {
      {0, "standard"}, {1, "ingress"}, {3, "sip"}, {4, "agent"}, {5, "5"}, {6, "6"},
      {7, "connector"}, {8, "bridge"}, {-1, "-1"}};
  for (const auto& [v, text] : written) {
    EXPECT_EQ(kindFromProto(static_cast<pb::ParticipantInfo::Kind>(v)), text);
  }
  const std::pair<const char*, pb::ParticipantInfo::Kind> read[] = {
      {"standard", pb::ParticipantInfo::STANDARD}, {"STANDARD", pb::ParticipantInfo::STANDARD},
      {"Agent", pb::ParticipantInfo::AGENT},       {"bridge", pb::ParticipantInfo::BRIDGE},
      {"", pb::ParticipantInfo::STANDARD},         {"nothing", pb::ParticipantInfo::STANDARD},
      {"5", pb::ParticipantInfo::STANDARD},
  };
  for (const auto& [text, v] : read) {
    ClaimGrants g;
    // The text is assigned directly instead of through SetParticipantKind, since a token can carry
    // any text here. Writing and reading are not exact inverses: kind 5 is written as "5", but "5"
    // reads back as STANDARD.
    g.Kind = text;
    EXPECT_EQ(g.GetParticipantKind(), v) << text;
  }
  ClaimGrants g;
  g.SetParticipantKind(pb::ParticipantInfo::EGRESS);
  EXPECT_EQ(g.Kind, "egress");
}

TEST(TextFormsTest, KindDetailsAndSources) {
  ClaimGrants g;
  g.SetKindDetail({pb::ParticipantInfo::FORWARDED, pb::ParticipantInfo::CLOUD_AGENT});
  EXPECT_EQ(g.KindDetails, (std::vector<std::string>{"forwarded", "cloud_agent"}));
  // An unknown detail disappears, so three texts give two values and positions shift. Reading
  // ignores case, which is why "BRIDGE_RTSP" is found just like "cloud_agent".
  g.KindDetails = {"cloud_agent", "no-such-detail", "BRIDGE_RTSP"};
  EXPECT_EQ(g.GetKindDetails(),
            (std::vector<pb::ParticipantInfo::KindDetail>{pb::ParticipantInfo::CLOUD_AGENT,
                                                          pb::ParticipantInfo::BRIDGE_RTSP}));

  VideoGrant v;
  // Sources behave differently from kind details: an unknown text stays in the list as UNKNOWN, so
  // the result keeps the length and the positions of the texts.
  v.CanPublishSources = {"camera", "no-such-source", "Screen_Share"};
  EXPECT_EQ(v.GetCanPublishSources(),
            (std::vector<pb::TrackSource>{pb::CAMERA, pb::UNKNOWN, pb::SCREEN_SHARE}));
  // An empty list converts to an empty list, not to a list of all sources. Callers have to read it
  // as "no restriction", as GetCanPublishSource does.
  v.CanPublishSources.clear();
  EXPECT_TRUE(v.GetCanPublishSources().empty());
}

// The rows fix the order of the decision. The effective publish flag comes first and false refuses
// any source; then an empty list allows the source; otherwise its text form must be in the list.
// The last row shows that this comparison is exact: "CAMERA" does not match "camera", although
// reading the list with GetCanPublishSources ignores case.
TEST(VideoGrantTest, PublishSource) {
  struct Case {
    const char* name;
    std::function<void(VideoGrant&)> set;
    pb::TrackSource source;
    bool want;
  };
  const Case cases[] = {
      {"no list, publish absent", [](VideoGrant&) {}, pb::MICROPHONE, true},
      {"no list, publish true", [](VideoGrant& g) { g.SetCanPublish(true); }, pb::SCREEN_SHARE, true},
      {"publish false beats the list",
       [](VideoGrant& g) {
         g.SetCanPublish(false);
         g.SetCanPublishSources({pb::CAMERA});
       },
       pb::CAMERA, false},
      {"publish false, no list", [](VideoGrant& g) { g.SetCanPublish(false); }, pb::CAMERA, false},
      {"in the list", [](VideoGrant& g) { g.SetCanPublishSources({pb::MICROPHONE, pb::CAMERA}); }, pb::CAMERA, true},
      {"not in the list", [](VideoGrant& g) { g.SetCanPublishSources({pb::MICROPHONE}); }, pb::CAMERA, false},
      {"compared case-sensitively", [](VideoGrant& g) { g.CanPublishSources = {"CAMERA"}; }, pb::CAMERA, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoGrant g;
    c.set(g);
    EXPECT_EQ(g.GetCanPublishSource(c.source), c.want);
  }
}

// Returns a new grant on each call, with true, false and absent flags mixed. CanPublishData,
// CanSubscribeMetrics and CanManageAgentSession stay absent so that the fallbacks are exercised.
// The permission, clone and round-trip tests depend on these exact values, so a change here means
// checking their expectations too.
VideoGrant FullGrant() {
  VideoGrant g;
  g.RoomJoin = true;
  g.Room = "room";
  g.IngressAdmin = true;
  g.DestinationRoom = "dest";
  g.SetCanPublish(true);
  g.SetCanSubscribe(false);
  g.SetCanUpdateOwnMetadata(true);
  g.SetCanPublishSources({pb::CAMERA, pb::MICROPHONE});
  g.Hidden = true;
  g.Agent = true;
  return g;
}

TEST(VideoGrantTest, Permissions) {
  const VideoGrant g = FullGrant();
  EXPECT_FALSE(g.MatchesPermission(nullptr));
  // The message receives effective values, not stored ones: the absent data flag arrives as true
  // because publishing is allowed, and the absent metrics flag as false.
  const pb::ParticipantPermission p = g.ToPermission();
  EXPECT_TRUE(p.can_publish());
  EXPECT_FALSE(p.can_subscribe());
  EXPECT_TRUE(p.can_publish_data());  // follows can_publish
  EXPECT_TRUE(p.can_update_metadata());
  EXPECT_FALSE(p.can_subscribe_metrics());
  EXPECT_TRUE(p.hidden());
  EXPECT_FALSE(p.recorder());
  EXPECT_TRUE(p.agent());
  // Stops the test on a wrong count, because the indexed reads below need both entries to exist.
  ASSERT_EQ(p.can_publish_sources_size(), 2);
  EXPECT_EQ(p.can_publish_sources(0), pb::CAMERA);
  EXPECT_EQ(p.can_publish_sources(1), pb::MICROPHONE);
  // The unchanged permission has to match first. Without this, the mismatches below would also
  // pass if MatchesPermission returned false for everything.
  EXPECT_TRUE(g.MatchesPermission(&p));

  // Each disagreement alone breaks the match.
  const std::pair<const char*, std::function<void(pb::ParticipantPermission&)>> changes[] = {
      {"can_publish", [](auto& q) { q.set_can_publish(false); }},
      {"can_publish_data", [](auto& q) { q.set_can_publish_data(false); }},
      {"can_subscribe", [](auto& q) { q.set_can_subscribe(true); }},
      {"can_update_metadata", [](auto& q) { q.set_can_update_metadata(false); }},
      {"hidden", [](auto& q) { q.set_hidden(false); }},
      {"recorder", [](auto& q) { q.set_recorder(true); }},
      {"agent", [](auto& q) { q.set_agent(false); }},
      {"can_subscribe_metrics", [](auto& q) { q.set_can_subscribe_metrics(true); }},
      {"can_manage_agent_session", [](auto& q) { q.set_can_manage_agent_session(true); }},
      {"source order", [](auto& q) { q.set_can_publish_sources(0, pb::MICROPHONE); q.set_can_publish_sources(1, pb::CAMERA); }},
      {"source count", [](auto& q) { q.add_can_publish_sources(pb::SCREEN_SHARE); }},
  };
  for (const auto& [name, change] : changes) {
    // Each change starts from a new copy of the matching permission, so exactly one difference is
    // tested at a time and none carries over to the next row. Swapping the two sources must fail
    // as well, which means that the lists are compared in order.
    pb::ParticipantPermission q = p;
    change(q);
    EXPECT_FALSE(g.MatchesPermission(&q)) << name;
  }
}

TEST(VideoGrantTest, UpdateFromPermission) {
  VideoGrant g = FullGrant();
  const VideoGrant before = g;
  g.UpdateFromPermission(nullptr);
  EXPECT_EQ(g, before);

  // Fields not set on this message read as false, and the update copies them like the others. This
  // is how Hidden, Agent and CanUpdateOwnMetadata, all true in FullGrant, end up false.
  pb::ParticipantPermission p;
  p.set_can_publish(false);
  p.set_can_subscribe(true);
  p.set_can_publish_data(true);
  p.set_recorder(true);
  p.add_can_publish_sources(pb::SCREEN_SHARE);
  p.add_can_publish_sources(static_cast<pb::TrackSource>(9));
  g.UpdateFromPermission(&p);
  // Every permission flag becomes present, false ones included.
  EXPECT_EQ(g.CanPublish, std::optional<bool>(false));
  EXPECT_EQ(g.CanSubscribe, std::optional<bool>(true));
  // Stored as its own value: after the update the data flag no longer follows CanPublish, which is
  // false here.
  EXPECT_EQ(g.CanPublishData, std::optional<bool>(true));
  EXPECT_EQ(g.CanUpdateOwnMetadata, std::optional<bool>(false));
  EXPECT_EQ(g.CanSubscribeMetrics, std::optional<bool>(false));
  EXPECT_EQ(g.CanManageAgentSession, std::optional<bool>(false));
  // The list is replaced, not merged: camera and microphone from FullGrant are gone. The unnamed
  // source 9 survives as its digits.
  EXPECT_EQ(g.CanPublishSources, (std::vector<std::string>{"screen_share", "9"}));
  EXPECT_FALSE(g.Hidden);
  EXPECT_TRUE(g.Recorder);
  EXPECT_FALSE(g.Agent);
  // Room-level fields are kept.
  EXPECT_TRUE(g.RoomJoin);
  EXPECT_EQ(g.Room, "room");
  EXPECT_TRUE(g.IngressAdmin);
  EXPECT_EQ(g.DestinationRoom, "dest");
}

TEST(ClaimGrantsTest, CloneIsDeep) {
  ClaimGrants g;
  g.Identity = "a";
  g.Video = FullGrant();
  g.SIP = SIPGrant{true, false};
  g.RoomConfig.emplace();
  g.RoomConfig->Message.set_name("cfg");
  g.RoomConfig->Message.add_agents()->set_agent_name("bot");
  g.Attributes = {{"k", "v"}};
  g.KindDetails = {"forwarded"};
  // Snapshot taken before cloning, so that later edits to the clone can be shown to leave the
  // source alone.
  const ClaimGrants original = g;

  ClaimGrants c = g.Clone();
  EXPECT_EQ(c, g);
  // The edits reach into optionals, a vector, a map and a nested protocol message. These members
  // are held by value, so copying the struct copies them; a member changed to a shared pointer
  // would need its own copying in Clone.
  c.Video->SetCanPublish(false);
  c.Video->CanPublishSources.push_back("x");
  c.SIP->Call = true;
  c.RoomConfig->Message.mutable_agents(0)->set_agent_name("other");
  c.Attributes["k"] = "w";
  c.KindDetails.clear();
  EXPECT_EQ(g, original);
  EXPECT_NE(c, g);
  ASSERT_TRUE(g.GetRoomConfiguration());
  // Compared with a literal rather than with the snapshot, so this holds however the snapshot
  // itself was copied.
  EXPECT_EQ(g.GetRoomConfiguration()->agents(0).agent_name(), "bot");
  EXPECT_FALSE(ClaimGrants{}.GetRoomConfiguration());
}

// mutable_egress() makes the egress message present even if fill does nothing. That is why an
// empty egress is a different input from a configuration without one.
pb::RoomConfiguration WithEgress(const std::function<void(pb::RoomEgress&)>& fill) {
  pb::RoomConfiguration cfg;
  fill(*cfg.mutable_egress());
  return cfg;
}

// Only the secret part of an upload destination counts: secret for S3 and AliOSS, credentials for
// GCP, account_key for Azure. An access key, bucket or account name alone is accepted. Stream
// outputs are refused by their mere presence, with no URL needed. The rows reach participant, room
// and track outputs, so a new output list or destination needs rows for both results.
TEST(RoomConfigurationTest, CheckCredentials) {
  struct Case {
    const char* name;
    pb::RoomConfiguration cfg;
    bool hit;
  };
  const Case cases[] = {
      {"no egress", pb::RoomConfiguration(), false},
      {"empty egress", WithEgress([](auto&) {}), false},
      {"participant file S3 secret",
       WithEgress([](auto& e) { e.mutable_participant()->add_file_outputs()->mutable_s3()->set_secret("x"); }), true},
      {"participant file S3 without secret",
       WithEgress([](auto& e) { e.mutable_participant()->add_file_outputs()->mutable_s3()->set_access_key("AK"); }),
       false},
      {"participant segment GCP credentials",
       WithEgress([](auto& e) { e.mutable_participant()->add_segment_outputs()->mutable_gcp()->set_credentials("x"); }),
       true},
      {"output without upload destination",
       WithEgress([](auto& e) { e.mutable_participant()->add_file_outputs()->set_filepath("/tmp/x"); }), false},
      {"room file Azure key",
       WithEgress([](auto& e) { e.mutable_room()->add_file_outputs()->mutable_azure()->set_account_key("x"); }), true},
      {"room segment AliOSS secret",
       WithEgress([](auto& e) { e.mutable_room()->add_segment_outputs()->mutable_alioss()->set_secret("x"); }), true},
      {"room image S3 secret",
       WithEgress([](auto& e) { e.mutable_room()->add_image_outputs()->mutable_s3()->set_secret("x"); }), true},
      {"room image GCP without credentials",
       WithEgress([](auto& e) { e.mutable_room()->add_image_outputs()->mutable_gcp()->set_bucket("b"); }), false},
      {"room stream output, even without URLs",
       WithEgress([](auto& e) { e.mutable_room()->add_stream_outputs(); }), true},
      {"track AliOSS secret", WithEgress([](auto& e) { e.mutable_tracks()->mutable_alioss()->set_secret("x"); }),
       true},
      {"track Azure without key",
       WithEgress([](auto& e) { e.mutable_tracks()->mutable_azure()->set_account_name("n"); }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Error err = RoomConfiguration{c.cfg}.CheckCredentials();
    EXPECT_EQ(bool(err), c.hit);
    if (c.hit) {
      // The kind of error is checked only when one is expected; core::Is compares against the
      // shared ErrSensitiveCredentials value.
      EXPECT_TRUE(core::Is(err, ErrSensitiveCredentials));
    }
  }
}

TEST(RoomConfigurationTest, JSON) {
  RoomConfiguration cfg;
  cfg.Message.set_name("n");
  cfg.Message.set_max_participants(3);
  cfg.Message.set_sync_streams(true);
  (*cfg.Message.mutable_tags())["t"] = "v";
  auto text = cfg.MarshalJSON();
  ASSERT_TRUE(text) << text.error().Text();
  // Keys use the lowerCamelCase names of the protocol JSON mapping, so max_participants appears as
  // maxParticipants. Fields left at their defaults don't appear.
  EXPECT_EQ(json::parse(*text), json::parse(R"({"name":"n","maxParticipants":3,"syncStreams":true,"tags":{"t":"v"}})"));
  EXPECT_EQ(text->find('\n'), std::string::npos);

  RoomConfiguration back;
  // The unknown key holds an object, so the whole nested value has to be skipped and the known
  // fields must still be read.
  ASSERT_FALSE(back.UnmarshalJSON(R"({"name":"n","maxParticipants":3,"syncStreams":true,"tags":{"t":"v"},
                                      "notInSchema":{"x":1}})"));
  EXPECT_EQ(back, cfg);

  // A broken text fails and leaves the record as it was.
  core::Error err = back.UnmarshalJSON(R"({"name": 5)");
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::Is(err, protojson::ErrUnmarshal));
  EXPECT_EQ(back, cfg);

  pb::RoomConfiguration strict;
  // The same kind of unknown key is an error when discarding is switched off. Tolerance therefore
  // comes from the option that UnmarshalJSON chooses, not from the parser as such.
  EXPECT_TRUE(protojson::Unmarshal(R"({"notInSchema":1})", strict, /*discardUnknown=*/false));
}

TEST(LogDescriptionTest, KeysInOrderAndNotSet) {
  VideoGrant g;
  g.RoomJoin = true;
  g.Room = "r";
  g.SetCanSubscribe(false);
  const std::string text = LogDescription(g);
  // The order of this list is the expected order in the text. "Room:" needs its colon because each
  // search starts at the previous match itself, where a bare "Room" would match the start of
  // "RoomJoin" again.
  const char* keys[] = {"RoomCreate", "RoomList", "RoomRecord", "RoomAdmin", "RoomJoin", "Room:",
                        "CanPublish", "CanSubscribe", "CanPublishData", "CanPublishSources",
                        "CanUpdateOwnMetadata", "IngressAdmin", "Hidden", "Recorder", "Agent",
                        "CanSubscribeMetrics", "CanManageAgentSession", "DestinationRoom"};
  size_t pos = 0;
  for (const char* k : keys) {
    size_t at = text.find(std::string(k), pos);
    ASSERT_NE(at, std::string::npos) << k << " out of order in " << text;
    // Moves forward only, so a key that appears before its predecessor is not found and fails the
    // assertion.
    pos = at;
  }
  // The log shows the stored state: the absent flag is "not-set" although GetCanPublish would
  // report true, and it stays distinct from an explicit false.
  EXPECT_NE(text.find("CanPublish: not-set"), std::string::npos) << text;
  EXPECT_NE(text.find("CanSubscribe: false"), std::string::npos) << text;
  EXPECT_NE(text.find("RoomJoin: true"), std::string::npos) << text;

  ClaimGrants c;
  c.Identity = "id";
  c.Kind = "agent";
  c.Video = g;
  c.SIP = SIPGrant{true, false};
  const std::string ct = LogDescription(c);
  pos = 0;
  // Agent is absent in these claims and is still described, as empty braces. The remaining keys
  // are looked for although their fields were never set. Since the search has already passed "SIP:
  // {", the Agent flag inside the video grant can't be mistaken for this entry.
  for (const char* k : {"Identity: id", "Kind: agent", "KindDetails", "Video: {", "SIP: {Admin: true, Call: false}",
                        "Agent: {}", "Inference", "Observability", "RoomConfig", "RoomPreset"}) {
    size_t at = ct.find(std::string(k), pos);
    ASSERT_NE(at, std::string::npos) << k << " out of order in " << ct;
    pos = at;
  }
}

TEST(ClaimGrantsTest, JSONRoundTrip) {
  ClaimGrants g;
  g.Identity = "i";
  g.Name = "n";
  g.Kind = "sip";
  g.KindDetails = {"forwarded"};
  g.Video = FullGrant();
  g.SIP = SIPGrant{false, true};
  g.Agent = AgentGrant{true, false};
  g.Inference = InferenceGrant{true};
  // With its only flag false, this grant is written as {} and must come back present. Reading it
  // as absent would break the equality below, because comparing optionals also compares presence.
  g.Observability = ObservabilityGrant{false};
  g.RoomConfig.emplace();
  g.RoomConfig->Message.set_departure_timeout(7);
  g.RoomPreset = "p";
  g.Sha256 = "s";
  g.Metadata = "m";
  g.Attributes = {{"a", "b"}};
  auto j = ToJSON(g);
  ASSERT_TRUE(j);
  // Goes through real text rather than handing the JSON value over, so the claims must survive
  // being printed and parsed.
  auto back = ClaimGrantsFromJSON(json::parse(j->dump()));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, g);

  // Each text is valid JSON, so the failure has to come from ClaimGrantsFromJSON and not from
  // json::parse. The wrong types sit at different depths: a top-level string, a flag inside video,
  // an attribute value, a list, a field of the room configuration, and a payload that is not an
  // object.
  for (const char* bad : {R"({"identity":5})", R"({"video":{"canPublish":"yes"}})", R"({"attributes":{"a":1}})",
                          R"({"kindDetails":"x"})", R"({"roomConfig":{"emptyTimeout":"x"}})", R"([1])"}) {
    auto r = ClaimGrantsFromJSON(json::parse(bad));
    EXPECT_FALSE(r) << bad;
  }
}

}  // namespace
}  // namespace ruzodoz::auth

namespace ruzodoz::auth {
namespace {

// The protocol JSON printer would drop invalid bytes and sign a different value.
TEST(RoomConfigurationTest, MarshalRejectsInvalidUTF8) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // The valid rows must stay next to the invalid ones, or a check that refused all non-ASCII text
  // would pass. The highest code point and the row beyond it stand on either side of the limit, so
  // counting continuation bytes is not enough.
  const Case cases[] = {
      {"ascii", "plain", true},
      {"two, three and four bytes", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"highest code point", "\xf4\x8f\xbf\xbf", true},
      {"stray byte", "bad\xff", false},
      {"continuation without lead", "\x80", false},
      {"overlong", "\xc0\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"truncated", "\xe2\x82", false},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Four ways for text to sit in a message: a direct field, a field of a nested message, a map
    // value and a repeated string. The check has to walk the whole message; with nine texts, 36
    // combinations are tried.
    const std::function<void(pb::RoomConfiguration&)> places[] = {
        [&](auto& m) { m.set_name(c.text); },
        [&](auto& m) { m.mutable_egress()->mutable_room()->add_file_outputs()->mutable_s3()->set_bucket(c.text); },
        [&](auto& m) { (*m.mutable_tags())["k"] = c.text; },
        [&](auto& m) { m.mutable_egress()->mutable_room()->add_stream_outputs()->add_urls(c.text); },
    };
    for (const auto& place : places) {
      // A new message for each place, so a bad text put in one place can't cause the failure
      // expected from another.
      RoomConfiguration cfg;
      place(cfg.Message);
      auto text = cfg.MarshalJSON();
      EXPECT_EQ(bool(text), c.valid);
      if (!text) {
        EXPECT_TRUE(core::Is(text.error(), protojson::ErrMarshal));
      } else {
        // Valid text must appear in the output byte for byte, so non-ASCII characters are neither
        // dropped nor turned into escapes.
        EXPECT_NE(text->find(c.text), std::string::npos) << *text;
      }
    }
  }
}

}  // namespace
}  // namespace ruzodoz::auth
