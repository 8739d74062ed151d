// Test signing keys and minisign signature files made with OpenSSL, for the
// cases Debian's `minisign` tool will not make: another key id, a trusted
// comment swapped after signing, a signature over other bytes. Also runs the
// `minisign` tool itself (a real child process) for the well-formed cases.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

class TestSigningKey {
 public:
  // A fresh Ed25519 key with a random key id.
  static TestSigningKey generate();
  // The text of its public-key file and that text in base64 (the build setting's form).
  std::string public_key_file() const;
  std::string public_key_base64() const;
  const std::array<uint8_t, 8>& key_id() const { return key_id_; }

  struct SignOptions {
    bool prehashed = true;
    std::string trusted_comment = "timestamp:1700000000\tfile:package";
    // Written into the file instead of the real key id.
    std::optional<std::array<uint8_t, 8>> claimed_key_id;
    // The global signature is made over this comment while `trusted_comment`
    // is written (a comment changed after signing).
    std::optional<std::string> globally_signed_comment;
  };
  // The text of a signature file over `data`.
  std::string sign(std::string_view data, const SignOptions& options) const;
  std::string sign(std::string_view data) const { return sign(data, SignOptions{}); }

 private:
  std::array<uint8_t, 8> key_id_{};
  std::array<uint8_t, 32> secret_{};
  std::array<uint8_t, 32> public_{};
};

// A key pair made by `minisign -G` in `dir` (no password).
struct MinisignToolKey {
  std::filesystem::path public_file, secret_file;
  std::string public_key_base64() const;  // of the public-key file's text
};
MinisignToolKey minisign_tool_generate(const std::filesystem::path& dir);
// `minisign -S` (legacy: -l) over `file` with a trusted comment; the signature file's text.
std::string minisign_tool_sign(const MinisignToolKey& key, const std::filesystem::path& file,
                               const std::string& trusted_comment, bool legacy);

}  // namespace testsupport
