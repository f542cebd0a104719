// Simulcast publications and backup codecs published when subscribers ask for them.
#include <algorithm>
#include <cctype>

#include "core/task.h"
#include "ruzodoz/engine.h"
#include "ruzodoz/localparticipant.h"
#include "ruzodoz/localtrack.h"
#include "ruzodoz/transport.h"
#include "signalling/errors.h"
#include "webrtc/pc/peer_connection.h"

namespace ruzodoz {

const core::Error ErrInvalidSimulcastTrack = core::Error::New("simulcast track was not initiated correctly");
const core::Error ErrUnsupportedSimulcastKind = core::Error::New("simulcast is only supported for video");

namespace {

// Narrowest first; every track has a video layer.
std::vector<std::shared_ptr<LocalTrack>> SortedByWidth(std::vector<std::shared_ptr<LocalTrack>> tracks) {
  // A missing video layer counts as width 0 and sorts first. The stable sort keeps equal widths in
  // the order given, so the later of two equally wide tracks ends up nearer the back.
  auto width = [](const std::shared_ptr<LocalTrack>& t) { return t->VideoLayer().value_or(pb::VideoLayer()).width(); };
  std::stable_sort(tracks.begin(), tracks.end(), [&](const auto& a, const auto& b) { return width(a) < width(b); });
  return tracks;
}

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 127 can become.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Needs a non-empty list, narrowest first, because back() lends its MIME type and ID to the whole
// entry. With widths 320, 640 and 1280, the cid is the ID of the 1280 track.
pb::SimulcastCodec LayersCodec(const std::vector<std::shared_ptr<LocalTrack>>& sorted) {
  pb::SimulcastCodec c;
  c.set_codec(sorted.back()->Codec().MimeType);
  c.set_cid(sorted.back()->ID());
  for (const auto& t : sorted) *c.add_layers() = t->VideoLayer().value_or(pb::VideoLayer());
  c.set_video_layer_mode(pb::VideoLayer::ONE_SPATIAL_LAYER_PER_STREAM);
  return c;
}

}  // namespace

// Puts the layers on one sender: the first goes in through AddTrack, the rest as further encodings
// of that sender, so they share its transceiver too. Stops at the first error, without calling
// `added` for the layer that failed. `added` may be null.
core::Error LocalParticipant::addLayers(const std::shared_ptr<PCTransport>& transport,
                                        const std::vector<std::shared_ptr<LocalTrack>>& layers,
                                        const std::function<void(const std::shared_ptr<LocalTrack>&)>& added) {
  auto pc = transport->PeerConnection();
  std::shared_ptr<webrtc::RTPSender> sender;
  std::shared_ptr<webrtc::RTPTransceiver> transceiver;
  for (const auto& t : layers) {
    if (!sender) {
      auto s = pc->AddTrack(t);
      if (!s) return s.error();
      sender = *s;
      for (const auto& tr : pc->GetTransceivers()) {
        if (tr->Sender() == sender) {
          transceiver = tr;
          break;
        }
      }
    } else if (auto err = sender->AddEncoding(t)) {
      return err;
    }
    if (added) added(t);
    t->SetTransceiver(transceiver);
  }
  return {};
}

// Checks the main and backup tracks before it touches the connection, so a rejected set adds no
// sender. It then adds the main layers and builds the request, but leaves sending to publish().
core::Result<LocalParticipant::Prepared> LocalParticipant::prepareSimulcastTrackPublication(
    std::vector<std::shared_ptr<LocalTrack>> tracks, TrackPublicationOptions* opts,
    const std::vector<LocalTrackPublishOption>& pubOpts) {
  if (tracks.empty()) return core::Fail(ErrInvalidSimulcastTrack);
  for (const auto& t : tracks) {
    if (!t) return core::Fail(signalling::ErrInvalidParameter);
    if (t->Kind() != webrtc::RTPCodecType::kVideo) return core::Fail(ErrUnsupportedSimulcastKind);
    if (!t->VideoLayer() || t->RID().empty()) return core::Fail(ErrInvalidSimulcastTrack);
  }
  LocalTrackPublishOptions options;
  for (const auto& o : pubOpts) o(options);
  // Backup layers are placed by their video layer: one without it cannot be published.
  std::vector<std::shared_ptr<LocalTrack>> backups;
  for (const auto& t : options.backupCodecTracks) {
    if (!t) continue;
    if (!t->VideoLayer()) return core::Fail(ErrInvalidSimulcastTrack);
    backups.push_back(t);
  }
  auto sorted = SortedByWidth(tracks);
  TrackPublicationOptions own;
  // A null `opts` falls back to a local default; otherwise the camera default is written into the
  // caller's own struct. This happens before newPublication copies the options, so the publication
  // and the request name the same source.
  if (!opts) opts = &own;
  if (opts->Source == pb::UNKNOWN) opts->Source = pb::CAMERA;

  auto main = sorted.back();
  auto pub = newPublication(KindFromRTPType(main->Kind()), nullptr, *opts);
  auto transport = getPublishTransport();
  if (!transport) return core::Fail(ErrNoPeerConnection);
  if (auto err = addLayers(transport, sorted, [&](const auto& t) { pub->addSimulcastTrack(t); })) {
    return core::Fail(err);
  }
  pub->setTransport(transport);

  // The widest layer speaks for the set: with 320x180 and 1280x720, the cid, width and height come
  // from the 1280x720 track, while both are listed as layers.
  const auto mainLayer = main->VideoLayer().value_or(pb::VideoLayer());
  pb::AddTrackRequest req;
  req.set_cid(main->ID());
  req.set_name(opts->Name);
  req.set_type(pb::VIDEO);
  req.set_width(mainLayer.width());
  req.set_height(mainLayer.height());
  req.set_source(opts->Source);
  for (const auto& t : sorted) *req.add_layers() = *t->VideoLayer();
  *req.add_simulcast_codecs() = LayersCodec(sorted);
  for (auto f : packetTrailerFeaturesFromOpts(*opts)) req.add_packet_trailer_features(f);

  // Backup layers are announced and remembered here but get no sender;
  // publishAdditionalCodecForTrack adds one once a subscriber wants the codec.
  if (!backups.empty()) {
    auto sortedBackups = SortedByWidth(backups);
    *req.add_simulcast_codecs() = LayersCodec(sortedBackups);
    pub->setBackupCodecTracksForSimulcast(sortedBackups);
  }
  return Prepared{std::move(pub), std::move(req), std::move(main)};
}

core::Result<std::shared_ptr<LocalTrackPublication>> LocalParticipant::PublishSimulcastTrack(
    std::vector<std::shared_ptr<LocalTrack>> tracks, TrackPublicationOptions* opts,
    std::vector<LocalTrackPublishOption> pubOpts) {
  // Tested ahead of the tracks, so a missing connection is reported even when the tracks are
  // invalid as well.
  if (!getPublishTransport()) return core::Fail(ErrNoPeerConnection);
  auto prepared = prepareSimulcastTrackPublication(std::move(tracks), opts, pubOpts);
  if (!prepared) return core::Fail(prepared.error());
  return publish(std::move(*prepared), /*simulcast=*/true, core::Background());
}

void LocalParticipant::handleSubscribedQualityUpdate(const pb::SubscribedQualityUpdate& update) {
  auto pub = getLocalPublication(update.track_sid());
  if (!pub) {
    serverLog().Infow("recieved subscribed quality update for unknown track", "trackID",
                      core::Wire(update.track_sid()));
    return;
  }
  serverLog().Infow("handling subscribed quality update", "trackID", pub->SID(), "mime", pub->MimeType(),
                    "subscribedQualityUpdate", core::Wire(update.ShortDebugString()));
  // Layers are switched inside setPublishingCodecsQuality before this call goes on; what it
  // returns are the codecs still to be published.
  publishBackupCodecs(pub, pub->setPublishingCodecsQuality(update.subscribed_codecs()),
                      "publishing backup codec from subscribed quality update");
}

void LocalParticipant::handleSubscribedAudioCodecUpdate(const pb::SubscribedAudioCodecUpdate& update) {
  auto pub = getLocalPublication(update.track_sid());
  if (!pub) {
    serverLog().Debugw("recieved subscribed audio codec update for unknown track", "trackID",
                       core::Wire(update.track_sid()));
    return;
  }
  serverLog().Infow("handling subscribed audio codec update", "trackID", pub->SID(), "mime", pub->MimeType(),
                    "subscribedAudioCodecUpdate", core::Wire(update.ShortDebugString()));
  publishBackupCodecs(pub, pub->setAudioCodecSubscribed(update.subscribed_audio_codecs()),
                      "publishing backup codec from subscribed audio codec update");
}

// Uses a task of its own because publishAdditionalCodecForTrack waits for the server, which would
// hold up the handling of the update. Codecs go one after another, and a failure is logged without
// stopping the rest. `message` is captured as a bare pointer, so it must outlive the task, as a
// string literal does.
void LocalParticipant::publishBackupCodecs(const std::shared_ptr<LocalTrackPublication>& pub,
                                           std::vector<std::string> codecs, const char* message) {
  if (codecs.empty()) return;
  core::Go([me = self(), pub, codecs = std::move(codecs), message] {
    for (const auto& codec : codecs) {
      me->log().Infow(message, "trackID", pub->SID(), "codec", core::Wire(codec));
      if (auto err = me->publishAdditionalCodecForTrack(pub, codec)) {
        me->log().Warnw("failed to publish backup codec", err, "trackID", pub->SID(), "codec", core::Wire(codec));
      }
    }
  });
}

core::Error LocalParticipant::publishAdditionalCodecForTrack(const std::shared_ptr<LocalTrackPublication>& pub,
                                                             const std::string& codec) {
  auto backup = pub->getBackupCodecTrack();
  if (!backup.track && backup.layers.empty()) {
    return core::Error::Wrapping(ErrCannotFindTrack.Text() + ": required codec " + codec, ErrCannotFindTrack);
  }
  auto transport = getPublishTransport();
  if (!transport) return ErrNoPeerConnection;
  auto layers = SortedByWidth(backup.layers);
  std::shared_ptr<TrackLocalWithCodec> main = backup.track;
  // A single backup track takes precedence over layers. Without one, the first check guarantees at
  // least one layer, so back() is valid and gives the widest.
  if (!main) main = layers.back();
  const std::string mime = main->Codec().MimeType;
  // Compares without regard to case: "vp8" is found in "video/VP8", while "h264" is not and gives
  // an error naming both.
  if (Lower(mime).find(Lower(codec)) == std::string::npos) {
    return core::Error::Wrapping(
        ErrCannotFindTrack.Text() + ": required codec " + codec + ", available codec " + mime, ErrCannotFindTrack);
  }
  // Asked for just before the publication ended, unpublished or replaced on a new connection by
  // a full reconnection: the server has dropped its track.
  if (pub->ended() || !pub->publishedOn(transport)) return ErrCannotFindTrack;
  // Two quick updates can both ask for the codec before it is announced; only one publishes it.
  // A publication that fails before its request goes out leaves it to a later update.
  if (!pub->markBackupCodecPublished()) return {};
  // Gives the claim back for failures up to and including SendAddTrack. Later failures, such as a
  // timeout, keep the mark because the request has already gone out.
  auto unsent = [&](core::Error err) {
    pub->unmarkBackupCodecPublished();
    return err;
  };
  log().Debugw("publishing additional codec for track", "cID", main->ID(), "codec", core::Wire(codec), "trackID",
               pub->SID());

  // Registered before the request is sent, so a quick answer finds its listener. The key is the ID
  // that the request carries as its cid.
  auto queue = std::make_shared<TrackPublishedQueue>(1);
  engine_->RegisterTrackPublishedListener(main->ID(), queue);
  ListenerGuard guard{engine_, main->ID()};
  auto pc = transport->PeerConnection();
  core::Error added;
  // An unpublish that comes first leaves no sender behind; one that comes after removes it.
  const bool live = pub->unlessEnded([&] {
    if (!backup.track) {
      added = addLayers(transport, layers, nullptr);
      return;
    }
    auto sender = pc->AddTrack(backup.track);
    if (!sender) {
      added = sender.error();
      return;
    }
    preferCodec(pc, *sender, mime);
  });
  // ended() is asked again because an unpublish can run as soon as unlessEnded releases its lock,
  // and a track already taken off must not be announced.
  if (!live || pub->ended()) return unsent(ErrCannotFindTrack);
  if (added) return unsent(added);

  pb::AddTrackRequest req;
  req.set_cid(main->ID());
  // The existing SID goes out with the backup's own cid, so the request refers to the publication
  // that is already there.
  req.set_sid(pub->SID());
  auto* sc = req.add_simulcast_codecs();
  sc->set_codec(codec);
  sc->set_cid(main->ID());
  if (auto err = engine_->SendAddTrack(req)) return unsent(err);
  transport->Negotiate();
  auto [wait, cancel] = core::WithTimeout(lifetime_.first, publishTimeout_);
  auto res = queue->ReceiveOrDone(wait);
  cancel();
  // The wait also ends with the participant's lifetime, so that is checked to tell closing from a
  // timeout.
  if (!res) return lifetime_.first.Done() ? ErrEngineClosed : ErrTrackPublishTimeout;
  log().Infow("published additional codec for track", "trackID", pub->SID(), "codec", core::Wire(codec));
  return {};
}

}  // namespace ruzodoz
