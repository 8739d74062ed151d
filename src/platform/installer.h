// Running a downloaded installer package, as the self-updater's install step
// does. On Windows the shell opens the package (verb "open") with the install
// mode's arguments. Linux has no Windows installer to run: the POSIX stand-in
// runs the installer runner program that the build names (tests record what
// it was given); a build that names none refuses with `unavailable`.
//
// The package is staged in a folder of its own, created for this install
// with mode 0700 (on Windows with a DACL admitting the current user alone),
// under an unpredictable name, and that same file is what runs, so no other
// user can swap it between the check and the run.
//
// Threads: any thread; no shared state, no locks.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace platform {

// A new folder `<prefix>XXXXXX` (mode 0700) under the temporary folder; on
// Windows `<prefix><16 random hex digits>` under GetTempPathW, owner only.
util::Result<std::filesystem::path> make_private_folder(std::string_view prefix);

// Writes `bytes` to a new file `<prefix><16 random hex digits><extension>` in
// a new private folder under the temporary folder; answers the file's path.
util::Result<std::filesystem::path> stage_installer(std::string_view bytes, std::string_view prefix,
                                                    std::string_view extension);
// Removes a staged package and its folder (best effort).
void remove_staged_installer(const std::filesystem::path& package);

struct InstallerRun {
  std::filesystem::path package;
  std::vector<std::string> args;  // the install mode's arguments
  std::string runner;             // the POSIX stand-in's program; empty: none in this build
};

// Starts the installer and does not wait for it. Succeeds once it was started.
// Windows ignores `runner`; a missing package fails with not_found.
util::Result<void> run_installer(const InstallerRun& run);

}  // namespace platform
