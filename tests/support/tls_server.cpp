/*
 * Makes a throwaway CA and server certificate with OpenSSL, serves HTTPS on loopback with them and
 * streams response bodies in pieces. The constructor writes the PEM files and hands certificate
 * and key to the httplib server; start() then sets the port that connect_to() puts into its
 * entries, so it has to come first. Handlers block in pause() or wait_release(), which share mu_
 * and cv_ with stop() and release_held(). stop() raises its flag before it joins the thread, so
 * that waiting handlers wake up and let it end.
 */
#include "support/tls_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "support/body_server.h"
#include "support/loopback_listen.h"

namespace testsupport {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives OpenSSL both certificates to derive values from: "hash" uses the subject's
  // public key, "keyid:always" the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy (at the end, for -1), so the original still has to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Without an issuer the certificate is self-signed: it names itself as issuer and is signed with
// its own key.
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca,
               const std::string& alt_names = {}) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // X.509 versions count from zero, so 2 means v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // The subject name must be filled in by now, because a self-signed certificate copies its issuer
  // name from it.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificate's authority key identifier is taken from this extension, so the CA
    // has to carry it.
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, alt_names.c_str());
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last, as the signature covers all the fields and extensions set above.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

// Writes the certificate if there is one, otherwise the key, unencrypted. The file is closed
// before the result is checked, so a throw leaves no open handle.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open");
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "PEM write");
}

constexpr int kWaitLimitMs = 10000;

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& dir,
                                        const std::vector<std::string>& dns_names) {
  std::string alt_names;
  for (const auto& name : dns_names) alt_names += "DNS:" + name + ",";
  alt_names += "IP:127.0.0.1";
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  check(ca_key && server_key, "EVP_EC_gen");
  Cert ca = make_cert(ca_key.get(), "MAVREN test CA", nullptr, nullptr, 1, true);
  Cert server = make_cert(server_key.get(), dns_names.empty() ? "localhost" : dns_names.front().c_str(),
                          ca.get(), ca_key.get(), 2, false, alt_names);
  TestCertificates out{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
  write_pem(out.ca_file, ca.get(), nullptr);
  write_pem(out.cert_file, server.get(), nullptr);
  write_pem(out.key_file, nullptr, server_key.get());
  return out;
}

// dir_ is declared before certs_, so the folder exists when the certificates are written into it.
TlsTestServer::TlsTestServer(const std::vector<std::string>& cert_names,
                             std::vector<std::string> routed_hosts)
    : routed_hosts_(std::move(routed_hosts)), certs_(make_test_certificates(dir_.path(), cert_names)) {
  server_ = std::make_unique<httplib::SSLServer>(certs_.cert_file.c_str(), certs_.key_file.c_str());
}

TlsTestServer::~TlsTestServer() {
  stop();
}

bool TlsTestServer::start() {
  port_ = listen_on_loopback(*server_, thread_);
  return port_ > 0;
}

void TlsTestServer::stop() {
  {
    // Changing the flag under the lock keeps a waiter from testing it and then missing the
    // notification.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // After a first stop() the thread is no longer joinable, so the destructor's call skips this
  // block.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::vector<std::string> TlsTestServer::connect_to() const {
  std::vector<std::string> out;
  for (const auto& host : routed_hosts_) out.push_back(host + ":443:127.0.0.1:" + std::to_string(port_));
  return out;
}

void TlsTestServer::release_held() {
  {
    std::lock_guard lock(mu_);
    // Nothing sets this back to false, so one call also lets later holds pass.
    released_ = true;
  }
  cv_.notify_all();
}

bool TlsTestServer::pause(int ms) {
  std::unique_lock lock(mu_);
  // wait_for returns the predicate's value: false after the full time, true as soon as the server
  // is stopping.
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

bool TlsTestServer::wait_release() {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::milliseconds(kWaitLimitMs), [this] { return stopping_ || released_; });
  return released_ && !stopping_;
}

void TlsTestServer::stream(httplib::Response& res, StreamedBody body) {
  // httplib calls the provider after stream() has returned, so body and progress live in shared
  // pointers, which copies of the lambda have in common.
  auto shared = std::make_shared<StreamedBody>(std::move(body));
  const uint64_t size = shared->size();
  auto sent = std::make_shared<uint64_t>(0);
  auto held = std::make_shared<bool>(shared->hold_after.has_value());
  // One piece per call, with the gap before every piece but the first.
  auto provider = [this, shared, sent, held, size](httplib::DataSink& sink) {
    // The mark is cleared before the wait, so a body is held only once; a hold_after of 0 holds it
    // before the first byte.
    if (*held && *sent >= *shared->hold_after) {
      *held = false;
      if (!wait_release()) return false;
    }
    if (*sent > 0 && shared->gap_ms > 0 && !pause(shared->gap_ms)) return false;
    if (*sent < size) {
      // While a hold is ahead, the piece ends at the hold point: with hold_after 100000 and pieces
      // of 65536, the second piece has 34464 bytes.
      uint64_t limit = *held ? std::max<uint64_t>(*shared->hold_after, *sent + 1) : size;
      size_t n = static_cast<size_t>(std::min<uint64_t>({shared->piece, size - *sent, limit - *sent}));
      if (shared->pattern_size) {
        std::string piece(n, '\0');
        pattern_bytes(*sent, piece.data(), n);
        if (!sink.write(piece.data(), n)) return false;
      } else if (!sink.write(shared->bytes.data() + *sent, n)) {
        return false;
      }
      *sent += n;
    }
    if (*sent >= size) {
      if (shared->announced && *shared->announced > size) return false;
      // A chunked body has no length to end it, so done() must send the final chunk.
      if (shared->chunked) sink.done();
    }
    return true;
  };
  if (shared->chunked) {
    res.set_chunked_content_provider(shared->content_type,
                                     [provider](size_t, httplib::DataSink& sink) { return provider(sink); });
  } else {
    res.set_content_provider(static_cast<size_t>(shared->announced.value_or(size)), shared->content_type,
                             [provider](size_t, size_t, httplib::DataSink& sink) { return provider(sink); });
  }
}

}  // namespace testsupport
