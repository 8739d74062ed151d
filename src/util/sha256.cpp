#include "util/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <utility>

#include "util/hex.h"

namespace util {

// EVP failures happen only when OpenSSL itself is unusable (allocation,
// missing provider); there is no meaningful way on from there.
struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
};

namespace {

// Fetched once: the implicit fetch of EVP_sha256() on every init costs more
// than hashing a small file, and hashing threads contend on its lock.
const EVP_MD* sha256_method() {
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

void init(EVP_MD_CTX* md) {
  if (EVP_DigestInit_ex(md, sha256_method(), nullptr) != 1) std::abort();
}

}  // namespace

Sha256::Sha256() : ctx_(new Ctx) {
  ctx_->md = EVP_MD_CTX_new();
  if (ctx_->md == nullptr) std::abort();
  init(ctx_->md);
}

Sha256::~Sha256() {
  if (ctx_ != nullptr) {
    EVP_MD_CTX_free(ctx_->md);
    delete ctx_;
  }
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    if (ctx_ != nullptr) {
      EVP_MD_CTX_free(ctx_->md);
      delete ctx_;
    }
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::update(std::string_view bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) != 1) std::abort();
}

std::array<uint8_t, 32> Sha256::final_bytes() {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->md, out.data(), &len) != 1 || len != out.size()) std::abort();
  init(ctx_->md);
  return out;
}

std::string Sha256::final_hex() {
  auto digest = final_bytes();
  std::string text;
  hex_lower(digest, text);
  return text;
}

std::array<uint8_t, 32> sha256_bytes(std::string_view bytes) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, sha256_method(), nullptr) != 1) std::abort();
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  std::string text;
  hex_lower(sha256_bytes(bytes), text);
  return text;
}

}  // namespace util
