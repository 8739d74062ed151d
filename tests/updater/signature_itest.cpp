// Package signatures: minisign files made by Debian's `minisign` tool (a real
// child process; legacy and pre-hashed) and by our test signer for the forms
// the tool will not make, checked with the version binding of the release.
#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "support/minisign_signer.h"
#include "support/paths.h"
#include "updater/self_updater.h"
#include "util/base64.h"
#include "util/minisign.h"

using namespace testsupport;

// The option tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Builds the same 70002 bytes on each call: "MZ", then the low byte of i * 31 + 7, which runs 7,
// 38, 69 and so on. Tests can therefore sign one copy and verify another.
std::string package_bytes() {
  std::string p = "MZ";
  for (int i = 0; i < 70000; ++i) p.push_back(static_cast<char>(i * 31 + 7));
  return p;
}

util::MinisignPublicKey key_of(const std::string& base64) {
  auto key = util::decode_minisign_public_key(base64);
  EXPECT_TRUE(key.has_value()) << (key ? "" : key.error().log_text());
  // A function that returns a value cannot use ASSERT, so a key that fails to decode is reported
  // above and an empty key is returned; the caller's own checks then run on with it.
  return key.value_or(util::MinisignPublicKey{});
}

// Signs one file again and again with different trusted comments and compares each with the
// version the caller expects. The signature is genuine in every table row, so a refusal there
// comes from the version binding alone.
TEST(Signature, MadeByTheMinisignTool) {
  TempDir dir;
  auto tool = minisign_tool_generate(dir.path());
  const std::string package = package_bytes();
  const auto file = dir.path() / "package.exe";
  // The tool signs the file on disk while verify_package gets the bytes from memory, so both must
  // hold the same content.
  ASSERT_TRUE(platform::write_file_atomic(file, package));
  const auto key = key_of(tool.public_key_base64());
  struct Case {
    const char* name;
    bool legacy;
    std::string comment;
    std::string version;
    bool holds;
  };
  // A comment without a version field passes, but an empty field is a mismatch. Leading v letters
  // are dropped on both sides, even two of them. Build metadata must match too, although
  // precedence ignores it: 0.4.0+a against 0.4.0+b is refused. Texts that are not semantic
  // versions must be equal as they stand.
  const Case cases[] = {
      {"pre-hashed, version bound", false, "timestamp:1700000000\tfile:package.exe\tversion:0.4.0", "0.4.0",
       true},
      {"legacy, version bound", true, "timestamp:1700000000\tfile:package.exe\tversion:0.4.0", "0.4.0", true},
      {"leading v on both sides", false, "version:v0.4.0\tfile:package.exe", "vv0.4.0", true},
      {"first version field decides", false, "version:0.4.0\tversion:9.9.9", "0.4.0", true},
      {"no version field", true, "timestamp:1700000000\tfile:package.exe", "0.4.0", true},
      {"another version", false, "timestamp:1700000000\tversion:0.4.1", "0.4.0", false},
      {"legacy, another version", true, "version:0.3.21", "0.4.0", false},
      {"same build metadata", false, "version:0.4.0+a", "v0.4.0+a", true},
      {"other build metadata", false, "version:0.4.0+a", "0.4.0+b", false},
      {"build metadata on one side", true, "version:0.4.0", "0.4.0+a", false},
      {"not semantic: texts compared", false, "version:nightly-7", "nightly-7", true},
      {"not semantic, differing", false, "version:nightly-7", "nightly-8", false},
      {"empty version field", false, "version:", "0.4.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tool returns the text of the signature file; verify_package expects that whole text
    // wrapped in base64 once more.
    std::string sig = minisign_tool_sign(tool, file, c.comment, c.legacy);
    auto r = updater::verify_package(key, util::base64_encode(sig), package, c.version);
    EXPECT_EQ(r.has_value(), c.holds) << (r ? "" : r.error().log_text());
  }
  // The tool's signature over other bytes does not hold.
  std::string sig = minisign_tool_sign(tool, file, "version:0.4.0", false);
  std::string tampered = package;
  // Flips one bit behind the "MZ" start and keeps the length, so only the signature can notice the
  // change.
  tampered[5] ^= 1;
  EXPECT_FALSE(updater::verify_package(key, util::base64_encode(sig), tampered, "0.4.0"));
}

// Covers signatures that need a chosen flaw, such as a false key id or a comment swapped after
// signing. Each case also names its error code, which tells a signature that does not match from
// text that cannot be read.
TEST(Signature, MadeByTheTestSigner) {
  const auto signer = TestSigningKey::generate();
  const auto other = TestSigningKey::generate();
  const auto key = key_of(signer.public_key_base64());
  const std::string package = package_bytes();
  std::string tampered = package;
  // The change sits in the very last byte, which shows that the signature covers the package to
  // its end.
  tampered.back() ^= 0x40;
  using Opt = TestSigningKey::SignOptions;
  struct Case {
    const char* name;
    std::string signature_base64;
    std::string data;
    bool holds;
    // Read only when holds is false; the passing rows leave it at {}.
    util::ErrorCode code;
  };
  auto b64 = [](const std::string& s) { return util::base64_encode(s); };
  // The expected version is 0.4.0 throughout. In the forged row the visible comment says 0.4.0 and
  // would satisfy the version check, but the global signature was made over 0.1.0, so that
  // signature must be what refuses it. The row with another key's id carries a correct signature
  // and differs in the id alone.
  const Case cases[] = {
      {"pre-hashed", b64(signer.sign(package)), package, true, {}},
      {"legacy", b64(signer.sign(package, Opt{.prehashed = false})), package, true, {}},
      {"version bound",
       b64(signer.sign(package, Opt{.trusted_comment = "version:0.4.0"})),
       package,
       true,
       {}},
      {"another key's id", b64(signer.sign(package, Opt{.claimed_key_id = other.key_id()})), package, false,
       util::ErrorCode::refused},
      {"another key", b64(other.sign(package)), package, false, util::ErrorCode::refused},
      {"tampered package", b64(signer.sign(package)), tampered, false, util::ErrorCode::refused},
      {"tampered package, legacy", b64(signer.sign(package, Opt{.prehashed = false})), tampered, false,
       util::ErrorCode::refused},
      {"forged trusted comment",
       b64(signer.sign(package,
                       Opt{.trusted_comment = "version:0.4.0", .globally_signed_comment = "version:0.1.0"})),
       package, false, util::ErrorCode::refused},
      {"version mismatch", b64(signer.sign(package, Opt{.trusted_comment = "file:x\tversion:0.5.0"})),
       package, false, util::ErrorCode::refused},
      {"undecodable base64", "not base64!", package, false, util::ErrorCode::invalid},
      {"base64 with a line break", b64(signer.sign(package)) + "\n", package, false,
       util::ErrorCode::invalid},
      {"empty", "", package, false, util::ErrorCode::invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = updater::verify_package(key, c.signature_base64, c.data, "0.4.0");
    // Must be an ASSERT: the code below reads r.error(), which exists only if verification failed.
    ASSERT_EQ(r.has_value(), c.holds) << (r ? "" : r.error().log_text());
    if (!c.holds) {
      EXPECT_EQ(r.error().code, c.code) << r.error().log_text();
    }
  }
}

// Takes a good signature file apart and puts it together again with one fault at a time. It calls
// verify_minisign directly, so neither the outer base64 nor the version binding plays a part.
TEST(Signature, MalformedFilesAreRefused) {
  const auto signer = TestSigningKey::generate();
  const auto key = key_of(signer.public_key_base64());
  const std::string good = signer.sign("MZ data");
  auto lines = [&] {
    std::vector<std::string> out;
    size_t at = 0;
    // Keeps only what ends in a line feed; text after the last one would be dropped.
    for (size_t nl; (nl = good.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(good.substr(at, nl - at));
    return out;
  }();
  ASSERT_EQ(lines.size(), 4u);
  // Ends each line with a line feed, so an empty fifth entry adds one more empty line to the text.
  auto join = [](std::vector<std::string> l) {
    std::string s;
    for (auto& x : l) s += x + "\n";
    return s;
  };
  // The decoded line holds 74 bytes: two for the algorithm, eight for the key id and 64 for the
  // signature. Changing byte 1 therefore alters only the algorithm, and the row that keeps 73
  // bytes is one short.
  auto raw_sig = *util::base64_decode(lines[1]);
  std::string unknown_alg = raw_sig;
  unknown_alg[1] = 'x';
  std::string crlf;
  for (auto& l : lines) crlf += l + "\r\n";
  struct Case {
    const char* name;
    std::string text;
    bool holds;
  };
  // The shortened signatures are encoded anew, so their base64 is valid and the length must be
  // what fails. The global signature has 63 bytes instead of 64. The binary row gives its length
  // because the text begins with a zero byte.
  const Case cases[] = {
      {"as made", good, true},
      {"CRLF line ends", crlf, true},
      {"no final line feed", good.substr(0, good.size() - 1), true},
      {"three lines", join({lines[0], lines[1], lines[2]}), false},
      {"five lines", join({lines[0], lines[1], lines[2], lines[3], ""}), false},
      {"no untrusted comment prefix", join({"comment: x", lines[1], lines[2], lines[3]}), false},
      {"no trusted comment prefix", join({lines[0], lines[1], "comment: x", lines[3]}), false},
      {"unknown algorithm", join({lines[0], util::base64_encode(unknown_alg), lines[2], lines[3]}), false},
      {"short signature", join({lines[0], util::base64_encode(raw_sig.substr(0, 73)), lines[2], lines[3]}),
       false},
      {"short global signature",
       join({lines[0], lines[1], lines[2], util::base64_encode(std::string(63, 'a'))}), false},
      {"control character in the trusted comment",
       join({lines[0], lines[1], lines[2] + std::string("\x01"), lines[3]}), false},
      {"huge", std::string(100000, 'a'), false},
      {"binary", std::string("\0\xff\n\n\n", 5), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = util::verify_minisign(key, c.text, "MZ data");
    EXPECT_EQ(r.has_value(), c.holds) << (r ? "" : r.error().log_text());
  }
}

TEST(Signature, PublicKeys) {
  const auto signer = TestSigningKey::generate();
  const std::string file = signer.public_key_file();
  // A public key is 42 bytes (two of algorithm, eight of key id, 32 of key), which makes exactly
  // 56 base64 characters without padding.
  const std::string key_line = file.substr(file.find('\n') + 1, 56);
  struct Case {
    const char* name;
    std::string base64;
    bool ok;
  };
  // The short key keeps 52 characters, which is 13 whole groups or 39 bytes: still valid base64,
  // but three bytes too few. The row for a secret key's algorithm swaps only the first two decoded
  // bytes and leaves id and key as they were.
  const Case cases[] = {
      {"a public-key file", signer.public_key_base64(), true},
      {"the key line alone", util::base64_encode(key_line), true},
      {"not base64", "%%%", false},
      {"empty", "", false},
      {"a short key", util::base64_encode("untrusted comment: x\n" + key_line.substr(0, 52) + "\n"), false},
      {"a secret key's algorithm",
       util::base64_encode("untrusted comment: x\n" +
                           util::base64_encode("Sc" + util::base64_decode(key_line)->substr(2)) + "\n"),
       false},
      {"three lines", util::base64_encode("untrusted comment: x\n" + key_line + "\nmore\n"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = util::decode_minisign_public_key(c.base64);
    // Ends the test on a mismatch, since k is dereferenced below.
    ASSERT_EQ(k.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(k->key_id, signer.key_id());
    }
  }
  // The id printed in the file's comment line, 16 characters after "key ", must equal the text
  // made from the raw id.
  EXPECT_EQ(util::minisign_key_id_text(signer.key_id()), file.substr(file.find("key ") + 4, 16));
}

}  // namespace
