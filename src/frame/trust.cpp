/*
 * Decides whether a server's certificate is accepted and wires that decision into OpenSSL.
 * applyTlsConfig installs verifyCallback on a context; during the handshake the callback rebuilds
 * the chain with the leaf first and hands it to verifyServer, which tries the system store and
 * then the fallback store. The resulting code goes back into OpenSSL's context, where
 * tlsFailureText later finds it. Call applyTlsConfig on the context first, then
 * prepareTlsConnection on each connection before its handshake.
 */
#include "frame/trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "base/format.h"

namespace ov {
namespace {

// The caller owns the returned store. An empty list gives a store without roots, against which no
// chain verifies.
X509_STORE* storeFromPems(const std::vector<std::string_view>& pems) {
  X509_STORE* store = X509_STORE_new();
  for (std::string_view pem : pems) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) continue;
    // Every certificate in the text is added; anything that is not a certificate is skipped.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      // The store took its own reference when the certificate was added, so the one from the read
      // is dropped here.
      X509_free(cert);
    }
    // The loop ends on a failed read, which leaves an error in the thread's queue. Left there, it
    // could be mistaken for the cause of a later TLS failure.
    ERR_clear_error();
    BIO_free(bio);
  }
  return store;
}

bool isIpAddress(std::string_view name) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(std::string(name).c_str());
  if (!ip) {
    ERR_clear_error();
    return false;
  }
  ASN1_OCTET_STRING_free(ip);
  return true;
}

// Verifies `leaf` with `intermediates` against `store` for `name`, as a TLS server certificate.
int verifyAgainst(X509_STORE* store, std::string_view name, X509* leaf,
                  STACK_OF(X509) * intermediates) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  if (!ctx) return X509_V_ERR_OUT_OF_MEM;
  int code = X509_V_ERR_UNSPECIFIED;
  if (X509_STORE_CTX_init(ctx, store, leaf, intermediates) == 1) {
    X509_STORE_CTX_set_default(ctx, "ssl_server");
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    std::string host(name);
    // Addresses are matched against the certificate's IP entries and names against its DNS names,
    // so the two need different parameters.
    if (isIpAddress(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      // A wildcard must fill a whole label: "*.example.com" can match, "w*.example.com" cannot.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    code = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
    // An error still recorded on the context overrides a successful return, so success needs both
    // to agree.
    if (code == X509_V_OK && X509_STORE_CTX_get_error(ctx) != X509_V_OK)
      code = X509_STORE_CTX_get_error(ctx);
  }
  X509_STORE_CTX_free(ctx);
  ERR_clear_error();
  return code;
}

// Reserves one slot for the process on first use. Its free function deletes the TlsConfig when the
// owning SSL_CTX is freed, which ties the copy's lifetime to the context.
int configIndex() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<TlsConfig*>(ptr);
      });
  return index;
}

// Runs in place of OpenSSL's chain check after the server's certificates arrive.
int verifyCallback(X509_STORE_CTX* storeCtx, void* arg) {
  const auto* config = static_cast<const TlsConfig*>(arg);
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(storeCtx);
  X509* leaf = X509_STORE_CTX_get0_cert(storeCtx);
  STACK_OF(X509)* chain = sk_X509_new_null();
  if (leaf) sk_X509_push(chain, leaf);
  for (int i = 0; sent && i < sk_X509_num(sent); ++i) {
    X509* c = sk_X509_value(sent, i);
    // The leaf can also be in the sent list; skipping it there keeps it in the chain once, at
    // index 0, where verifyServer expects it.
    if (c != leaf) sk_X509_push(chain, c);
  }
  int code = X509_V_OK;
  Error err = verifyServer(config->serverName, chain, *config->roots, &code);
  // Frees only the list; the certificates were pushed without taking references and still belong
  // to OpenSSL.
  sk_X509_free(chain);
  if (!err) return 1;
  // The handshake's verify result comes from this code, so a refusal must never be recorded as
  // X509_V_OK.
  X509_STORE_CTX_set_error(storeCtx, code == X509_V_OK ? X509_V_ERR_UNSPECIFIED : code);
  return 0;
}

}  // namespace

TrustRoots::~TrustRoots() {
  X509_STORE_free(system_);
  X509_STORE_free(fallback_);
}

