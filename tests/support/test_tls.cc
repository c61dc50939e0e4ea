/*
 * Builds a throwaway certificate setup with OpenSSL: a self-signed authority, a server certificate
 * signed by it, and a second unrelated authority, all written as PEM files. The helpers report
 * errors by throwing, and make_test_certificates turns any throw into a test failure. The file
 * paths are fixed before any work starts, so the same struct comes back whether or not the files
 * were written. The unique_ptr aliases free every key and certificate on each exit path.
 */
#include "support/test_tls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace testsupport {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Throws instead of failing the test directly, so one catch in make_test_certificates handles
// errors from any depth.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

KeyPtr new_key() {
  // An elliptic-curve key on the NIST P-256 curve.
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Linking the issuer and subject in the context lets values such as "hash" be derived from their
  // keys.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext keeps its own copy, so the local extension is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate with no issuer; callers set the issuer and sign. Version 2 is
// the zero-based code for X.509 v3, which extensions need. It is valid from one hour before now
// until seven days after.
CertPtr new_cert(EVP_PKEY* key, const std::string& common_name, long serial) {
  CertPtr cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

CertPtr make_authority(EVP_PKEY* key, const std::string& common_name) {
  CertPtr ca = new_cert(key, common_name, 1);
  // Issuer equals subject, making the authority self-signed.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), key, EVP_sha256()) > 0, "authority signature");
  return ca;
}

void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open output");
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // The file is closed before the result is checked, so a write failure does not leave it open.
  std::fclose(f);
  check(ok, "write PEM");
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& dir,
                                        const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& ip_addresses) {
  TestCertificates out{dir / "ca.pem", dir / "other-ca.pem", dir / "server.pem",
                       dir / "server.key"};
  try {
    std::filesystem::create_directories(dir);
    KeyPtr ca_key = new_key();
    CertPtr ca = make_authority(ca_key.get(), "Quilldex Test Authority");

    KeyPtr server_key = new_key();
    CertPtr server = new_cert(server_key.get(), "quilldex test server", 2);
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    add_extension(server.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
    add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    std::string san;
    for (const auto& d : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    for (const auto& ip : ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
    if (!san.empty()) add_extension(server.get(), ca.get(), NID_subject_alt_name, san);
    // Signed with the authority's key, so clients that trust ca.pem accept it and clients that
    // trust other-ca.pem refuse it.
    check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "server signature");

    KeyPtr other_key = new_key();
    CertPtr other = make_authority(other_key.get(), "Unrelated Test Authority");

    write_pem(out.ca_file, ca.get(), nullptr);
    write_pem(out.other_ca_file, other.get(), nullptr);
    write_pem(out.cert_file, server.get(), nullptr);
    write_pem(out.key_file, nullptr, server_key.get());
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  return out;
}

}  // namespace testsupport
