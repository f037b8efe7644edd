#pragma once
// Included by every file that calls into OpenSSL, directly or through libcurl or libmosquitto,
// so that any program using those paths carries it.
//
// OpenSSL frees its locks and provider store from an atexit handler. The framework's own threads
// (the HTTP engine, the worker pool, an MQTT network thread other than the shared publisher's,
// which an exit handler closes) are not joined at exit, so one can
// be in the middle of a TLS handshake when the host returns from main; with the store gone it
// crashes the process on its way out. Asking before anything else initialises OpenSSL keeps
// everything in place until the process is gone. A host that initialises OpenSSL itself before
// the framework's libraries load makes that choice for the process.
#include <openssl/crypto.h>

namespace tessaryn::platform::detail {

[[maybe_unused]] inline const int kOpenSSLKeptUntilExit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

}  // namespace tessaryn::platform::detail
