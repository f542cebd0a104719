/*
 * Pins the generated protobuf messages to the protocol in four ways: round trips through binary
 * and JSON, exact wire bytes, JSON names, and enum numbers. Round trips alone would pass with a
 * wrong field number, because both directions would share the mistake; the hand-written hex
 * strings and name tables close that gap. ExpectRoundTrips serves the first group, while Enc and
 * Hex turn a filled message into text for the second. JSON is parsed with the options from Strict,
 * so an unknown name is an error. The last test feeds broken bytes to two message types and
 * expects a plain refusal.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "proto/ruzodoz_models.pb.h"
#include "proto/ruzodoz_rtc.pb.h"

namespace pb = ruzodoz::pb;
using google::protobuf::Message;
using google::protobuf::util::JsonParseOptions;
using google::protobuf::util::JsonStringToMessage;
using google::protobuf::util::MessageDifferencer;
using google::protobuf::util::MessageToJsonString;

namespace {

// Gives lower-case hex with one space between bytes, the form of the expected strings in the wire
// cases: the bytes 0x82 0x01 become "82 01", and empty input gives an empty string.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: with a signed char, a byte such as 0x82 would be negative and index
  // before the start of digits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  return out;
}

// Strict parsing, as the signal reader and data channels decode text frames.
JsonParseOptions Strict() {
  JsonParseOptions opts;
  // An unknown name makes parsing fail instead of being dropped; the "bogus" case in
  // NamesAndStrictParsing depends on this.
  opts.ignore_unknown_fields = false;
  return opts;
}

// Sends one message through each encoding separately, so a failure names the encoding at fault. An
// ASSERT here leaves only this helper, and the calling test goes on with its next message.
template <typename M>
void ExpectRoundTrips(const M& original) {
  std::string wire;
  ASSERT_TRUE(original.SerializeToString(&wire));
  M fromWire;
  ASSERT_TRUE(fromWire.ParseFromString(wire));
  // Equals also looks at presence, so an optional field set to its default value does not match an
  // unset one.
  EXPECT_TRUE(MessageDifferencer::Equals(original, fromWire))
      << "binary:\n" << original.DebugString() << "---\n" << fromWire.DebugString();

  std::string json;
  // The printer leaves out plain fields that hold their default value. The comparison still
  // succeeds, because parsing gives those fields the same default again.
  ASSERT_TRUE(MessageToJsonString(original, &json).ok());
  M fromJson;
  auto status = JsonStringToMessage(json, &fromJson, Strict());
  ASSERT_TRUE(status.ok()) << status.ToString() << "\n" << json;
  EXPECT_TRUE(MessageDifferencer::Equals(original, fromJson))
      << "json: " << json << "\n---\n" << fromJson.DebugString();
}

// A track with nested messages, repeated fields, enums and a bool, shared by the join response and
// the TrackInfo test. The values differ from the defaults, because a field left at its default
// would come back equal even if it were lost on the way.
pb::TrackInfo SampleTrack() {
  pb::TrackInfo t;
  t.set_sid("TR_cam");
  t.set_type(pb::VIDEO);
  t.set_name("test-pattern");
  t.set_muted(true);
  t.set_width(320);
  t.set_height(240);
  t.set_source(pb::CAMERA);
  t.set_mime_type("video/VP8");
  auto* layer = t.add_layers();
  layer->set_quality(pb::HIGH);
  layer->set_width(320);
  layer->set_height(240);
  layer->set_rid("f");
  auto* codec = t.add_codecs();
  codec->set_mime_type("video/VP8");
  codec->set_cid("cid-1");
  t.set_encryption(pb::Encryption::GCM);
  t.add_packet_trailer_features(pb::PTF_FRAME_ID);
  return t;
}

TEST(ProtoRoundTrip, SignalResponseWithJoinResponse) {
  pb::SignalResponse resp;
  // Taking the mutable pointer already selects join as the content of the response, even before a
  // field in it is set.
  auto* join = resp.mutable_join();
  join->mutable_room()->set_sid("RM_1");
  join->mutable_room()->set_name("room");
  join->mutable_room()->set_active_recording(true);
  auto* me = join->mutable_participant();
  me->set_sid("PA_me");
  me->set_identity("me");
  me->set_kind(pb::ParticipantInfo::AGENT);
  me->set_state(pb::ParticipantInfo::ACTIVE);
  (*me->mutable_attributes())["a"] = "1";
  // A repeated enum: JSON carries it as a list of names, binary as a list of numbers.
  me->mutable_permission()->add_can_publish_sources(pb::MICROPHONE);
  *me->add_tracks() = SampleTrack();
  auto* other = join->add_other_participants();
  other->set_identity("other");
  other->set_disconnect_reason(pb::SIGNAL_CLOSE);
  auto* ice = join->add_ice_servers();
  ice->add_urls("turn:127.0.0.1:3478");
  ice->set_username("u");
  ice->set_credential("c");
  join->mutable_client_configuration()->set_force_relay(pb::ENABLED);
  join->set_subscriber_primary(true);
  join->set_fast_publish(true);
  join->mutable_server_info()->set_version("1.9.0");
  // The length has to be given because the first byte is zero; built from the literal alone, the
  // string would be empty. The bytes 0x00 and 0xff must also survive JSON, which cannot hold them
  // as plain text.
  join->set_sif_trailer(std::string("\x00\xffsif", 5));
  ExpectRoundTrips(resp);
}

TEST(ProtoRoundTrip, DataPackets) {
  pb::DataPacket user;
  user.set_participant_identity("alice");
  user.add_destination_identities("bob");
  // The explicit length keeps the zero byte in the middle; without it the payload would end after
  // its first byte.
  user.mutable_user()->set_payload(std::string("\x01\x00\x02", 3));
  user.mutable_user()->set_topic("chat");
  user.set_sequence(7);
  ExpectRoundTrips(user);

  pb::DataPacket rpc;
  rpc.add_destination_identities("bob");
  auto* req = rpc.mutable_rpc_request();
  req->set_id("8c7e3e2a-3f0b-4a8e-9a59-0e2b5d6f7a11");
  req->set_method("greet");
  // The accented letter takes two bytes in UTF-8, so this also checks that non-ASCII text passes
  // through both encodings unchanged.
  req->set_payload("héllo");
  req->set_response_timeout_ms(8000);
  req->set_version(1);
  ExpectRoundTrips(rpc);

  pb::DataPacket rpcErr;
  // The response holds an error in place of a payload, so the round trip also has to preserve
  // which of the two was chosen.
  auto* err = rpcErr.mutable_rpc_response()->mutable_error();
  err->set_code(1500);
  err->set_message("Application error in method handler");
  ExpectRoundTrips(rpcErr);
}

TEST(ProtoRoundTrip, TrackInfo) { ExpectRoundTrips(SampleTrack()); }

// Presence of an optional field must survive both encodings: a stream header
// without total_length differs from one declaring 0 bytes.
TEST(ProtoRoundTrip, OptionalPresenceSurvives) {
  pb::DataStream::Header absent;
  absent.set_stream_id("s");
  // The copy differs from absent only in total_length, so any difference in the results comes from
  // that field.
  pb::DataStream::Header zero = absent;
  zero.set_total_length(0);
  for (const auto* h : {&absent, &zero}) {
    std::string wire;
    ASSERT_TRUE(h->SerializeToString(&wire));
    pb::DataStream::Header back;
    ASSERT_TRUE(back.ParseFromString(wire));
    // Presence is compared and not the value, since total_length() returns 0 for both headers.
    EXPECT_EQ(back.has_total_length(), h->has_total_length());

    std::string json;
    ASSERT_TRUE(MessageToJsonString(*h, &json).ok());
    pb::DataStream::Header fromJson;
    ASSERT_TRUE(JsonStringToMessage(json, &fromJson, Strict()).ok()) << json;
    EXPECT_EQ(fromJson.has_total_length(), h->has_total_length()) << json;
  }

  pb::UserPacket noTopic;
  std::string wire;
  ASSERT_TRUE(noTopic.SerializeToString(&wire));
  // With nothing set there is nothing to write, so the message takes no bytes at all.
  EXPECT_TRUE(wire.empty());
  pb::UserPacket emptyTopic;
  emptyTopic.set_topic("");
  ASSERT_TRUE(emptyTopic.SerializeToString(&wire));
  // 0x32 is field 6 with wire type 2 (6 x 8 + 2 = 50), followed by a length of 0: a topic set to
  // the empty string is sent, unlike an unset one.
  EXPECT_EQ(Hex(wire), "32 00");
}

// Exact encodings of fields whose numbers are fixed by the protocol.
struct WireCase {
  // Erasing the message type behind a function lets one table hold cases for many different
  // messages.
  const char* name;
  std::function<void(std::string*)> encode;
  const char* hex;
};

// The message type is named at each call, as it cannot be deduced from a lambda that takes auto&.
// A new message is made on each run, so nothing carries over between cases. The ASSERT inside
// works because the returned function gives back void; on failure it leaves that function alone
// and not the test.
template <typename M>
std::function<void(std::string*)> Enc(std::function<void(M&)> fill) {
  return [fill](std::string* out) {
    M m;
    fill(m);
    ASSERT_TRUE(m.SerializeToString(out));
  };
}

// Each field starts with a tag, field number x 8 + wire type, where type 0 is a varint and type 2
// has a length in front. So 1a is field 3 with a length, and from field 16 on the tag takes two
// bytes: 82 01 is 130, field 16 of type 2. Cases that merely touch a submessage expect its tag and
// a length of 0, which is enough to pin the number.
TEST(ProtoWire, FieldNumbersMatchHandEncoding) {
  const std::vector<WireCase> cases = {
      {"SignalRequest.trickle", Enc<pb::SignalRequest>([](auto& m) {
         // After the tag 1a comes the length 07: three bytes for the string (0a 01 78) and two
         // each for the target (10 01) and the final flag (18 01).
         auto* t = m.mutable_trickle();
         t->set_candidateinit("x");
         t->set_target(pb::SUBSCRIBER);
         t->set_final(true);
       }),
       "1a 07 0a 01 78 10 01 18 01"},
      {"SignalRequest.offer", Enc<pb::SignalRequest>([](auto& m) {
         // Length 14 is hexadecimal for 20 bytes. The map entry below is written as a nested
         // message with the key as field 1 and the value as field 2 (22 06 0a 01 30 12 01 74). One
         // entry is enough, and it keeps the bytes predictable, since the order of map entries is
         // not fixed.
         auto* sd = m.mutable_offer();
         sd->set_type("offer");
         sd->set_sdp("v");
         sd->set_id(7);
         (*sd->mutable_mid_to_track_id())["0"] = "t";
       }),
       "0a 14 0a 05 6f 66 66 65 72 12 01 76 18 07 22 06 0a 01 30 12 01 74"},
      {"SignalRequest.answer", Enc<pb::SignalRequest>([](auto& m) { m.mutable_answer(); }), "12 00"},
      {"SignalRequest.add_track", Enc<pb::SignalRequest>([](auto& m) { m.mutable_add_track(); }),
       "22 00"},
      {"SignalRequest.mute", Enc<pb::SignalRequest>([](auto& m) { m.mutable_mute(); }), "2a 00"},
      {"SignalRequest.subscription",
       Enc<pb::SignalRequest>([](auto& m) { m.mutable_subscription(); }), "32 00"},
      {"SignalRequest.track_setting",
       Enc<pb::SignalRequest>([](auto& m) { m.mutable_track_setting(); }), "3a 00"},
      {"SignalRequest.leave", Enc<pb::SignalRequest>([](auto& m) { m.mutable_leave(); }), "42 00"},
      {"SignalRequest.subscription_permission",
       Enc<pb::SignalRequest>([](auto& m) { m.mutable_subscription_permission(); }), "5a 00"},
      {"SignalRequest.sync_state",
       Enc<pb::SignalRequest>([](auto& m) { m.mutable_sync_state(); }), "62 00"},
      {"SignalRequest.simulate", Enc<pb::SignalRequest>([](auto& m) {
         // The outer tag 6a is field 13; inside it, 28 02 is field 5 with TLS, whose number is 2.
         m.mutable_simulate()->set_switch_candidate_protocol(pb::TLS);
       }),
       "6a 02 28 02"},
      {"SignalRequest.update_metadata",
       Enc<pb::SignalRequest>([](auto& m) { m.mutable_update_metadata(); }), "7a 00"},
      {"SimulateScenario.speaker_update",
       Enc<pb::SimulateScenario>([](auto& m) { m.set_speaker_update(5); }), "08 05"},
      {"SimulateScenario.node_failure",
       Enc<pb::SimulateScenario>([](auto& m) { m.set_node_failure(true); }), "10 01"},
      {"SimulateScenario.migration",
       Enc<pb::SimulateScenario>([](auto& m) { m.set_migration(true); }), "18 01"},
      {"SimulateScenario.server_leave",
       Enc<pb::SimulateScenario>([](auto& m) { m.set_server_leave(true); }), "20 01"},
      {"SignalResponse.leave", Enc<pb::SignalResponse>([](auto& m) { m.mutable_leave(); }), "42 00"},
      {"SignalResponse.refresh_token",
       Enc<pb::SignalResponse>([](auto& m) { m.set_refresh_token("t"); }), "82 01 01 74"},
      {"SignalResponse.pong", Enc<pb::SignalResponse>([](auto& m) { m.set_pong(1); }), "90 01 01"},
      {"SignalResponse.reconnect",
       Enc<pb::SignalResponse>([](auto& m) { m.mutable_reconnect(); }), "9a 01 00"},
      {"SignalResponse.track_subscribed",
       Enc<pb::SignalResponse>([](auto& m) { m.mutable_track_subscribed(); }), "ba 01 00"},
      {"SignalResponse.room_moved",
       Enc<pb::SignalResponse>([](auto& m) { m.mutable_room_moved(); }), "c2 01 00"},
      {"SignalResponse.subscribed_audio_codec_update",
       Enc<pb::SignalResponse>([](auto& m) { m.mutable_subscribed_audio_codec_update(); }),
       "d2 01 00"},
      {"SignalResponse.data_track_subscriber_handles",
       Enc<pb::SignalResponse>([](auto& m) { m.mutable_data_track_subscriber_handles(); }),
       "ea 01 00"},
      {"JoinRequest", Enc<pb::JoinRequest>([](auto& m) {
         // The client info takes 14 bytes (0e): 2 for the SDK, 3 for the version, 2 for the
         // protocol and 7 for "linux". Protocol 17 shows as 11 because the strings are
         // hexadecimal.
         m.mutable_client_info()->set_sdk(pb::ClientInfo::GO);
         m.mutable_client_info()->set_version("v");
         m.mutable_client_info()->set_protocol(17);
         m.mutable_client_info()->set_os("linux");
         m.mutable_connection_settings()->set_auto_subscribe(true);
         m.set_metadata("m");
         (*m.mutable_participant_attributes())["k"] = "v";
         // An element with no fields set still counts: it is written as 2a 00, so an empty track
         // request is not lost.
         m.add_add_track_requests();
         m.mutable_publisher_offer();
         m.set_reconnect(true);
         // The bytes step from field 7 (38) to field 9 (4a), so inserting or renumbering a field
         // in the schema would show here.
         m.set_participant_sid("p");
       }),
       "0a 0e 08 05 12 01 76 18 11 22 05 6c 69 6e 75 78 12 02 08 01 1a 01 6d 22 06 0a 01 6b 12 "
       "01 76 2a 00 32 00 38 01 4a 01 70"},
      {"WrappedJoinRequest", Enc<pb::WrappedJoinRequest>([](auto& m) {
         // This sets only the label. Nothing is compressed by the message itself, and the content
         // "j" goes out as it is (12 01 6a).
         m.set_compression(pb::WrappedJoinRequest::GZIP);
         m.set_join_request("j");
       }),
       "08 01 12 01 6a"},
      {"AddTrackRequest", Enc<pb::AddTrackRequest>([](auto& m) {
         m.set_cid("c");
         m.set_name("n");
         m.set_type(pb::VIDEO);
         // A varint holds seven bits per byte, low bits first, with the top bit meaning that more
         // follows: 320 is 2 x 128 + 64, which gives c0 02. In the same way 240 gives f0 01.
         m.set_width(320);
         m.set_height(240);
         m.set_muted(true);
         m.set_disable_dtx(true);
         m.set_source(pb::CAMERA);
         m.add_layers();
         // An otherwise empty codec entry with one enum set gives 52 02 20 01: field 10, two bytes
         // long, holding field 4 with the value 1.
         m.add_simulcast_codecs()->set_video_layer_mode(pb::VideoLayer::ONE_SPATIAL_LAYER_PER_STREAM);
         m.set_sid("s");
         m.set_stereo(true);
         m.set_disable_red(true);
         m.set_encryption(pb::Encryption::GCM);
         m.set_stream("st");
         // Field 16 is the first here with a two-byte tag (80 01); stream before it is field 15
         // and still fits into one byte (7a).
         m.set_backup_codec_policy(pb::REGRESSION);
         m.add_audio_features(pb::TF_NO_DTX);
         // Repeated enums are packed behind a single tag and length: 92 01 02 00 01 is field 18
         // with two bytes, 0 and 1. The 0 is kept, because elements of a list are written even
         // when they equal the default.
         m.add_packet_trailer_features(pb::PTF_USER_TIMESTAMP);
         m.add_packet_trailer_features(pb::PTF_FRAME_ID);
       }),
       "0a 01 63 12 01 6e 18 01 20 c0 02 28 f0 01 30 01 38 01 40 01 4a 00 52 02 20 01 5a 01 73 "
       "60 01 68 01 70 01 7a 02 73 74 80 01 02 8a 01 01 01 92 01 02 00 01"},
      {"TrackPublishedResponse", Enc<pb::TrackPublishedResponse>([](auto& m) {
         m.set_cid("c");
         m.mutable_track();
       }),
       "0a 01 63 12 00"},
      {"DataPacket", Enc<pb::DataPacket>([](auto& m) {
         // LOSSY has the number 1. A non-zero value is needed to see the field, as a plain field
         // holding 0 would not be written.
         m.set_kind(pb::DataPacket::LOSSY);
         m.set_participant_identity("i");
         m.add_destination_identities("d");
         // Set after the identities but written before them (12 00 ahead of 22 01 69), because the
         // output follows the field numbers and not the order of the setters.
         m.mutable_user();
         m.set_sequence(1);
         m.set_participant_sid("p");
       }),
       "08 01 12 00 22 01 69 2a 01 64 80 01 01 8a 01 01 70"},
      {"DataPacket.speaker", Enc<pb::DataPacket>([](auto& m) { m.mutable_speaker(); }), "1a 00"},
      {"DataPacket.sip_dtmf", Enc<pb::DataPacket>([](auto& m) { m.mutable_sip_dtmf(); }), "32 00"},
      {"DataPacket.transcription",
       Enc<pb::DataPacket>([](auto& m) { m.mutable_transcription(); }), "3a 00"},
      {"DataPacket.metrics", Enc<pb::DataPacket>([](auto& m) { m.mutable_metrics(); }), "42 00"},
      {"DataPacket.chat_message",
       Enc<pb::DataPacket>([](auto& m) { m.mutable_chat_message(); }), "4a 00"},
      {"DataPacket.rpc_request", Enc<pb::DataPacket>([](auto& m) { m.mutable_rpc_request(); }),
       "52 00"},
      {"DataPacket.rpc_ack", Enc<pb::DataPacket>([](auto& m) { m.mutable_rpc_ack(); }), "5a 00"},
      {"DataPacket.rpc_response", Enc<pb::DataPacket>([](auto& m) { m.mutable_rpc_response(); }),
       "62 00"},
      {"DataPacket.stream_header",
       Enc<pb::DataPacket>([](auto& m) { m.mutable_stream_header(); }), "6a 00"},
      {"DataPacket.stream_chunk", Enc<pb::DataPacket>([](auto& m) { m.mutable_stream_chunk(); }),
       "72 00"},
      {"DataPacket.stream_trailer",
       Enc<pb::DataPacket>([](auto& m) { m.mutable_stream_trailer(); }), "7a 00"},
      {"DataPacket.encrypted_packet", Enc<pb::DataPacket>([](auto& m) {
         // The body is 11 bytes (0b): 2 + 4 + 2 + 3. The payload type in the next cases has a
         // numbering of its own: rpc_request is field 10 (52) in DataPacket but field 4 (22)
         // there, so one cannot be parsed as the other.
         auto* e = m.mutable_encrypted_packet();
         e->set_encryption_type(pb::Encryption::GCM);
         e->set_iv("ab");
         e->set_key_index(3);
         e->set_encrypted_value("z");
       }),
       "92 01 0b 08 01 12 02 61 62 18 03 22 01 7a"},
      {"EncryptedPacketPayload.user",
       Enc<pb::EncryptedPacketPayload>([](auto& m) { m.mutable_user(); }), "0a 00"},
      {"EncryptedPacketPayload.chat_message",
       Enc<pb::EncryptedPacketPayload>([](auto& m) { m.mutable_chat_message(); }), "1a 00"},
      {"EncryptedPacketPayload.rpc_request",
       Enc<pb::EncryptedPacketPayload>([](auto& m) { m.mutable_rpc_request(); }), "22 00"},
      {"EncryptedPacketPayload.rpc_ack",
       Enc<pb::EncryptedPacketPayload>([](auto& m) { m.mutable_rpc_ack(); }), "2a 00"},
      {"EncryptedPacketPayload.rpc_response",
       Enc<pb::EncryptedPacketPayload>([](auto& m) { m.mutable_rpc_response(); }), "32 00"},
      {"EncryptedPacketPayload.stream_header",
       Enc<pb::EncryptedPacketPayload>([](auto& m) { m.mutable_stream_header(); }), "3a 00"},
      {"EncryptedPacketPayload.stream_chunk",
       Enc<pb::EncryptedPacketPayload>([](auto& m) { m.mutable_stream_chunk(); }), "42 00"},
      {"EncryptedPacketPayload.stream_trailer",
       Enc<pb::EncryptedPacketPayload>([](auto& m) { m.mutable_stream_trailer()->set_stream_id("s"); }),
       "4a 03 0a 01 73"},
      {"RpcError", Enc<pb::RpcError>([](auto& m) {
         // 1500 is 11 x 128 + 92. The low part comes first with its continuation bit set, giving
         // dc, and then 0b.
         m.set_code(1500);
         m.set_message("m");
         m.set_data("d");
       }),
       "08 dc 0b 12 01 6d 1a 01 64"},
      {"DataStream.Header", Enc<pb::DataStream::Header>([](auto& m) {
         m.set_stream_id("a");
         m.set_timestamp(2);
         m.set_topic("t");
         m.set_mime_type("m");
         // The field is optional, so a zero that was set is written as 28 00. This is the binary
         // side of the distinction that OptionalPresenceSurvives checks.
         m.set_total_length(0);
         m.set_encryption_type(pb::Encryption::GCM);
         (*m.mutable_attributes())["k"] = "v";
         // The text header is 12 bytes long (0c). It lies in field 9 and the byte header of the
         // next case in field 10, so the tag 4a or 52 tells a reader which kind of stream begins.
         auto* th = m.mutable_text_header();
         th->set_operation_type(pb::DataStream::UPDATE);
         th->set_version(1);
         th->set_reply_to_stream_id("r");
         th->add_attached_stream_ids("x");
         th->set_generated(true);
       }),
       "0a 01 61 10 02 1a 01 74 22 01 6d 28 00 38 01 42 06 0a 01 6b 12 01 76 4a 0c 08 01 10 01 1a "
       "01 72 22 01 78 28 01"},
      {"DataStream.Header.byte_header", Enc<pb::DataStream::Header>([](auto& m) {
         m.mutable_byte_header()->set_name("f");
       }),
       "52 03 0a 01 66"},
      {"DataStream.Chunk", Enc<pb::DataStream::Chunk>([](auto& m) {
         // Each field holds a non-default value, so all five tags appear: 0a, 10, 1a, 20 and 2a,
         // which are fields 1 to 5.
         m.set_stream_id("a");
         m.set_chunk_index(1);
         m.set_content("x");
         m.set_version(1);
         m.set_iv("i");
       }),
       "0a 01 61 10 01 1a 01 78 20 01 2a 01 69"},
      {"DataStream.Trailer", Enc<pb::DataStream::Trailer>([](auto& m) {
         // The attributes are field 3 here (1a) but field 8 in the header (42); the same name does
         // not mean the same number across the stream messages.
         m.set_stream_id("a");
         m.set_reason("r");
         (*m.mutable_attributes())["k"] = "v";
       }),
       "0a 01 61 12 01 72 1a 06 0a 01 6b 12 01 76"},
      {"RegionSettings", Enc<pb::RegionSettings>([](auto& m) {
         // One region takes 8 bytes: three for each string and two for the distance.
         auto* r = m.add_regions();
         r->set_region("r");
         r->set_url("u");
         r->set_distance(3);
       }),
       "0a 08 0a 01 72 12 01 75 18 03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string wire;
    c.encode(&wire);
    // The whole encoding is compared, so an unexpected extra field fails as surely as a wrong
    // number. If encoding itself fails, its ASSERT does not stop this loop, and this comparison
    // still runs.
    EXPECT_EQ(Hex(wire), c.hex);
  }
}

// The canonical JSON form is what text frames and tokens carry, so the names matter.
TEST(ProtoJson, NamesAndStrictParsing) {
  pb::SignalRequest req;
  // The value is itself JSON text, but it is carried as an ordinary string and is not merged into
  // the surrounding object.
  req.mutable_trickle()->set_candidateinit("{}");
  req.mutable_trickle()->set_target(pb::SUBSCRIBER);
  std::string json;
  ASSERT_TRUE(MessageToJsonString(req, &json).ok());
  // The key is candidateInit in mixed case although the C++ accessor is all lower case, and the
  // enum appears by name. The final flag was not set, so it is left out.
  EXPECT_EQ(json, R"({"trickle":{"candidateInit":"{}","target":"SUBSCRIBER"}})");

  pb::SignalResponse resp;
  ASSERT_TRUE(JsonStringToMessage(R"({"roomMoved":{"token":"tok"}})", &resp, Strict()).ok());
  // Checked before the token is read: with another member selected, room_moved() would return an
  // empty default message and hide the cause.
  ASSERT_EQ(resp.message_case(), pb::SignalResponse::kRoomMoved);
  EXPECT_EQ(resp.room_moved().token(), "tok");

  pb::DataPacket packet;
  // "AA==" is valid base64 for a single zero byte, so the unknown name "bogus" is the only reason
  // for this parse to fail.
  EXPECT_FALSE(JsonStringToMessage(R"({"user":{"payload":"AA=="},"bogus":1})", &packet, Strict()).ok());
  EXPECT_FALSE(JsonStringToMessage("{not json", &packet, Strict()).ok());

  pb::LeaveRequest leave;
  ASSERT_TRUE(JsonStringToMessage(R"({"reason":"SIGNAL_CLOSE","action":"RESUME"})", &leave, Strict()).ok());
  EXPECT_EQ(leave.reason(), pb::SIGNAL_CLOSE);
  EXPECT_EQ(leave.action(), pb::LeaveRequest::RESUME);

  // A token's room configuration: every upload destination a credential check walks
  // must be reachable from the JSON a token carries.
  pb::RoomConfiguration cfg;
  // The keys are the camel-case JSON names, while the accessors below use the snake-case ones:
  // fileOutputs becomes file_outputs. Each secret has a different letter, so a value that landed
  // in the wrong destination would be noticed.
  ASSERT_TRUE(JsonStringToMessage(R"({"name":"r","emptyTimeout":30,"egress":{
      "room":{"fileOutputs":[{"s3":{"secret":"a"}}],"segmentOutputs":[{"gcp":{"credentials":"b"}}],
              "imageOutputs":[{"azure":{"accountKey":"c"}}],"streamOutputs":[{"urls":["rtmp://x"]}]},
      "participant":{"fileOutputs":[{"alioss":{"secret":"d"}}],"segmentOutputs":[{}]},
      "tracks":{"s3":{"secret":"e"}}},
      "agents":[{"agentName":"a1"}],"tags":{"k":"v"}})",
                                  &cfg, Strict())
                  .ok());
  EXPECT_EQ(cfg.empty_timeout(), 30u);
  EXPECT_EQ(cfg.egress().room().file_outputs(0).s3().secret(), "a");
  EXPECT_EQ(cfg.egress().room().segment_outputs(0).gcp().credentials(), "b");
  EXPECT_EQ(cfg.egress().room().image_outputs(0).azure().account_key(), "c");
  EXPECT_EQ(cfg.egress().room().stream_outputs(0).urls(0), "rtmp://x");
  EXPECT_EQ(cfg.egress().participant().file_outputs(0).alioss().secret(), "d");
  // The empty object in the list still adds an element, but one without a destination. Code that
  // walks the outputs has to handle this case as well.
  EXPECT_EQ(cfg.egress().participant().segment_outputs(0).output_case(),
            pb::SegmentedFileOutput::OUTPUT_NOT_SET);
  // The tracks entry holds its destination directly, with no list of outputs in between, so a walk
  // needs a separate step for it.
  EXPECT_EQ(cfg.egress().tracks().s3().secret(), "e");
  EXPECT_EQ(cfg.agents(0).agent_name(), "a1");

  // Region settings come from a server as JSON with distance either quoted or bare.
  for (const char* body : {R"({"regions":[{"region":"r","url":"wss://a","distance":"42"}]})",
                           R"({"regions":[{"region":"r","url":"wss://a","distance":42}]})"}) {
    // A fresh message for each body keeps the result of the first form from standing in for the
    // second.
    pb::RegionSettings rs;
    ASSERT_TRUE(JsonStringToMessage(body, &rs, Strict()).ok()) << body;
    // The size is asserted first, because the accessors below index element 0, which must exist.
    ASSERT_EQ(rs.regions_size(), 1);
    EXPECT_EQ(rs.regions(0).distance(), 42);
    EXPECT_EQ(rs.regions(0).url(), "wss://a");
  }
}

// Enum values and names that the protocol fixes; names go on the wire in JSON, in
// tokens ("standard", "camera") and in the signal query ("sdk").
TEST(ProtoEnums, ValuesAndNames) {
  // Descriptors let one table cover many enum types and check the names at run time; a C++
  // constant would pin the number but not the text that JSON carries.
  struct EnumCase {
    const google::protobuf::EnumDescriptor* type;
    const char* name;
    int number;
  };
  // The names have to match exactly. Values of enums declared at the same level share one scope,
  // which is why the track source can be UNKNOWN while the disconnect reason needs UNKNOWN_REASON.
  const std::vector<EnumCase> cases = {
      {pb::TrackType_descriptor(), "AUDIO", 0},
      {pb::TrackType_descriptor(), "VIDEO", 1},
      {pb::TrackSource_descriptor(), "UNKNOWN", 0},
      {pb::TrackSource_descriptor(), "CAMERA", 1},
      {pb::TrackSource_descriptor(), "MICROPHONE", 2},
      {pb::TrackSource_descriptor(), "SCREEN_SHARE", 3},
      {pb::TrackSource_descriptor(), "SCREEN_SHARE_AUDIO", 4},
      {pb::SignalTarget_descriptor(), "PUBLISHER", 0},
      {pb::SignalTarget_descriptor(), "SUBSCRIBER", 1},
      {pb::DisconnectReason_descriptor(), "UNKNOWN_REASON", 0},
      {pb::DisconnectReason_descriptor(), "CLIENT_INITIATED", 1},
      {pb::DisconnectReason_descriptor(), "DUPLICATE_IDENTITY", 2},
      {pb::DisconnectReason_descriptor(), "SERVER_SHUTDOWN", 3},
      {pb::DisconnectReason_descriptor(), "PARTICIPANT_REMOVED", 4},
      {pb::DisconnectReason_descriptor(), "ROOM_DELETED", 5},
      {pb::DisconnectReason_descriptor(), "STATE_MISMATCH", 6},
      {pb::DisconnectReason_descriptor(), "JOIN_FAILURE", 7},
      {pb::DisconnectReason_descriptor(), "MIGRATION", 8},
      {pb::DisconnectReason_descriptor(), "SIGNAL_CLOSE", 9},
      {pb::DisconnectReason_descriptor(), "ROOM_CLOSED", 10},
      {pb::DisconnectReason_descriptor(), "USER_UNAVAILABLE", 11},
      {pb::DisconnectReason_descriptor(), "USER_REJECTED", 12},
      {pb::DisconnectReason_descriptor(), "SIP_TRUNK_FAILURE", 13},
      {pb::DisconnectReason_descriptor(), "CONNECTION_TIMEOUT", 14},
      {pb::DisconnectReason_descriptor(), "MEDIA_FAILURE", 15},
      {pb::DisconnectReason_descriptor(), "AGENT_ERROR", 16},
      {pb::LeaveRequest_Action_descriptor(), "DISCONNECT", 0},
      {pb::LeaveRequest_Action_descriptor(), "RESUME", 1},
      {pb::LeaveRequest_Action_descriptor(), "RECONNECT", 2},
      {pb::VideoQuality_descriptor(), "HIGH", 2},
      {pb::VideoLayer_Mode_descriptor(), "ONE_SPATIAL_LAYER_PER_STREAM", 1},
      {pb::ParticipantInfo_Kind_descriptor(), "STANDARD", 0},
      {pb::ParticipantInfo_Kind_descriptor(), "INGRESS", 1},
      {pb::ParticipantInfo_Kind_descriptor(), "EGRESS", 2},
      {pb::ParticipantInfo_Kind_descriptor(), "SIP", 3},
      {pb::ParticipantInfo_Kind_descriptor(), "AGENT", 4},
      {pb::ParticipantInfo_Kind_descriptor(), "CONNECTOR", 7},
      {pb::ParticipantInfo_Kind_descriptor(), "BRIDGE", 8},
      {pb::Encryption_Type_descriptor(), "NONE", 0},
      {pb::Encryption_Type_descriptor(), "GCM", 1},
      {pb::Encryption_Type_descriptor(), "CUSTOM", 2},
      {pb::BackupCodecPolicy_descriptor(), "PREFER_REGRESSION", 0},
      {pb::BackupCodecPolicy_descriptor(), "SIMULCAST", 1},
      {pb::BackupCodecPolicy_descriptor(), "REGRESSION", 2},
      {pb::PacketTrailerFeature_descriptor(), "PTF_USER_TIMESTAMP", 0},
      {pb::PacketTrailerFeature_descriptor(), "PTF_FRAME_ID", 1},
      {pb::CandidateProtocol_descriptor(), "UDP", 0},
      {pb::CandidateProtocol_descriptor(), "TCP", 1},
      {pb::CandidateProtocol_descriptor(), "TLS", 2},
      {pb::ClientConfigSetting_descriptor(), "UNSET", 0},
      {pb::ClientConfigSetting_descriptor(), "DISABLED", 1},
      {pb::ClientConfigSetting_descriptor(), "ENABLED", 2},
      {pb::DataPacket_Kind_descriptor(), "RELIABLE", 0},
      {pb::DataPacket_Kind_descriptor(), "LOSSY", 1},
      {pb::WrappedJoinRequest_Compression_descriptor(), "GZIP", 1},
      {pb::ClientInfo_SDK_descriptor(), "GO", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type->full_name()) + "." + c.name);
    const auto* byName = c.type->FindValueByName(c.name);
    // A missing name gives a null pointer, so the test stops here instead of reading through it in
    // the next line.
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(byName->number(), c.number);
    const auto* byNumber = c.type->FindValueByNumber(c.number);
    ASSERT_NE(byNumber, nullptr);
    // The way back from the number is checked too: if two names shared a number, the lookup by
    // number would give just one of them, and that is the name JSON would print.
    EXPECT_EQ(byNumber->name(), c.name);
  }
  // A token writes an unnamed participant kind as its digits.
  EXPECT_EQ(pb::ParticipantInfo_Kind_descriptor()->FindValueByNumber(5), nullptr);
  // Kinds 5 and 6 fall in the gap between AGENT (4) and CONNECTOR (7). Giving either one a name in
  // the schema changes what a token carries and makes this test fail.
  EXPECT_EQ(pb::ParticipantInfo_Kind_descriptor()->FindValueByNumber(6), nullptr);
}

// Garbage from the network must be rejected, never crash.
TEST(ProtoWire, MalformedInputIsRejected) {
  // These inputs are broken at the level of the wire format, so they fail whatever the message
  // type. The first promises 5 bytes and has 1; the second has 11 bytes that all say more follows,
  // while a varint ends within 10; the third promises 127 bytes (7f) and has none; the fourth is
  // field 0 with wire type 7, neither of which exists.
  const std::vector<std::string> bad = {
      std::string("\x0a\x05\x01", 3),          // length past the end
      std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11),  // overlong varint
      std::string("\x92\x01\x7f", 3),          // encrypted_packet with a truncated body
      std::string("\x07", 1),                  // field 0 / invalid wire type
  };
  for (const auto& b : bad) {
    // The input is shown as hex, since the raw bytes would not be readable in a failure message.
    SCOPED_TRACE(Hex(b));
    pb::DataPacket p;
    EXPECT_FALSE(p.ParseFromString(b));
    // The second type gives the same tags other meanings: field 18 is the encrypted packet in
    // DataPacket but pong in SignalResponse. The refusal must not depend on the field being known.
    pb::SignalResponse r;
    EXPECT_FALSE(r.ParseFromString(b));
  }
}

}  // namespace
