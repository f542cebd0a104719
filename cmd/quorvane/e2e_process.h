// A program run by an end-to-end test: exactly the given arguments, environment and working
// directory, with standard output and error collected as they come. It starts with no signal
// blocked and the termination signals at their default, as from an interactive shell, whatever
// the runner inherited (a background job of a script ignores SIGINT, and so would the child).
//
//   auto child = ChildProcess::Spawn(QUORVANE_PATH, {"-fps", "30"}, {"RUZODOZ_URL=ws://..."}, dir);
//   ASSERT_TRUE(child) << child.error().Text();
//   ASSERT_TRUE((*child)->WaitForOutput("publishing", 20s));
//   (*child)->Signal(SIGINT);
//   auto status = (*child)->WaitExit(15s);   // none while it still runs
//
// Lifetime: the test owns the child; destroying one that still runs kills it (SIGKILL) and
// reaps it, so no test leaves a process behind.
// Threads: a reader task per child collects the output; every method may be called from any task.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace quorvane::testing {

struct ExitStatus {
  bool exited = false;  // by exit; otherwise killed by `signal`
  int code = 0;
  int signal = 0;
  bool operator==(const ExitStatus&) const = default;
  std::string Describe() const {
    return exited ? "exit " + std::to_string(code) : "signal " + std::to_string(signal);
  }
};

inline ExitStatus Exited(int code) { return {true, code, 0}; }

class ChildProcess {
 public:
  static core::Result<std::unique_ptr<ChildProcess>> Spawn(const std::string& path,
                                                           const std::vector<std::string>& args,
                                                           const std::vector<std::string>& env,
                                                           const std::string& dir) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return core::Fail(core::Error::New("pipe: " + std::string(std::strerror(errno))));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return core::Fail(core::Error::New("spawn " + path + ": " + std::strerror(rc)));
    }
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, fds[0]));
  }

  ~ChildProcess() {
    if (!WaitExit(std::chrono::milliseconds(0))) {
      ::kill(pid_, SIGKILL);
      WaitExit(std::chrono::seconds(30));
    }
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Signal(int sig) {
    std::lock_guard lock(mu_);
    if (!status_) ::kill(pid_, sig);
  }

  // The exit status once the child has ended within `bound`.
  std::optional<ExitStatus> WaitExit(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (status_) return status_;
        int ws = 0;
        pid_t r = ::waitpid(pid_, &ws, WNOHANG);
        if (r == pid_) {
          status_ = WIFEXITED(ws) ? Exited(WEXITSTATUS(ws)) : ExitStatus{false, 0, WTERMSIG(ws)};
          return status_;
        }
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // True once the output holds `text`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds bound) {
    std::unique_lock lock(outMu_);
    return outCv_.wait_for(lock, bound, [&] { return out_.find(text) != std::string::npos; });
  }

  // Everything written so far; all of it once the child has ended and the pipe is drained.
  std::string Output() {
    std::lock_guard lock(outMu_);
    return out_;
  }
  void WaitOutputClosed(std::chrono::milliseconds bound) {
    std::unique_lock lock(outMu_);
    outCv_.wait_for(lock, bound, [&] { return eof_; });
  }

 private:
  ChildProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(outMu_);
        if (n <= 0) {
          eof_ = true;
          outCv_.notify_all();
          return;
        }
        out_.append(buf, static_cast<size_t>(n));
        outCv_.notify_all();
      }
    });
  }

  const pid_t pid_;
  const int fd_;
  std::mutex mu_;
  std::optional<ExitStatus> status_;
  std::mutex outMu_;
  std::condition_variable outCv_;
  std::string out_;
  bool eof_ = false;
  std::thread reader_;
};

}  // namespace quorvane::testing
