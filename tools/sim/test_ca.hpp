// A throw-away certificate authority for tests: made fresh at test time, never stored in the repo.
#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace tarnwell::sim {

struct TestPki {
  std::string ca_cert_pem;      // the CA certificate, to be trusted by the client under test
  std::string server_cert_pem;  // a server certificate issued by that CA
  std::string server_key_pem;   // its private key (PKCS#8, unencrypted)
};

// How the server certificate is made: the refusals a client's verification must tell apart.
struct ServerCertificateOptions {
  enum class Validity { Current, Expired, NotYetValid };
  Validity validity = Validity::Current;
  bool self_signed = false;  // signed by its own key, issued by no CA (the CA is still made)
};

// A new CA and a server certificate valid for the given DNS names and IP addresses.
core::Result<TestPki> make_test_pki(const std::vector<std::string>& dns_names,
                                    const std::vector<std::string>& ip_addresses,
                                    const ServerCertificateOptions& options = {});

struct TestPkiFiles {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};

// Writes ca.pem, cert.pem and key.pem into `dir` (created when missing).
core::Result<TestPkiFiles> write_test_pki(const TestPki& pki, const std::filesystem::path& dir);

}  // namespace tarnwell::sim
