/*
 * Parses minisign public keys and signature files, and checks a signature over data held in memory
 * with OpenSSL. Files are split into lines, the base64 lines decoded, and the bytes cut at fixed
 * offsets into algorithm, key id and payload. verify_minisign compares the key ids, then checks
 * the signature over the data, then the global signature over the trusted comment, and returns
 * that comment only when both hold.
 */
#include "util/minisign.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "util/base64.h"

namespace util {
namespace {

constexpr size_t kMaxSignatureFile = 8 * 1024;
constexpr size_t kMaxPublicKeyFile = 4 * 1024;
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Gives parse faults one common sentence and puts the particular cause in the detail, for the log.
std::unexpected<Error> malformed(std::string what) {
  return fail(ErrorCode::invalid, "The signature is malformed.", std::move(what));
}

// Splits on "\n", dropping one "\r" before each; a final line end is optional.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b";
  // "a\n\n" gives "a" and an empty line, which counts where callers check the number of lines.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Tabs pass. The unsigned type matters: as signed chars, the bytes of non-ASCII UTF-8 would be
// negative and count as control characters.
bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 && c != '\t') return true;
  return false;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// `sig` must point at 64 bytes. Ed25519 takes no separate digest, so the digest argument is null
// and the message goes in with one call. A failed set-up answers false, just as a signature that
// does not match.
bool ed25519_verify(const std::array<uint8_t, 32>& key, const uint8_t* sig, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  const EVP_MD* md = EVP_blake2b512();
  if (!ctx || !md || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return std::nullopt;
  // In pieces: a package may be large, and EVP takes size_t anyway.
  constexpr size_t kPiece = 1 << 20;
  // Data of 2.5 MiB goes in as three pieces. Empty data skips the loop and still gets a valid
  // digest, that of the empty message.
  for (size_t at = 0; at < data.size(); at += kPiece) {
    auto piece = data.substr(at, kPiece);
    if (EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) != 1) return std::nullopt;
  }
  unsigned char out[64];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1 || len != 64) return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), 64);
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_key_line(std::string_view line) {
  auto raw = base64_decode(line);
  if (!raw) return malformed("the public key is not base64");
  // The layout is 2 bytes of algorithm, 8 of key id and 32 of key, 42 in all. The check must
  // precede the copies below, which read at fixed offsets.
  if (raw->size() != 42)
    return malformed("the public key has " + std::to_string(raw->size()) + " bytes, not 42");
  if (raw->compare(0, 2, "Ed") != 0) return malformed("the public key is not an Ed25519 key");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  if (file_text.size() > kMaxPublicKeyFile) return malformed("the public key file is too long");
  auto lines = split_lines(file_text);
  // Two lines need the comment prefix on the first; a lone line is taken as the key itself.
  if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) return parse_minisign_key_line(lines[1]);
  if (lines.size() == 1) return parse_minisign_key_line(lines[0]);
  return malformed("a public key file is an untrusted comment line and a key line");
}

// Takes a whole key file wrapped in base64 once more, so the key line inside is decoded a second
// time. The result holds copies, so the local text may go.
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_text) {
  auto text = base64_decode(base64_text);
  if (!text) return malformed("the public key is not base64");
  return parse_minisign_public_key(*text);
}

// Writes the last byte first, reading the id as a little-endian number: the bytes 01 02 03 04 05
// 06 07 08 give "0807060504030201".
std::string minisign_key_id_text(const std::array<uint8_t, 8>& key_id) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = key_id.size(); i-- > 0;) {
    out.push_back(digits[key_id[i] >> 4]);
    out.push_back(digits[key_id[i] & 0x0f]);
  }
  return out;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
  if (file_text.size() > kMaxSignatureFile) return malformed("the signature file is too long");
  auto lines = split_lines(file_text);
  if (lines.size() != 4)
    return malformed("a signature file has four lines, not " + std::to_string(lines.size()));
  if (!lines[0].starts_with(kUntrusted)) return malformed("the first line is not an untrusted comment");
  if (!lines[2].starts_with(kTrusted)) return malformed("the third line is not a trusted comment");
  auto sig = base64_decode(lines[1]);
  if (!sig) return malformed("the signature line is not base64");
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
  if (sig->size() != 74)
    return malformed("the signature has " + std::to_string(sig->size()) + " bytes, not 74");
  MinisignSignature out;
  // The case of the second letter decides what was signed: "ED" means the BLAKE2b-512 digest of
  // the data, "Ed" the data itself.
  if (sig->compare(0, 2, "ED") == 0) {
    out.prehashed = true;
  } else if (sig->compare(0, 2, "Ed") == 0) {
    out.prehashed = false;
  } else {
    return malformed("unknown signature algorithm");
  }
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  if (has_control(out.trusted_comment)) return malformed("the trusted comment holds a control character");
  auto global = base64_decode(lines[3]);
  if (!global) return malformed("the global signature is not base64");
  if (global->size() != 64) return malformed("the global signature is not 64 bytes");
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature_file_text,
                                    std::string_view data) {
  auto sig = MAVREN_TRY(parse_minisign_signature(signature_file_text));
  // Compared before the costlier checks, so that a wrong key is reported as such and not as data
  // that does not match.
  if (sig.key_id != key.key_id)
    return fail(ErrorCode::refused, "The signature was made with another key.",
                "signed with key " + minisign_key_id_text(sig.key_id) + ", expected " +
                    minisign_key_id_text(key.key_id));
  bool holds = false;
  if (sig.prehashed) {
    auto digest = blake2b512(data);
    if (!digest)
      return fail(ErrorCode::failed, "The signature could not be checked.", "BLAKE2b-512 unavailable");
    holds = ed25519_verify(key.key, sig.signature.data(), *digest);
  } else {
    holds = ed25519_verify(key.key, sig.signature.data(), data);
  }
  if (!holds) return fail(ErrorCode::refused, "The signature does not match the data.");
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // "trusted comment: " prefix. This ties the comment to this signature: one copied from another
  // file fails here. The explicit length keeps zero bytes in the signature.
  std::string global_message(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global_message += sig.trusted_comment;
  if (!ed25519_verify(key.key, sig.global_signature.data(), global_message))
    return fail(ErrorCode::refused, "The signature's trusted comment does not match.");
  return sig.trusted_comment;
}

}  // namespace util
