// The process-wide error-report hook, installed when the library is loaded:
// whatever ends the process through std::terminate first leaves a report with
// the escaping exception and a backtrace on standard error, then the handler
// that was in place before (the host's, or the default abort) runs as usual.
#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "error_hook.hpp"

namespace zp::abi {
namespace {

std::terminate_handler g_previous = nullptr;

void write_stderr(const char *text) {
  std::fputs(text, stderr);
}

[[noreturn]] void report_and_chain() noexcept {
  write_stderr("zephane: the process is terminating\n");
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception &e) {
      std::fprintf(stderr, "zephane: uncaught exception: %s\n", e.what());
    } catch (...) {
      write_stderr("zephane: uncaught exception of unknown type\n");
    }
  }
  void *frames[64];
  const int n = backtrace(frames, 64);
  write_stderr("zephane: backtrace:\n");
  std::fflush(stderr);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  if (g_previous != nullptr && g_previous != report_and_chain) g_previous();
  std::abort();
}

struct InstallHook {
  InstallHook() noexcept {
    try {
      g_previous = std::set_terminate(report_and_chain);
    } catch (const std::exception &e) {
      std::fprintf(stderr, "Failed to setup error handler! %s\n", e.what());
    }
  }
};

const InstallHook g_install;

}  // namespace

bool error_hook_installed() noexcept { return std::get_terminate() == report_and_chain; }
}  // namespace zp::abi
