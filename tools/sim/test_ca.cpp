/*
 * Builds a throw-away ECDSA P-256 PKI with GnuTLS: a self-signed CA and a server certificate for
 * the given DNS names and IP addresses. The server certificate is signed either by that CA or by
 * its own key, and can be dated as expired or not yet valid. Keys and certificates are held in
 * unique_ptrs whose deleters call the GnuTLS deinit functions, so each early error return frees
 * them. GnuTLS calls go through TRY_GNUTLS, which turns a negative return into a core::Error
 * naming the call; make_test_pki returns PEM text, and write_test_pki stores it in three files.
 */
#include "sim/test_ca.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <arpa/inet.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <random>

namespace tarnwell::sim {

namespace {

// Lets unique_ptr release GnuTLS handles; those handle types are pointers, hence the
// remove_pointer_t in the aliases below.
struct KeyDeleter {
  void operator()(gnutls_x509_privkey_t k) const { gnutls_x509_privkey_deinit(k); }
};
struct CrtDeleter {
  void operator()(gnutls_x509_crt_t c) const { gnutls_x509_crt_deinit(c); }
};
using Key = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, KeyDeleter>;
using Crt = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDeleter>;

core::Error gnutls_error(const char* call, int rc) {
  return core::Error(std::string(call) + " failed: " + gnutls_strerror(rc));
}

// The call expression is turned into a string for the error text. The macro returns from the
// enclosing function, whose return type must be constructible from core::Error.
#define TRY_GNUTLS(call)                          \
  do {                                            \
    int rc_ = (call);                             \
    if (rc_ < 0) return gnutls_error(#call, rc_); \
  } while (0)

core::Result<Key> new_key() {
  gnutls_x509_privkey_t k = nullptr;
  TRY_GNUTLS(gnutls_x509_privkey_init(&k));
  // The handle is wrapped right away so that a failed generate still frees the initialised key.
  Key key(k);
  TRY_GNUTLS(gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA,
                                          GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0));
  return key;
}

using Validity = ServerCertificateOptions::Validity;

core::Result<Crt> new_cert(gnutls_x509_privkey_t key, const std::string& common_name,
                           Validity validity = Validity::Current) {
  gnutls_x509_crt_t c = nullptr;
  TRY_GNUTLS(gnutls_x509_crt_init(&c));
  Crt crt(c);
  // One static generator, seeded once from random_device, supplies a random serial for each
  // certificate.
  static std::mt19937_64 rng{std::random_device{}()};
  unsigned char serial[8];
  auto r = rng();
  for (int i = 0; i < 8; ++i) serial[i] = static_cast<unsigned char>(r >> (i * 8));
  // Clearing the top bit keeps the big-endian serial positive, since DER integers are signed.
  serial[0] &= 0x7f;
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  TRY_GNUTLS(gnutls_x509_crt_set_version(c, 3));
  TRY_GNUTLS(gnutls_x509_crt_set_serial(c, serial, sizeof serial));
  constexpr std::time_t kDay = 86400;
  // A Current certificate runs from one hour before now to seven days ahead; Expired ended a day
  // ago, and NotYetValid starts a day from now.
  std::time_t from = now - 3600, until = now + 7 * kDay;
  if (validity == Validity::Expired) {
    from = now - 30 * kDay;
    until = now - kDay;
  } else if (validity == Validity::NotYetValid) {
    from = now + kDay;
    until = now + 30 * kDay;
  }
  TRY_GNUTLS(gnutls_x509_crt_set_activation_time(c, from));
  TRY_GNUTLS(gnutls_x509_crt_set_expiration_time(c, until));
  TRY_GNUTLS(gnutls_x509_crt_set_dn_by_oid(c, GNUTLS_OID_X520_COMMON_NAME, 0, common_name.data(),
                                           static_cast<unsigned>(common_name.size())));
  TRY_GNUTLS(gnutls_x509_crt_set_key(c, key));
  unsigned char key_id[64];
  size_t key_id_size = sizeof key_id;
  // The key id is computed from the public key just set, so this must come after set_key.
  TRY_GNUTLS(gnutls_x509_crt_get_key_id(c, 0, key_id, &key_id_size));
  TRY_GNUTLS(gnutls_x509_crt_set_subject_key_id(c, key_id, key_id_size));
  return crt;
}

core::Result<std::string> export_cert(gnutls_x509_crt_t c) {
  gnutls_datum_t d{};
  TRY_GNUTLS(gnutls_x509_crt_export2(c, GNUTLS_X509_FMT_PEM, &d));
  std::string pem(reinterpret_cast<const char*>(d.data), d.size);
  gnutls_free(d.data);
  return pem;
}

core::Result<std::string> export_key(gnutls_x509_privkey_t k) {
  gnutls_datum_t d{};
  TRY_GNUTLS(
      gnutls_x509_privkey_export2_pkcs8(k, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &d));
  std::string pem(reinterpret_cast<const char*>(d.data), d.size);
  gnutls_free(d.data);
  return pem;
}

}  // namespace

core::Result<TestPki> make_test_pki(const std::vector<std::string>& dns_names,
                                    const std::vector<std::string>& ip_addresses,
                                    const ServerCertificateOptions& options) {
  auto ca_key = new_key();
  if (!ca_key) return ca_key.error();
  auto ca = new_cert(ca_key->get(), "tarnwell test CA");
  if (!ca) return ca.error();
  // Marks the CA as CA:TRUE with no path-length limit (-1) and allows it to sign certificates and
  // CRLs; it then signs itself.
  TRY_GNUTLS(gnutls_x509_crt_set_basic_constraints(ca->get(), 1, -1));
  TRY_GNUTLS(
      gnutls_x509_crt_set_key_usage(ca->get(), GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN));
  TRY_GNUTLS(gnutls_x509_crt_sign2(ca->get(), ca->get(), ca_key->get(), GNUTLS_DIG_SHA256, 0));

  auto leaf_key = new_key();
  if (!leaf_key) return leaf_key.error();
  // The common name is the first DNS name, else the first IP address, else localhost; all the
  // names also go into subjectAltName below.
  const std::string cn =
      dns_names.empty() ? (ip_addresses.empty() ? "localhost" : ip_addresses[0]) : dns_names[0];
  auto leaf = new_cert(leaf_key->get(), cn, options.validity);
  if (!leaf) return leaf.error();
  // CA:FALSE marks the leaf as an end-entity certificate.
  TRY_GNUTLS(gnutls_x509_crt_set_basic_constraints(leaf->get(), 0, -1));
  // A self-signed one carries no key usage, as the usual self-made ones: with one that lacks
  // certificate signing it would not count as its own issuer.
  if (!options.self_signed)
    TRY_GNUTLS(gnutls_x509_crt_set_key_usage(leaf->get(), GNUTLS_KEY_DIGITAL_SIGNATURE));
  // The extended key usage limits the leaf to TLS server authentication.
  TRY_GNUTLS(gnutls_x509_crt_set_key_purpose_oid(leaf->get(), GNUTLS_KP_TLS_WWW_SERVER, 0));
  for (const auto& name : dns_names) {
    TRY_GNUTLS(gnutls_x509_crt_set_subject_alt_name(leaf->get(), GNUTLS_SAN_DNSNAME, name.data(),
                                                    static_cast<unsigned>(name.size()),
                                                    GNUTLS_FSAN_APPEND));
  }
  for (const auto& ip : ip_addresses) {
    unsigned char raw[16];
    unsigned len = 0;
    // IPv4 is tried first; text that parses as neither form fails the whole call before anything
    // is signed.
    if (inet_pton(AF_INET, ip.c_str(), raw) == 1) {
      len = 4;
    } else if (inet_pton(AF_INET6, ip.c_str(), raw) == 1) {
      len = 16;
    } else {
      return core::Error("not an IP address: " + ip);
    }
    TRY_GNUTLS(gnutls_x509_crt_set_subject_alt_name(leaf->get(), GNUTLS_SAN_IPADDRESS, raw, len,
                                                    GNUTLS_FSAN_APPEND));
  }
  if (options.self_signed) {
    TRY_GNUTLS(
        gnutls_x509_crt_sign2(leaf->get(), leaf->get(), leaf_key->get(), GNUTLS_DIG_SHA256, 0));
  } else {
    unsigned char ca_id[64];
    size_t ca_id_size = sizeof ca_id;
    // The leaf's authority key id copies the CA's subject key id, which new_cert set, so a
    // verifier can match the issuer.
    TRY_GNUTLS(gnutls_x509_crt_get_subject_key_id(ca->get(), ca_id, &ca_id_size, nullptr));
    TRY_GNUTLS(gnutls_x509_crt_set_authority_key_id(leaf->get(), ca_id, ca_id_size));
    TRY_GNUTLS(gnutls_x509_crt_sign2(leaf->get(), ca->get(), ca_key->get(), GNUTLS_DIG_SHA256, 0));
  }

  TestPki pki;
  // Only the leaf's private key is exported; the CA key is freed on return, so this CA can sign
  // nothing more.
  auto ca_pem = export_cert(ca->get());
  if (!ca_pem) return ca_pem.error();
  auto leaf_pem = export_cert(leaf->get());
  if (!leaf_pem) return leaf_pem.error();
  auto key_pem = export_key(leaf_key->get());
  if (!key_pem) return key_pem.error();
  pki.ca_cert_pem = std::move(*ca_pem);
  pki.server_cert_pem = std::move(*leaf_pem);
  pki.server_key_pem = std::move(*key_pem);
  return pki;
}

core::Result<TestPkiFiles> write_test_pki(const TestPki& pki, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return core::Error("create_directories failed: " + ec.message());
  // The file names are fixed, so a second call with the same dir overwrites the earlier files.
  TestPkiFiles files{dir / "ca.pem", dir / "cert.pem", dir / "key.pem"};
  auto write = [](const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    // The stream state after writing reports both a failed open and a failed write.
    return static_cast<bool>(out);
  };
  // The writes stop at the first failure, which can leave the earlier files already written.
  if (!write(files.ca_cert, pki.ca_cert_pem) || !write(files.server_cert, pki.server_cert_pem) ||
      !write(files.server_key, pki.server_key_pem)) {
    return core::Error("writing the test certificates failed in " + dir.string());
  }
  return files;
}

}  // namespace tarnwell::sim
