// Applying the selected font to the game folder before a start: the journal
// check, the restore of the game's own files, the plan, the copies of
// replaced files and the writes. Every file is replaced whole, the copies
// before the journal and the journal before the first game file, so a start
// that is killed at any moment leaves files that each have their original or
// their applied digest and a journal that parses: the next start restores.
#include <fmt/format.h>

#include "fonts/fonts.h"
#include "framework/app.h"
#include "game/game.h"
#include "platform/atomic_file.h"
#include "platform/os_file.h"
#include "util/sha256.h"
#include "util/utf8.h"
#include "util/utf8_lossy.h"

namespace fonts {
namespace {

using util::ErrorCode;
using util::Result;

// Pack files are at most 32 MiB, imported fonts 8 MiB; a game font file far
// larger than either was not written by us and is not read into memory.
constexpr uint64_t kMaxGameFontFileBytes = 64ull * 1024 * 1024;

// Relative paths here use forward slashes and this exact spelling. They are what the journal
// stores and what is_managed_game_path compares with, so after a change here a journal written
// with the old spelling would be refused by the restore.
constexpr std::string_view kFontsConf = "csgo/panorama/fonts/fonts.conf";
constexpr std::string_view kMavrenFont = "csgo/panorama/fonts/mavren_font.ttf";
constexpr std::string_view kFlashFolder = "csgo/resource/flash/";
constexpr std::string_view kChangedOutside =
    "Game font files changed outside the launcher. Restore them in Steam before changing font packs.";

// One file to write, with its full contents already in memory. The whole plan is built and
// verified before the first copy or game file is written, so a bad pack file is found while there
// is still nothing to undo.
struct PlannedFile {
  std::string relative;
  std::string contents;
};

// Returns the error side alone, which converts to whatever Result type the caller returns. The
// sentence is the message shown; callers pass another code when the cause is not a plain refusal.
std::unexpected<util::Error> refuse(std::string_view sentence, ErrorCode code = ErrorCode::refused) {
  return util::fail(code, std::string(sentence));
}
std::unexpected<util::Error> os_failure(const std::error_code& ec) {
  return util::fail(ErrorCode::io, platform::os_error_text(ec), ec.message());
}

// Appends the parts between slashes one by one, so the result uses the platform's own separators:
// "csgo/resource/flash/a.swf" adds "csgo", "resource", "flash" and "a.swf" in four rounds. It does
// not judge the parts, so a path that comes from a journal has to pass is_managed_game_path first.
path game_path(const path& canonical, std::string_view relative) {
  path p = canonical;
  size_t start = 0;
  while (start <= relative.size()) {
    const size_t slash = relative.find('/', start);
    const size_t end = slash == std::string_view::npos ? relative.size() : slash;
    p /= std::string(relative.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return p;
}

// The overload with an error code does not throw; a missing path or a status that cannot be read
// both give false.
bool is_file(const path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

Result<std::string> read_file(const path& p) {
  return platform::read_regular_file(p, kMaxGameFontFileBytes);
}

// Replaces a game or backup file whole, first sweeping away the temporary of
// a writer that was killed (under FONT_STORE_LOCK, in the only launcher).
Result<void> replace(const path& file, std::string_view bytes) {
  platform::remove_stale_temporaries(file, std::chrono::seconds(0));
  return platform::replace_file(file, bytes);
}

// Works byte by byte on the input and writes to a separate string, so an ampersand that it has
// just written is not escaped again: "A&B" becomes "A&amp;B". Bytes of multi-byte UTF-8 characters
// fall to the default case and pass unchanged.
std::string escape_family(std::string_view family) {
  std::string out;
  for (char c : family) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Decides whether apply_font_to_game may leave the game folder as it is. One file that is
// unreadable, or that has any digest but the applied one, gives false. That covers a start killed
// halfway through its writes, whose remaining files still have their original digest, and the
// caller then restores and applies again.
bool journal_is_current(const path& canonical, const Journal& journal) {
  for (const auto& entry : journal.files) {
    if (!is_managed_game_path(entry.relative)) return false;
    auto bytes = read_file(game_path(canonical, entry.relative));
    if (!bytes || util::sha256_hex(*bytes) != entry.applied) return false;
  }
  // A start killed while it restored may have left a temporary beside a file
  // it had not yet replaced; the game folder keeps none of ours.
  for (const auto& entry : journal.files)
    platform::remove_stale_temporaries(game_path(canonical, entry.relative), std::chrono::seconds(0));
  return true;
}

}  // namespace

// The lower limit 11 is the 7 characters of "fontlib" plus the 4 of ".swf", so the prefix and the
// suffix cannot overlap; "fontlib.swf" itself is the shortest name that passes.
bool is_scaleform_font_library(std::string_view name) {
  if (name.size() < 11 || name.size() > 100 || !name.starts_with("fontlib") || !name.ends_with(".swf"))
    return false;
  // Neither slash nor backslash is in the set, so an accepted name is a single path component and
  // stays inside the folder it is appended to.
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The gate for paths read from a journal: a restore deletes or overwrites the files listed there,
// so an entry must name one of these few files. What apply_font_to_game plans has to stay within
// the same set, or its own journal would be refused at the next restore.
bool is_managed_game_path(std::string_view relative) {
  if (relative == kMavrenFont || relative == kFontsConf) return true;
  if (!relative.starts_with(kFlashFolder)) return false;
  const std::string_view name = relative.substr(kFlashFolder.size());
  return name == "fontmapping.cfg" || is_scaleform_font_library(name);
}

// Names the backup folder of one installation. The caller passes the canonical path, so the same
// folder reached through a link gives the same key. The key is 24 hexadecimal digits, 96 bits of
// the digest; another length or another input would leave existing journals and copies unfound.
std::string install_key(const path& canonical_game_folder) {
  return util::sha256_hex(util::decode_utf8_lossy(canonical_game_folder.native())).substr(0, 24);
}

// The fontconfig rule makes a request for a family containing "Stratum2" resolve to the selected
// family, with strong binding. The family is escaped once and inserted twice, as a pattern and as
// the replacement. The file name in the second pattern has to stay equal to the last part of
// kMavrenFont.
std::string font_block(std::string_view family) {
  const std::string f = escape_family(family);
  return fmt::format(
      "\n<!-- MAVREN selected game font -->\n<fontpattern>.ttf</fontpattern>\n<fontpattern>mavren_font.ttf"
      "</fontpattern>\n<fontpattern>{0}</fontpattern>\n<match target=\"pattern\"><test name=\"family\" "
      "compare=\"contains\"><string>Stratum2</string></test><edit name=\"family\" mode=\"assign\" "
      "binding=\"strong\"><string>{0}</string></edit></match>\n",
      f);
}

// Works in two passes over the same list: the first compares digests, the second writes. The
// position of an entry is also the name of its copy, so `files` must keep the order in which the
// journal was built.
Result<void> restore_game_font_backup(const path& canonical, const path& backup_folder,
                                      const std::vector<Backup>& files) {
  // Phase 1 changes nothing, so a refusal leaves every file as it was.
  for (const auto& entry : files) {
    if (!is_managed_game_path(entry.relative))
      return refuse("The game-font backup contains an invalid path.", ErrorCode::invalid);
    auto bytes = read_file(game_path(canonical, entry.relative));
    // A file that cannot be read is acceptable when the game had none there before: its absence is
    // already the restored state. Where an original existed, it means somebody else removed or
    // changed the file.
    if (!bytes) {
      if (entry.original) return refuse(kChangedOutside);
      continue;
    }
    const std::string digest = util::sha256_hex(*bytes);
    // With original digest A and applied digest B, a file with A or B passes and one with C stops
    // the restore, because overwriting it would lose a change made by Steam or the user. Without
    // an original, B alone passes.
    if (digest != entry.applied && (!entry.original || digest != *entry.original))
      return refuse(kChangedOutside);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& entry = files[i];
    const path target = game_path(canonical, entry.relative);
    // No original means that applying the font added this file, so restoring it is deleting it. A
    // file that is already gone is skipped, which lets an interrupted restore run again.
    if (!entry.original) {
      platform::remove_stale_temporaries(target, std::chrono::seconds(0));
      if (is_file(target)) {
        std::error_code ec;
        std::filesystem::remove(target, ec);
        if (ec) return os_failure(ec);
      }
      continue;
    }
    auto copy = read_file(backup_folder / (std::to_string(i) + ".original"));
    if (!copy) return refuse("The original game-font backup could not be read.", ErrorCode::not_found);
    // The copy is checked against the digest in the journal before it replaces anything, so a
    // damaged copy is not put into the game.
    if (util::sha256_hex(*copy) != *entry.original)
      return refuse("The original game-font backup failed verification.", ErrorCode::invalid);
    // A file that already has its original contents is simply written again with the same bytes,
    // so a second run after an interruption ends in the same state.
    MAVREN_TRY(replace(target, *copy));
  }
  return {};
}

// Runs in four steps: undo what an earlier start applied, verify the cached pack into a plan, save
// copies and journal, write the game files. An empty `selection` stops after the first step, which
// is how the game gets its own fonts back. The caller holds FONT_STORE_LOCK.
Result<void> apply_font_to_game(std::string_view catalog, const path& store_root, const path& game_folder,
                                const std::optional<std::string>& selection) {
  std::error_code ec;
  const path canonical = std::filesystem::canonical(game_folder, ec);
  if (ec) return refuse("The game folder could not be opened for font setup.", ErrorCode::not_found);
  const path backup_folder = store_root / "backups" / install_key(canonical);
  const path journal_path = backup_folder / "applied.json";

  if (auto text = platform::read_regular_file(journal_path, kMaxStoreFileBytes)) {
    auto journal = parse_journal(*text);
    if (!journal) return refuse("The game-font backup could not be read.", ErrorCode::invalid);
    // The shortcut for the usual start: the same pack is selected and the files still have their
    // applied digests, so nothing is written.
    if (selection && *selection == journal->selected && journal_is_current(canonical, *journal)) return {};
    // Going back to the originals first matters when the pack changes. The copies taken further
    // down would otherwise hold the previous pack's files, and the game's own files would be lost.
    MAVREN_TRY(restore_game_font_backup(canonical, backup_folder, journal->files));
    // The journal goes only after a complete restore; if the restore fails, it stays and the next
    // start tries again. The numbered copies remain in the folder and are overwritten when a later
    // plan uses the same numbers.
    std::filesystem::remove(journal_path, ec);
    if (ec) return os_failure(ec);
  }
  if (!selection) return {};

  const Pack pack = MAVREN_TRY(resolve_font_pack(catalog, store_root, *selection));
  const path pack_folder = store_root / "packs" / *selection;
  auto cache_text = platform::read_regular_file(pack_folder / "ready.json", kMaxStoreFileBytes);
  if (!cache_text)
    return refuse("The selected font is missing. Download it again in Fonts.", ErrorCode::not_found);
  auto cache = parse_cached(*cache_text);
  if (!cache) return refuse("The selected font cache is invalid.", ErrorCode::invalid);

  const bool panorama = pack.format == "panorama";
  const path fonts_conf = game_path(canonical, kFontsConf);
  std::vector<PlannedFile> plan;
  for (const auto& [name, digest] : *cache) {
    // The licence text is kept with the cached pack but has no place in the game folder.
    if (name == "OFL.txt") continue;
    // A classic pack's files go to the Scaleform folder, where only the
    // mapping and the libraries are managed paths; a font.ttf there could
    // never be restored again.
    const bool accepted =
        (name == "font.ttf" && panorama) || name == "fontmapping.cfg" || is_scaleform_font_library(name);
    if (!accepted) return refuse("The font cache contains an invalid file.", ErrorCode::invalid);
    auto bytes = read_file(pack_folder / name);
    if (!bytes) return refuse("A selected font file is missing.", ErrorCode::not_found);
    // The digest recorded in ready.json detects a cached file that changed on disk. A Panorama
    // font must in addition match the digest of its pack record below.
    const std::string actual = util::sha256_hex(*bytes);
    if (actual != digest)
      return refuse("A cached font failed verification. Download it again in Fonts.", ErrorCode::invalid);
    if (panorama) {
      if (name != "font.ttf" || actual != pack.sha256)
        return refuse("The selected font failed catalog verification.", ErrorCode::invalid);
      // Any earlier block of ours is gone by now, since the restore above put the original
      // configuration back; the new block is therefore added once and does not pile up from start
      // to start.
      auto conf = read_file(fonts_conf);
      if (!conf || !util::is_valid_utf8(*conf))
        return refuse("This game installation does not have Panorama font support.", ErrorCode::unavailable);
      // The last closing tag is the insertion point. The text before it is kept, the block
      // follows, and the final append copies from the tag to the end, so whatever trails the tag
      // survives too.
      const size_t close = conf->rfind("</fontconfig>");
      if (close == std::string::npos)
        return refuse("The game's font configuration is not valid. Verify game files in Steam.",
                      ErrorCode::invalid);
      std::string patched = conf->substr(0, close);
      patched += font_block(pack.family);
      patched.append(*conf, close);
      plan.push_back({std::string(kFontsConf), std::move(patched)});
      plan.push_back({std::string(kMavrenFont), std::move(*bytes)});
    } else {
      // The presence of fonts.conf marks an installation with Panorama, where a classic pack is
      // refused.
      if (is_file(fonts_conf)) return refuse("Select a Panorama font pack for this CS:GO installation.");
      plan.push_back({std::string(kFlashFolder) + name, std::move(*bytes)});
    }
  }
  // Reached when the cache lists nothing, or nothing but the licence text.
  if (plan.empty())
    return refuse("The selected font pack is empty. Download it again.", ErrorCode::not_found);

  std::filesystem::create_directories(backup_folder, ec);
  if (ec) return os_failure(ec);
  Journal journal{*selection, {}};
  // Entry i of the plan, the copy "i.original" and entry i of the journal belong together;
  // restore_game_font_backup finds the copies by this number.
  for (size_t i = 0; i < plan.size(); ++i) {
    const path target = game_path(canonical, plan[i].relative);
    std::optional<std::string> original;
    // A target that does not exist leaves `original` empty, which tells a later restore to delete
    // the file.
    if (is_file(target)) {
      const std::string bytes = MAVREN_TRY(read_file(target));
      MAVREN_TRY(replace(backup_folder / (std::to_string(i) + ".original"), bytes));
      original = util::sha256_hex(bytes);
    }
    journal.files.push_back(
        Backup{plan[i].relative, std::move(original), util::sha256_hex(plan[i].contents)});
  }
  // From here on a restore is possible. A failure up to this point has touched the backup folder
  // but no planned game file.
  MAVREN_TRY(write_json_file(journal_path, journal_record(journal)));

  for (const auto& planned : plan) {
    const path target = game_path(canonical, planned.relative);
    const path parent = target.parent_path();
    if (parent.empty()) return refuse("Invalid game font path.", ErrorCode::invalid);
    std::filesystem::create_directories(parent, ec);
    if (ec) return os_failure(ec);
    // When one write fails, the files already written are put back at once. The result of that
    // attempt is dropped in favour of the write error, and the journal stays, so the next start
    // repeats the restore if it did not succeed.
    if (auto written = replace(target, planned.contents); !written) {
      (void)restore_game_font_backup(canonical, backup_folder, journal.files);
      return util::fail(ErrorCode::io,
                        fmt::format("The game font could not be applied: {}", written.error().message),
                        written.error().detail);
    }
  }
  return {};
}

// The lock is held from reading the selection to the last write, so other code that takes it
// cannot change the store in between. The check for a running game comes first and refuses without
// waiting for the lock.
Result<void> apply_selected_font(const framework::AppHandle& app, const path& game_folder) {
  if (game::GAME_RUNNING.load()) return refuse("Close CS:GO before applying a game font.", ErrorCode::in_use);
  std::lock_guard lock(FONT_STORE_LOCK);
  const path root = MAVREN_TRY(font_store_root(app));
  const auto selection = MAVREN_TRY(read_selection(root));
  return apply_font_to_game(font_catalog(app), root, game_folder, selection);
}

}  // namespace fonts
