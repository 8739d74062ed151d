/*
 * Produces minisign keys and signatures in two ways. TestSigningKey builds the file texts itself
 * from raw Ed25519 and BLAKE2b operations, so that single fields can be made to disagree with each
 * other. The minisign_tool functions run the real program and read back the files it writes. In
 * both ways a failure throws std::runtime_error through check.
 */
#include "support/minisign_signer.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/process.h"
#include "util/base64.h"

namespace testsupport {
namespace {

// These deleters let unique_ptr release the OpenSSL objects when a check throws halfway through a
// function.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test signing: ") + what);
}

std::string ed25519_sign(const std::array<uint8_t, 32>& secret, std::string_view message) {
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size()));
  check(key != nullptr, "private key");
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 hashes internally; OpenSSL accepts it only through
  // the one-shot EVP_DigestSign, with the whole message at once.
  check(ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1, "sign init");
  unsigned char sig[64];
  size_t len = sizeof sig;
  check(EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1 &&
            len == 64,
        "sign");
  return std::string(reinterpret_cast<char*>(sig), 64);
}

std::string blake2b512(std::string_view data) {
  unsigned char out[64];
  unsigned int len = 0;
  check(EVP_Digest(data.data(), data.size(), out, &len, EVP_blake2b512(), nullptr) == 1 && len == 64,
        "blake2b");
  return std::string(reinterpret_cast<char*>(out), 64);
}

std::string key_id_hex(const std::array<uint8_t, 8>& id) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // The id is printed as a little-endian number, so the last byte comes first: bytes 01 02 03 04
  // 05 06 07 08 give "0807060504030201".
  for (size_t i = id.size(); i-- > 0;) {
    out.push_back(digits[id[i] >> 4]);
    out.push_back(digits[id[i] & 15]);
  }
  return out;
}

void run_minisign(const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.search_path = true;
  options.quiet_stdout = true;
  auto pid = platform::spawn_program("minisign", args, options);
  check(pid.has_value(), "minisign could not be started (scripts/setup installs it)");
  // The time limit keeps a hanging tool from blocking the test run; no result within 30 seconds
  // counts as a failure, like a nonzero exit code.
  auto exit = platform::wait_child_for(*pid, std::chrono::seconds(30));
  check(exit && exit->exit_code == 0, "minisign failed");
}

}  // namespace

TestSigningKey TestSigningKey::generate() {
  TestSigningKey k;
  check(RAND_bytes(k.key_id_.data(), 8) == 1 && RAND_bytes(k.secret_.data(), 32) == 1, "random");
  // The public half is derived from the random secret, so the two always belong together.
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, k.secret_.data(), k.secret_.size()));
  check(key != nullptr, "private key");
  size_t len = 32;
  check(EVP_PKEY_get_raw_public_key(key.get(), k.public_.data(), &len) == 1 && len == 32, "public key");
  return k;
}

std::string TestSigningKey::public_key_file() const {
  // The key line encodes 42 bytes: the two-letter algorithm tag, 8 of key id and 32 of public key.
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key_id_.data()), 8);
  raw.append(reinterpret_cast<const char*>(public_.data()), 32);
  return "untrusted comment: minisign public key " + key_id_hex(key_id_) + "\n" + util::base64_encode(raw) +
         "\n";
}

std::string TestSigningKey::public_key_base64() const {
  // The whole text is encoded, comment line included, so the key itself ends up in base64 twice.
  return util::base64_encode(public_key_file());
}

std::string TestSigningKey::sign(std::string_view data, const SignOptions& options) const {
  // When prehashed, the signature covers the 64-byte BLAKE2b digest instead of the data. The tag
  // below must agree, as it tells a verifier which to check: "ED" for the digest, "Ed" for the
  // data.
  std::string signature = ed25519_sign(secret_, options.prehashed ? blake2b512(data) : std::string(data));
  const auto& id = options.claimed_key_id ? *options.claimed_key_id : key_id_;
  std::string line = options.prehashed ? "ED" : "Ed";
  line.append(reinterpret_cast<const char*>(id.data()), 8);
  line += signature;
  // The global signature covers the 64 raw signature bytes followed by the comment, not the tag or
  // key id. A claimed key id therefore changes neither signature, while a differing
  // globally_signed_comment makes only this one fail to match the file.
  std::string global =
      ed25519_sign(secret_, signature + options.globally_signed_comment.value_or(options.trusted_comment));
  return "untrusted comment: signature from test key\n" + util::base64_encode(line) +
         "\ntrusted comment: " + options.trusted_comment + "\n" + util::base64_encode(global) + "\n";
}

std::string MinisignToolKey::public_key_base64() const {
  auto text = platform::read_file(public_file);
  check(text.has_value(), "read public key");
  return util::base64_encode(*text);
}

MinisignToolKey minisign_tool_generate(const std::filesystem::path& dir) {
  MinisignToolKey key{dir / "tool.pub", dir / "tool.key"};
  // -W makes a key without a password, so no prompt waits for input, and -f lets a repeated call
  // overwrite the pair in the same folder.
  run_minisign({"-G", "-f", "-W", "-p", key.public_file.string(), "-s", key.secret_file.string()});
  return key;
}

std::string minisign_tool_sign(const MinisignToolKey& key, const std::filesystem::path& file,
                               const std::string& trusted_comment, bool legacy) {
  // Legacy signatures get a suffix of their own, so both kinds can exist for one file without
  // overwriting each other.
  const auto sig = file.string() + (legacy ? ".legacy.minisig" : ".minisig");
  std::vector<std::string> args = {"-S", "-s", key.secret_file.string(), "-m", file.string(), "-x",
                                   sig,  "-t", trusted_comment};
  if (legacy) args.push_back("-l");
  run_minisign(args);
  auto text = platform::read_file(sig);
  check(text.has_value(), "read signature");
  return *text;
}

}  // namespace testsupport
