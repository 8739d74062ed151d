// The installer runner of the test builds: what the Linux launcher starts in
// place of a Windows installer. It records its arguments and the SHA-256 of
// the package it was given (argv[1]) as JSON in the file named by
// MAVREN_TEST_INSTALLER_RECORD, written beside it and moved into place.
#include <cstdlib>
#include <string>

#include "platform/atomic_file.h"
#include "util/json.h"
#include "util/sha256.h"

int main(int argc, char** argv) {
  const char* record = std::getenv("MAVREN_TEST_INSTALLER_RECORD");
  if (!record || argc < 2) return 2;
  util::Json out = util::Json::object();
  util::Json args = util::Json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  out["argv"] = args;
  auto bytes = platform::read_file(argv[1]);
  out["sha256"] = bytes ? util::sha256_hex(*bytes) : std::string();
  return platform::write_file_atomic(record, util::to_compact_json(out)) ? 0 : 1;
}
