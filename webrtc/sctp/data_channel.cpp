#include "webrtc/sctp/data_channel.h"

#include "webrtc/sctp/dcep.h"
#include "webrtc/sctp/serial_queue.h"
#include "webrtc/sctp/transport_core.h"

namespace webrtc {
namespace {

// Room a held channel's handler makes before the association is read again: soon, so that a slow
// handler's peer sees its data taken every few seconds rather than once it has caught up a whole
// half of a large limit, and in steps of many messages, not one.
uint64_t ResumeStep(uint64_t limit) {
  constexpr uint64_t kStep = 512 * 1024;
  return std::min(kStep, limit / 2);
}

}  // namespace

const core::Error ErrDataChannelNotOpen = core::Error::New("data channel is not open");
const core::Error ErrMessageTooLarge = core::Error::New("message too large");
const core::Error ErrSendQueueFull = core::Error::New("data channel send queue full");
const core::Error ErrInvalidDataChannelInit = core::Error::New("invalid data channel parameters");

std::string_view ToString(DataChannelState state) {
  switch (state) {
    case DataChannelState::kConnecting: return "connecting";
    case DataChannelState::kOpen: return "open";
    case DataChannelState::kClosing: return "closing";
    case DataChannelState::kClosed: return "closed";
  }
  return "unknown";
}

DataChannel::DataChannel(std::string label, DataChannelInit init, core::Logger log,
                         uint64_t receiveLimit)
    : label_(std::move(label)),
      init_(std::move(init)),
      log_(log.WithValues("label", label_)),
      queue_(sctp::SerialQueue::New()),
      receiveLimit_(receiveLimit),
      holdsBack_(!init_.maxRetransmits && !init_.maxPacketLifeTime) {}

DataChannel::~DataChannel() = default;

std::optional<uint16_t> DataChannel::ID() const {
  std::lock_guard lock(mu_);
  return id_;
}

DataChannelState DataChannel::ReadyState() const {
  std::lock_guard lock(mu_);
  return state_;
}

core::Error DataChannel::Send(std::span<const uint8_t> data) {
  return SendWithPpid(sctp::kPpidBinary, data);
}

core::Error DataChannel::SendText(std::string_view text) {
  return SendWithPpid(sctp::kPpidString,
                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                                               text.size()));
}

core::Error DataChannel::SendWithPpid(uint32_t ppid, std::span<const uint8_t> data) {
  std::shared_ptr<sctp::TransportCore> t;
  {
    std::lock_guard lock(mu_);
    if (state_ != DataChannelState::kOpen) return ErrDataChannelNotOpen;
    t = transport_.lock();
  }
  if (!t) return ErrDataChannelNotOpen;
  return t->SendData(shared_from_this(), ppid, data);
}

uint64_t DataChannel::BufferedAmount() const {
  std::lock_guard lock(mu_);
  return buffered_;
}

uint64_t DataChannel::BufferedAmountLowThreshold() const {
  std::lock_guard lock(mu_);
  return lowThreshold_;
}

void DataChannel::SetBufferedAmountLowThreshold(uint64_t threshold) {
  std::lock_guard lock(mu_);
  lowThreshold_ = threshold;
}

uint64_t DataChannel::UndeliveredAmount() const {
  std::lock_guard lock(mu_);
  return undelivered_;
}

void DataChannel::OnMessage(MessageHandler handler) {
  std::lock_guard lock(mu_);
  onMessage_ = std::move(handler);
  if (onMessage_ && !pending_.empty()) Post([](DataChannel& dc) { dc.FlushPending(); });
}

// An event that ran before its handler was set is handed to the handler when it comes, so a
// handler set just after CreateDataChannel cannot miss the open event.
void DataChannel::OnOpen(EventHandler handler) {
  std::lock_guard lock(mu_);
  onOpen_ = std::move(handler);
  if (onOpen_ && openUnseen_ && state_ != DataChannelState::kClosed) {
    openUnseen_ = false;
    Post([](DataChannel& dc) { dc.RunOpen(); });
  }
}

void DataChannel::OnClose(EventHandler handler) {
  std::lock_guard lock(mu_);
  onClose_ = std::move(handler);
  if (onClose_ && closeUnseen_) {
    closeUnseen_ = false;
    Post([](DataChannel& dc) { dc.RunClose(); });
  }
}

void DataChannel::RunOpen() {
  EventHandler h;
  {
    std::lock_guard lock(mu_);
    if (!onOpen_) {
      openUnseen_ = true;
      return;
    }
    h = onOpen_;
  }
  h();
}

void DataChannel::RunClose() {
  EventHandler h;
  {
    std::lock_guard lock(mu_);
    openUnseen_ = false;
    if (!onClose_) {
      closeUnseen_ = true;
      return;
    }
    h = onClose_;
  }
  h();
}

void DataChannel::OnBufferedAmountLow(EventHandler handler) {
  std::lock_guard lock(mu_);
  onLow_ = std::move(handler);
}

void DataChannel::PauseReceiving(bool paused) {
  std::shared_ptr<sctp::TransportCore> t;
  {
    std::lock_guard lock(mu_);
    t = transport_.lock();
    // Without its transport there is nothing to hold.
    if (!t) {
      paused_ = paused;
      return;
    }
  }
  t->PauseChannel(*this, paused);
}

