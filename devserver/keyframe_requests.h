// Picture-loss indications that a subscriber sends about the tracks forwarded to it, seen as
// its connection reads them: one interceptor per subscriber connection instead of a task per
// forwarded track blocked on that sender's RTCP.
//
//   registry.Add(NewKeyFrameRequestFactory([](uint32_t ssrc) { /* ask the publisher */ }));
//
// Lifetime: the interceptor holds only `onRequest`; what that reaches it should hold weakly.
// Threads: `onRequest` runs on the connection's RTCP read path; it must not block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "webrtc/interceptor/interceptor.h"

namespace ruzodoz::devserver {

// `onRequest` gets the media SSRC of every picture-loss indication read.
std::shared_ptr<webrtc::interceptor::Factory> NewKeyFrameRequestFactory(
    std::function<void(uint32_t mediaSSRC)> onRequest);

}  // namespace ruzodoz::devserver
