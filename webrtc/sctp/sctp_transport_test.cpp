/*
 * Runs real SCTP transports against each other in one process, joined by a memory pipe that can
 * lose, reorder, delay, throttle or hold datagrams. A typical test builds a Pair, starts it,
 * creates a channel on A and reads what B received. Handlers run on other threads and write into
 * shared recorders under a mutex, while the test thread waits on a condition variable or polls a
 * state until a deadline. Numbered byte patterns let a test prove that a message arrived intact,
 * once and in order. Handlers are set before Start wherever a test must not miss an early event.
 */
#include "webrtc/sctp/sctp_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include <usrsctp.h>

#include "core/send_burst.h"
#include "webrtc/sctp/assoc_change.h"
#include "webrtc/sctp/memory_pipe.h"

namespace webrtc::sctp {
namespace {

using namespace std::chrono_literals;
using testing::MemoryPipe;
using testing::PipeOptions;

// Upper bound, not a pace: a wait returns as soon as its condition holds, so a generous value
// costs time only when a test is about to fail.
constexpr auto kWait = 20s;

// Collects one channel's events; shared with the handlers, which may outlive a test's scope.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<DataChannelMessage> messages;
  uint64_t bytes = 0;
  int opens = 0, closes = 0, lows = 0;
  // The channel's buffered amount as read inside each low event, so a test can judge the value at
  // the crossing rather than a later one.
  std::vector<uint64_t> bufferedAtLow;

  // The predicate runs with mu held, so it must read the fields directly; calling Count() from it
  // would lock the same non-recursive mutex twice. The result is the predicate's value at the end,
  // so a condition that comes true right at the deadline still counts as met.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds d = kWait) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return pred(*this); });
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return messages.size();
  }
};

// Installs all four handlers on a channel and returns the recorder they share. Each handler holds
// its own reference to the recorder, so an event that fires after the test has dropped its copy
// still has somewhere to write.
std::shared_ptr<Recorder> Watch(const std::shared_ptr<DataChannel>& dc) {
  auto r = std::make_shared<Recorder>();
  // The low handler needs the channel itself. A strong pointer inside a handler that the channel
  // stores would be a cycle and keep the channel alive for good.
  std::weak_ptr<DataChannel> weak = dc;
  dc->OnMessage([r](const DataChannelMessage& m) {
    std::lock_guard lock(r->mu);
    r->bytes += m.data.size();
    r->messages.push_back(m);
    r->cv.notify_all();
  });
  dc->OnOpen([r] {
    std::lock_guard lock(r->mu);
    ++r->opens;
    r->cv.notify_all();
  });
  dc->OnClose([r] {
    std::lock_guard lock(r->mu);
    ++r->closes;
    r->cv.notify_all();
  });
  dc->OnBufferedAmountLow([r, weak] {
    // Taken before the lock, so it is released after it: if this turns out to be the last
    // reference, the channel is destroyed with the recorder's mutex already free.
    auto d = weak.lock();
    std::lock_guard lock(r->mu);
    ++r->lows;
    if (d) r->bufferedAtLow.push_back(d->BufferedAmount());
    r->cv.notify_all();
  });
  return r;
}

// Channels the peer opened, in arrival order, each already watched.
struct Incoming {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::shared_ptr<DataChannel>, std::shared_ptr<Recorder>>> channels;

  // Succeeds with n or more, so a test that needs an exact number has to check the size itself.
  bool WaitCount(size_t n, std::chrono::milliseconds d = kWait) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return channels.size() >= n; });
  }
  // Returns copies of both pointers, so the caller keeps the channel and its recorder without
  // holding the lock. An index not yet filled throws, which is why callers wait with WaitCount
  // first.
  std::pair<std::shared_ptr<DataChannel>, std::shared_ptr<Recorder>> At(size_t i) {
    std::lock_guard lock(mu);
    return channels.at(i);
  }
  // For tests that open several channels: they use separate streams, so the order of arrival need
  // not be the order of creation. Gives null when no channel with that label has arrived yet.
  std::shared_ptr<DataChannel> ByLabel(const std::string& label) {
    std::lock_guard lock(mu);
    for (auto& [dc, r] : channels) {
      if (dc->Label() == label) return dc;
    }
    return nullptr;
  }
};

// ab and ba shape the pipe from A to B and back; a and b configure the transports. An empty
// maxMessageSize stands for a remote description without the attribute, which is different from
// the value 0.
struct PairOptions {
  PipeOptions ab, ba;
  SctpTransportOptions a, b;
  std::optional<uint32_t> maxMessageSize = 262144;  // each side's view of the other's SDP
  uint32_t damageEveryAB = 0;  // flips a payload bit in every n-th large datagram from A, 20 times
};

// A's way down, flipping one bit inside the first chunk's data of every n-th large datagram,
// the first 20 times.
SctpTransport::SendFunc Damaging(SctpTransport::SendFunc inner, uint32_t every) {
  // Shared and atomic because a copy of the returned function must go on with the same count, and
  // datagrams may be sent from more than one thread.
  auto count = std::make_shared<std::atomic<uint32_t>>(0);
  return [inner = std::move(inner), count, every](std::span<const uint8_t> d) {
    std::vector<uint8_t> copy(d.begin(), d.end());
    // Datagrams of 100 bytes or less, such as bare acknowledgements, are neither counted nor
    // changed. The SCTP common header takes 12 bytes and a DATA chunk header 16, so payload starts
    // at byte 28 and byte 40 lies inside it. The packet still parses, and only its checksum tells
    // that it is damaged.
    if (copy.size() > 100 && ++*count % every == 0 && *count / every <= 20) copy[40] ^= 0x10;
    inner(copy);
  };
}

// A is the DTLS client (even ids), B the server (odd ids).
struct Pair {
  std::shared_ptr<MemoryPipe> pipe;
  std::shared_ptr<SctpTransport> a, b;
  std::shared_ptr<Incoming> inA = std::make_shared<Incoming>(), inB = std::make_shared<Incoming>();
  PairOptions opts;

  explicit Pair(PairOptions o = {}) : opts(std::move(o)) {
    pipe = std::make_shared<MemoryPipe>(opts.ab, opts.ba);
    auto sendA = pipe->SenderForA();
    if (opts.damageEveryAB) sendA = Damaging(std::move(sendA), opts.damageEveryAB);
    a = SctpTransport::New(std::move(sendA), opts.a);
    b = SctpTransport::New(pipe->SenderForB(), opts.b);
    // Connected, and given their channel handlers below, before Start runs, so that nothing the
    // handshake sets off can arrive at an end that is not ready for it.
    pipe->Connect(a, b);
    for (auto [t, in] : {std::pair{a, inA}, std::pair{b, inB}}) {
      t->OnDataChannel([in](std::shared_ptr<DataChannel> dc) {
        // Watched before it is put in the list: once a test can see the channel, its recorder is
        // already attached. The handler holds the Incoming, not the Pair, so a late call does not
        // touch a destroyed Pair.
        auto r = Watch(dc);
        std::lock_guard lock(in->mu);
        in->channels.emplace_back(dc, r);
        in->cv.notify_all();
      });
    }
  }
  // An error converts to true, so ASSERT_FALSE means success. A fatal failure in here returns from
  // Start only, and the test that called it goes on.
  void Start() {
    ASSERT_FALSE(a->Start({.isDtlsClient = true, .remoteMaxMessageSize = opts.maxMessageSize}));
    ASSERT_FALSE(b->Start({.isDtlsClient = false, .remoteMaxMessageSize = opts.maxMessageSize}));
  }
  // Both transports close while the pipe still runs, so the closing side's last datagrams have a
  // way out; the pipe stops after that.
  ~Pair() {
    a->Close();
    b->Close();
    pipe->Stop();
  }
};

// Uses EXPECT because gtest's ASSERT macros work only in functions that return void. On failure
// the test is marked as failed and the caller gets null.
std::shared_ptr<DataChannel> MustCreate(SctpTransport& t, std::string label, DataChannelInit init = {}) {
  auto r = t.CreateDataChannel(std::move(label), std::move(init));
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  return r ? *r : nullptr;
}

// Polls for exactly this state. A channel that has already moved past it, such as one closed while
// the caller waits for kOpen, makes the wait run to its deadline and return false.
bool WaitState(const std::shared_ptr<DataChannel>& dc, DataChannelState s,
               std::chrono::milliseconds d = kWait) {
  auto end = std::chrono::steady_clock::now() + d;
  while (dc->ReadyState() != s) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Builds contents that depend on the message number and on the position. For index 1, byte 300 is
// (131 + 2100) ^ 1 = 2230, of which the low eight bits, 182, are kept. Without the (i >> 8) term
// the bytes would repeat every 256, and swapped blocks of a long message would go unnoticed.
std::vector<uint8_t> Pattern(uint32_t index, size_t size) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>((index * 131 + i * 7) ^ (i >> 8));
  // Puts the index itself in front, in the machine's own byte order, so a receiver can tell which
  // message it holds. Messages under four bytes have no room for it and carry just the pattern.
  if (size >= 4) std::memcpy(v.data(), &index, 4);
  return v;
}

// Reads what Pattern stored, with memcpy so that alignment does not matter. The message must have
// at least four bytes; nothing here checks it.
uint32_t IndexOf(const std::vector<uint8_t>& v) {
  uint32_t i = 0;
  std::memcpy(&i, v.data(), 4);
  return i;
}

// Builds the string from the byte range, so zero bytes inside a message are kept and take part in
// comparisons.
std::string Text(const DataChannelMessage& m) { return std::string(m.data.begin(), m.data.end()); }

