// Helpers for tests that run under netns-run: the two namespaces' names and
// addresses, and running code in the peer namespace B.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
// process id when the test is done.
class Process {
 public:
  explicit Process(const std::vector<std::string> &argv, bool quiet = true) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;
  ~Process() { stop(); }
  bool started() const { return pid_ > 0; }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace netns
