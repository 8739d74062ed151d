// minisign keys and signatures: the key line, the public-key file and its
// base64 form (the build setting), canonical base64, the signature file and
// the check. Properties: base64 that decodes encodes back to the same text;
// a key that reads writes back to a key line that reads the same; a
// signature that verifies carries the key's id. The seeds hold a key line
// and a signature file over "data" made with it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "util/base64.h"
#include "util/minisign.h"

namespace {

std::string key_line(const util::MinisignPublicKey& key) {
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size());
  raw.append(reinterpret_cast<const char*>(key.key.data()), key.key.size());
  return util::base64_encode(raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto decoded = util::base64_decode(text))
    if (util::base64_encode(*decoded) != text) __builtin_trap();

  // The first line as a key, the rest as a signature file over the bytes "data".
  fuzz::Parts parts(data, size);
  const std::string_view first = parts.next();
  for (auto key : {util::parse_minisign_key_line(first), util::parse_minisign_public_key(text),
                   util::decode_minisign_public_key(first)}) {
    if (!key) continue;
    auto again = util::parse_minisign_key_line(key_line(*key));
    if (!again || again->key_id != key->key_id || again->key != key->key) __builtin_trap();
    if (util::minisign_key_id_text(key->key_id).size() != 16) __builtin_trap();
  }
  if (auto signature = util::parse_minisign_signature(parts.rest())) {
    if (signature->trusted_comment.find('\n') != std::string::npos) __builtin_trap();
  }
  if (auto key = util::parse_minisign_key_line(first)) {
    if (auto comment = util::verify_minisign(*key, parts.rest(), "data")) {
      auto signature = util::parse_minisign_signature(parts.rest());
      if (!signature || signature->key_id != key->key_id) __builtin_trap();
    }
  }
  return 0;
}
