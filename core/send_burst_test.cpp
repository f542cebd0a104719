#include "core/send_burst.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace core {
namespace {

// What a sender of the kind the ICE agent is does: holds while a burst is open, sends its
// holdings when its flush runs, and sends at once otherwise.
thread_local std::string tlsHeldNow;
thread_local std::string tlsWire;

void SendHeldNow() {
  tlsWire += tlsHeldNow;
  tlsHeldNow.clear();
}

void Send(char c) {
  if (!SendBurst::Open()) {
    tlsWire += c;
    return;
  }
  tlsHeldNow += c;
  SendBurst::AtEnd(&SendHeldNow);
}

TEST(SendBurst, HoldsUntilTheOutermostEndsAndFlushSendsEarly) {
  tlsWire.clear();
  Send('a');  // no burst: at once
  {
    SendBurst outer;
    Send('b');
    {
      SendBurst inner;
      Send('c');
      EXPECT_TRUE(SendBurst::Open());
    }
    EXPECT_EQ(tlsWire, "a") << "an inner burst's end sends nothing";
    outer.Flush();
    EXPECT_EQ(tlsWire, "abc") << "Flush sends what is held, once";
    Send('d');
    Send('e');
    EXPECT_EQ(tlsWire, "abc");
  }
  EXPECT_FALSE(SendBurst::Open());
  EXPECT_EQ(tlsWire, "abcde") << "the sender ran once for both, at the end";
  Send('f');
  EXPECT_EQ(tlsWire, "abcdef");
}

TEST(SendBurst, EachThreadHasItsOwn) {
  tlsWire.clear();
  SendBurst burst;
  Send('x');
  std::string other;
  std::thread([&] {
    EXPECT_FALSE(SendBurst::Open());
    Send('y');
    other = tlsWire;
  }).join();
  EXPECT_EQ(other, "y");
  EXPECT_EQ(tlsWire, "");
}

}  // namespace
}  // namespace core
