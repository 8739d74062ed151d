// minisign signatures (Ed25519; the legacy form over the raw bytes and the
// pre-hashed form over their BLAKE2b-512 digest) checked with OpenSSL. A
// signature file is four lines: an untrusted comment, the signature (algorithm,
// key id, 64 bytes), the trusted comment and the global signature over the
// signature bytes followed by the trusted comment. The global signature is
// always checked: without it the trusted comment could be swapped freely.
// Inputs are untrusted: sizes are bounded and every malformed part is refused.
// Pure functions, thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// The key line of a public-key file (base64 of "Ed", the key id and the key).
Result<MinisignPublicKey> parse_minisign_key_line(std::string_view line);
// The text of a public-key file: an optional "untrusted comment: " line and
// the key line.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);
// The base64 encoding of a public-key file's text (as the build setting holds it).
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_text);

// The key id as minisign prints it: 16 upper-case hex digits, last byte first.
std::string minisign_key_id_text(const std::array<uint8_t, 8>& key_id);

struct MinisignSignature {
  bool prehashed = false;  // "ED": over BLAKE2b-512 of the data; "Ed": over the data
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// The text of a signature file (at most 8 KiB; "\n" or "\r\n" line ends).
Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// Checks `signature` over `data` with `key`: the key ids match, the signature
// holds, the global signature over the trusted comment holds. Answers the
// trusted comment. Errors: invalid (malformed), refused (a check failed).
Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature_file_text,
                                    std::string_view data);

}  // namespace util
