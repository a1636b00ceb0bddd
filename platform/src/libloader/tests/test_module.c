/* Loaded by path in the library-loading tests. */
__attribute__((visibility("default"))) int zp_test_module_answer(void) { return 42; }
