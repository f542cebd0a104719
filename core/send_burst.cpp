#include "core/send_burst.h"

#include <algorithm>
#include <vector>

namespace core {

namespace {

struct BurstState {
  int depth = 0;
  std::vector<SendBurst::Sender> flushes;  // senders to run when the outermost burst ends
};

thread_local BurstState tlsBurst;

void RunFlushes() {
  // Taken out first: a sender that is given more meanwhile registers again.
  std::vector<SendBurst::Sender> running;
  running.swap(tlsBurst.flushes);
  for (auto send : running) send();
  running.clear();
  if (tlsBurst.flushes.empty()) running.swap(tlsBurst.flushes);  // keeps the capacity
}

}  // namespace

SendBurst::SendBurst() { ++tlsBurst.depth; }

SendBurst::~SendBurst() {
  if (--tlsBurst.depth > 0) return;
  // Closed first, so that whatever a sender is given now goes out at once.
  RunFlushes();
}

void SendBurst::Flush() { RunFlushes(); }

bool SendBurst::Open() { return tlsBurst.depth > 0; }

void SendBurst::AtEnd(Sender send) {
  auto& f = tlsBurst.flushes;
  if (std::find(f.begin(), f.end(), send) == f.end()) f.push_back(send);
}

}  // namespace core
