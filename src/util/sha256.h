// SHA-256 over OpenSSL's EVP interface: one-shot helpers and a streaming hasher
// for data that arrives in pieces (files, downloads). A Sha256 object belongs
// to one thread at a time; the free functions are thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace util {

// The digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// The raw 32-byte digest of `bytes`.
std::array<uint8_t, 32> sha256_bytes(std::string_view bytes);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given since construction or the last final_*();
  // the hasher then starts over, empty.
  std::string final_hex();
  std::array<uint8_t, 32> final_bytes();

 private:
  struct Ctx;
  Ctx* ctx_;
};

}  // namespace util