// Covers a channel made on each side, one before Start and one after it, and checks that the
// receiving end sees the same settings without having been told them in any other way.
TEST(SctpTransportTest, InBandOpenCarriesLabelProtocolAndOptions) {
  Pair p;
  DataChannelInit init;
  init.protocol = "chat-v1";
  init.ordered = false;
  init.maxRetransmits = 2;
  // The parity of an id depends on the DTLS role, which the transport learns only in Start. Until
  // then the channel has no id and refuses to send.
  auto early = MustCreate(*p.a, "before-start", init);  // waits for Start for its id
  EXPECT_EQ(early->ReadyState(), DataChannelState::kConnecting);
  EXPECT_FALSE(early->ID());
  EXPECT_TRUE(core::Is(early->SendText("too soon"), ErrDataChannelNotOpen));
  auto rec = Watch(early);
  p.Start();
  ASSERT_TRUE(rec->WaitFor([](Recorder& r) { return r.opens == 1; }));
  ASSERT_TRUE(early->ID());
  EXPECT_EQ(*early->ID() % 2, 0) << "DTLS client uses even ids";

  // Created after Start, so the role is known and the id is there at once, with no wait.
  auto late = MustCreate(*p.b, "from-server", {.maxPacketLifeTime = 300});
  ASSERT_TRUE(late->ID());
  EXPECT_EQ(*late->ID() % 2, 1) << "DTLS server uses odd ids";

  ASSERT_TRUE(p.inB->WaitCount(1));
  ASSERT_TRUE(p.inA->WaitCount(1));
  auto [atB, recB] = p.inB->At(0);
  EXPECT_EQ(atB->Label(), "before-start");
  EXPECT_EQ(atB->Protocol(), "chat-v1");
  EXPECT_FALSE(atB->Ordered());
  EXPECT_EQ(atB->MaxRetransmits(), std::optional<uint16_t>(2));
  EXPECT_FALSE(atB->Negotiated());
  EXPECT_EQ(atB->ID(), early->ID());
  EXPECT_EQ(atB->ReadyState(), DataChannelState::kOpen);
  ASSERT_TRUE(recB->WaitFor([](Recorder& r) { return r.opens == 1; })) << "open event after announce";
  auto [atA, recA] = p.inA->At(0);
  EXPECT_EQ(atA->Label(), "from-server");
  EXPECT_EQ(atA->MaxPacketLifeTime(), std::optional<uint16_t>(300));
  EXPECT_TRUE(atA->Ordered());

  // A channel is one object per side under a single id, so the opener and the announced end both
  // send on it and each hears the other.
  ASSERT_FALSE(early->SendText("hello b"));
  ASSERT_FALSE(atB->SendText("hello a"));
  // The wait for the exact count also orders the memory: it returns under the recorder's mutex
  // after the handler's write, and nothing more is sent, so the plain reads below are of a
  // finished list.
  ASSERT_TRUE(recB->WaitFor([](Recorder& r) { return r.messages.size() == 1; }));
  ASSERT_TRUE(rec->WaitFor([](Recorder& r) { return r.messages.size() == 1; }));
  EXPECT_EQ(Text(recB->messages[0]), "hello b");
  EXPECT_EQ(Text(rec->messages[0]), "hello a");
}

TEST(SctpTransportTest, NegotiatedChannelsOpenWithoutAnnouncement) {
  Pair p;
  // Both ends are given id 7 by hand, so the parity rule for in-band channels does not apply, and
  // A holds an odd id although it is the client.
  DataChannelInit init{.negotiated = true, .id = 7};
  auto a = MustCreate(*p.a, "agreed", init);
  auto b = MustCreate(*p.b, "agreed", init);
  auto ra = Watch(a), rb = Watch(b);
  // The id is taken from the moment of creation, even before Start, so the clash is reported here
  // and not later on the wire.
  EXPECT_TRUE(core::Is(p.a->CreateDataChannel("dup", init).error(), ErrStreamIdInUse));
  p.Start();
  ASSERT_TRUE(ra->WaitFor([](Recorder& r) { return r.opens == 1; }));
  ASSERT_TRUE(rb->WaitFor([](Recorder& r) { return r.opens == 1; }));
  EXPECT_EQ(a->ID(), std::optional<uint16_t>(7));
  ASSERT_FALSE(a->SendText("ping"));
  ASSERT_TRUE(rb->WaitFor([](Recorder& r) { return r.messages.size() == 1; }));
  ASSERT_FALSE(b->SendText("pong"));
  ASSERT_TRUE(ra->WaitFor([](Recorder& r) { return r.messages.size() == 1; }));
  EXPECT_EQ(Text(ra->messages[0]), "pong");
  // A channel opened in band afterwards skips the id the negotiated one holds.
  auto other = MustCreate(*p.b, "other");
  ASSERT_TRUE(other->ID());
  EXPECT_NE(*other->ID(), 7);
  ASSERT_TRUE(p.inA->WaitCount(1));
  EXPECT_EQ(p.inA->At(0).first->Label(), "other");
  EXPECT_EQ(p.inB->channels.size(), 0u) << "negotiated channels are never announced";
}

// Start is never called: the settings are judged when the channel is created, with no need for an
// association.
TEST(SctpTransportTest, InvalidParametersAreRefused) {
  Pair p;
  struct Case {
    const char* name;
    DataChannelInit init;
  } cases[] = {
      {"both limits", {.maxRetransmits = 1, .maxPacketLifeTime = 10}},
      {"negotiated without id", {.negotiated = true}},
      {"id 65535", {.negotiated = true, .id = 65535}},
  };
  for (const auto& c : cases) {
    auto r = p.a->CreateDataChannel("x", c.init);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(core::Is(r.error(), ErrInvalidDataChannelInit)) << c.name;
  }
}

TEST(SctpTransportTest, StringBinaryAndEmptyMessagesKeepTheirKind) {
  Pair p;
  p.Start();
  auto dc = MustCreate(*p.a, "kinds");
  ASSERT_TRUE(p.inB->WaitCount(1));
  auto rec = p.inB->At(0).second;
  ASSERT_TRUE(WaitState(dc, DataChannelState::kOpen));
  struct Case {
    bool isString;
    // The length is passed because the first byte is a zero, and the plain constructor would stop
    // there and give an empty string. SCTP cannot carry an empty message, so the data channel
    // protocol sends one byte with a special type in its place. The two single zero bytes check
    // that real data of that form is not taken for an empty message.
    std::string data;
  } cases[] = {{true, "text"}, {false, std::string("\0\1\2", 3)}, {true, ""}, {false, ""},
               {true, std::string(1, '\0')}, {false, std::string(1, '\0')}};
  for (const auto& c : cases) {
    auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size());
    ASSERT_FALSE(c.isString ? dc->SendText(c.data) : dc->Send(bytes));
  }
  // The channel is ordered, so position i in the recorder belongs to case i, and both kind and
  // contents can be compared by index.
  ASSERT_TRUE(rec->WaitFor([&](Recorder& r) { return r.messages.size() == std::size(cases); }));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(rec->messages[i].isString, cases[i].isString) << i;
    EXPECT_EQ(Text(rec->messages[i]), cases[i].data) << i;
  }
}

// Sends `count` binary messages of `size` from A on a reliable ordered channel; B gets every one,
// intact and in order.
void ExpectReliableOrdered(Pair& p, uint32_t count, size_t size) {
  auto dc = MustCreate(*p.a, "reliable");
  ASSERT_TRUE(WaitState(dc, DataChannelState::kOpen));
  for (uint32_t i = 0; i < count; ++i) {
    auto err = dc->Send(Pattern(i, size));
    ASSERT_FALSE(err) << err.Text();
  }
  ASSERT_TRUE(p.inB->WaitCount(1));
  auto rec = p.inB->At(0).second;
  // Waits for at least count, then checks for exactly count below, so a duplicate that is already
  // there shows as a wrong size rather than as a timeout. The longer limit leaves room for
  // retransmission timeouts on a lossy pipe.
  ASSERT_TRUE(rec->WaitFor([&](Recorder& r) { return r.messages.size() >= count; }, 60s))
      << "got " << rec->Count();
  std::lock_guard lock(rec->mu);
  ASSERT_EQ(rec->messages.size(), count);
  for (uint32_t i = 0; i < count; ++i) {
    ASSERT_EQ(rec->messages[i].data, Pattern(i, size)) << "message " << i;
    ASSERT_FALSE(rec->messages[i].isString);
  }
}

// Both directions lose and reorder, so acknowledgements suffer as well as data. The channel has to
// hide all of it: 1024 messages of 1024 bytes must come out complete and in order.
TEST(SctpTransportTest, ReliableOrderedMegabyteOverLossyReorderingPipe) {
  PairOptions o;
  o.ab = {.lossRate = 0.05, .reorderRate = 0.05, .delay = 1ms, .seed = 11};
  o.ba = {.lossRate = 0.05, .reorderRate = 0.05, .delay = 1ms, .seed = 12};
  Pair p(o);
  p.Start();
  ExpectReliableOrdered(p, 1024, 1024);
  // Shows that the run exercised recovery. If no datagram had been lost, the checks above would
  // pass without saying anything about retransmission.
  EXPECT_GT(p.pipe->AToB().Dropped(), 0u) << "the pipe should have lost something";
}

// A flipped bit makes the SCTP checksum wrong, so the receiver must discard the packet as if it
// were lost and wait for it to be sent again. A damaged packet that slipped through would differ
// from Pattern in the comparison that follows.
TEST(SctpTransportTest, DamagedPacketsAreDroppedAndTheirDataArrivesIntactLater) {
  Pair p({.damageEveryAB = 7});
  p.Start();
  ExpectReliableOrdered(p, 200, 3000);
}

