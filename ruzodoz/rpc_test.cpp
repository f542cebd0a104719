// RPC values: error texts and codes, cuts to the limits, and the version gate's comparison.
#include "ruzodoz/rpc.h"

#include <gtest/gtest.h>

namespace ruzodoz {
namespace {

TEST(RpcError, BuiltInCodesHaveTheirTexts) {
  struct Case {
    RpcErrorCode code;
    std::string message;
  };
  // Code 1999 has no built-in text: the code is kept and the message stays empty, so Error() gives
  // "RpcError 1999: ".
  const std::vector<Case> cases = {
      {1400, "Method not supported at destination"}, {1401, "Recipient not found"},
      {1402, "Request payload too large"},           {1403, "RPC not supported by server"},
      {1404, "Unsupported RPC version"},             {1500, "Application error in method handler"},
      {1501, "Connection timeout"},                  {1502, "Response timeout"},
      {1503, "Recipient disconnected"},              {1504, "Response payload too large"},
      {1505, "Failed to send"},                      {1999, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto e = rpcErrorFromBuiltInCodes(c.code);
    EXPECT_EQ(e.Code, c.code);
    EXPECT_EQ(e.Message, c.message);
    EXPECT_FALSE(e.Data);
    EXPECT_EQ(e.Error(), "RpcError " + std::to_string(c.code) + ": " + c.message);
  }
  EXPECT_EQ(rpcErrorFromBuiltInCodes(1500, "why").Data, std::optional<std::string>("why"));
}

TEST(RpcError, TravelsInsideAnErrorAndIsRecovered) {
  const RpcError sent{101, "custom", std::string("data")};
  // Wrapping puts a prefix in front of the text, yet As must still find the RpcError inside, with
  // code, message and data unchanged.
  core::Error err = core::Error::Wrap("call", sent.ToError());
  EXPECT_EQ(err.Text(), "call: RpcError 101: custom");
  const RpcError* got = core::As<RpcError>(err);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, sent);
  EXPECT_FALSE(core::As<RpcError>(core::Error::New("plain")));
}

// A cut never leaves half a character behind: the text stays valid UTF-8, so the packet that
// carries it still decodes at the other end.
TEST(RpcError, CutsToTheLimitsAtCharacterStarts) {
  struct Case {
    std::string name;
    std::string message;
    std::optional<std::string> data;
    size_t wantMessage;
    std::optional<size_t> wantData;
  };
  const std::string euro = "\xe2\x82\xac";  // three bytes
  // The limits, 256 for the message and 15360 for the data, count bytes, not characters. With 255
  // letters and a euro sign the text has 258 bytes; a cut at 256 would keep one of the sign's
  // three, so it moves back to 255. With 253 letters the sign ends exactly at 256 and just the x
  // goes.
  const std::vector<Case> cases = {
      {"short", "boom", std::nullopt, 4, std::nullopt},
      {"300 ASCII bytes", std::string(300, 'm'), std::nullopt, 256, std::nullopt},
      {"exactly the limit", std::string(256, 'm'), std::string(15360, 'd'), 256, 15360},
      {"a character across byte 256", std::string(255, 'm') + euro, std::nullopt, 255, std::nullopt},
      {"a character ending at 256", std::string(253, 'm') + euro + "x", std::nullopt, 256, std::nullopt},
      {"data over its limit", "m", std::string(15359, 'd') + euro, 1, 15359},
      {"empty data stays present", "m", std::string(), 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = NewRpcError(7, c.message, c.data);
    EXPECT_EQ(e.Message.size(), c.wantMessage);
    EXPECT_EQ(e.Message, c.message.substr(0, c.wantMessage));
    // Presence has to match before Data is dereferenced below; empty data counts as present, which
    // differs from none.
    ASSERT_EQ(e.Data.has_value(), c.wantData.has_value());
    if (c.wantData) {
      EXPECT_EQ(e.Data->size(), *c.wantData);
    }

    pb::DataPacket p;
    auto* r = p.mutable_rpc_response()->mutable_error();
    r->set_code(e.Code);
    r->set_message(e.Message);
    if (e.Data) r->set_data(*e.Data);
    pb::DataPacket back;
    EXPECT_TRUE(back.ParseFromString(p.SerializeAsString())) << "the receiver could not decode the packet";
  }
}

TEST(RpcError, TruncateLeavesBrokenTextAtTheLimit) {
  // Only continuation bytes: no character start to go back to, so the plain cut holds.
  EXPECT_EQ(truncateBytes(std::string(10, '\x80'), 4).size(), 4u);
  EXPECT_EQ(truncateBytes("abc", 0), "");
  // The character takes four bytes, so a limit of 3 falls inside it and the cut goes back to its
  // start at 0; a limit of 4 keeps it whole and drops the z.
  EXPECT_EQ(truncateBytes("\xf0\x9f\x98\x80z", 3), "");
  EXPECT_EQ(truncateBytes("\xf0\x9f\x98\x80z", 4), "\xf0\x9f\x98\x80");
}

TEST(CompareVersions, PartByPartOverTheShorterList) {
  struct Case {
    std::string a, b;
    int want;
  };
  // Parts compare as numbers, so 1.10.0 is above 1.8.0 and 2 is below 10. Parts beyond the shorter
  // list don't count: 1.8 equals 1.8.0.5. A part that is no number, or too large for one, compares
  // as 0, so x.9 equals 0.9.
  const std::vector<Case> cases = {
      {"1.10.0", "1.8.0", 1}, {"1.8", "1.8.0.5", 0}, {"", "1.8.0", -1}, {"1.7.9", "1.8.0", -1},
      {"1.7", "1.8.0", -1},   {"1.8.0", "1.8.0", 0}, {"1.9.0", "1.8.0", 1}, {"x.9", "0.9", 0},
      {"1.8.a", "1.8.0", 0},  {"99999999999999999999999.1", "0.1", 0}, {"2", "10", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(compareVersions(c.a, c.b), c.want);
    // Swapping the arguments has to flip the sign, or the two orders would disagree on which
    // version is newer.
    EXPECT_EQ(compareVersions(c.b, c.a), -c.want);
  }
}

}  // namespace
}  // namespace ruzodoz
