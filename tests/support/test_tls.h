// A certificate authority made at test time, for loopback HTTPS servers that the code under test
// must trust through its "--ca-file" (never by turning verification off).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// Writes into `dir`: "ca.pem" (a self-signed authority), "server.pem" and "server.key" (a server
// certificate signed by it whose subject alternative names are `dns_names` and `ip_addresses`),
// and "other-ca.pem" (an unrelated authority, for refusals). Fails the test on any error.
struct TestCertificates {
  std::filesystem::path ca_file;
  std::filesystem::path other_ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};
TestCertificates make_test_certificates(const std::filesystem::path& dir,
                                        const std::vector<std::string>& dns_names = {"localhost"},
                                        const std::vector<std::string>& ip_addresses = {
                                            "127.0.0.1"});

}  // namespace testsupport