TEST(SctpTransportTest, LargeMessagesReassembleUpToTheLimit) {
  // The receiver accepts 2 MiB, more than its receive buffer, so delivery comes in parts.
  PairOptions o;
  o.b.localMaxMessageSize = 2 * 1024 * 1024;
  // A 2 MiB message is eight times this buffer, so it can never lie in it whole. The transport has
  // to take it out piece by piece and join the pieces before the handler sees one message.
  o.b.receiveBufferSize = 256 * 1024;
  o.maxMessageSize = 2 * 1024 * 1024;
  o.ab = {.lossRate = 0.01, .seed = 5};
  Pair p(o);
  p.Start();
  auto dc = MustCreate(*p.a, "big");
  ASSERT_TRUE(WaitState(dc, DataChannelState::kOpen));
  // Chosen around boundaries: exactly the receive buffer, exactly the agreed limit, a single byte,
  // about one packet, and one byte past 64 KiB. The small ones follow the largest to show that
  // reassembly starts afresh after it.
  const std::vector<size_t> sizes = {262144, 2 * 1024 * 1024, 1, 1200, 65537};
  for (uint32_t i = 0; i < sizes.size(); ++i) ASSERT_FALSE(dc->Send(Pattern(i, sizes[i])));
  ASSERT_TRUE(p.inB->WaitCount(1));
  auto rec = p.inB->At(0).second;
  ASSERT_TRUE(rec->WaitFor([&](Recorder& r) { return r.messages.size() >= sizes.size(); }, 60s))
      << "got " << rec->Count() << " buffered " << dc->BufferedAmount();
  for (uint32_t i = 0; i < sizes.size(); ++i) {
    ASSERT_EQ(rec->messages[i].data.size(), sizes[i]);
    EXPECT_EQ(rec->messages[i].data, Pattern(i, sizes[i])) << i;
  }
}

