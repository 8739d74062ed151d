/*
 * Checks SHA-256 and base64 against published vectors and against each other's edge cases. Hashing
 * must give the same digest in one call and in pieces, and a hasher must be usable again once its
 * digest was taken. Base64 must round-trip all byte values, while its decoder accepts just the one
 * canonical spelling of each input. The URL form is checked for encoding only.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/base64.h"
#include "util/sha256.h"

namespace {

struct HashCase {
  std::string input;
  const char* hex;
};

TEST(Sha256, KnownVectorsOneShotAndStreamed) {
  const HashCase cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The empty input never enters the loop below, so it tests a hasher that got no update. The
  // 56-byte input leaves no room for padding and length in its first block and needs a second one.
  for (const auto& c : cases) {
    EXPECT_EQ(util::sha256_hex(c.input), c.hex) << c.input.size();
    // Uneven pieces cross the 64-byte block boundary in every way.
    util::Sha256 h;
    size_t at = 0, step = 1;
    while (at < c.input.size()) {
      size_t n = std::min(step, c.input.size() - at);
      h.update(std::string_view(c.input).substr(at, n));
      at += n;
      // Pieces grow as 1, 4, 13, 40, 121 and so on; the 56-byte input is fed as 1, 4, 13 and the
      // remaining 38.
      step = step * 3 + 1;
    }
    EXPECT_EQ(h.final_hex(), c.hex) << c.input.size();
  }
}

TEST(Sha256, HasherStartsOverAfterFinalAndMoves) {
  util::Sha256 h;
  h.update("ab");
  h.update("c");
  auto bytes = h.final_bytes();
  EXPECT_EQ(bytes, util::sha256_bytes("abc"));
  // Taking the digest has reset h, so this byte starts a new message. The length is given because
  // the literal alone would count as empty.
  h.update(std::string_view("\0", 1));
  util::Sha256 moved = std::move(h);
  EXPECT_EQ(moved.final_hex(), util::sha256_hex(std::string_view("\0", 1)));
  // A second final after the first gives the digest of no input, so the moved-to hasher was reset
  // as well.
  EXPECT_EQ(moved.final_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Base64, Rfc4648VectorsRoundTrip) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(util::base64_encode(plain), encoded);
    EXPECT_EQ(util::base64_decode(encoded), std::optional<std::string>(plain)) << encoded;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(util::base64_decode(util::base64_encode(all)), all);
}

TEST(Base64, UrlAlphabetWithoutPadding) {
  // The bytes fb ff split into the values 62, 63 and 60. The first two are the ones for which the
  // alphabets differ, + and / against - and _.
  EXPECT_EQ(util::base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(util::base64url_encode_nopad("\xfb\xff"), "-_8");
  EXPECT_EQ(util::base64url_encode_nopad("foobar"), "Zm9vYmFy");
  EXPECT_EQ(util::base64url_encode_nopad("f"), "Zg");
  EXPECT_EQ(util::base64url_encode_nopad(""), "");
  // RFC 7636 appendix B: the S256 challenge of its sample verifier.
  auto digest = util::sha256_bytes("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(util::base64url_encode_nopad(std::string_view(reinterpret_cast<const char*>(digest.data()), 32)),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Base64, DecoderRefusesNonCanonicalText) {
  // Unused bits must be zero, or several texts would decode to the same bytes. In "Zh==" the h is
  // 33, binary 100001, whose low four bits belong to no byte; "Zg==" is the accepted spelling.
  const char* bad[] = {
      "Zg",        // missing padding
      "Zg=",       // short padding
      "Z===",      // too much padding
      "====",      // padding only
      "Zh==",      // unused bits set
      "Zm9=",      // unused bits set (one pad)
      "Zm9v\n",    // line break
      "Zm 9v",     // space
      "Zm9v-_==",  // URL alphabet
      "=Zm9",      // padding first
      "Zg==Zg==",  // padding in the middle
      "Zm9v\x80",  // non-ASCII
  };
  for (const char* text : bad) EXPECT_EQ(util::base64_decode(text), std::nullopt) << text;
  // The length puts the zero byte inside the text; as a plain C string it would end after "Zg".
  EXPECT_EQ(util::base64_decode(std::string_view("Zg\0=", 4)), std::nullopt);
}

}  // namespace
