// Thread entries, the return-address scan, the summary lines, the module
// versions and the wait-chain entries.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "freeze/collection.h"
#include "support/paths.h"

namespace {

using namespace freeze::collection;
namespace fs = std::filesystem;

// Game memory made of a few byte runs.
struct FakeMemory {
  std::map<uint32_t, std::vector<uint8_t>> runs;
  // Mutable because the lambda from the const reader() raises it. A failed read counts too, so a
  // test can tell an address that was refused unread from one that was tried.
  mutable int reads = 0;
  // The lambda keeps a pointer to this object, so the FakeMemory has to outlive the reader it
  // hands out.
  MemoryReader reader() const {
    return [this](uint64_t address, std::span<uint8_t> out) -> size_t {
      ++reads;
      for (const auto& [start, bytes] : runs) {
        // A read succeeds whole or returns 0: the span must lie inside one run, and two adjoining
        // runs are not joined.
        if (address >= start && address + out.size() <= start + bytes.size()) {
          std::copy_n(bytes.begin() + (address - start), out.size(), out.begin());
          return out.size();
        }
      }
      return 0;
    };
  }
};

// The last two numbers are the start and the end, and the end is outside the module: 0x4fffff
// belongs to game.exe, 0x500000 does not.
const std::vector<CapturedModule> kModules = {{"game.exe", "C:\\game.exe", 0x400000, 0x500000},
                                              {"engine.dll", "C:\\engine.dll", 0x10000000, 0x10100000}};

TEST(ReturnAddressScan, CallEncodings) {
  struct Case {
    const char* name;
    // Seven bytes hold the longest form listed, FF 94 86 with its four displacement bytes; shorter
    // calls are padded in front with 90 so that they end right before the address.
    std::vector<uint8_t> before;  // the 7 bytes in front of the word
    bool call;
  };
  // After FF, the middle three bits of the next byte must be 2 for a near call: D0 is 11 010 000
  // and passes, D8 is 11 011 000 and fails. FF 14 asks for a SIB byte, which makes that call three
  // bytes long, so with two bytes left before the address it cannot end there.
  const std::vector<Case> cases = {
      {"E8 rel32", {0x90, 0x90, 0xE8, 1, 2, 3, 4}, true},
      {"FF D0 (call eax)", {0x90, 0x90, 0x90, 0x90, 0x90, 0xFF, 0xD0}, true},
      {"FF 15 abs32", {0x90, 0xFF, 0x15, 1, 2, 3, 4}, true},
      {"FF 54 24 08", {0x90, 0x90, 0x90, 0xFF, 0x54, 0x24, 0x08}, true},
      {"FF 94 86 disp32", {0xFF, 0x94, 0x86, 1, 2, 3, 4}, true},
      {"FF 15 abs32 ending one byte early", {0xFF, 0x15, 1, 2, 3, 4, 0x90}, false},
      {"FF D8 (reg field 3: call far)", {0x90, 0x90, 0x90, 0x90, 0x90, 0xFF, 0xD8}, false},
      {"FF 14 with a SIB byte two bytes back", {0x90, 0x90, 0x90, 0x90, 0x90, 0xFF, 0x14}, false},
      {"no call", {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMemory m;
    m.runs[0x401000] = c.before;
    EXPECT_EQ(follows_call_instruction(m.reader(), 0x401007), c.call);
  }
  FakeMemory none;
  EXPECT_FALSE(follows_call_instruction(none.reader(), 0x401007));  // unreadable bytes
  // Address 6 has fewer than seven bytes below it, so the answer comes without a read; the count
  // of 1 below belongs to the call before.
  EXPECT_FALSE(follows_call_instruction(none.reader(), 6));
  EXPECT_EQ(none.reads, 1);
}

TEST(ReturnAddressScan, AddressesAndLimits) {
  EXPECT_EQ(describe_code_address(kModules, 0x400000), "game.exe+0x0");
  EXPECT_EQ(describe_code_address(kModules, 0x10000abc), "engine.dll+0xabc");
  EXPECT_EQ(describe_code_address(kModules, 0x500000), "0x500000");
  EXPECT_EQ(describe_code_address({}, 0xdead), "0xdead");

  FakeMemory m;
  std::vector<uint8_t> code(0x100, 0xE8);  // every word in it follows an E8
  m.runs[0x401000] = code;
  std::vector<uint32_t> words;
  for (uint32_t i = 0; i < 50; ++i) words.push_back(0x401010 + i);
  words.insert(words.begin(), {0x12345678, 0x500000});  // outside every module: never read
  EXPECT_EQ(scan_return_addresses(m.reader(), kModules, words, 40).size(), 40u);
  // One read for each accepted word: the two outside words cost none, and the scan stops at its
  // limit with the last ten untouched. This is checked before the next scan adds its own reads.
  EXPECT_EQ(m.reads, 40);
  EXPECT_EQ(scan_return_addresses(m.reader(), kModules, words, 6),
            (std::vector<std::string>{"game.exe+0x1010", "game.exe+0x1011", "game.exe+0x1012",
                                      "game.exe+0x1013", "game.exe+0x1014", "game.exe+0x1015"}));
}

ThreadCapture with_context(uint32_t id, uint32_t eip, std::vector<uint32_t> words = {}) {
  ThreadCapture t;
  t.thread_id = id;
  platform::Wow64Context c{};
  for (int i = 0; i < 4; ++i) c[platform::wow64::EIP + i] = static_cast<uint8_t>(eip >> (8 * i));
  c[platform::wow64::EAX] = 7;
  t.context = c;
  t.stack_words = std::move(words);
  t.memory_ranges = {{0x1000 + id, 16}};
  return t;
}

TEST(ThreadSummaries, EntriesAndTheMainLine) {
  FakeMemory m;
  m.runs[0x401000] = std::vector<uint8_t>(0x100, 0xE8);
  std::vector<ThreadCapture> captures = {with_context(10, 0x400010, {0x401020, 0x401030}),
                                         with_context(11, 0x900)};
  ThreadCapture lost;
  lost.thread_id = 12;
  lost.error = "OpenThread: No such file or directory (os error 2)";
  captures.push_back(lost);
  const ThreadSummary s = summarize_threads(captures, kModules, m.reader(), 10, 17);
  ASSERT_EQ(s.entries.size(), 3u);
  EXPECT_EQ(s.entries[0]["instruction"], "game.exe+0x10");
  EXPECT_EQ(s.entries[0]["main"], true);
  EXPECT_EQ(s.entries[0]["registers"]["eax"], 7);
  EXPECT_EQ(s.entries[0]["stackBytesSampled"], 8);
  // The context is 716 bytes; Base64 turns each started group of three into four characters, 239
  // groups in all, which gives 956.
  EXPECT_EQ(s.entries[0]["contextBase64"].get<std::string>().size(), 956u);
  EXPECT_EQ(s.entries[0]["contextFormat"], "WOW64_CONTEXT");
  EXPECT_EQ(s.entries[0]["memoryRanges"], SortedJson::array({SortedJson::array({0x100a, 16})}));
  EXPECT_EQ(s.entries[1]["main"], false);
  EXPECT_EQ(s.entries[2], (SortedJson{{"error", lost.error.value()}, {"id", 12}}));
  // The main thread has a line of its own and the others share the next. Thread 11 has no stack
  // words, yet its text keeps the " < " after the address; thread 12 has no context and is left
  // out of the lines.
  EXPECT_EQ(s.lines, (std::vector<std::string>{
                         "game froze for 17 s: main thread 10 at game.exe+0x10 stack scan: game.exe+0x1020 < "
                         "game.exe+0x1030",
                         "game threads: 11 at 0x900 < "}));
  EXPECT_EQ(s.memory_ranges.size(), 2u);
}

// Every control character is escaped, the C1 controls (U+0080..U+009F) too;
// other characters, non-ASCII ones included, stand as they are.
TEST(ThreadSummaries, QuotedTextsEscapeEveryControlCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\x7f\x1f", "\"a\\u{7f}\\u{1f}\""},
      {"\xc2\x80 \xc2\x85 \xc2\x9f", "\"\\u{80} \\u{85} \\u{9f}\""},
      {"\xc3\xa9 \xe2\x80\x94", "\"\xc3\xa9 \xe2\x80\x94\""},
      {"\xc2", "\"\xc2\""},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(freeze::collection::debug_quoted(text), quoted);
}

TEST(ThreadSummaries, TheMainLineWithoutAContext) {
  ThreadCapture main;
  main.thread_id = 5;
  main.error = "SuspendThread: \"quoted\" \\ tab\t nl\n\x01";
  FakeMemory m;
  auto s = summarize_threads({main}, {}, m.reader(), 5, 12);
  EXPECT_EQ(s.lines,
            std::vector<std::string>{"game froze for 12 s: main thread 5 context unavailable: "
                                     "Some(\"SuspendThread: \\\"quoted\\\" \\\\ tab\\t nl\\n\\u{1}\")"});
  // The "main" key comes with a context, so even the main thread's entry lacks it here.
  EXPECT_FALSE(s.entries[0].contains("main"));
  // A thread with neither context nor error gives None in the line and null in the entry, not a
  // missing key.
  main.error.reset();
  s = summarize_threads({main}, {}, m.reader(), 5, 12);
  EXPECT_EQ(s.lines,
            std::vector<std::string>{"game froze for 12 s: main thread 5 context unavailable: None"});
  EXPECT_EQ(s.entries[0], (SortedJson{{"error", nullptr}, {"id", 5}}));
}

TEST(ThreadSummaries, PackingIntoLinesAndTheTotalCut) {
  // Summaries of exactly 800 bytes: "ID at " + a 786-byte module name + "+0x0 < ".
  FakeMemory m;
  std::vector<CapturedModule> modules = {{std::string(786, 'm'), "", 0x100, 0x200}};
  std::vector<ThreadCapture> captures;
  ThreadSummary s;
  // Make the first two exactly 800 bytes each: ids of three digits.
  captures = {with_context(1, 0x900), with_context(100, 0x100), with_context(101, 0x100),
              with_context(102, 0x100)};
  // Thread 1 is the main one and lies outside the module, so it takes lines[0] and leaves the
  // packing to the other three. Two summaries and the " | " between them fill 1603 bytes; the
  // third starts a new line.
  s = summarize_threads(captures, modules, m.reader(), 1, 1);
  const std::string s100 = "100 at " + std::string(786, 'm') + "+0x0 < ";
  ASSERT_EQ(s100.size(), 800u);
  ASSERT_EQ(s.lines.size(), 3u);
  EXPECT_EQ(s.lines[1], "game threads: " + s100 + " | " + "101 at " + std::string(786, 'm') + "+0x0 < ");
  EXPECT_EQ(s.lines[2], "game threads: 102 at " + std::string(786, 'm') + "+0x0 < ");

  // A summary over 1600 bytes with nothing pending stands alone.
  std::vector<CapturedModule> long_module = {{std::string(2000, 'x'), "", 0x100, 0x200}};
  s = summarize_threads({with_context(1, 0x900), with_context(7, 0x100), with_context(8, 0x100)}, long_module,
                        m.reader(), 1, 1);
  ASSERT_EQ(s.lines.size(), 3u);
  EXPECT_TRUE(s.lines[1].starts_with("game threads: 7 at "));
  EXPECT_TRUE(s.lines[2].starts_with("game threads: 8 at "));

  // The summary that reaches 32,768 bytes is made; later threads get none.
  captures = {with_context(1, 0x900)};
  for (uint32_t id = 100; id < 150; ++id) captures.push_back(with_context(id, 0x100));
  s = summarize_threads(captures, modules, m.reader(), 1, 1);
  std::string all;
  for (size_t i = 1; i < s.lines.size(); ++i) all += s.lines[i];
  EXPECT_NE(all.find("140 at "), std::string::npos);  // 41 summaries of 800 bytes reach 32,800
  EXPECT_EQ(all.find("141 at "), std::string::npos);
  // The cut touches the text alone: thread 141 and those after it still have their entries.
  EXPECT_EQ(s.entries.size(), 51u);
  for (const auto& line : s.lines) EXPECT_LE(line.size(), 14u + 1603u);
}

// A minimal PE32 file with a version resource of `resource_size` bytes
// (VS_VERSIONINFO, file version 1.2.3.4) in its one section.
std::string make_pe(uint32_t resource_size, bool valid_signature = true) {
  // The section is stored at 0x200 in the file but addressed from 0x1000, so a reader that skips
  // the conversion between the two misses the resource.
  const uint32_t section_offset = 0x200, rva = 0x1000;
  std::string f(section_offset, '\0');
  auto put16 = [](std::string& s, size_t at, uint16_t v) {
    if (s.size() < at + 2) s.resize(at + 2);
    s[at] = static_cast<char>(v);
    s[at + 1] = static_cast<char>(v >> 8);
  };
  auto put32 = [&](std::string& s, size_t at, uint32_t v) {
    put16(s, at, static_cast<uint16_t>(v));
    put16(s, at + 2, static_cast<uint16_t>(v >> 16));
  };
  put16(f, 0, 0x5A4D);
  put32(f, 0x3C, 0x40);
  put32(f, 0x40, 0x4550);
  const size_t coff = 0x44, opt = coff + 20;
  put16(f, coff + 2, 1);     // one section
  put16(f, coff + 16, 224);  // optional header size
  put16(f, opt, 0x10B);
  put32(f, opt + 92, 16);
  put32(f, opt + 96 + 16, rva);  // resource directory
  const size_t sec = opt + 224;
  std::string section;
  // Root: one id entry (16) -> name dir -> lang dir -> data entry.
  put16(section, 14, 1);
  put32(section, 16, 16);
  // The high bit marks an offset to a further directory, counted from the start of the section; 24
  // is the 16-byte header plus one 8-byte entry.
  put32(section, 20, 0x80000000u | 24);
  put16(section, 24 + 14, 1);
  put32(section, 24 + 16, 1);
  put32(section, 24 + 20, 0x80000000u | 48);
  put16(section, 48 + 14, 1);
  put32(section, 48 + 16, 0x409);
  // Without the high bit the offset leads to the data entry, at 48 + 24 = 72.
  put32(section, 48 + 20, 72);
  // Unlike the directory offsets, a data entry holds an address in the loaded image: 0x1000 + 96 =
  // 0x1060.
  put32(section, 72, rva + 96);
  put32(section, 76, resource_size);
  std::string block(resource_size, '\0');
  // The length field has 16 bits, so the one-mebibyte block states 0xFFFF here and its real size
  // stands in the data entry.
  put16(block, 0, static_cast<uint16_t>(std::min<uint32_t>(resource_size, 0xFFFF)));
  put16(block, 2, 52);
  const std::u16string key = u"VS_VERSION_INFO";
  // The 15 units end at 36; with the zero unit and padding to a multiple of four, the fixed
  // version data starts at 40.
  for (size_t i = 0; i < key.size(); ++i) put16(block, 6 + 2 * i, key[i]);
  put32(block, 40, valid_signature ? 0xFEEF04BD : 0x12345678);
  put32(block, 48, (1u << 16) | 2);
  put32(block, 52, (3u << 16) | 4);
  block.resize(resource_size);
  // The data entry ends at 88; padding to 96 puts the block where the entry's address points.
  section.resize(96);
  section += block;
  put32(f, sec + 8, static_cast<uint32_t>(section.size()));
  put32(f, sec + 12, rva);
  put32(f, sec + 16, static_cast<uint32_t>(section.size()));
  put32(f, sec + 20, section_offset);
  f.resize(section_offset);
  return f + section;
}

TEST(ModuleVersions, VersionResourcesUpToOneMebibyte) {
  testsupport::TempDir dir;
  auto file = [&](const std::string& name, const std::string& bytes) {
    const fs::path p = dir.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  };
  EXPECT_EQ(read_module_version(file("small.dll", make_pe(128))), "1.2.3.4");
  EXPECT_EQ(read_module_version(file("max.dll", make_pe(1 << 20))), "1.2.3.4");
  EXPECT_EQ(read_module_version(file("over.dll", make_pe((1 << 20) + 1))), std::nullopt);
  EXPECT_EQ(read_module_version(file("badsig.dll", make_pe(128, false))), std::nullopt);
  // The cuts leave nothing, the first two bytes, part of the COFF header, the headers without
  // their section, and a resource that lacks its last byte.
  const std::string pe = make_pe(128);
  for (size_t cut : {size_t{0}, size_t{2}, size_t{0x50}, size_t{0x200}, pe.size() - 1})
    EXPECT_EQ(read_module_version(file("cut.dll", pe.substr(0, cut))), std::nullopt) << cut;
  EXPECT_EQ(read_module_version(dir.path() / "missing.dll"), std::nullopt);
  EXPECT_EQ(read_module_version("/proc/self/exe"), std::nullopt);  // ELF

  SortedJson entries = SortedJson::array();
  // Start and end are equal in the first module, so its size is 0; the second has no file to read,
  // which gives a null version and not an error.
  modules_to_json(
      {{"a.dll", (dir.path() / "small.dll").string(), 0x1000, 0x1000}, {"b.so", "/nowhere", 0x2000, 0x3000}},
      entries);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["size"], 0);
  EXPECT_EQ(entries[0]["version"], "1.2.3.4");
  EXPECT_EQ(
      entries[1],
      (SortedJson{
          {"base", 0x2000}, {"name", "b.so"}, {"path", "/nowhere"}, {"size", 0x1000}, {"version", nullptr}}));
}

TEST(WaitChains, NodesAsEntries) {
  std::array<platform::WaitChainNode, 16> nodes{};
  nodes[0].object_type = 8;
  nodes[0].object_status = -1;
  nodes[0].process_id = 10;
  nodes[0].thread_id = 11;
  nodes[0].wait_time = 12;
  nodes[0].context_switches = 13;
  nodes[1].object_type = 2;
  nodes[1].object_status = 1;
  for (auto& c : nodes[1].object_name) c = u'm';  // no zero unit
  nodes[2].object_type = 1;
  const std::u16string name = u"ev\xD800t";  // an unpaired surrogate
  std::copy(name.begin(), name.end(), nodes[2].object_name.begin());
  SortedJson out = SortedJson::array();
  wait_chain_to_json(nodes, 3, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (SortedJson{{"contextSwitches", 13},
                                {"processId", 10},
                                {"status", -1},
                                {"threadId", 11},
                                {"type", 8},
                                {"waitTimeRaw", 12}}));
  EXPECT_EQ(out[1]["object"], std::string(128, 'm'));
  EXPECT_EQ(out[2]["object"], "ev\xEF\xBF\xBDt");
  SortedJson capped = SortedJson::array();
  // A count above the array's size is cut to the 16 nodes there are.
  wait_chain_to_json(nodes, 40, capped);
  EXPECT_EQ(capped.size(), 16u);
}

}  // namespace