// Without retransmission, losses are expected, so the test does not ask for every message. It asks
// that what does arrive is undamaged, comes at most once and really arrives out of order.
TEST(SctpTransportTest, UnorderedWithoutRetransmitsDeliversIntactMessagesOnce) {
  PairOptions o;
  o.ab = {.lossRate = 0.1, .reorderRate = 0.1, .delay = 1ms, .seed = 21};
  o.ba = {.lossRate = 0.1, .seed = 22};
  Pair p(o);
  p.Start();
  auto dc = MustCreate(*p.a, "lossy", {.ordered = false, .maxRetransmits = 0});
  ASSERT_TRUE(WaitState(dc, DataChannelState::kOpen));
  ASSERT_TRUE(p.inB->WaitCount(1));
  auto [remote, rec] = p.inB->At(0);
  EXPECT_FALSE(remote->Ordered());
  EXPECT_EQ(remote->MaxRetransmits(), std::optional<uint16_t>(0));
  // A message back means the OPEN was acknowledged, so what follows goes unordered.
  auto mine = Watch(dc);
  // B's end has no retransmissions either, and its direction loses a tenth of the datagrams, so a
  // single "ready" could vanish. It is repeated every 100 ms, up to 50 times, which gives about
  // five seconds.
  for (int i = 0; i < 50 && mine->Count() == 0; ++i) {
    ASSERT_FALSE(remote->SendText("ready"));
    mine->WaitFor([](Recorder& r) { return !r.messages.empty(); }, 100ms);
  }
  ASSERT_GT(mine->Count(), 0u);
  constexpr uint32_t kCount = 1024;
  constexpr size_t kSize = 1024;
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_FALSE(dc->Send(Pattern(i, kSize)));
  // Everything is acknowledged or abandoned once the sender's buffer is empty.
  auto end = std::chrono::steady_clock::now() + 30s;
  while (dc->BufferedAmount() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(dc->BufferedAmount(), 0u);
  size_t last = 0;
  // An empty send buffer does not mean that the last handler call has finished. The loop ends when
  // two looks 20 ms apart find the same nonzero count, and after about two seconds at the latest.
  for (int i = 0; i < 100; ++i) {  // let delivery settle
    std::this_thread::sleep_for(20ms);
    size_t n = rec->Count();
    if (n == last && n > 0) break;
    last = n;
  }
  std::lock_guard lock(rec->mu);
  std::set<uint32_t> seen;
  int outOfOrder = 0;
  uint32_t prev = 0;
  for (const auto& m : rec->messages) {
    ASSERT_EQ(m.data.size(), kSize);
    uint32_t idx = IndexOf(m.data);
    // Compares with the message just before, so it counts steps backwards: arrivals 0, 2, 1, 3
    // give one. It need only be above zero to prove that delivery was not forced into order.
    if (idx < prev) ++outOfOrder;
    prev = idx;
    ASSERT_LT(idx, kCount);
    ASSERT_EQ(m.data, Pattern(idx, kSize)) << "message " << idx << " damaged";
    ASSERT_TRUE(seen.insert(idx).second) << "message " << idx << " arrived twice";
  }
  // About a tenth of the datagrams are lost, so roughly 900 of 1024 messages can be hoped for.
  // Half is a wide margin that still fails if one loss stalls or discards what follows it.
  EXPECT_GT(seen.size(), kCount / 2);
  EXPECT_GT(outOfOrder, 0) << "a reordering pipe and an unordered channel";
  EXPECT_LE(seen.size(), kCount);
}

TEST(SctpTransportTest, BufferedAmountRisesAndLowEventFires) {
  PairOptions o;
  o.ab = {.bytesPerSecond = 4 * 1024 * 1024, .queueLimit = 100000};
  Pair p(o);
  p.Start();
  auto dc = MustCreate(*p.a, "buffered");
  auto rec = Watch(dc);
  ASSERT_TRUE(WaitState(dc, DataChannelState::kOpen));
  constexpr uint64_t kThreshold = 64 * 1024;
  // Set before anything is sent, so that the amount first rises above it and the event marks the
  // fall back across it.
  dc->SetBufferedAmountLowThreshold(kThreshold);
  EXPECT_EQ(dc->BufferedAmountLowThreshold(), kThreshold);
  // Nothing is acknowledged while the messages go in, however slowly this task runs, so the
  // amount can only rise; it falls past the threshold once, after the release.
  p.pipe->BToA().Hold(true);
  uint64_t peak = 0;
  for (uint32_t i = 0; i < 128; ++i) {
    ASSERT_FALSE(dc->Send(Pattern(i, 16 * 1024)));
    peak = std::max(peak, dc->BufferedAmount());
  }
  // The 128 messages of 16 KiB make 2 MiB against a threshold of 64 KiB. The peak must lie above
  // the threshold, or there would be no crossing to report.
  EXPECT_GT(peak, kThreshold) << "2 MiB at 4 MiB/s cannot leave at once";
  p.pipe->BToA().Hold(false);
  ASSERT_TRUE(rec->WaitFor([](Recorder& r) { return r.lows >= 1; }));
  {
    std::lock_guard lock(rec->mu);
    EXPECT_EQ(rec->lows, 1) << "one crossing, one event";
    // Read inside the handler, after the crossing. Nothing is sent any more, so the amount can
    // only have gone down further by then.
    EXPECT_LE(rec->bufferedAtLow.at(0), kThreshold);
  }
  ASSERT_TRUE(p.inB->WaitCount(1));
  auto remote = p.inB->At(0).second;
  ASSERT_TRUE(remote->WaitFor([](Recorder& r) { return r.messages.size() == 128; }));
  auto end = std::chrono::steady_clock::now() + kWait;
  while (dc->BufferedAmount() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(dc->BufferedAmount(), 0u) << "all acknowledged";
}

// A message usrsctp has sent, and the peer has even delivered, still counts until the peer's
// acknowledgement comes back: an amount of zero means the peer holds everything, so a sender
// that waits for it before closing loses nothing.
TEST(SctpTransportTest, BufferedAmountCountsWhatThePeerHasNotAcknowledged) {
  Pair p;
  p.Start();
  auto dc = MustCreate(*p.a, "acked");
  ASSERT_TRUE(WaitState(dc, DataChannelState::kOpen));
  // A first message is sent and fully drained, so the amount starts from zero and what is counted
  // later belongs to the second message alone.
  ASSERT_FALSE(dc->Send(Pattern(0, 100)));
  ASSERT_TRUE(p.inB->WaitCount(1));
  auto remote = p.inB->At(0).second;
  ASSERT_TRUE(remote->WaitFor([](Recorder& r) { return r.messages.size() == 1; }));
  auto end = std::chrono::steady_clock::now() + kWait;
  while (dc->BufferedAmount() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(dc->BufferedAmount(), 0u);

  p.pipe->BToA().Hold(true);
  ASSERT_FALSE(dc->Send(Pattern(1, 4000)));
  ASSERT_TRUE(remote->WaitFor([](Recorder& r) { return r.messages.size() == 2; }));
  // Past the peer's delayed acknowledgement and several of our worker's ticks.
  std::this_thread::sleep_for(500ms);
  // Exactly the payload of the second message: headers are not counted, and the whole message
  // stays counted although all its packets have gone out.
  EXPECT_EQ(dc->BufferedAmount(), 4000u) << "delivered, but not acknowledged to us";
  p.pipe->BToA().Hold(false);
  end = std::chrono::steady_clock::now() + kWait;
  while (dc->BufferedAmount() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(dc->BufferedAmount(), 0u);
}

// A writer that waits for an empty buffer before each message (as the stream writers do) must not
// be held by the peer's delayed acknowledgement, 200 ms for a lone packet.
TEST(SctpTransportTest, ALoneMessageDrainsWithoutWaitingForTheDelayedAcknowledgement) {
  Pair p;
  p.Start();
  auto dc = MustCreate(*p.a, "drain");
  ASSERT_TRUE(WaitState(dc, DataChannelState::kOpen));
  constexpr int kMessages = 10;
  const auto start = std::chrono::steady_clock::now();
  // One message is outstanding at a time, so no second packet follows to prompt an
  // acknowledgement; SCTP receivers normally acknowledge at every second packet or when a timer
  // runs out. This is the pattern that would wait for the timer on each round.
  for (uint32_t i = 0; i < kMessages; ++i) {
    ASSERT_FALSE(dc->Send(Pattern(i, 1000)));
    auto end = std::chrono::steady_clock::now() + kWait;
    while (dc->BufferedAmount() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(dc->BufferedAmount(), 0u);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  // Delayed, the ten would take two seconds at least; at once, a few milliseconds each.
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// A missing attribute gives the default, and 0 means that the peer sets no limit, so the
// transport's own sending limit applies. Other values in the table are taken as they are. Before
// Start the default holds, since the remote description arrives with Start.
TEST(SctpTransportTest, MessageSizeLimitFollowsTheRemoteDescription) {
  struct Case {
    std::optional<uint32_t> remote;
    uint32_t want;
  } cases[] = {{std::nullopt, kDefaultRemoteMaxMessageSize}, {0, kMaxSendMessageSize},
               {1000, 1000}, {262144, 262144}};
  for (const auto& c : cases) {
    PairOptions o;
    o.maxMessageSize = c.remote;
    Pair p(o);
    EXPECT_EQ(p.a->MaxMessageSize(), kDefaultRemoteMaxMessageSize) << "before the remote SDP";
    p.Start();
    EXPECT_EQ(p.a->MaxMessageSize(), c.want);
  }
}

TEST(SctpTransportTest, TooLargeMessageIsRefusedAndChannelStaysUsable) {
  PairOptions o;
  o.maxMessageSize = std::nullopt;  // no a=max-message-size: 64 KiB
  Pair p(o);
  p.Start();
  auto dc = MustCreate(*p.a, "limit");
  ASSERT_TRUE(WaitState(dc, DataChannelState::kOpen));
  // One byte over the limit of 65536. The refusal must happen before anything is queued: the
  // buffered amount stays 0 and the channel stays open.
  auto err = dc->Send(std::vector<uint8_t>(65537, 1));
  EXPECT_TRUE(core::Is(err, ErrMessageTooLarge)) << err.Text();
  EXPECT_EQ(dc->BufferedAmount(), 0u);
  EXPECT_EQ(dc->ReadyState(), DataChannelState::kOpen);
  // Exactly at the limit and accepted, so the bound is inclusive. It also shows that the refused
  // message left nothing behind that would mix with this one.
  ASSERT_FALSE(dc->Send(Pattern(9, 65536)));
  ASSERT_TRUE(p.inB->WaitCount(1));
  auto rec = p.inB->At(0).second;
  ASSERT_TRUE(rec->WaitFor([](Recorder& r) { return r.messages.size() == 1; }));
  EXPECT_EQ(rec->messages[0].data, Pattern(9, 65536));
}

// Closing is done by resetting the stream in both directions, so the end that did not call Close
// has to answer with its own reset. Both roles are tried, since the opener and the announced end
// are set up along different paths.
TEST(SctpTransportTest, CloseFromEitherSideReachesTheOther) {
  for (bool closeFromOpener : {true, false}) {
    SCOPED_TRACE(closeFromOpener ? "opener closes" : "answerer closes");
    Pair p;
    p.Start();
    auto mine = MustCreate(*p.a, "closing");
    auto myRec = Watch(mine);
    ASSERT_TRUE(p.inB->WaitCount(1));
    auto [theirs, theirRec] = p.inB->At(0);
    ASSERT_TRUE(WaitState(mine, DataChannelState::kOpen));
    auto closer = closeFromOpener ? mine : theirs;
    auto closerRec = closeFromOpener ? myRec : theirRec;
    auto otherRec = closeFromOpener ? theirRec : myRec;
    // What was queued before Close still goes out first.
    for (uint32_t i = 0; i < 20; ++i) {
      auto err = closer->Send(Pattern(i, 4000));
      ASSERT_FALSE(err) << err.Text() << " state " << ToString(closer->ReadyState());
    }
    closer->Close();
    // Not a check for one state: the channel may still be closing or, if the peer was quick,
    // already closed. Sending must fail in either case.
    EXPECT_NE(closer->ReadyState(), DataChannelState::kOpen);
    EXPECT_TRUE(core::Is(closer->SendText("late"), ErrDataChannelNotOpen));
    ASSERT_TRUE(otherRec->WaitFor([](Recorder& r) { return r.closes == 1; }));
    ASSERT_TRUE(closerRec->WaitFor([](Recorder& r) { return r.closes == 1; }));
    EXPECT_EQ(mine->ReadyState(), DataChannelState::kClosed);
    EXPECT_EQ(theirs->ReadyState(), DataChannelState::kClosed);
    {
      std::lock_guard lock(otherRec->mu);
      // The 20 messages of 4000 bytes were still on their way when Close was called. The close
      // event comes after them, so by the time it is seen the list must be complete.
      ASSERT_EQ(otherRec->messages.size(), 20u) << "messages before close are delivered first";
      for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(otherRec->messages[i].data, Pattern(i, 4000));
    }
    // The stream is free again once both sides reset it.
    auto again = MustCreate(*p.a, "again");
    ASSERT_TRUE(WaitState(again, DataChannelState::kOpen));
    // The closed channel still reports its old id, which makes the comparison possible. An equal
    // id proves that the stream was given back and not merely marked as closed.
    EXPECT_EQ(again->ID(), mine->ID());
    ASSERT_TRUE(p.inB->WaitCount(2));
    ASSERT_FALSE(again->SendText("reused"));
    // The closed channel keeps place 0 in the list, so the reopened one is at 1 although both use
    // the same stream id.
    auto rec2 = p.inB->At(1).second;
    ASSERT_TRUE(rec2->WaitFor([](Recorder& r) { return r.messages.size() == 1; }));
    EXPECT_EQ(Text(rec2->messages[0]), "reused");
  }
}

// Only A closes. Its abort must end B's association, and both sides must turn that into close
// events for their channels and a final transport state.
TEST(SctpTransportTest, ClosingTheTransportClosesChannelsOnBothSides) {
  Pair p;
  auto states = std::make_shared<Recorder>();  // counts kClosed in `closes`
  // Set before Start, so that the step to kConnected cannot be missed; it is counted in opens.
  p.b->OnStateChange([states](SctpTransportState s) {
    std::lock_guard lock(states->mu);
    if (s == SctpTransportState::kClosed) ++states->closes;
    if (s == SctpTransportState::kConnected) ++states->opens;
    states->cv.notify_all();
  });
  p.Start();
  auto dc = MustCreate(*p.a, "doomed");
  auto rec = Watch(dc);
  ASSERT_TRUE(p.inB->WaitCount(1));
  auto [remote, remoteRec] = p.inB->At(0);
  ASSERT_TRUE(WaitState(dc, DataChannelState::kOpen));
  p.a->Close();
  ASSERT_TRUE(rec->WaitFor([](Recorder& r) { return r.closes == 1; }));
  ASSERT_TRUE(remoteRec->WaitFor([](Recorder& r) { return r.closes == 1; })) << "abort reaches the peer";
  EXPECT_EQ(p.a->State(), SctpTransportState::kClosed);
  // B's channel event and B's transport state need not change at the same moment, so the state is
  // polled for rather than read once after the event.
  auto end = std::chrono::steady_clock::now() + kWait;
  while (p.b->State() != SctpTransportState::kClosed && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(p.b->State(), SctpTransportState::kClosed);
  ASSERT_TRUE(states->WaitFor([](Recorder& r) { return r.closes == 1; }));
  EXPECT_EQ(states->opens, 1);
  // A closed transport and a closed channel give different errors: creating fails for the
  // transport, sending fails for the channel.
  EXPECT_TRUE(core::Is(p.a->CreateDataChannel("after").error(), ErrTransportClosed));
  EXPECT_TRUE(core::Is(dc->SendText("x"), ErrDataChannelNotOpen));
}

// The peer's abort is the normal way for a session to end, so B must record it once, at debug
// level and with state and cause spelled out. Just B is given the logger, so A's own entries
// cannot mix in.
TEST(SctpTransportTest, APeerThatClosesIsNoNewsAndTheEndIsNamed) {
  auto log = std::make_shared<core::MemoryLogSink>(core::LogLevel::kDebug);
  PairOptions o;
  o.b.logger = core::Logger(log);
  Pair p(o);
  p.Start();
  auto dc = MustCreate(*p.a, "leaving");
  ASSERT_TRUE(WaitState(dc, DataChannelState::kOpen));
  p.a->Close();
  auto end = std::chrono::steady_clock::now() + kWait;
  while (log->Find("sctp association ended").empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(2ms);
  }
  auto ended = log->Find("sctp association ended");
  ASSERT_EQ(ended.size(), 1u) << log->Dump();
  EXPECT_EQ(ended[0].level, core::LogLevel::kDebug);
  EXPECT_EQ(ended[0].Field("state"), "communication lost");
  EXPECT_EQ(ended[0].Field("error"), "user-initiated abort");
  // Looks at each entry B has written so far, not only the final one, so a notice of higher level
  // from the connection phase would fail the test too.
  for (const auto& e : log->Entries()) EXPECT_LT(e.level, core::LogLevel::kInfo) << e.msg;
}

// Whether an end counts as ordinary depends on state and cause together. Cause 12 is ordinary
// after a lost communication but not when the association could not start, and a lost
// communication with no cause is not ordinary. Numbers without a name, 99 and 777 here, are
// printed as they are.
TEST(SctpAssocChangeTest, StatesAndCausesAreNamedAndOnlyOrdinaryEndsAreQuiet) {
  struct Case {
    uint16_t state, cause;
    const char* stateName;
    const char* causeName;
    bool ordinary;
  };
  const Case cases[] = {
      {SCTP_COMM_LOST, 12, "communication lost", "user-initiated abort", true},
      {SCTP_SHUTDOWN_COMP, 0, "shutdown complete", "none", true},
      {SCTP_COMM_LOST, 0, "communication lost", "none", false},
      {SCTP_COMM_LOST, 13, "communication lost", "protocol violation", false},
      {SCTP_CANT_STR_ASSOC, 12, "cannot start association", "user-initiated abort", false},
      {SCTP_COMM_UP, 0, "communication up", "none", false},
      {SCTP_RESTART, 11, "restart", "restart with new addresses", false},
      {SCTP_COMM_LOST, 3, "communication lost", "stale cookie", false},
      {SCTP_COMM_LOST, 261, "communication lost", "unsupported HMAC identifier", false},
      {99, 777, "state 99", "cause 777", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + "/" + std::to_string(c.cause));
    EXPECT_EQ(AssocStateName(c.state), c.stateName);
    EXPECT_EQ(ErrorCauseName(c.cause), c.causeName);
    EXPECT_EQ(IsOrdinaryEnd(c.state, c.cause), c.ordinary);
  }
}

// Two threads create 48 channels each at the same time, one per transport, so announcements cross
// on the wire while ids are still being handed out.
TEST(SctpTransportTest, ManyChannelsAtOnce) {
  Pair p;
  p.Start();
  constexpr int kPerSide = 48;
  std::vector<std::shared_ptr<DataChannel>> mine;
  std::vector<std::thread> creators;
  std::mutex mu;
  for (auto t : {p.a, p.b}) {
    creators.emplace_back([&, t] {
      for (int i = 0; i < kPerSide; ++i) {
        auto dc = MustCreate(*t, (t == p.a ? "a-" : "b-") + std::to_string(i),
                             {.ordered = i % 2 == 0});
        // The mutex protects just the shared list; creating the channel happens outside it, so the
        // two threads really do overlap.
        std::lock_guard lock(mu);
        mine.push_back(dc);
      }
    });
  }
  for (auto& th : creators) th.join();
  for (auto& dc : mine) ASSERT_TRUE(WaitState(dc, DataChannelState::kOpen)) << dc->Label();
  for (auto& dc : mine) ASSERT_FALSE(dc->SendText("from " + dc->Label()));
  ASSERT_TRUE(p.inA->WaitCount(kPerSide));
  ASSERT_TRUE(p.inB->WaitCount(kPerSide));
  // One set for both directions: 96 channels must have 96 different ids. The two sides choose
  // without asking each other, and the even and odd split keeps them apart.
  std::set<uint16_t> ids;
  for (auto in : {p.inA, p.inB}) {
    for (int i = 0; i < kPerSide; ++i) {
      // Arrival order is not creation order, so the text is compared with the label of the channel
      // it came in on, not with i.
      auto [dc, rec] = in->At(i);
      ASSERT_TRUE(rec->WaitFor([](Recorder& r) { return r.messages.size() == 1; })) << dc->Label();
      EXPECT_EQ(Text(rec->messages[0]), "from " + dc->Label());
      EXPECT_TRUE(ids.insert(*dc->ID()).second) << "id used twice";
    }
  }
}

TEST(SctpTransportTest, MessagesBeforeAHandlerIsSetAreKeptInOrder) {
  Pair p;
  std::shared_ptr<std::vector<std::shared_ptr<DataChannel>>> got =
      std::make_shared<std::vector<std::shared_ptr<DataChannel>>>();
  auto mu = std::make_shared<std::mutex>();
  // Takes the place of the handler that Pair installed, so no recorder is attached and the channel
  // stays without a message handler until the test sets one.
  p.b->OnDataChannel([got, mu](std::shared_ptr<DataChannel> dc) {
    std::lock_guard lock(*mu);
    got->push_back(dc);  // no message handler yet
  });
  p.Start();
  auto dc = MustCreate(*p.a, "eager");
  ASSERT_TRUE(WaitState(dc, DataChannelState::kOpen));
  for (uint32_t i = 0; i < 50; ++i) ASSERT_FALSE(dc->Send(Pattern(i, 100)));
  auto end = std::chrono::steady_clock::now() + kWait;
  std::shared_ptr<DataChannel> remote;
  while (!remote && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
    std::lock_guard lock(*mu);
    if (!got->empty()) remote = got->front();
  }
  ASSERT_TRUE(remote);
  // Gives the 50 small messages time to reach B before the handler exists. The check is about what
  // the channel kept, not about what comes in later.
  std::this_thread::sleep_for(100ms);
  auto rec = Watch(remote);
  ASSERT_TRUE(rec->WaitFor([](Recorder& r) { return r.messages.size() == 50; }));
  for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(rec->messages[i].data, Pattern(i, 100));
}

// An open event that found no handler is given to one that is set later, as long as the channel is
// still open. After a close just the close is passed on, so a late handler is never told that a
// dead channel opened.
TEST(SctpTransportTest, HandlersSetLateStillSeeOpenAndClose) {
  Pair p;
  p.Start();
  auto first = MustCreate(*p.a, "first");
  ASSERT_TRUE(WaitState(first, DataChannelState::kOpen));
  auto dc = MustCreate(*p.a, "late-handlers");  // opens at once: the association is up
  ASSERT_TRUE(WaitState(dc, DataChannelState::kOpen));
  std::this_thread::sleep_for(50ms);  // the open event has run with no handler
  auto rec = Watch(dc);
  ASSERT_TRUE(rec->WaitFor([](Recorder& r) { return r.opens == 1; }));
  auto silent = MustCreate(*p.a, "silent");
  ASSERT_TRUE(WaitState(silent, DataChannelState::kOpen));
  silent->Close();
  ASSERT_TRUE(WaitState(silent, DataChannelState::kClosed));
  std::this_thread::sleep_for(50ms);
  auto after = Watch(silent);  // hears the close, but no open once closed
  ASSERT_TRUE(after->WaitFor([](Recorder& r) { return r.closes == 1; }));
  EXPECT_EQ(after->opens, 0);
  dc->Close();
  ASSERT_TRUE(rec->WaitFor([](Recorder& r) { return r.closes == 1; }));
  // Checked after the close, so that an open event reported a second time at any point until then
  // would be found.
  EXPECT_EQ(rec->opens, 1);
}

TEST(SctpTransportTest, ChannelClosedBeforeStartNeverReachesThePeer) {
  Pair p;
  auto gone = MustCreate(*p.a, "gone");
  auto kept = MustCreate(*p.a, "kept");
  auto goneRec = Watch(gone);
  // There is no association and no id yet, so the close completes locally and the channel must be
  // taken out of what Start will announce.
  gone->Close();
  ASSERT_TRUE(goneRec->WaitFor([](Recorder& r) { return r.closes == 1; }));
  EXPECT_EQ(gone->ReadyState(), DataChannelState::kClosed);
  p.Start();
  ASSERT_TRUE(WaitState(kept, DataChannelState::kOpen));
  // A message on the surviving channel has to make the whole trip first, which gives a wrongly
  // sent announcement of the other one time to show up before the list is examined.
  ASSERT_FALSE(kept->SendText("x"));
  ASSERT_TRUE(p.inB->WaitCount(1));
  auto rec = p.inB->At(0).second;
  ASSERT_TRUE(rec->WaitFor([](Recorder& r) { return r.messages.size() == 1; }));
  EXPECT_EQ(p.inB->channels.size(), 1u);
  EXPECT_EQ(p.inB->At(0).first->Label(), "kept");
  EXPECT_EQ(goneRec->opens, 0);
}

TEST(SctpTransportTest, SendQueueIsBounded) {
  PairOptions o;
  o.ab = {.bytesPerSecond = 256 * 1024, .queueLimit = 100000};
  // The queue and the SCTP send buffer together take about 320 KiB, or 20 messages of 16 KiB. At
  // 256 KiB per second little leaves during the loop, so the refusal comes long before 100
  // messages.
  o.a.maxQueuedBytes = 256 * 1024;
  o.a.sendBufferSize = 64 * 1024;
  Pair p(o);
  p.Start();
  auto dc = MustCreate(*p.a, "bounded");
  ASSERT_TRUE(WaitState(dc, DataChannelState::kOpen));
  core::Error err;
  int sent = 0;
  // The counter also moves on for the refused message: with 20 accepted, the 21st call fails and
  // sent ends at 21. Adding the later "after" makes 21 messages again, which is why the receiver
  // waits for exactly sent and the patterns are compared up to sent - 1.
  for (; sent < 1000 && !err; ++sent) err = dc->Send(Pattern(sent, 16 * 1024));
  ASSERT_TRUE(core::Is(err, ErrSendQueueFull)) << err.Text();
  EXPECT_LT(sent, 100);
  EXPECT_EQ(dc->ReadyState(), DataChannelState::kOpen);
  // Once drained, sending works again and nothing accepted was lost.
  auto end = std::chrono::steady_clock::now() + kWait;
  while (dc->BufferedAmount() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(dc->SendText("after"));
  ASSERT_TRUE(p.inB->WaitCount(1));
  auto rec = p.inB->At(0).second;
  ASSERT_TRUE(rec->WaitFor([&](Recorder& r) { return r.messages.size() == static_cast<size_t>(sent); }));
  for (int i = 0; i < sent - 1; ++i) EXPECT_EQ(rec->messages[i].data, Pattern(i, 16 * 1024));
  EXPECT_EQ(Text(rec->messages.back()), "after");
}

// A receiver whose handler is stuck: a reliable channel holds the peer's sender back once it has
// taken its limit (the sender's queue fills and Send refuses) and loses nothing; everything
// accepted arrives once the handler goes on. A partly reliable channel drops past the limit
// instead, and its sender never waits.
TEST(SctpTransportTest, ASlowHandlerHoldsTheSenderBackOnReliableChannelsOnly) {
  struct Case {
    const char* name;
    DataChannelInit init;
    bool reliable;
  };
  const Case cases[] = {
      {"reliable ordered", {}, true},
      {"reliable unordered", {.ordered = false}, true},
      {"partly reliable", {.ordered = false, .maxRetransmits = 0}, false},
  };
  constexpr size_t kSize = 16 * 1024;
  constexpr uint64_t kLimit = 256 * 1024;
  // What the receiver's channel, both SCTP buffers and the sender's queue can hold together is
  // about 1 MiB; eight times that gets through only when nothing holds the sender back.
  constexpr uint64_t kAttempt = 8 * 1024 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<core::MemoryLogSink>(core::LogLevel::kWarn);
    PairOptions o;
    o.a.maxQueuedBytes = 512 * 1024;
    o.a.sendBufferSize = o.b.receiveBufferSize = 128 * 1024;
    o.b.receiveQueueBytes = kLimit;
    o.b.logger = core::Logger(log);
    Pair p(o);
    p.Start();
    auto dc = MustCreate(*p.a, "slow", c.init);
    ASSERT_TRUE(WaitState(dc, DataChannelState::kOpen));
    ASSERT_TRUE(p.inB->WaitCount(1));
    auto remote = p.inB->At(0).first;
    // The handler stops at the first message until released.
    auto gate = std::make_shared<std::promise<void>>();
    auto released = gate->get_future().share();
    auto rec = std::make_shared<Recorder>();
    // Replaces the message handler that Watch had set. The wait comes before the lock, so the
    // recorder stays readable while the handler is stuck, and once the gate is open each later
    // call passes straight through.
    remote->OnMessage([rec, released](const DataChannelMessage& m) {
      released.wait();
      std::lock_guard lock(rec->mu);
      rec->messages.push_back(m);
      rec->cv.notify_all();
    });
    // Send until everything is through, or until the sender has been refused for a while with
    // nothing more taken: that is the peer's window closed.
    uint32_t accepted = 0;
    auto lastTaken = std::chrono::steady_clock::now();
    while (accepted * kSize < kAttempt && std::chrono::steady_clock::now() - lastTaken < 300ms) {
      auto err = dc->Send(Pattern(accepted, kSize));
      if (!err) {
        ++accepted;
        lastTaken = std::chrono::steady_clock::now();
        continue;
      }
      ASSERT_TRUE(core::Is(err, ErrSendQueueFull)) << err.Text();
      std::this_thread::sleep_for(1ms);
    }
    if (c.reliable) {
      // Less than twice what the buffers hold, so the receiver kept no more than its limit.
      EXPECT_LT(accepted * kSize, 2 * 1024 * 1024) << "nothing held the sender back";
      EXPECT_GT(accepted * kSize, kLimit) << "the receiver took less than its limit";
    } else {
      // All 512 messages were taken. Send may refuse for a moment while the queue drains, but
      // never for the 300 ms that end the loop.
      EXPECT_EQ(accepted * kSize, kAttempt) << "a partly reliable channel held its sender back";
    }
    gate->set_value();
    // Everything accepted is acknowledged (delivered or dropped) once the sender has drained.
    auto end = std::chrono::steady_clock::now() + 60s;
    while (dc->BufferedAmount() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(dc->BufferedAmount(), 0u);
    if (c.reliable) {
      ASSERT_TRUE(rec->WaitFor([&](Recorder& r) { return r.messages.size() >= accepted; }))
          << rec->Count() << " of " << accepted << " arrived";
      std::lock_guard lock(rec->mu);
      EXPECT_EQ(rec->messages.size(), accepted);
      std::set<uint32_t> seen;
      for (size_t i = 0; i < rec->messages.size(); ++i) {
        uint32_t idx = IndexOf(rec->messages[i].data);
        if (c.init.ordered) {
          // Just the first case is ordered. For the unordered one, the set below together with the
          // exact count proves that each message came once.
          ASSERT_EQ(idx, i) << "out of order";
        }
        ASSERT_EQ(rec->messages[i].data, Pattern(idx, kSize));
        ASSERT_TRUE(seen.insert(idx).second) << idx << " twice";
      }
      EXPECT_TRUE(log->Find("data channel receive queue full, dropping message").empty());
    } else {
      // The limit and what was in flight arrive; the rest was dropped, with one warning while
      // the handler was stuck (the tail still in flight when it goes on may fill the queue
      // again on a loaded machine: a warning more each time, never one a message).
      ASSERT_TRUE(rec->WaitFor([&](Recorder& r) { return r.messages.size() * kSize >= kLimit; }));
      EXPECT_LT(rec->Count(), accepted);
      const size_t warnings = log->Find("data channel receive queue full, dropping message").size();
      EXPECT_GE(warnings, 1u);
      EXPECT_LE(warnings, 4u);
    }
    // The association carries on both ways.
    ASSERT_FALSE(remote->SendText("after"));
    // Set after B has sent, which is allowed because a channel keeps messages until it has a
    // handler.
    auto mine = Watch(dc);
    EXPECT_TRUE(mine->WaitFor([](Recorder& r) { return r.messages.size() == 1; }));
  }
}

// Held at its limit, a reliable channel reads the association again once its handler has taken
// 512 KiB, not half of a large limit, so that a slow handler's peer sees it take data each 512
// KiB; short of that it stays held, so the association resumes in steps, not per message.
TEST(SctpTransportTest, AHeldChannelReadsAgainOnceItsHandlerHasTaken512KiB) {
  constexpr size_t kSize = 16 * 1024;
  constexpr uint64_t kLimit = 4 * 1024 * 1024;
  constexpr uint32_t kCount = 512;  // 8 MiB: past the limit and both SCTP buffers
  PairOptions o;
  o.b.receiveQueueBytes = kLimit;
  Pair p(o);
  p.Start();
  auto dc = MustCreate(*p.a, "slow");
  ASSERT_TRUE(WaitState(dc, DataChannelState::kOpen));
  ASSERT_TRUE(p.inB->WaitCount(1));
  auto remote = p.inB->At(0).first;
  // The handler takes a message per permit.
  struct Permits {
    std::mutex mu;
    std::condition_variable cv;
    uint32_t given = 0, taken = 0;
    void Give(uint32_t n) {
      std::lock_guard lock(mu);
      given += n;
      cv.notify_all();
    }
    bool WaitTaken(uint32_t n) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, kWait, [&] { return taken >= n; });
    }
  };
  auto permits = std::make_shared<Permits>();
  remote->OnMessage([permits](const DataChannelMessage&) {
    std::unique_lock lock(permits->mu);
    // Blocks inside the message handler until a permit is free, which keeps later messages in the
    // channel and makes the amount it holds depend on the test alone.
    permits->cv.wait(lock, [&] { return permits->taken < permits->given; });
    ++permits->taken;
    permits->cv.notify_all();
  });
  // Runs beside the test because Send refuses once A's queue is full, and the test thread has to
  // hand out permits meanwhile. A refused message is retried with the same index; other errors end
  // the loop.
  std::jthread sender([dc] {
    for (uint32_t i = 0; i < kCount;) {
      if (auto err = dc->Send(Pattern(i, kSize))) {
        if (!core::Is(err, ErrSendQueueFull)) return;
        std::this_thread::sleep_for(1ms);
        continue;
      }
      ++i;
    }
  });
  // The handler goes on before the sender is joined, however the test ends.
  struct GiveAllAtExit {
    std::shared_ptr<Permits> p;
    ~GiveAllAtExit() { p->Give(kCount); }
  } giveAll{permits};
  const auto refilled = [&] {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (remote->UndeliveredAmount() < kLimit && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(2ms);
    }
    return remote->UndeliveredAmount() >= kLimit;
  };
  ASSERT_TRUE(refilled()) << "the channel holds " << remote->UndeliveredAmount();
  // Measured rather than taken as kLimit, because the wait above only proves that the channel
  // holds at least that much. The later checks subtract from this value.
  const uint64_t held = remote->UndeliveredAmount();
  // 448 KiB taken: still held, however long it waits.
  permits->Give(28);
  ASSERT_TRUE(permits->WaitTaken(28));
  std::this_thread::sleep_for(200ms);
  // 28 messages of 16 KiB are 448 KiB. The amount must have dropped by exactly that: had the
  // association been read in the meantime, new messages would have made it larger.
  EXPECT_EQ(remote->UndeliveredAmount(), held - 28 * kSize) << "read again before 512 KiB were taken";
  // 576 KiB taken: read again. How far it refills depends on when the peer's window reopens, so
  // only the reading is judged.
  permits->Give(8);
  ASSERT_TRUE(permits->WaitTaken(36));
  const uint64_t left = held - 36 * kSize;
  const auto readAgain = [&] {
    const auto end = std::chrono::steady_clock::now() + kWait;
    // The handler has used its permits and takes nothing more, so the amount can exceed left only
    // if new messages were read from the association.
    while (remote->UndeliveredAmount() <= left && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(2ms);
    }
    return remote->UndeliveredAmount() > left;
  };
  EXPECT_TRUE(readAgain()) << "not read again once 576 KiB were taken: the channel holds " << remote->UndeliveredAmount();
  permits->Give(kCount);
  EXPECT_TRUE(permits->WaitTaken(kCount)) << "not everything sent arrived";
}

// A receiver that pauses its reliable channel stops the whole association without the handler
// falling behind: the peer's sender (on that channel and on another) waits, and after the
// resume everything arrives, in order.
TEST(SctpTransportTest, PausingAChannelHoldsThePeerBackUntilResumed) {
  constexpr size_t kSize = 16 * 1024;
  constexpr uint64_t kAttempt = 8 * 1024 * 1024;
  PairOptions o;
  o.a.maxQueuedBytes = 512 * 1024;
  o.a.sendBufferSize = o.b.receiveBufferSize = 128 * 1024;
  Pair p(o);
  p.Start();
  auto dc = MustCreate(*p.a, "paused");
  auto side = MustCreate(*p.a, "side");
  ASSERT_TRUE(WaitState(dc, DataChannelState::kOpen));
  ASSERT_TRUE(WaitState(side, DataChannelState::kOpen));
  ASSERT_TRUE(p.inB->WaitCount(2));
  auto remote = p.inB->ByLabel("paused");
  // The two announcements travel on separate streams and may arrive in either order, so the
  // recorder is chosen by comparing channel pointers and not by position.
  auto rec = p.inB->At(remote == p.inB->At(0).first ? 0 : 1).second;
  auto sideRec = p.inB->At(remote == p.inB->At(0).first ? 1 : 0).second;
  remote->PauseReceiving(true);
  uint32_t accepted = 0;
  auto lastTaken = std::chrono::steady_clock::now();
  while (accepted * kSize < kAttempt && std::chrono::steady_clock::now() - lastTaken < 300ms) {
    if (auto err = dc->Send(Pattern(accepted, kSize))) {
      ASSERT_TRUE(core::Is(err, ErrSendQueueFull)) << err.Text();
      std::this_thread::sleep_for(1ms);
      continue;
    }
    ++accepted;
    lastTaken = std::chrono::steady_clock::now();
  }
  // The queue, both SCTP buffers and the message in hand: well under what was tried.
  EXPECT_LT(accepted * kSize, 2 * 1024 * 1024) << "pausing did not hold the sender back";
  ASSERT_FALSE(side->SendText("behind the pause"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sideRec->Count(), 0u) << "the association was read while paused";
  // One message is allowed, because it may have been read already when the pause took hold.
  EXPECT_LE(rec->Count(), 1u) << "the handler was fed while paused";
  remote->PauseReceiving(false);
  ASSERT_TRUE(rec->WaitFor([&](Recorder& r) { return r.messages.size() >= accepted; }))
      << rec->Count() << " of " << accepted << " arrived";
  EXPECT_TRUE(sideRec->WaitFor([](Recorder& r) { return r.messages.size() == 1; }));
  std::lock_guard lock(rec->mu);
  ASSERT_EQ(rec->messages.size(), accepted);
  for (uint32_t i = 0; i < accepted; ++i) ASSERT_EQ(rec->messages[i].data, Pattern(i, kSize)) << i;
}

// The pause is the association's, whatever channel it is set on: one that is only partly
// reliable, or one that nothing arrives on, holds back what the peer sends on another.
TEST(SctpTransportTest, PausingAnyChannelHoldsTheWholeAssociation) {
  struct Case {
    const char* name;
    DataChannelInit paused;
  };
  // The message is sent on the other channel in both cases, so the paused one receives nothing
  // itself. The two cases differ in its reliability, which decides what happens when a queue
  // overflows but must not matter for a pause.
  const Case cases[] = {{"reliable", {}}, {"partly reliable", {.maxRetransmits = 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.Start();
    auto held = MustCreate(*p.a, "held", c.paused);
    auto side = MustCreate(*p.a, "side");
    ASSERT_TRUE(WaitState(held, DataChannelState::kOpen));
    ASSERT_TRUE(WaitState(side, DataChannelState::kOpen));
    ASSERT_TRUE(p.inB->WaitCount(2));
    auto remote = p.inB->ByLabel("held");
    ASSERT_TRUE(remote);
    auto sideRec = p.inB->At(remote == p.inB->At(0).first ? 1 : 0).second;
    remote->PauseReceiving(true);
    ASSERT_FALSE(side->SendText("behind the pause"));
    // B's SCTP has it once A's buffer is empty; only reading it would hand it over.
    for (auto end = std::chrono::steady_clock::now() + kWait; side->BufferedAmount() > 0;) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "B never acknowledged it";
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sideRec->Count(), 0u) << "the association was read while a channel was paused";
    remote->PauseReceiving(false);
    EXPECT_TRUE(sideRec->WaitFor([](Recorder& r) { return r.messages.size() == 1; }));
  }
}

// Only a handler makes room in a channel: one that nobody reads keeps its limit and drops the
// rest, rather than stop the association, and the other channels carry on.
TEST(SctpTransportTest, AChannelNobodyReadsDoesNotStopTheOthers) {
  auto log = std::make_shared<core::MemoryLogSink>(core::LogLevel::kWarn);
  PairOptions o;
  o.b.receiveQueueBytes = 64 * 1024;
  o.b.logger = core::Logger(log);
  Pair p(o);
  auto read = std::make_shared<Incoming>();
  // Takes the place of Pair's handler, so "unread" is announced but never gets anyone to read it,
  // while "read" is recorded as usual.
  p.b->OnDataChannel([read](std::shared_ptr<DataChannel> dc) {
    if (dc->Label() != "read") return;  // "unread" never gets a handler
    auto r = Watch(dc);
    std::lock_guard lock(read->mu);
    read->channels.emplace_back(dc, r);
    read->cv.notify_all();
  });
  p.Start();
  auto unread = MustCreate(*p.a, "unread");
  auto other = MustCreate(*p.a, "read");
  ASSERT_TRUE(WaitState(unread, DataChannelState::kOpen));
  ASSERT_TRUE(WaitState(other, DataChannelState::kOpen));
  // 64 messages of 16 KiB are 1 MiB, sixteen times what B's channel may keep. If the channel held
  // the association back, the message on the other channel would be stuck behind them.
  for (uint32_t i = 0; i < 64; ++i) ASSERT_FALSE(unread->Send(Pattern(i, 16 * 1024)));
  ASSERT_FALSE(other->SendText("still flowing"));
  ASSERT_TRUE(read->WaitCount(1));
  auto rec = read->At(0).second;
  ASSERT_TRUE(rec->WaitFor([](Recorder& r) { return r.messages.size() == 1; }));
  EXPECT_EQ(Text(rec->messages[0]), "still flowing");
  auto end = std::chrono::steady_clock::now() + kWait;
  while (unread->BufferedAmount() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(unread->BufferedAmount(), 0u) << "the unread channel held its sender back";
  // About 60 messages are dropped and exactly one warning is written: the log reports that the
  // queue is full, not each message lost to it.
  EXPECT_EQ(log->Find("data channel receive queue full, dropping message").size(), 1u);
}

// Close is called on the thread that is running the handler, so it must not wait for that handler
// to return, or it would wait for itself.
TEST(SctpTransportTest, ClosingTheTransportFromInsideAHandlerIsSafe) {
  Pair p;
  // Weak, because the handler belongs to the very transport it points to, and a strong pointer
  // would keep that transport alive through itself.
  std::weak_ptr<SctpTransport> weakB = p.b;
  p.b->OnDataChannel([weakB](std::shared_ptr<DataChannel> dc) {
    dc->OnMessage([weakB](const DataChannelMessage&) {
      if (auto b = weakB.lock()) b->Close();
    });
  });
  p.Start();
  auto dc = MustCreate(*p.a, "bye");
  auto rec = Watch(dc);
  ASSERT_TRUE(WaitState(dc, DataChannelState::kOpen));
  ASSERT_FALSE(dc->SendText("close yourself"));
  ASSERT_TRUE(rec->WaitFor([](Recorder& r) { return r.closes == 1; }));
  EXPECT_EQ(p.b->State(), SctpTransportState::kClosed);
}

TEST(SctpTransportTest, ConcurrentSendersKeepEachOnesOrder) {
  Pair p;
  p.Start();
  auto dc = MustCreate(*p.a, "shared");
  ASSERT_TRUE(WaitState(dc, DataChannelState::kOpen));
  constexpr uint32_t kThreads = 4, kEach = 300;
  std::vector<std::thread> senders;
  for (uint32_t t = 0; t < kThreads; ++t) {
    senders.emplace_back([dc, t] {
      for (uint32_t i = 0; i < kEach; ++i) {
        // The number carries both sender and position: 750 is thread 2, message 150. The size
        // follows from the position and runs from 500 to 2300 bytes; message 150 has 1400. The
        // receiver can therefore work out the expected contents from the index alone.
        auto err = dc->Send(Pattern(t * kEach + i, 500 + (i % 7) * 300));
        EXPECT_FALSE(err) << err.Text();
      }
    });
  }
  for (auto& th : senders) th.join();
  ASSERT_TRUE(p.inB->WaitCount(1));
  auto rec = p.inB->At(0).second;
  ASSERT_TRUE(rec->WaitFor([&](Recorder& r) { return r.messages.size() == kThreads * kEach; }));
  // Starts at -1, and is signed, so that position 0 passes the test for a growing number. Threads
  // may interleave freely; just the order within each one is checked.
  std::vector<int64_t> last(kThreads, -1);
  for (const auto& m : rec->messages) {
    uint32_t idx = IndexOf(m.data);
    uint32_t t = idx / kEach, i = idx % kEach;
    ASSERT_LT(t, kThreads);
    ASSERT_EQ(m.data, Pattern(idx, 500 + (i % 7) * 300));
    ASSERT_GT(static_cast<int64_t>(i), last[t]) << "thread " << t << " reordered";
    last[t] = i;
  }
}

// A lower layer that holds what it is given inside a core::SendBurst, as the ICE agent does, and
// records the order of the DATA its bursts put on the wire. A burst of the test's own thread is
// slow to go out, so the transport's other thread would overtake it unless each burst goes out
// before the transport lets go of its lock. usrsctp's timer thread sends outside any burst (a
// retransmission when the machine is slow enough for one) and is not judged.
struct HoldingWire {
  SctpTransport::SendFunc inner;
  std::thread::id slow;
  std::mutex mu;
  std::set<uint32_t> seen;
  uint32_t highest = 0, overtaken = 0;

  // Walks the chunks of an SCTP packet and notes each new transmission number. For 10, 12, 11, 12
  // it counts one overtaking: 11 is new but below 12, while the second 12 is a retransmission and
  // already in the set.
  void Put(std::span<const uint8_t> packet, bool judged) {
    if (judged) {
      std::lock_guard l(mu);
      // Starts behind the 12-byte common header and goes on only while eight bytes remain, so the
      // type, length and number can be read without passing the end.
      for (size_t at = 12; at + 8 <= packet.size();) {
        const size_t len = size_t(packet[at + 2]) << 8 | packet[at + 3];
        // A chunk's length includes its own four-byte header. A smaller value is malformed, and
        // with 0 the loop would never move on.
        if (len < 4) break;
        if ((packet[at] == 0 || packet[at] == 64) && len >= 8) {  // DATA, I-DATA
          const uint32_t tsn = uint32_t(packet[at + 4]) << 24 | uint32_t(packet[at + 5]) << 16 |
                               uint32_t(packet[at + 6]) << 8 | packet[at + 7];
          if (seen.insert(tsn).second && tsn < highest) ++overtaken;  // new, yet behind
          highest = std::max(highest, tsn);
        }
        // Chunks are padded to a multiple of four but their length leaves the padding out: a
        // length of 1021 moves on by 1024.
        at += (len + 3) & ~size_t(3);
      }
    }
    inner(packet);
  }
};
// Per thread, because a burst belongs to the thread that opened it. The function run at its end
// takes no arguments, so this is how it finds its packets and its wire.
thread_local std::vector<std::vector<uint8_t>> tlsHeldPackets;
thread_local HoldingWire* tlsHeldFor = nullptr;

void SendHeldPackets() {
  // Widens the gap between the end of the test thread's burst and its packets reaching the wire.
  // If the lock were already free by then, the other thread's packets would pass in front.
  if (std::this_thread::get_id() == tlsHeldFor->slow) std::this_thread::sleep_for(1ms);
  for (auto& d : tlsHeldPackets) tlsHeldFor->Put(d, true);
  tlsHeldPackets.clear();
}

TEST(SctpTransportTest, BurstsOfTwoThreadsKeepTheOrderOfTheWire) {
  auto pipe = std::make_shared<MemoryPipe>(PipeOptions{.queueLimit = 100000}, PipeOptions{.queueLimit = 100000});
  auto wire = std::make_shared<HoldingWire>();
  wire->inner = pipe->SenderForA();
  wire->slow = std::this_thread::get_id();
  auto a = SctpTransport::New([wire](std::span<const uint8_t> d) {
    // Outside a burst there is no end at which to send what is held, so the packet goes out at
    // once and is not judged.
    if (!core::SendBurst::Open()) return wire->Put(d, false);
    tlsHeldFor = wire.get();
    tlsHeldPackets.emplace_back(d.begin(), d.end());
    // Asked for with each packet. The function empties the list, so running it again would find
    // nothing and do no harm.
    core::SendBurst::AtEnd(&SendHeldPackets);
  });
  auto b = SctpTransport::New(pipe->SenderForB());
  pipe->Connect(a, b);
  auto in = std::make_shared<Incoming>();
  b->OnDataChannel([in](std::shared_ptr<DataChannel> dc) {
    auto r = Watch(dc);
    std::lock_guard lock(in->mu);
    in->channels.emplace_back(dc, r);
    in->cv.notify_all();
  });
  ASSERT_FALSE(a->Start({.isDtlsClient = true, .remoteMaxMessageSize = 262144}));
  ASSERT_FALSE(b->Start({.isDtlsClient = false, .remoteMaxMessageSize = 262144}));
  auto dc = MustCreate(*a, "bulk");
  ASSERT_TRUE(WaitState(dc, DataChannelState::kOpen));
  constexpr uint32_t kMessages = 200;
  // The loop keeps at most about 256 KiB waiting, so sending is spread over the transfer. The test
  // thread's bursts then meet those the transport's other thread sends when acknowledgements
  // arrive.
  for (uint32_t i = 0; i < kMessages; ++i) {
    while (dc->BufferedAmount() > 256 * 1024) std::this_thread::sleep_for(100us);
    ASSERT_FALSE(dc->Send(Pattern(i, 16 * 1024)));
  }
  ASSERT_TRUE(in->WaitCount(1));
  auto rec = in->At(0).second;
  EXPECT_TRUE(rec->WaitFor([&](Recorder& r) { return r.messages.size() == kMessages; }));
  {
    std::lock_guard l(wire->mu);
    // Makes sure that the order was judged on real traffic: 200 messages of 16 KiB are about 3.3
    // million bytes, which gives more than 2000 chunks at ordinary packet sizes.
    EXPECT_GT(wire->seen.size(), 2000u);
    EXPECT_EQ(wire->overtaken, 0u);
  }
  a->Close();
  b->Close();
  pipe->Stop();
}

TEST(SctpTransportTest, GarbageDatagramsAreDropped) {
  Pair p;
  p.Start();
  auto dc = MustCreate(*p.a, "sturdy");
  ASSERT_TRUE(WaitState(dc, DataChannelState::kOpen));
  // A fixed seed gives the same junk on each run, so a failure can be repeated. Lengths run from 1
  // to 1500 bytes.
  std::mt19937 rng(3);
  for (int i = 0; i < 500; ++i) {
    std::vector<uint8_t> junk(rng() % 1500 + 1);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    // Every third packet long enough for a whole common header gets matching ports, 0x1388 or 5000
    // for both. It then cannot be turned away for its ports alone and has to be caught by a later
    // check.
    if (i % 3 == 0 && junk.size() >= 12) {
      junk[0] = 0x13, junk[1] = 0x88, junk[2] = 0x13, junk[3] = 0x88;  // our ports
    }
    // Handed to B directly and not through the pipe, so it arrives from the test's thread while
    // the live association goes on.
    p.b->HandleIncoming(junk);
  }
  ASSERT_FALSE(dc->SendText("still alive"));
  ASSERT_TRUE(p.inB->WaitCount(1));
  auto rec = p.inB->At(0).second;
  ASSERT_TRUE(rec->WaitFor([](Recorder& r) { return r.messages.size() == 1; }));
}

TEST(SctpTransportTest, DestroyingTransportsWhileTrafficFlowsIsSafe) {
  for (int round = 0; round < 3; ++round) {
    auto pipe = std::make_shared<MemoryPipe>(PipeOptions{.lossRate = 0.02}, PipeOptions{});
    auto a = SctpTransport::New(pipe->SenderForA());
    auto b = SctpTransport::New(pipe->SenderForB());
    pipe->Connect(a, b);
    std::atomic<bool> stop{false};
    b->OnDataChannel([](std::shared_ptr<DataChannel> dc) {
      // Weak, since the handler is stored in the channel it refers to. The result of the echo is
      // ignored because sending is bound to fail once a transport has gone.
      std::weak_ptr<DataChannel> w = dc;
      dc->OnMessage([w](const DataChannelMessage& m) {
        if (auto d = w.lock()) (void)d->Send(m.data);  // echo from inside the handler
      });
    });
    ASSERT_FALSE(a->Start({.isDtlsClient = true, .remoteMaxMessageSize = 262144}));
    ASSERT_FALSE(b->Start({.isDtlsClient = false, .remoteMaxMessageSize = 262144}));
    auto dc = MustCreate(*a, "churn");
    ASSERT_TRUE(WaitState(dc, DataChannelState::kOpen));
    std::thread sender([&] {
      while (!stop) {
        // An error converts to true, so the thread pauses when the queue is full or the transport
        // is gone, and otherwise sends as fast as it can. It goes on after the reset below, so the
        // channel must outlive its transport without crashing.
        if (dc->Send(std::vector<uint8_t>(3000, 7))) std::this_thread::sleep_for(1ms);
      }
    });
    std::this_thread::sleep_for(50ms);
    // Rounds 0 and 2 drop the sending side, round 1 the echoing side, each with data on the way in
    // both directions.
    if (round % 2 == 0) a.reset(); else b.reset();
    std::this_thread::sleep_for(20ms);
    stop = true;
    // The thread uses dc and stop by reference, so it has to end before they leave scope.
    sender.join();
    pipe->Stop();
  }
}

}  // namespace
}  // namespace webrtc::sctp
