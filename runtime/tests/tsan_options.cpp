// ThreadSanitizer settings of the signalling-link test binary. Debian's
// OpenSSL is not instrumented: it frees an SSL object's locks after counting
// its references down with atomics ThreadSanitizer cannot see, so the lock
// calls it makes look racy. Calls the library makes itself are left out; our
// code around it is still checked. Exported: the sanitizer runtime looks it up.
extern "C" __attribute__((visibility("default"))) const char *__tsan_default_suppressions() {
  return "called_from_lib:libcrypto.so.3\ncalled_from_lib:libssl.so.3\n";
}
