// A burst of sends on one thread: a layer that can put several datagrams on the wire at once
// (the ICE agent, one system call for a frame's packets) holds what it is given while a burst is
// open and sends it when the outermost burst of the thread ends.
//
//   {
//     core::SendBurst burst;
//     for (auto& p : packets) track->WriteRTP(p);  // queued by the agent
//   }                                               // sent here, together
//
// Open a burst only around work that does not wait for its own datagrams to arrive somewhere.
#pragma once

namespace core {

class SendBurst {
 public:
  using Sender = void (*)();

  SendBurst();
  ~SendBurst();  // the outermost runs every sender registered during the burst
  SendBurst(const SendBurst&) = delete;
  SendBurst& operator=(const SendBurst&) = delete;

  // Sends what the thread's bursts hold now; they stay open. For a caller whose datagrams must
  // leave before a lock of its own goes, whatever bursts are open around it.
  void Flush();

  // True while a burst is open on this thread.
  static bool Open();
  // Runs `send` once when the outermost burst of this thread ends (registering it again in
  // the same burst changes nothing). Only while Open().
  static void AtEnd(Sender send);
};

}  // namespace core
