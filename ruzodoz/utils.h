// Small helpers of the room layer: ASCII case-insensitive comparison; a map that many tasks read
// and write, walked by snapshot so that no callback or send ever runs under its lock; the gate
// through which a room delivers events, so that none is delivered once the room is torn down.
//
//   SyncMap<std::string, std::shared_ptr<TrackPublication>> tracks;
//   tracks.Store(sid, pub);
//   for (auto& [sid, pub] : tracks.Snapshot()) pub->...;
//
//   gate->Run([&] { callback(...); });   // skipped once the gate is closed
//   gate->Close();                       // refuses later deliveries
//   gate->Wait();                        // waits for those running on other tasks
//
// Lifetime: values are copied in and out; hold shared_ptr values for shared objects. A gate is
// shared by the room, its participants and their publications.
// Threads: every operation may be called from any task at once.
#pragma once

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ruzodoz {

// ASCII case-insensitive equality, as codec MIME types and track kinds are compared.
inline bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

template <typename K, typename V>
class SyncMap {
 public:
  std::optional<V> Load(const K& key) const {
    std::lock_guard lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }

  // Stores `value`, replacing what was there.
  void Store(const K& key, V value) {
    std::lock_guard lock(mu_);
    m_.insert_or_assign(key, std::move(value));
  }

  // The value already under `key` and false, or `value` stored and true.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = m_.try_emplace(key, std::move(value));
    return {it->second, inserted};
  }

  std::optional<V> LoadAndDelete(const K& key) {
    std::lock_guard lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return std::nullopt;
    V v = std::move(it->second);
    m_.erase(it);
    return v;
  }

  // Removes and returns the value under `key` when `matches(value)` holds.
  template <typename P>
  std::optional<V> LoadAndDeleteIf(const K& key, P&& matches) {
    std::lock_guard lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end() || !matches(std::as_const(it->second))) return std::nullopt;
    V v = std::move(it->second);
    m_.erase(it);
    return v;
  }

  void Delete(const K& key) {
    std::lock_guard lock(mu_);
    m_.erase(key);
  }

  // Removes and returns every entry at once.
  std::vector<std::pair<K, V>> TakeAll() {
    std::map<K, V> taken;
    {
      std::lock_guard lock(mu_);
      taken.swap(m_);
    }
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
  }

  void Clear() { (void)TakeAll(); }

  // A copy of the entries at this moment.
  std::vector<std::pair<K, V>> Snapshot() const {
    std::lock_guard lock(mu_);
    return {m_.begin(), m_.end()};
  }

  std::vector<V> Values() const {
    std::lock_guard lock(mu_);
    std::vector<V> out;
    out.reserve(m_.size());
    for (const auto& [k, v] : m_) out.push_back(v);
    return out;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return m_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<K, V> m_;
};

// Lets deliveries run until it is closed. Wait waits for the deliveries that run on other tasks;
// called from inside a delivery (a callback that disconnects its room) it does not wait for the
// deliveries of its own task, which end when it returns. Two deliveries that each wait for the
// other never end: a caller inside a delivery waits only when nothing else does (see Room).
class CallbackGate {
 public:
  // Runs `fn` unless the gate is closed; true when it ran. Nests.
  template <typename F>
  bool Run(F&& fn) {
    const auto me = std::this_thread::get_id();
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      ++inside_[me];
    }
    struct Leave {
      CallbackGate* g;
      std::thread::id me;
      ~Leave() {
        std::lock_guard lock(g->mu_);
        if (--g->inside_[me] == 0) g->inside_.erase(me);
        g->cv_.notify_all();
      }
    } leave{this, me};
    std::forward<F>(fn)();
    return true;
  }

  // Refuses every later delivery.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

  // Waits until no delivery runs on another task.
  void Wait() {
    const auto me = std::this_thread::get_id();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return inside_.empty() || (inside_.size() == 1 && inside_.count(me)); });
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Whether the calling task is inside a delivery.
  bool Inside() const {
    std::lock_guard lock(mu_);
    return inside_.count(std::this_thread::get_id()) > 0;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::map<std::thread::id, int> inside_;  // running deliveries per task
};

}  // namespace ruzodoz
