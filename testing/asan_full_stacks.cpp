// Linked into the tests whose threads may still be ending when the process exits: full
// allocation stacks under AddressSanitizer, so that the suppressions in cmake/lsan.supp can tell
// OpenSSL's per-thread random generators (drawn by DTLS handshakes on those threads) from a leak
// of ours. libcrypto's own frames stop the fast unwinder after two frames.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
