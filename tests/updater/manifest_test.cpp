// The release manifest and the package forms take bytes from the network:
// whatever arrives, they answer a value or an error and never crash.
#include <gtest/gtest.h>

#include <random>

#include "support/update_app.h"
#include "updater/self_updater.h"

namespace {

// Damages a manifest that is known to parse, so the broken texts still reach deep into the reader.
// A wrong answer cannot fail the loop; only a crash or an escaping exception can.
TEST(ReleaseManifest, BadInputMustNotCrash) {
  const std::string valid = testsupport::release_manifest("0.4.0", "https://mavren.example/p.exe", "c2ln");
  ASSERT_TRUE(updater::parse_release_manifest(valid));
  // The fixed seed gives the same edits on each run, so a crash can be repeated.
  std::mt19937 rng(20261216);
  for (int i = 0; i < 3000; ++i) {
    std::string text = valid;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          text[at] = static_cast<char>(rng());
          break;
        case 1:
          text.erase(at, 1 + rng() % 8);
          break;
        default:
          // The literal has nine characters; index 9 picks its closing zero byte.
          text.insert(at, 1, "{}[]\",:0\\"[rng() % 10]);
      }
      // An erase may leave nothing, and the next edit would take a remainder by zero.
      if (text.empty()) text = "x";
    }
    (void)updater::parse_release_manifest(text);
  }
  (void)updater::parse_release_manifest(std::string(300000, '['));
  (void)updater::parse_release_manifest(std::string("\xEF\xBB\xBF") + valid);
}

TEST(PackageForms, BadInputMustNotCrash) {
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string bytes(rng() % 512, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    // Every other input starts with the ZIP signature, to get past a check of the first bytes.
    if (i % 2 == 0 && bytes.size() >= 4) bytes.replace(0, 4, "PK\x03\x04");
    (void)updater::unpack_package(bytes);
  }
}

}  // namespace
