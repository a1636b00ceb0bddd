// Helpers for tests that run under netns-run: the two namespaces' names and
// addresses, and running code in the peer namespace B.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace netns {

inline const char *env(const char *name) {
  const char *v = std::getenv(name);
  return v ? v : "";
}

// True when the test runs inside namespace A of netns-run.
inline bool active() { return *env("NETNS_A") && *env("NETNS_B"); }

inline std::string a_ipv4() { return env("NETNS_A_IPV4"); }
inline std::string b_ipv4() { return env("NETNS_B_IPV4"); }
inline std::string a_ipv6() { return env("NETNS_A_IPV6"); }
inline std::string b_ipv6() { return env("NETNS_B_IPV6"); }

// Runs fn on a new thread that has entered namespace B (sockets made there
// stay in B whatever thread uses them later). False when B cannot be entered.
inline bool run_in_b(const std::function<void()> &fn) {
  std::string path = std::string("/var/run/netns/") + env("NETNS_B");
  bool ok = false;
  std::thread t([&] {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (ok) fn();
  });
  t.join();
  return ok;
}

// Shell command prefix that runs a program in namespace B.
inline std::string in_b(const std::string &command) {
  return std::string("ip netns exec ") + env("NETNS_B") + " " + command;
}

// A program the test starts (often "ip netns exec B ..."), ended by its own
// process id when the test is done. Its stdin is /dev/null, or with
// StdinPipe a stream the test writes with write().
class Process {
 public:
  // CaptureStdoutShowStderr captures stdout and leaves stderr to the test's.
  enum Output { Quiet, CaptureStdout, CaptureStderr, CaptureStdoutShowStderr };
  enum Input { NoInput, StdinPipe };
  explicit Process(const std::vector<std::string> &argv, Output output = Quiet, Input input = NoInput) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int fds[2] = {-1, -1};
    if (output != Quiet && pipe2(fds, O_CLOEXEC) != 0) return;
    // A socket rather than a pipe: send() with MSG_NOSIGNAL reports a program
    // that has gone instead of raising SIGPIPE in the test.
    int in[2] = {-1, -1};
    if (input == StdinPipe && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
      if (fds[0] >= 0) close(fds[0]), close(fds[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input == StdinPipe)
      posix_spawn_file_actions_adddup2(&actions, in[1], 0);
    else
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // A group of its own, so that stopping it also ends the children it made.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (output == Quiet) {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    } else {
      int captured = output == CaptureStderr ? 2 : 1;
      posix_spawn_file_actions_adddup2(&actions, fds[1], captured);
      if (output != CaptureStdoutShowStderr)
        posix_spawn_file_actions_addopen(&actions, 3 - captured, "/dev/null", O_WRONLY, 0);
    }
    if (posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (output != Quiet) {
      close(fds[1]);
      out_ = fds[0];
    }
    if (input == StdinPipe) {
      close(in[1]);
      in_ = in[0];
    }
  }

  // The next line of the captured output, without its newline; false at its
  // end or when timeout_ms pass (a safety net only; negative waits for ever).
  bool next_line(std::string *line, int timeout_ms = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        if (line) *line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return true;
      }
      int wait_ms = -1;
      if (timeout_ms >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        wait_ms = std::max(0, static_cast<int>(left.count()));
      }
      if (out_ < 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, wait_ms) <= 0) return false;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof(buf));
      if (n <= 0) return false;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  // Reads the captured output line by line until a line contains `text`
  // (returned in *line) or timeout_ms pass (a safety net only).
  bool wait_for_line(const std::string &text, std::string *line, int timeout_ms = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string l;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (!next_line(&l, std::max(0, static_cast<int>(left.count())))) return false;
      if (l.find(text) != std::string::npos) {
        if (line) *line = l;
        return true;
      }
    }
  }

  // Writes to the program's stdin (StdinPipe); false when it is gone.
  bool write(const std::string &bytes) {
    size_t done = 0;
    while (in_ >= 0 && done < bytes.size()) {
      ssize_t n = send(in_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return in_ >= 0;
  }
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;
  ~Process() { stop(); }
  bool started() const { return pid_ > 0; }
  // Signals the program's group (by default asks it to end) without waiting
  // for it; once it has gone its captured output ends, which wakes a reader.
  void terminate(int signal = SIGTERM) {
    if (pid_ > 0) kill(-pid_, signal);
  }
  void stop() {
    if (out_ >= 0) close(out_);
    out_ = -1;
    if (in_ >= 0) close(in_);
    in_ = -1;
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // Waits for the program to end by itself; its exit code, or -1.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string pending_;
};

}  // namespace netns
