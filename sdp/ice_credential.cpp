/*
 * Reduces a session description to one credential by collecting fragments and passwords into
 * separate lists and requiring each list to be non-empty and uniform.
 */
#include "sdp/ice_credential.h"

#include <optional>
#include <vector>

namespace ruzodoz::sdp {

const core::Error ErrNoICEUfrag = core::Error::New("SetRemoteDescription called with no ice-ufrag");
const core::Error ErrNoICEPwd = core::Error::New("SetRemoteDescription called with no ice-pwd");
const core::Error ErrConflictingICEUfrag =
    core::Error::New("SetRemoteDescription called with multiple conflicting ice-ufrag values");
const core::Error ErrConflictingICEPwd =
    core::Error::New("SetRemoteDescription called with multiple conflicting ice-pwd values");

namespace {

// The session value, if present, comes first, then those of the media sections in order; a level
// without the attribute adds nothing.
std::vector<std::string> Collect(const webrtc::sdp::SessionDescription& description,
                                 std::string_view key) {
  std::vector<std::string> values;
  if (auto v = description.AttributeValue(key)) values.push_back(std::move(*v));
  for (const auto& media : description.Media) {
    if (auto v = media.AttributeValue(key)) values.push_back(std::move(*v));
  }
  return values;
}

// An empty list also gives true, so the caller must rule out missing values before relying on
// this.
bool AllSame(const std::vector<std::string>& values) {
  for (const auto& v : values) {
    if (v != values.front()) return false;
  }
  return true;
}

}  // namespace

core::Result<ICECredential> ExtractICECredential(const webrtc::sdp::SessionDescription& description) {
  // The lists are not paired by level: a fragment from one media section and a password from
  // another still form a credential.
  auto ufrags = Collect(description, "ice-ufrag");
  auto pwds = Collect(description, "ice-pwd");
  if (ufrags.empty()) return core::Fail(ErrNoICEUfrag);
  if (pwds.empty()) return core::Fail(ErrNoICEPwd);
  if (!AllSame(ufrags)) return core::Fail(ErrConflictingICEUfrag);
  if (!AllSame(pwds)) return core::Fail(ErrConflictingICEPwd);
  return ICECredential{std::move(ufrags.front()), std::move(pwds.front())};
}

}  // namespace ruzodoz::sdp
