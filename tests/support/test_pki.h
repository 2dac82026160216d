#pragma once
// Certificates made at test time with OpenSSL: roots, intermediates and server certificates,
// valid, expired or self-signed.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace ov::testing {

struct TestCert {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string certPem() const;
  std::string keyPem() const;
};

struct CertOptions {
  std::string commonName = "test";
  std::vector<std::string> dnsNames;  // subjectAltName DNS entries
  std::vector<std::string> ipNames;   // subjectAltName IP entries
  long notBeforeSeconds = -3600;      // relative to now
  long notAfterSeconds = 86400;
  bool isCa = false;
};

// A self-signed certificate (a root when isCa is set).
TestCert makeSelfSigned(const CertOptions& options);
// A certificate signed by `issuer`.
TestCert makeSigned(const TestCert& issuer, const CertOptions& options);

}  // namespace ov::testing
