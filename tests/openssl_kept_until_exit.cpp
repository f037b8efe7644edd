// Linked into every test program. OpenSSL frees its provider store at exit, before
// LeakSanitizer looks, and in doing so orphans blocks that its legacy provider (loaded for old
// PKCS#12 files) still holds; those would be reported as our leaks. Left in place until the
// process is gone they stay reachable, while an OpenSSL object of ours that is never freed is
// still reported.
#include <openssl/crypto.h>

namespace {

[[maybe_unused]] const int kOpenSslKeptUntilExit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

}  // namespace
