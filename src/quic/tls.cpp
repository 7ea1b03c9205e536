/*
 * Builds the GnuTLS sessions the QUIC connections use and checks names and verification results
 * around them. make_client_tls validates the server name and loads trust from a given file,
 * SSL_CERT_FILE or the system store. It then sets up a client session with one mandatory ALPN id,
 * SNI for host names and certificate checks against the name. TlsServerContext holds one
 * certificate and key with a list of ALPN ids and makes a server session per connection that
 * borrows those credentials. Both session kinds carry the caller's connection reference as their
 * user pointer and are configured for ngtcp2 before ALPN is set.
 */
#include "quic/tls.hpp"

#include "quic/library_log.hpp"

#include <fmt/format.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <arpa/inet.h>

#include <cstdlib>

namespace tarnwell::quic {

namespace {

// QUIC needs TLS 1.3 without the middlebox compatibility mode; the AEADs are the ones QUIC defines.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";

core::Error tls_error(std::string_view call, int rc) {
  // gnutls_strerror turns the negative return code into text.
  return core::Error(fmt::format("{} failed: {}", call, gnutls_strerror(rc)));
}

// Whether the server's own certificate names itself as its issuer, signed by its own key.
bool peer_is_self_signed(gnutls_session_t session) {
  unsigned count = 0;
  // Only the leaf, chain[0], is examined; no peer chain means not self-signed.
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
  if (chain == nullptr || count == 0) return false;
  gnutls_x509_crt_t leaf = nullptr;
  if (gnutls_x509_crt_init(&leaf) < 0) return false;
  bool self_signed = false;
  if (gnutls_x509_crt_import(leaf, &chain[0], GNUTLS_X509_FMT_DER) >= 0) {
    unsigned verify_status = 0;
    // Self-signed here means the issuer equals the subject and the leaf verifies against itself as
    // the only trusted certificate with no signature failure. Other status bits, such as expiry,
    // do not count.
    self_signed = gnutls_x509_crt_check_issuer(leaf, leaf) == 1 &&
                  gnutls_x509_crt_verify(leaf, &leaf, 1, 0, &verify_status) >= 0 &&
                  (verify_status & GNUTLS_CERT_SIGNATURE_FAILURE) == 0;
  }
  // The leaf is freed on every path past init, whether or not the import succeeded.
  gnutls_x509_crt_deinit(leaf);
  return self_signed;
}

}  // namespace

std::optional<std::string> trust_file_from_environment() {
  const char* file = std::getenv("SSL_CERT_FILE");
  // An empty variable counts as unset.
  if (!file || !*file) return std::nullopt;
  return std::string(file);
}

bool is_ip_address(std::string_view name) {
  // inet_pton needs a NUL-terminated string, hence the copy; a match in either address family
  // counts.
  const std::string text(name);
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

bool is_valid_dns_name(std::string_view name) {
  // The 253 limit is checked before a trailing root dot is dropped.
  if (name.empty() || name.size() > 253) return false;
  if (name.back() == '.') name.remove_suffix(1);
  std::size_t label = 0;
  // i runs one past the end so the last label is checked like the others.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      // Each label has 1 to 63 characters and neither starts nor ends with a hyphen. "a-.com"
      // fails at i = 2 on name[1]. "-a.com" fails at i = 2 on name[0], since label is 2. "a..b"
      // fails on its empty label.
      if (label == 0 || label > 63) return false;
      if (name[i - 1] == '-' || name[i - label] == '-') return false;
      label = 0;
      continue;
    }
    const char c = name[i];
    // Letters, digits, hyphen and underscore only.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
    ++label;
  }
  return true;
}

