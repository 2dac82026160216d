#pragma once
// Trust in the support server's certificate: the usual checks (chain, dates, host name) against
// the system's roots, with a second chance against the two roots built into the program.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ov {

// Root stores used to verify a server chain. Shared, immutable after construction.
class TrustRoots {
 public:
  ~TrustRoots();
  TrustRoots(const TrustRoots&) = delete;
  TrustRoots& operator=(const TrustRoots&) = delete;

  // The system's roots (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply) and
  // the built-in fallback pool. Built once, on first use.
  static std::shared_ptr<const TrustRoots> standard();
  // Roots given as PEM texts; used by tests and tools.
  static std::shared_ptr<const TrustRoots> fromPem(const std::vector<std::string>& systemPems,
                                                   const std::vector<std::string>& fallbackPems);

  X509_STORE* system() const { return system_; }
  X509_STORE* fallback() const { return fallback_; }

 private:
  TrustRoots(X509_STORE* system, X509_STORE* fallback) : system_(system), fallback_(fallback) {}
  X509_STORE* system_;
  X509_STORE* fallback_;
};

// The PEM texts of the roots built into the program.
const std::vector<std::string_view>& builtInRootPems();

// A store holding every certificate of the built-in roots; built once, kept for the process.
X509_STORE* fallbackRoots();

// The TLS settings for one server name.
struct TlsConfig {
  std::string serverName;  // host name without port, for SNI and verification
  std::shared_ptr<const TrustRoots> roots;
};

TlsConfig tlsConfig(std::string serverName);

// Verifies the chain a server sent (leaf first) for `name` at the current time: against the
// system's roots, then against the fallback pool alone; on failure the system's error.
// `verifyCode` receives the OpenSSL X509_V_ERR code of that error.
Error verifyServer(std::string_view name, STACK_OF(X509) * chain, const TrustRoots& roots,
                   int* verifyCode = nullptr);

// Makes `ctx` use these settings: TLS 1.2 at least and `verifyServer` in place of the library's
// own chain check. The context keeps its own copy of `config`.
Error applyTlsConfig(SSL_CTX* ctx, const TlsConfig& config);

// Sets SNI and the expected host name on one connection made with such a context.
Error prepareTlsConnection(SSL* ssl, const TlsConfig& config);

// A readable reason for a failed handshake on `ssl`: the verification error when there was one.
std::string tlsFailureText(SSL* ssl);

}  // namespace ov
