// Hosts the precompiled header every test executable reuses (gtest, gmock
// and the standard library): each test source would otherwise parse them
// again, a few seconds each under the sanitizers.
int main() { return 0; }
