/*
 * Drives the size limit through a recording sink, checking both sides of the boundary and that the
 * wrapped writer's result or error reaches the caller unaltered.
 */
#include "pkg/interceptor/limit_size.h"

#include <gtest/gtest.h>

#include "webrtc/interceptor/interceptor_testutil.h"

namespace ruzodoz::interceptor {
namespace {

TEST(LimitSize, RefusesPayloadsOver1200Bytes) {
  EXPECT_EQ(ErrPayloadSizeTooLarge.Text(), "packetization payload size should not greater than 1200 bytes");
  LimitSizeInterceptorFactory f;
  auto ic = f.NewInterceptor("pc");
  ASSERT_TRUE(ic.has_value());
  wi::testing::RTPSink sink;
  auto w = (*ic)->BindLocalStream(wi::StreamInfo{}, sink.Writer());
  webrtc::rtp::Header h;
  h.ssrc = 5;
  struct Case {
    size_t payload;
    bool ok;
  };
  // 1200 and 1201 straddle the limit; 0 shows that an empty payload is still forwarded.
  for (const Case& c : {Case{0, true}, Case{1200, true}, Case{1201, false}, Case{65000, false}}) {
    // Emptied for each case so that the checks below see this packet alone.
    sink.Clear();
    std::vector<uint8_t> payload(c.payload, 0xAB);
    auto r = w->Write(h, payload, wi::Attributes{});
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.payload;
      // With no CSRCs or extensions the RTP header takes 12 bytes, so a 1200-byte payload gives
      // 1212.
      EXPECT_EQ(*r, 12 + c.payload);  // the wrapped writer's result
      ASSERT_EQ(sink.Sent().size(), 1u);
      EXPECT_EQ(sink.Sent()[0].payload, payload);
    } else {
      ASSERT_FALSE(r.has_value()) << c.payload;
      EXPECT_TRUE(core::Is(r.error(), ErrPayloadSizeTooLarge));
      EXPECT_TRUE(sink.Sent().empty()) << "refused packets are not written";
    }
  }
}

TEST(LimitSize, WrappedWriterErrorComesThrough) {
  LimitSizeInterceptor ic;
  wi::testing::RTPSink sink;
  sink.SetFail(true);
  auto w = ic.BindLocalStream(wi::StreamInfo{}, sink.Writer());
  // Ten bytes are well under the limit, so the failure can only come from the sink.
  auto r = w->Write(webrtc::rtp::Header{}, std::vector<uint8_t>(10), wi::Attributes{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "write refused");
}

}  // namespace
}  // namespace ruzodoz::interceptor
