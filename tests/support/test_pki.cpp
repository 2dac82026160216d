/*
 * Builds X.509 certificates in memory, each with a fresh P-256 key. Self-signed and issued
 * certificates share one builder, which differs only in whose name and key it uses for the issuer.
 * A chain is made from the top down, because signing needs the issuer's certificate and private
 * key.
 */
#include "test_pki.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <atomic>

namespace ov::testing {
namespace {

std::shared_ptr<EVP_PKEY> newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// The context supplies the subject and issuer certificates from which the key identifier
// extensions are computed. A value OpenSSL can't parse adds no extension. X509_add_ext stores a
// copy, so the local one is freed.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

TestCert build(const CertOptions& o, const TestCert* issuer) {
  static std::atomic<long> serial{1000};
  TestCert out;
  out.key = newKey();
  X509* cert = X509_new();
  // Version numbers are zero-based: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Both bounds are offsets from now in seconds: -3600 starts an hour ago, and a negative notAfter
  // gives an expired certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert), o.notBeforeSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert), o.notAfterSeconds);
  X509_set_pubkey(cert, out.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(o.commonName.c_str()), -1, -1,
                             0);
  // A self-signed certificate is its own issuer, so its subject name must be filled in before it
  // is copied as the issuer name.
  X509* issuerCert = issuer ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
  if (o.isCa) {
    addExt(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert, issuerCert, NID_ext_key_usage, "serverAuth");
  }
  addExt(cert, issuerCert, NID_subject_key_identifier, "hash");
  // Copied from the issuer's subject key identifier, which build gives every certificate.
  if (issuer) addExt(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const auto& d : o.dnsNames)
    san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : o.ipNames)
    san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) addExt(cert, issuerCert, NID_subject_alt_name, san);
  // Signing comes last because the signature covers all the fields and extensions above.
  X509_sign(cert, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  out.cert = std::shared_ptr<X509>(cert, X509_free);
  return out;
}

}  // namespace

std::string TestCert::certPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data pointer belongs to the BIO and isn't null-terminated, so it is copied by length
  // before the BIO is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string TestCert::keyPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher or passphrase is given, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

TestCert makeSelfSigned(const CertOptions& options) {
  return build(options, nullptr);
}

TestCert makeSigned(const TestCert& issuer, const CertOptions& options) {
  return build(options, &issuer);
}

}  // namespace ov::testing
