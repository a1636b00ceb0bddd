// ThreadSanitizer settings of this test binary. Debian's usrsctp is not
// instrumented: it hands buffers between its threads with atomics of its own
// that ThreadSanitizer cannot see, so its malloc, memcpy and free calls look
// racy. Accesses made by the library itself are left out; our callbacks that
// it calls are still checked. Exported: the sanitizer runtime looks it up.
extern "C" __attribute__((visibility("default"))) const char *__tsan_default_suppressions() { return "called_from_lib:libusrsctp.so\n"; }