TlsSession::TlsSession(TlsSession&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      own_credentials_(std::exchange(other.own_credentials_, nullptr)),
      verify_name_(std::move(other.verify_name_)) {}

TlsSession& TlsSession::operator=(TlsSession&& other) noexcept {
  if (this != &other) {
    // The old handles end up in taken and are freed by its destructor.
    TlsSession taken(std::move(other));
    std::swap(session_, taken.session_);
    std::swap(own_credentials_, taken.own_credentials_);
    std::swap(verify_name_, taken.verify_name_);
  }
  return *this;
}

TlsSession::~TlsSession() {
  // The session goes before the credentials it was given.
  if (session_) gnutls_deinit(session_);
  if (own_credentials_) gnutls_certificate_free_credentials(own_credentials_);
  verify_name_.reset();
  session_ = nullptr;
  own_credentials_ = nullptr;
}

std::string TlsSession::selected_alpn() const {
  if (!session_) return {};
  gnutls_datum_t proto{};
  // No session, or no negotiated protocol, gives an empty string.
  if (gnutls_alpn_get_selected_protocol(session_, &proto) != 0) return {};
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

std::optional<std::string> TlsSession::verification_failure() const {
  if (!session_) return std::nullopt;
  const unsigned status = gnutls_session_get_verify_cert_status(session_);
  // Status 0 means no verification failure was recorded.
  if (status == 0) return std::nullopt;
  gnutls_datum_t out{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) < 0) {
    // If GnuTLS cannot word the status, its bits are given in hex.
    return fmt::format("certificate verification failed (status {:#x})", status);
  }
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  // The printed text was allocated by GnuTLS and is freed once copied.
  gnutls_free(out.data);
  // GnuTLS words a self-signed certificate as any of an unknown issuer; say which it is.
  if ((status & GNUTLS_CERT_SIGNER_NOT_FOUND) != 0 && peer_is_self_signed(session_)) {
    // The note goes before the sentence's closing period: "The certificate issuer is unknown (the
    // certificate is self-signed)."
    const std::string unknown = "The certificate issuer is unknown.";
    if (const auto at = text.find(unknown); at != std::string::npos)
      text.insert(at + unknown.size() - 1, " (the certificate is self-signed)");
  }
  return text;
}

core::Result<TlsSession> make_client_tls(std::string_view server_name, std::string_view alpn,
                                         const ClientTrust& trust, void* conn_ref) {
  // An IP address skips the DNS name check and, below, SNI.
  const bool ip = is_ip_address(server_name);
  if (!ip && !is_valid_dns_name(server_name))
    return core::Error(fmt::format("invalid server name: \"{}\"", server_name));

  TlsSession tls;
  // These credentials belong to the session and are freed with it, including when a later step
  // returns early.
  int rc = gnutls_certificate_allocate_credentials(&tls.own_credentials_);
  if (rc < 0) return tls_error("gnutls_certificate_allocate_credentials", rc);

  // Trust comes from the configured CA file, else SSL_CERT_FILE, else the system store.
  std::optional<std::string> file;
  if (trust.ca_file) file = trust.ca_file->string();
  else file = trust_file_from_environment();
  if (file) {
    rc = gnutls_certificate_set_x509_trust_file(tls.own_credentials_, file->c_str(),
                                                GNUTLS_X509_FMT_PEM);
    if (rc < 0)
      return core::Error(
          fmt::format("cannot load trusted certificates from {}: {}", *file, gnutls_strerror(rc)));
    // A non-negative result counts the certificates loaded, so zero means the file held none.
    if (rc == 0) return core::Error(fmt::format("no certificates found in {}", *file));
  } else {
    rc = gnutls_certificate_set_x509_system_trust(tls.own_credentials_);
    if (rc < 0) return tls_error("gnutls_certificate_set_x509_system_trust", rc);
  }

  apply_gnutls_log_level();
  // Early data is enabled, and GNUTLS_NO_END_OF_EARLY_DATA leaves out the EndOfEarlyData message,
  // which QUIC does not use.
  rc = gnutls_init(&tls.session_,
                   GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rc < 0) return tls_error("gnutls_init", rc);
  const char* err_pos = nullptr;
  rc = gnutls_priority_set_direct(tls.session_, kPriority, &err_pos);
  if (rc < 0) return tls_error("gnutls_priority_set_direct", rc);
  rc = gnutls_credentials_set(tls.session_, GNUTLS_CRD_CERTIFICATE, tls.own_credentials_);
  if (rc < 0) return tls_error("gnutls_credentials_set", rc);
  // The connection reference becomes the session's user pointer, which ngtcp2's GnuTLS glue reads
  // back in its callbacks.
  gnutls_session_set_ptr(tls.session_, conn_ref);
  if (ngtcp2_crypto_gnutls_configure_client_session(tls.session_) != 0) {
    return core::Error("ngtcp2_crypto_gnutls_configure_client_session failed");
  }
  // The datum type is not const-qualified, hence the cast.
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                       static_cast<unsigned>(alpn.size())};
  // A single mandatory protocol: if none is negotiated, the handshake fails.
  rc = gnutls_alpn_set_protocols(tls.session_, &proto, 1, GNUTLS_ALPN_MANDATORY);
  if (rc < 0) return tls_error("gnutls_alpn_set_protocols", rc);
  // The name lives on the heap so its address stays fixed when the TlsSession moves, and the
  // pointer handed to GnuTLS below keeps pointing at it.
  tls.verify_name_ = std::make_unique<std::string>(server_name);
  const std::string& name = *tls.verify_name_;
  if (!ip) {
    // SNI carries host names only, never addresses.
    rc = gnutls_server_name_set(tls.session_, GNUTLS_NAME_DNS, name.data(), name.size());
    if (rc < 0) return tls_error("gnutls_server_name_set", rc);
  }
  // Without this GnuTLS verifies nothing: chain against the trusted roots, and the name (an IP
  // address text is matched against the certificate's IP addresses).
  gnutls_session_set_verify_cert(tls.session_, name.c_str(), 0);
  return tls;
}

