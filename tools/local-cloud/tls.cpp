/*
 * Builds a fresh CA and one server certificate signed by it with OpenSSL, and turns them into what
 * a TLS server and its clients need. make_test_pki assembles both certificates through the
 * file-local helpers and returns them as PEM text in a TestPki. server_context and
 * spki_sha256_base64 work from that text alone, so either can be called first or left out, and
 * write_file depends on none of them. A failed step in the helpers throws through check, and
 * nothing is kept between calls.
 */
#include "tls.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace zp::local_cloud {

namespace {

// BIO_free_all fits this signature because it returns void, where BIO_free returns int. unique_ptr
// skips the call for null, so a failed allocation can be stored first and checked afterwards.
template <typename T, void (*Free)(T *)>
struct Deleter {
  void operator()(T *p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char *what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what + " failed");
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// `value` is in OpenSSL's configuration syntax. "hash" reads the public key of `cert` and "keyid"
// reads the key identifier of `issuer`, both through ctx, so those must be set before the call.
void add_ext(X509 *cert, X509 *issuer, int nid, const std::string &value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "certificate extension");
  const int added = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is still ours. It is freed before the check so that a
  // throw does not leak it.
  X509_EXTENSION_free(ext);
  check(added == 1, "adding an extension");
}

// A null `issuer` makes the certificate name itself as issuer. The result is unsigned: the caller
// adds the extensions and signs last, because the signature covers them.
Cert new_cert(EVP_PKEY *key, const char *common_name, X509 *issuer) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(cert.get(), 2) == 1, "version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the serial within 16 bytes in DER, which would otherwise put a zero
  // byte in front to keep the number positive.
  serial[0] &= 0x7F;
  BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
  check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr, "serial");
  BN_free(bn);
  // An hour of slack both ways for clocks that disagree.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "validity");
  // The offset is in seconds from now: 172800, two days.
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600) != nullptr, "validity");
  X509_NAME *name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(common_name),
                                   -1, -1, 0) == 1,
        "subject");
  check(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer");
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  return cert;
}

std::string pem_of(X509 *cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM certificate");
  char *data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer, so the text is copied out before bio frees it.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY *key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted and can be read back without a password.
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM key");
  char *data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool is_ip(const std::string &name) {
  // 16 bytes hold an IPv6 address, the larger of the two forms.
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

TestPki make_test_pki(const std::vector<std::string> &names) {
  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "Zephane local cloud test CA", nullptr);
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The subject key identifier has to come before the authority one: the CA is its own issuer, and
  // "keyid:always" fails when the issuer has no identifier to copy.
  add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  add_ext(ca.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

  Key leaf_key = new_key();
  Cert leaf = new_cert(leaf_key.get(), names.empty() ? "local cloud" : names.front().c_str(), ca.get());
  std::string san;
  for (const auto &name : names) {
    if (!san.empty()) san += ',';
    san += (is_ip(name) ? "IP:" : "DNS:") + name;
  }
  add_ext(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_ext(leaf.get(), ca.get(), NID_subject_key_identifier, "hash");
  add_ext(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  if (!san.empty()) add_ext(leaf.get(), ca.get(), NID_subject_alt_name, san);
  // Signed with the CA's key, not the leaf's. The CA key is not returned, so this CA can sign
  // nothing more once the function ends.
  check(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0, "leaf signature");

  return TestPki{pem_of(ca.get()), pem_of(leaf.get()), pem_of(leaf_key.get())};
}

std::string spki_sha256_base64(const TestPki &pki) {
  Bio bio(BIO_new_mem_buf(pki.leaf_key_pem.data(), static_cast<int>(pki.leaf_key_pem.size())));
  check(bio != nullptr, "key buffer");
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "reading the key");
  unsigned char *der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free below. Only the
  // public half is encoded, although the PEM holds the private key.
  const int n = i2d_PUBKEY(key.get(), &der);
  check(n > 0, "encoding the public key");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(n), digest);
  OPENSSL_free(der);
  // Base64 turns every 3 bytes, or part of 3, into 4 characters: 32 bytes give 4 * 11 = 44, plus
  // one for the terminating NUL, which `length` does not count.
  unsigned char text[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char *>(text), static_cast<std::size_t>(length));
}

boost::asio::ssl::context server_context(const TestPki &pki) {
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_server);
  // Leaves TLS 1.2 and later. The chain loaded below is the leaf alone, so a client must already
  // have the CA.
  ctx.set_options(boost::asio::ssl::context::no_tlsv1 | boost::asio::ssl::context::no_tlsv1_1);
  ctx.use_certificate_chain(boost::asio::buffer(pki.leaf_cert_pem));
  ctx.use_private_key(boost::asio::buffer(pki.leaf_key_pem), boost::asio::ssl::context::pem);
  return ctx;
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so an error that shows only then, such as a full disk, is still
  // caught by the test below. A failed open is caught there too.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace zp::local_cloud
