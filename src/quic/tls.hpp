// TLS 1.3 for the QUIC connections (GnuTLS): the client's trust and verification, the server's
// certificate, and the texts of handshake failures.
#pragma once

#include "core/result.hpp"
#include "quic/client_trust.hpp"

#include <gnutls/gnutls.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::quic {

// Where the client's trusted roots come from when no CA file is given: the file named by
// SSL_CERT_FILE when that is set, else the platform's trust store.
std::optional<std::string> trust_file_from_environment();

// One GnuTLS session and its credentials; freed together.
class TlsSession {
 public:
  TlsSession() = default;
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  TlsSession(TlsSession&& other) noexcept;
  TlsSession& operator=(TlsSession&& other) noexcept;
  ~TlsSession();

  gnutls_session_t get() const { return session_; }

  // The application protocol the handshake agreed on (empty before that).
  std::string selected_alpn() const;

  // Why certificate verification failed, or nothing when it did not (client side).
  std::optional<std::string> verification_failure() const;

 private:
  friend core::Result<TlsSession> make_client_tls(std::string_view, std::string_view,
                                                  const ClientTrust&, void*);
  friend class TlsServerContext;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t own_credentials_ =
      nullptr;                                // the client's; a server shares its context's
  std::unique_ptr<std::string> verify_name_;  // GnuTLS keeps a pointer to it for the session's life
};

// A client session for QUIC: TLS 1.3 only, one ALPN id (mandatory), the server chain verified
// against the trusted roots and `server_name` (host name or IP address). `conn_ref` is the
// ngtcp2_crypto_conn_ref that the crypto callbacks reach through the session pointer.
core::Result<TlsSession> make_client_tls(std::string_view server_name, std::string_view alpn,
                                         const ClientTrust& trust, void* conn_ref);

// The server side: one certificate and key for every connection, and the ALPN ids it accepts.
class TlsServerContext {
 public:
  static core::Result<std::shared_ptr<TlsServerContext>> create(const std::string& cert_pem,
                                                                const std::string& key_pem,
                                                                std::vector<std::string> alpns);
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;
  ~TlsServerContext();

  core::Result<TlsSession> make_session(void* conn_ref) const;

 private:
  TlsServerContext() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  std::vector<std::string> alpns_;
};

// True when `name` is an IPv4 or IPv6 address text.
bool is_ip_address(std::string_view name);

// True when `name` can be used as a DNS name for verification and SNI.
bool is_valid_dns_name(std::string_view name);

}  // namespace tarnwell::quic
