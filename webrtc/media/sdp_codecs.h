// Conversions between a media section's codec lines (a=rtpmap, a=fmtp, a=rtcp-fb, a=extmap)
// and the media engine's codec and header-extension records.
#pragma once

#include <vector>

#include "webrtc/media/codec.h"
#include "webrtc/sdp/sdp.h"

namespace webrtc {

// The codecs of `m` in the order of its m= line. A payload type without a=rtpmap is skipped,
// except the static ones 0 (PCMU) and 8 (PCMA) and 9 (G722), which need none.
std::vector<RTPCodecParameters> CodecsFromMediaDescription(const sdp::MediaDescription& m);
std::vector<RTPHeaderExtensionParameter> HeaderExtensionsFromMediaDescription(const sdp::MediaDescription& m);

// Appends the codecs' payload types to the m= line and their rtpmap, fmtp and rtcp-fb lines.
void AddCodecsToMediaDescription(sdp::MediaDescription& m, const std::vector<RTPCodecParameters>& codecs);
void AddHeaderExtensionsToMediaDescription(sdp::MediaDescription& m,
                                           const std::vector<RTPHeaderExtensionParameter>& extensions);

}  // namespace webrtc
