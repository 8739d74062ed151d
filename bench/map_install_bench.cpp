// The launcher's map install from a download, step by step, as the per-map
// pipeline runs it: the extraction (decoding, the 1 MiB block copy with its
// hash and fsync, the VBSP check), the hash of a bare map read back (decoded
// maps are hashed as they are written) and the install's renames. bench/map_install.sh makes the inputs and
// compares the total with `unzip -p` and `bzip2 -dc` of the same files.
//
//   map_install_bench make <folder>      writes map.bsp (1 GiB), map.zip (deflate) and map.bsp.bz2
//   map_install_bench install <download> <folder>
//                                        prints "extract <s> hash <s> install <s> total <s> hwm_kib <KiB>"
//                                        (hwm_kib: the process's peak resident size)
#include <bzlib.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "workshop/workshop.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kMapSize = 1ull << 30;

// Map-like bytes: a VBSP 21 header, then lumps of structured records (vectors,
// indices, names) with some noise, compressing about as well as real maps do.
void make_map(const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 20);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const char* words[] = {
      "worldspawn", "info_player_start", "prop_static", "models/props/",    "materials/de_",
      "func_brush", "light_spot",        "env_cubemap", "trigger_multiple", "origin"};
  for (uint64_t written = 0; written < kMapSize; written += block.size()) {
    size_t i = 0;
    if (written == 0) {
      std::memcpy(block.data(), "VBSP\x15\0\0\0", 8);
      i = 8;
    }
    while (i < block.size()) {
      uint64_t r = next();
      if ((r & 3) == 0) {
        const char* w = words[(r >> 8) % 10];
        size_t n = std::min(std::strlen(w), block.size() - i);
        std::memcpy(block.data() + i, w, n);
        i += n;
      } else {
        // A small vector: three floats on a coarse grid, as brushes are.
        for (int k = 0; k < 12 && i < block.size(); ++k)
          block[i++] = static_cast<char>(k % 4 == 3 ? (r >> (8 + k)) & 0x3F : (k % 4 == 2 ? 0x44 : 0));
      }
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

bool make_zip(const fs::path& map, const fs::path& zip_path) {
  int err = 0;
  zip_t* z = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return false;
  zip_source_t* src = zip_source_file(z, map.c_str(), 0, -1);
  if (!src) return false;
  zip_int64_t index = zip_file_add(z, "maps/de_bench.bsp", src, ZIP_FL_OVERWRITE);
  if (index < 0) return false;
  zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6);
  return zip_close(z) == 0;
}

bool make_bzip2(const fs::path& map, const fs::path& bz_path) {
  FILE* in = std::fopen(map.c_str(), "rb");
  FILE* out = std::fopen(bz_path.c_str(), "wb");
  if (!in || !out) return false;
  int bzerr = 0;
  BZFILE* bz = BZ2_bzWriteOpen(&bzerr, out, 9, 0, 0);
  std::vector<char> buf(1 << 20);
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0)
    BZ2_bzWrite(&bzerr, bz, buf.data(), static_cast<int>(n));
  BZ2_bzWriteClose(&bzerr, bz, 0, nullptr, nullptr);
  std::fclose(in);
  return std::fclose(out) == 0 && bzerr == BZ_OK;
}

long hwm_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "make") {
    const fs::path dir = argv[2];
    make_map(dir / "map.bsp");
    if (!make_zip(dir / "map.bsp", dir / "map.zip") || !make_bzip2(dir / "map.bsp", dir / "map.bsp.bz2")) {
      std::fprintf(stderr, "the archives could not be made\n");
      return 1;
    }
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "install") {
    const fs::path download = argv[2];
    const fs::path folder = argv[3];
    const fs::path extracted = folder / ".mavren-extracted";
    auto t0 = Clock::now();
    auto extraction = workshop::extract_map(download, extracted);
    double extract = seconds_since(t0);
    if (!extraction) {
      std::fprintf(stderr, "extraction failed: %s\n", extraction.error().log_text().c_str());
      return 1;
    }
    // As the pipeline does: decoded maps come with their hash, a bare one is read back.
    auto t1 = Clock::now();
    if (!extraction->hash) {
      auto hash = workshop::hash_map_file(extracted);
      if (!hash) {
        std::fprintf(stderr, "hashing failed: %s\n", hash.error().log_text().c_str());
        return 1;
      }
    }
    double hashing = seconds_since(t1);
    auto t2 = Clock::now();
    auto installed = workshop::install_map_file(extracted, folder / "de_bench.bsp");
    double install = seconds_since(t2);
    if (!installed) {
      std::fprintf(stderr, "install failed: %s\n", installed.error().log_text().c_str());
      return 1;
    }
    std::printf("extract %.3f hash %.3f install %.3f total %.3f hwm_kib %ld\n", extract, hashing, install,
                extract + hashing + install, hwm_kib());
    return 0;
  }
  std::fprintf(stderr, "usage: map_install_bench make <folder> | install <download> <folder>\n");
  return 2;
}