bool DataChannel::SetPausedLocked(bool paused) {
  std::lock_guard lock(mu_);
  if (paused_ == paused) return false;
  paused_ = paused;
  return true;
}

void DataChannel::Close() {
  std::shared_ptr<sctp::TransportCore> t;
  {
    std::lock_guard lock(mu_);
    if (state_ == DataChannelState::kClosing || state_ == DataChannelState::kClosed) return;
    t = transport_.lock();
  }
  if (t) {
    t->CloseChannel(shared_from_this());
  } else {
    SetStateLocked(DataChannelState::kClosed);
  }
}

// ---- transport side -------------------------------------------------------------------------

void DataChannel::AttachLocked(std::weak_ptr<sctp::TransportCore> transport) {
  std::lock_guard lock(mu_);
  transport_ = std::move(transport);
}

void DataChannel::SetIdLocked(uint16_t id) {
  std::lock_guard lock(mu_);
  id_ = id;
}

DataChannelState DataChannel::StateLocked() const {
  std::lock_guard lock(mu_);
  return state_;
}

void DataChannel::Post(std::function<void(DataChannel&)> task) {
  // Tasks keep the channel alive: a handler may outlive the last outside reference.
  queue_->Post([self = shared_from_this(), task = std::move(task)] { task(*self); });
}

// Callers of the *Locked methods below hold the transport's lock; mu_ is taken here.
void DataChannel::SetStateLocked(DataChannelState state) {
  // A channel whose outside references are all gone still delivers its events to handlers.
  std::lock_guard lock(mu_);
  if (state_ == state || state_ == DataChannelState::kClosed) return;
  state_ = state;
  if (state == DataChannelState::kOpen) {
    Post([](DataChannel& dc) { dc.RunOpen(); });
  } else if (state == DataChannelState::kClosed) {
    // Nothing more will be sent; counting dropped bytes would leave waiters stuck.
    buffered_ = 0;
    Post([](DataChannel& dc) { dc.RunClose(); });
  }
}

void DataChannel::AddBufferedLocked(uint64_t n) {
  std::lock_guard lock(mu_);
  buffered_ += n;
}

void DataChannel::ReleaseBufferedLocked(uint64_t n) {
  std::lock_guard lock(mu_);
  if (state_ == DataChannelState::kClosed) return;
  uint64_t before = buffered_;
  buffered_ = n > buffered_ ? 0 : buffered_ - n;
  if (before > lowThreshold_ && buffered_ <= lowThreshold_) {
    Post([](DataChannel& dc) {
      EventHandler h;
      {
        std::lock_guard l(dc.mu_);
        h = dc.onLow_;
      }
      if (h) h();
    });
  }
}

bool DataChannel::DeliverLocked(DataChannelMessage msg) {
  std::lock_guard lock(mu_);
  // Only a handler makes room again: a channel that nobody reads, or one closing, keeps what it
  // may and drops the rest rather than stop the whole association for good.
  const bool hold = HoldingLocked();
  if (!hold && undelivered_ + msg.data.size() > receiveLimit_) {
    if (!dropLogged_) {
      log_.Warnw("data channel receive queue full, dropping message", core::Error(), "size",
                 msg.data.size());
      dropLogged_ = true;
    }
    return false;
  }
  undelivered_ += msg.data.size();
  Post([msg = std::move(msg)](DataChannel& dc) mutable { dc.RunMessage(std::move(msg)); });
  if (hold && undelivered_ >= receiveLimit_) full_ = true;
  return hold && full_;
}

bool DataChannel::HoldingLocked() const {
  return holdsBack_ && onMessage_ && state_ == DataChannelState::kOpen;
}

bool DataChannel::HoldsBackLocked() const {
  std::lock_guard lock(mu_);
  return full_ && HoldingLocked();
}

void DataChannel::OpenAnnouncedLocked(std::function<void(std::shared_ptr<DataChannel>)> handler) {
  std::lock_guard lock(mu_);
  if (state_ != DataChannelState::kConnecting) return;
  // Open before the announcement runs; the open event follows it.
  state_ = DataChannelState::kOpen;
  if (handler) {
    Post([handler = std::move(handler)](DataChannel& dc) { handler(dc.shared_from_this()); });
  }
  Post([](DataChannel& dc) { dc.RunOpen(); });
}

void DataChannel::RunMessage(DataChannelMessage msg) {
  {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(msg));  // behind any kept earlier, so order holds
  }
  FlushPending();
}

void DataChannel::FlushPending() {
  for (;;) {
    MessageHandler h;
    DataChannelMessage msg;
    {
      std::lock_guard lock(mu_);
      if (!onMessage_ || pending_.empty()) return;
      h = onMessage_;
      msg = std::move(pending_.front());
      pending_.pop_front();
    }
    h(msg);
    std::shared_ptr<sctp::TransportCore> wake;
    {
      std::lock_guard lock(mu_);
      undelivered_ -= std::min<uint64_t>(undelivered_, msg.data.size());
      if (undelivered_ <= receiveLimit_ / 2) dropLogged_ = false;
      if (full_ && undelivered_ + ResumeStep(receiveLimit_) <= receiveLimit_) {
        full_ = false;
        wake = transport_.lock();
      }
    }
    if (wake) wake->Wake();
  }
}

}  // namespace webrtc
