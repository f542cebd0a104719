// The newest items of a list that would otherwise grow with every join: once `cap` are kept,
// each new one pushes out the oldest; a cap of 0 keeps none.
//
//   Newest<ParticipantRecord> history(4096);
//   history.push_back(record);
//   for (const auto& r : history) ...  // oldest first
//
// Threads: none of its own; the owner's lock guards it.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>

namespace ruzodoz::devserver {

template <typename T>
class Newest {
 public:
  explicit Newest(size_t cap) : cap_(cap) {}
  void push_back(T item) {
    if (cap_ == 0) return;
    if (items_.size() >= cap_) items_.pop_front();
    items_.push_back(std::move(item));
  }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  size_t size() const { return items_.size(); }

 private:
  size_t cap_;
  std::deque<T> items_;
};

}  // namespace ruzodoz::devserver
