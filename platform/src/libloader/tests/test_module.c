/* Loaded by path in the library-loading tests. */
typedef void (*zp_farproc)(void);
typedef zp_farproc (*zp_resolver)(const char *module, const char *name);

static zp_farproc g_bound;

__attribute__((visibility("default"))) int zp_test_module_answer(void) { return 42; }

/* The loader hands over its resolver, as it fills a DLL's imports. */
__attribute__((visibility("default"))) void zp_bind_imports(zp_resolver resolve) {
  g_bound = resolve("ntdll.dll", "RtlGetNtVersionNumbers");
}

__attribute__((visibility("default"))) int zp_test_module_bound(void) { return g_bound != 0; }