core::Result<std::shared_ptr<TlsServerContext>> TlsServerContext::create(
    const std::string& cert_pem, const std::string& key_pem, std::vector<std::string> alpns) {
  // If a later step fails, the context's destructor frees the allocated credentials.
  std::shared_ptr<TlsServerContext> ctx(new TlsServerContext());
  int rc = gnutls_certificate_allocate_credentials(&ctx->credentials_);
  if (rc < 0) return tls_error("gnutls_certificate_allocate_credentials", rc);
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(cert_pem.data())),
                      static_cast<unsigned>(cert_pem.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(key_pem.data())),
                     static_cast<unsigned>(key_pem.size())};
  // Loads the PEM certificate chain and key from memory.
  rc = gnutls_certificate_set_x509_key_mem(ctx->credentials_, &cert, &key, GNUTLS_X509_FMT_PEM);
  if (rc < 0) return tls_error("gnutls_certificate_set_x509_key_mem", rc);
  ctx->alpns_ = std::move(alpns);
  return ctx;
}

TlsServerContext::~TlsServerContext() {
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

core::Result<TlsSession> TlsServerContext::make_session(void* conn_ref) const {
  // own_credentials_ stays null because the session borrows the context's credentials, so its
  // destructor leaves them alone.
  TlsSession tls;
  apply_gnutls_log_level();
  int rc = gnutls_init(&tls.session_,
                       GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rc < 0) return tls_error("gnutls_init", rc);
  const char* err_pos = nullptr;
  rc = gnutls_priority_set_direct(tls.session_, kPriority, &err_pos);
  if (rc < 0) return tls_error("gnutls_priority_set_direct", rc);
  rc = gnutls_credentials_set(tls.session_, GNUTLS_CRD_CERTIFICATE, credentials_);
  if (rc < 0) return tls_error("gnutls_credentials_set", rc);
  gnutls_session_set_ptr(tls.session_, conn_ref);
  if (ngtcp2_crypto_gnutls_configure_server_session(tls.session_) != 0) {
    return core::Error("ngtcp2_crypto_gnutls_configure_server_session failed");
  }
  // Every configured ALPN id is offered, marked mandatory as on the client.
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpns_) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                      static_cast<unsigned>(a.size())});
  }
  rc = gnutls_alpn_set_protocols(tls.session_, protos.data(), static_cast<unsigned>(protos.size()),
                                 GNUTLS_ALPN_MANDATORY);
  if (rc < 0) return tls_error("gnutls_alpn_set_protocols", rc);
  return tls;
}

}  // namespace tarnwell::quic
