// The ICE credential of a remote session description, used to notice a remote ICE restart.
#pragma once

#include <string>

#include "core/error.h"
#include "webrtc/sdp/sdp.h"

namespace ruzodoz::sdp {

struct ICECredential {
  std::string Ufrag;
  std::string Pwd;
  bool operator==(const ICECredential&) const = default;
};

extern const core::Error ErrNoICEUfrag;          // "SetRemoteDescription called with no ice-ufrag"
extern const core::Error ErrNoICEPwd;            // "SetRemoteDescription called with no ice-pwd"
extern const core::Error ErrConflictingICEUfrag;  // "... multiple conflicting ice-ufrag values"
extern const core::Error ErrConflictingICEPwd;    // "... multiple conflicting ice-pwd values"

// The one user fragment and password of `description`, taken from the session level and from
// every media section (the first "ice-ufrag"/"ice-pwd" of each level). Fails when either is
// missing everywhere or when two levels disagree; a missing fragment is reported before a
// missing password, and a conflicting fragment before a conflicting password.
core::Result<ICECredential> ExtractICECredential(const webrtc::sdp::SessionDescription& description);

}  // namespace ruzodoz::sdp