std::shared_ptr<const TrustRoots> TrustRoots::standard() {
  static std::shared_ptr<const TrustRoots> roots = [] {
    X509_STORE* system = X509_STORE_new();
    X509_STORE_set_default_paths(system);
    ERR_clear_error();
    X509_STORE* fallback = fallbackRoots();
    // The fallback pool is shared by the whole process, while the destructor releases both stores.
    // The extra reference keeps the pool alive after this object is gone.
    X509_STORE_up_ref(fallback);
    return std::shared_ptr<const TrustRoots>(new TrustRoots(system, fallback));
  }();
  return roots;
}

std::shared_ptr<const TrustRoots> TrustRoots::fromPem(
    const std::vector<std::string>& systemPems, const std::vector<std::string>& fallbackPems) {
  std::vector<std::string_view> s(systemPems.begin(), systemPems.end());
  std::vector<std::string_view> f(fallbackPems.begin(), fallbackPems.end());
  return std::shared_ptr<const TrustRoots>(new TrustRoots(storeFromPems(s), storeFromPems(f)));
}

X509_STORE* fallbackRoots() {
  static X509_STORE* pool = storeFromPems(builtInRootPems());
  return pool;
}

TlsConfig tlsConfig(std::string serverName) {
  return TlsConfig{std::move(serverName), TrustRoots::standard()};
}

// The two stores are tried separately and never merged, so a chain has to verify completely
// against one of them. The fallback is consulted only after the system store has failed, and
// success there clears the failure: verifyCode stays X509_V_OK.
Error verifyServer(std::string_view name, STACK_OF(X509) * chain, const TrustRoots& roots,
                   int* verifyCode) {
  if (verifyCode) *verifyCode = X509_V_OK;
  if (!chain || sk_X509_num(chain) == 0) {
    if (verifyCode) *verifyCode = X509_V_ERR_UNSPECIFIED;
    return Error("server sent no certificate");
  }
  X509* leaf = sk_X509_value(chain, 0);
  STACK_OF(X509)* intermediates = sk_X509_new_null();
  for (int i = 1; i < sk_X509_num(chain); ++i)
    sk_X509_push(intermediates, sk_X509_value(chain, i));
  int systemCode = verifyAgainst(roots.system(), name, leaf, intermediates);
  int fallbackCode = systemCode == X509_V_OK
                         ? X509_V_OK
                         : verifyAgainst(roots.fallback(), name, leaf, intermediates);
  sk_X509_free(intermediates);
  if (systemCode == X509_V_OK || fallbackCode == X509_V_OK) return {};
  if (verifyCode) *verifyCode = systemCode;
  return errorf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(systemCode));
}

Error applyTlsConfig(SSL_CTX* ctx, const TlsConfig& config) {
  if (!ctx) return Error("tls: no context");
  if (!config.roots) return Error("tls: no trust roots");
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
    return Error("tls: cannot set the minimum protocol version");
  // The copy is both the callback's argument and the context's slot value. Once the slot is set,
  // the context owns it and it must not be deleted here.
  auto* copy = new TlsConfig(config);
  if (SSL_CTX_set_ex_data(ctx, configIndex(), copy) != 1) {
    delete copy;
    return Error("tls: cannot attach settings");
  }
  // Without SSL_VERIFY_PEER a client handshake would go on even when the callback refuses the
  // chain.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyCallback, copy);
  return {};
}

Error prepareTlsConnection(SSL* ssl, const TlsConfig& config) {
  // SNI carries DNS names only, so none is sent for an IP address. The name that gets verified
  // comes from the context's copy of the settings, so both must name the same server.
  if (!isIpAddress(config.serverName) &&
      SSL_set_tlsext_host_name(ssl, config.serverName.c_str()) != 1) {
    return Error("tls: cannot set the server name");
  }
  return {};
}

// Call this on the thread that ran the handshake and before other OpenSSL calls, because the error
// queue belongs to the thread. A verify result of X509_V_OK only means that no certificate error
// was recorded, so the queue is looked at next.
std::string tlsFailureText(SSL* ssl) {
  long code = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (code != X509_V_OK) {
    return format("tls: failed to verify certificate: %s", X509_verify_cert_error_string(code));
  }
  // Peeking leaves the queue as it was for the caller.
  unsigned long e = ERR_peek_last_error();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return format("tls: handshake failed: %s", buf);
  }
  return "tls: handshake failed";
}

}  // namespace ov
