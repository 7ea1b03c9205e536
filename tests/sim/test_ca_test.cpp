/*
 * Issues a CA and a server certificate with make_test_pki, then uses GnuTLS to check that the
 * certificate chains to the CA. It must match both the DNS name and the IP address it was issued
 * for, but not a name it was not issued for.
 */
#include "sim/test_ca.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

namespace {

// Returns 0 only when the chain verifies and the host matches. Import and verify errors are
// recorded as test failures but still fall through to the status check and cleanup.
unsigned verify(const std::string& ca_pem, const std::string& leaf_pem, const char* host) {
  gnutls_x509_crt_t ca = nullptr, leaf = nullptr;
  gnutls_x509_crt_init(&ca);
  gnutls_x509_crt_init(&leaf);
  gnutls_datum_t ca_d{(unsigned char*)ca_pem.data(), (unsigned)ca_pem.size()};
  gnutls_datum_t leaf_d{(unsigned char*)leaf_pem.data(), (unsigned)leaf_pem.size()};
  EXPECT_EQ(gnutls_x509_crt_import(ca, &ca_d, GNUTLS_X509_FMT_PEM), 0);
  EXPECT_EQ(gnutls_x509_crt_import(leaf, &leaf_d, GNUTLS_X509_FMT_PEM), 0);
  unsigned status = 0;
  EXPECT_EQ(gnutls_x509_crt_verify(leaf, &ca, 1, 0, &status), 0);
  unsigned name_ok = gnutls_x509_crt_check_hostname(leaf, host);
  gnutls_x509_crt_deinit(ca);
  gnutls_x509_crt_deinit(leaf);
  return status == 0 && name_ok ? 0 : 1;
}

}  // namespace

TEST(TestCa, IssuesAServerCertificateForNamesAndAddresses) {
  auto pki = tarnwell::sim::make_test_pki({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(pki.ok()) << pki.error().message;
  EXPECT_EQ(verify(pki->ca_cert_pem, pki->server_cert_pem, "localhost"), 0u);
  EXPECT_EQ(verify(pki->ca_cert_pem, pki->server_cert_pem, "127.0.0.1"), 0u);
  // A host that was never requested must be rejected.
  EXPECT_NE(verify(pki->ca_cert_pem, pki->server_cert_pem, "relay.example"), 0u);
  // The key is checked only for its PEM header text.
  EXPECT_NE(pki->server_key_pem.find("BEGIN PRIVATE KEY"), std::string::npos);
}
