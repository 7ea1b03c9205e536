// Whom a QUIC client trusts to sign the server's certificate.
#pragma once

#include <filesystem>
#include <optional>

namespace tarnwell::quic {

struct ClientTrust {
  // Tests only: trust exactly the CAs of this PEM file. Without it the file named by
  // SSL_CERT_FILE is trusted when that is set, else the platform's trust store.
  std::optional<std::filesystem::path> ca_file;
};

}  // namespace tarnwell::quic
