// A scripted HTTP server on loopback for tests of the code that fetches region settings.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ruzodoz::testing {

using namespace std::chrono_literals;

// A one-thread HTTP/1.1 server on 127.0.0.1 that answers each request from a script and
// records the request heads. Every wait is bounded; destruction stops and joins the thread.
class LocalHTTPServer {
 public:
  struct Answer {
    int status = 200;
    std::string reason = "OK";
    std::string body;
    bool hang = false;  // read the request, never answer
  };
  using Script = std::function<Answer(int index)>;

  explicit LocalHTTPServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~LocalHTTPServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  uint16_t port() const { return port_; }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int Requests() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(heads_.size());
  }
  std::vector<std::string> Heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  // Waits for `fd` to be readable, in short steps so that a stop is seen; false on stop/timeout.
  bool WaitReadable(int fd, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void Run() {
    while (!stop_) {
      if (!WaitReadable(fd_, 100ms)) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      Serve(c);
      ::close(c);
    }
  }

  void Serve(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      if (!WaitReadable(c, 2000ms)) return;
      ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    int index;
    {
      std::lock_guard lock(mu_);
      index = static_cast<int>(heads_.size());
      heads_.push_back(head);
    }
    Answer a = script_(index);
    if (a.hang) {
      // Until the client gives up (or the server stops).
      while (WaitReadable(c, 10000ms)) {
        if (::recv(c, buf, sizeof(buf), 0) <= 0) return;
      }
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason +
                      "\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  Script script_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

inline LocalHTTPServer::Answer OK(std::string body) { return {200, "OK", std::move(body)}; }

}  // namespace ruzodoz::testing
