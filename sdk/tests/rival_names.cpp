// Linked into a sample host by check-installed, with its symbols exported
// (-rdynamic): functions of the same names as some the two libraries export
// and call themselves, the transport's log callback and hash map in
// libzephane.so and a Windows-shaped call inside libzpwin.so. Each library's
// calls must stay in its own code: any call that reaches one of these ends
// the host at once, and the stream it should carry fails.
#include <cstdio>
#include <cstdlib>

namespace {
[[noreturn]] void taken_over(const char *name) {
  std::fprintf(stderr, "sample-host: a library called the host's own %s\n", name);
  std::abort();
}
}  // namespace

extern "C" void on_log(int, const char *) { taken_over("on_log"); }
extern "C" void *hashmapNew(int) { taken_over("hashmapNew"); }
// Of the global namespace, as the stand-in's calls are.
long long MFGetSystemTime() { taken_over("MFGetSystemTime"); }
