/*
 * Turns a request target into a path and parameters, and those parameters into JoinParams.
 * ParseTarget splits the text first and decodes the pieces afterwards. ParseJoinParams then picks
 * one of two forms: a "join_request" parameter is unpacked from base64, optional gzip and
 * protobuf, while otherwise separate parameters are read one by one. The first error ends the
 * parse, and the caller gets no partly filled result.
 */
#include "devserver/join_params.h"

#include <array>

#include <nlohmann/json.hpp>

#include "signalling/signalling.h"

namespace ruzodoz::devserver {

const core::Error ErrBadQuery = core::Error::New("malformed join query");

namespace {

core::Error Bad(const std::string& why) { return core::Error::Wrap(why, ErrBadQuery); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%2F" gives 2 * 16 + 15 = 47, a slash. A plus becomes a space, in paths too, so base64 text in a
// query has to send its plus as "%2B" or use "-"; a space would fail in Base64Decode.
core::Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // The bounds are tested before the digits are read, so an escape cut short at the end, such
      // as "%4", yields -1 and is refused.
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return core::Fail(Bad("bad percent escape"));
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Any other text, including "TRUE" and the empty string, counts as false.
bool Truthy(std::string_view v) { return v == "1" || v == "true"; }

}  // namespace

core::Result<Target> ParseTarget(std::string_view target) {
  Target t;
  auto q = target.find('?');
  // Decoded only after the split, so an escaped question mark, ampersand or equals sign stays part
  // of its path, key or value.
  auto path = PercentDecode(target.substr(0, q));
  if (!path) return core::Fail(path.error());
  t.path = std::move(*path);
  if (q == std::string_view::npos) return t;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first equals sign separates: "a=b=c" gives key "a" and value "b=c". Without one,
    // the whole part is the key and the value is empty.
    auto eq = part.find('=');
    auto key = PercentDecode(part.substr(0, eq));
    if (!key) return core::Fail(key.error());
    std::string value;
    if (eq != std::string_view::npos) {
      auto v = PercentDecode(part.substr(eq + 1));
      if (!v) return core::Fail(v.error());
      value = std::move(*v);
    }
    t.params.emplace(std::move(*key), std::move(value));
  }
  return t;
}

core::Result<std::string> Base64Decode(std::string_view text) {
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* std64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < 62; ++i) t[static_cast<uint8_t>(std64[i])] = static_cast<int8_t>(i);
    t['+'] = t['-'] = 62;
    t['/'] = t['_'] = 63;
    return t;
  }();
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One character left over carries 6 bits, too few for a byte. Two left over make one byte, and
  // three make two.
  if (text.size() % 4 == 1) return core::Fail(Bad("bad base64 length"));
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = table[static_cast<uint8_t>(c)];
    if (v < 0) return core::Fail(Bad("bad base64 character"));
    // "TQ" is 19 and 16: acc becomes 19 * 64 + 16 = 1232 with 12 bits, and 1232 >> 4 = 77 gives
    // "M". The last 4 bits are dropped. In longer text, high bits shifted out of acc were written
    // already.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

namespace {

// Parameters that are absent leave the defaults of JoinParams alone. One that is present but empty
// does not: an empty auto_subscribe turns the default true into false.
core::Error ParseQueryVariant(const std::map<std::string, std::string>& p, JoinParams& j) {
  auto get = [&](const char* k) -> const std::string* {
    auto it = p.find(k);
    return it == p.end() ? nullptr : &it->second;
  };
  if (auto v = get("auto_subscribe")) j.autoSubscribe = Truthy(*v);
  if (auto v = get("reconnect")) j.reconnect = Truthy(*v);
  if (auto v = get("sid")) j.participantSID = *v;
  if (auto v = get("sdk")) j.sdk = *v;
  if (auto v = get("version")) j.version = *v;
  if (auto v = get("protocol")) {
    try {
      // Throws for text without a leading number and for values beyond int; both end in the same
      // error.
      j.protocol = std::stoi(*v);
    } catch (const std::exception&) {
      return Bad("protocol is not a number");
    }
  }
  if (auto v = get("attributes")) {
    auto raw = Base64Decode(*v);
    if (!raw) return core::Error::Wrap("attributes", raw.error());
    // The false turns off exceptions, so malformed JSON comes back as a discarded value.
    auto obj = nlohmann::json::parse(*raw, nullptr, false);
    if (obj.is_discarded() || !obj.is_object()) return Bad("attributes are not a JSON object");
    for (auto& [k, val] : obj.items()) {
      if (!val.is_string()) return Bad("attribute values must be strings");
      j.attributes[k] = val.get<std::string>();
    }
  }
  return {};
}

core::Error ParseJoinRequestVariant(const std::string& text, JoinParams& j) {
  j.joinRequest = true;
  auto raw = Base64Decode(text);
  if (!raw) return core::Error::Wrap("join_request", raw.error());
  pb::WrappedJoinRequest wrapped;
  if (!wrapped.ParseFromString(*raw)) return Bad("join_request is not a WrappedJoinRequest");
  std::string bytes;
  switch (wrapped.compression()) {
    case pb::WrappedJoinRequest::NONE:
      bytes = wrapped.join_request();
      break;
    case pb::WrappedJoinRequest::GZIP: {
      // The limit goes into the decompression itself, so that a small input cannot first expand
      // far beyond it.
      auto plain = signalling::GzipDecompress(wrapped.join_request(), kMaxJoinRequestSize);
      if (!plain) return core::Error::Wrap("join_request does not decompress", ErrBadQuery);
      bytes = std::move(*plain);
      break;
    }
    default:
      return Bad("join_request has an unknown compression");
  }
  // An uncompressed request has not been measured until here.
  if (bytes.size() > kMaxJoinRequestSize) return Bad("join_request too large");
  pb::JoinRequest req;
  if (!req.ParseFromString(bytes)) return Bad("join_request does not hold a JoinRequest");
  // Missing settings mean true, as in JoinParams; reading the field regardless would give the
  // message's own default.
  j.autoSubscribe = req.has_connection_settings() ? req.connection_settings().auto_subscribe() : true;
  j.reconnect = req.reconnect();
  j.participantSID = req.participant_sid();
  j.metadata = req.metadata();
  for (const auto& [k, v] : req.participant_attributes()) j.attributes[k] = v;
  if (req.has_client_info()) {
    j.version = req.client_info().version();
    j.protocol = req.client_info().protocol();
    j.sdk = pb::ClientInfo::SDK_Name(req.client_info().sdk());
  }
  j.addTrackRequests.assign(req.add_track_requests().begin(), req.add_track_requests().end());
  // Left empty when there is no offer, so callers can tell that from an offer with empty fields.
  if (req.has_publisher_offer()) j.publisherOffer = req.publisher_offer();
  return {};
}

}  // namespace

core::Result<JoinParams> ParseJoinParams(const std::map<std::string, std::string>& params) {
  JoinParams j;
  if (auto it = params.find("access_token"); it != params.end()) j.accessToken = it->second;
  core::Error err;
  // When "join_request" is present, the separate parameters other than the access token are
  // ignored.
  if (auto it = params.find("join_request"); it != params.end()) {
    err = ParseJoinRequestVariant(it->second, j);
  } else {
    err = ParseQueryVariant(params, j);
  }
  if (err) return core::Fail(err);
  return j;
}

}  // namespace ruzodoz::devserver
