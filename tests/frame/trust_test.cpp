// Real TLS handshakes through the HTTPS client against servers made at test time.

#include "frame/trust.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <regex>

#include "frame/http_client.h"
#include "test_pki.h"
#include "test_servers.h"

namespace ov {
namespace {

using testing::CertOptions;
using testing::makeSelfSigned;
using testing::makeSigned;
using testing::TestCert;
using testing::TestHttpServer;
using testing::TlsServerOptions;

// Members are initialized in the order they are declared, so root has to stay above intermediate,
// which is signed with it.
struct Pki {
  TestCert root = makeSelfSigned({.commonName = "Test Root", .isCa = true});
  TestCert intermediate = makeSigned(root, {.commonName = "Test Intermediate", .isCa = true});
  // Times are seconds relative to now, and a negative notAfter makes an expired certificate. The
  // start then moves back to -7200, so -3600 gives a period from two hours ago to one hour ago
  // instead of one that starts and ends at the same moment. The names must not be empty, as the
  // first becomes the common name.
  TestCert leaf(std::vector<std::string> names, long notAfter = 86400) const {
    return makeSigned(intermediate, {.commonName = names.front(),
                                     .dnsNames = names,
                                     .notBeforeSeconds = notAfter < 0 ? -7200 : -3600,
                                     .notAfterSeconds = notAfter});
  }
};

// After a response the error field holds the status text, so a status other than 200 still
// explains itself in a failed check.
struct Outcome {
  bool ok;
  std::string error;
};

// Runs one full request against a fresh server. The host serves both as the name the certificate
// must match and as the address to connect to, so it has to resolve to this machine.
Outcome fetch(const TlsServerOptions& server, std::vector<std::string> systemPems,
              std::vector<std::string> fallbackPems, const std::string& host = "localhost") {
  TestHttpServer srv(
      [](const testing::SimpleRequest&) { return TestHttpServer::response(200, "OK", "{}"); },
      server);
  HttpClient client(TlsConfig{host, TrustRoots::fromPem(systemPems, fallbackPems)});
  auto r = client.send(
      {.method = "GET", .url = "https://" + host + ":" + std::to_string(srv.port()) + "/"});
  if (!r.ok()) return {false, r.error().message()};
  return {r->status == 200, r->statusText};
}

TEST(Trust, HandshakeTable) {
  Pki pki;
  TestCert good = pki.leaf({"localhost"});
  TestCert otherName = pki.leaf({"other.example"});
  TestCert expired = pki.leaf({"localhost"}, -3600);
  TestCert self = makeSelfSigned({.commonName = "localhost", .dnsNames = {"localhost"}});
  const std::string rootPem = pki.root.certPem();
  // The server sends the leaf first and then its issuer. The root is left out, so the client must
  // find it in one of its own pools.
  const std::vector<TestCert> fullChain = {good, pki.intermediate};

  // The system and fallback roots vary separately. Success in either pool is enough, but when both
  // fail the system's error is the one reported: a wrong name with the root only in the fallback
  // reads as a missing issuer, not as a name mismatch.
  struct Case {
    std::string name;
    TlsServerOptions server;
    std::vector<std::string> system, fallback;
    bool ok;
    std::string errorPattern;  // in the error text when refused
  } cases[] = {
      {"good chain, root in the system store", {fullChain}, {rootPem}, {}, true, ""},
      {"root only in the fallback pool", {fullChain}, {}, {rootPem}, true, ""},
      {"wrong host name",
       {{otherName, pki.intermediate}},
       {rootPem},
       {rootPem},
       false,
       "[Hh]ostname mismatch"},
      {"wrong host name, root only in the fallback: the system's error is kept",
       {{otherName, pki.intermediate}},
       {},
       {rootPem},
       false,
       "unable to get local issuer"},
      {"expired", {{expired, pki.intermediate}}, {rootPem}, {rootPem}, false, "expired"},
      {"self-signed", {{self}}, {rootPem}, {rootPem}, false, "self.signed"},
      {"missing intermediate", {{good}}, {rootPem}, {rootPem}, false, "unable to get local issuer"},
      {"TLS 1.1 only",
       {fullChain, TLS1_1_VERSION, TLS1_1_VERSION},
       {rootPem},
       {},
       false,
       "SSL|TLS|version|protocol"},
  };
  for (const auto& c : cases) {
    Outcome o = fetch(c.server, c.system, c.fallback);
    EXPECT_EQ(o.ok, c.ok) << c.name << ": " << o.error;
    if (!c.ok) {
      // The patterns are loose because OpenSSL's wording differs between releases: the dot in
      // "self.signed" matches a space as well as a hyphen.
      EXPECT_TRUE(std::regex_search(o.error, std::regex(c.errorPattern)))
          << c.name << ": " << o.error;
    }
  }
}

TEST(Trust, IpAddressNames) {
  Pki pki;
  // The certificate has no DNS names and its common name is "ip", so only the IP entry can match
  // the host.
  TestCert ipLeaf = makeSigned(pki.intermediate, {.commonName = "ip", .ipNames = {"127.0.0.1"}});
  Outcome o = fetch({{ipLeaf, pki.intermediate}}, {pki.root.certPem()}, {}, "127.0.0.1");
  EXPECT_TRUE(o.ok) << o.error;
}

TEST(Trust, VerifyServerDirectly) {
  Pki pki;
  auto roots = TrustRoots::fromPem({}, {pki.root.certPem()});
  EXPECT_EQ(verifyServer("localhost", nullptr, *roots).message(), "server sent no certificate");

  TestCert leaf = pki.leaf({"localhost"});
  // Pushing stores the bare pointer without taking a reference. The certificates stay owned by
  // leaf and pki, which must outlive the stack.
  STACK_OF(X509)* chain = sk_X509_new_null();
  sk_X509_push(chain, leaf.cert.get());
  sk_X509_push(chain, pki.intermediate.cert.get());
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means the chain was
  // accepted, through the fallback root.
  EXPECT_FALSE(verifyServer("localhost", chain, *roots));
  int code = 0;
  Error wrong = verifyServer("evil.example", chain, *roots, &code);
  EXPECT_TRUE(wrong);
  // The fallback knows the root and would object to the name, but the system pool is empty and
  // fails earlier, on the missing issuer. That first code is what the caller gets.
  EXPECT_EQ(code, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)
      << "system's reason, not the fallback's";
  // Frees the stack alone. sk_X509_pop_free would also release certificates that leaf and pki
  // still own.
  sk_X509_free(chain);
}

TEST(Trust, BuiltInRootsAreTheTwoIsrgRoots) {
  ASSERT_EQ(builtInRootPems().size(), 2u);
  X509_STORE* pool = fallbackRoots();
  ASSERT_NE(pool, nullptr);
  // Both calls return the same store, so it is shared and callers must not free it.
  EXPECT_EQ(pool, fallbackRoots()) << "built once";
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(pool);
  int certs = 0;
  std::string names;
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    X509* c = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
    // A store can also hold revocation lists, for which this returns null.
    if (!c) continue;
    ++certs;
    char buf[256];
    X509_NAME_oneline(X509_get_subject_name(c), buf, sizeof buf);
    // The subjects are joined into one string, so the checks below don't depend on the order in
    // which the store keeps them.
    names += buf;
  }
  EXPECT_EQ(certs, 2);
  EXPECT_NE(names.find("ISRG Root X1"), std::string::npos);
  EXPECT_NE(names.find("ISRG Root X2"), std::string::npos);
}

}  // namespace
}  // namespace ov
