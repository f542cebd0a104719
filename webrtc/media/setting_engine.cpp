/*
 * Maps SRTP profiles and curves to their names and supplies the default lists when a setting is
 * left empty.
 */
#include "webrtc/media/setting_engine.h"

namespace webrtc {

std::string_view SRTPProtectionProfileName(SRTPProtectionProfile p) {
  switch (p) {
    case SRTPProtectionProfile::kAES128CMHMACSHA1_80: return "SRTP_AES128_CM_SHA1_80";
    case SRTPProtectionProfile::kAES128CMHMACSHA1_32: return "SRTP_AES128_CM_SHA1_32";
    case SRTPProtectionProfile::kAEADAES128GCM: return "SRTP_AEAD_AES_128_GCM";
    case SRTPProtectionProfile::kAEADAES256GCM: return "SRTP_AEAD_AES_256_GCM";
  }
  // Reached only for a value outside the enumerators, such as one cast from a number.
  return "";
}

std::string_view EllipticCurveName(EllipticCurve c) {
  switch (c) {
    case EllipticCurve::kX25519: return "X25519";
    case EllipticCurve::kP256: return "P-256";
    case EllipticCurve::kP384: return "P-384";
  }
  return "";
}

std::vector<EllipticCurve> SettingEngine::EffectiveEllipticCurves() const {
  // A list that was set is returned as it is, never merged with the defaults, so one curve set
  // means one curve used. An empty list cannot turn curves off.
  if (!DTLSEllipticCurves.empty()) return DTLSEllipticCurves;
  return {EllipticCurve::kX25519, EllipticCurve::kP256, EllipticCurve::kP384};
}

std::vector<SRTPProtectionProfile> SettingEngine::EffectiveSRTPProtectionProfiles() const {
  if (!SRTPProtectionProfiles.empty()) return SRTPProtectionProfiles;
  // The order is the preference: GCM comes before the HMAC-SHA1 profile.
  return {SRTPProtectionProfile::kAEADAES128GCM, SRTPProtectionProfile::kAES128CMHMACSHA1_80};
}

}  // namespace webrtc
