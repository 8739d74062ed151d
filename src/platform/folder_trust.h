// Whether another user of the machine could change a file or folder the
// launcher is about to trust, as OpenSSH checks the path of a key file: the
// item is another user's (root excepted), or writable by others, or so is a
// folder above it up to /. Group write counts unless the group is the user's
// own private group (its primary group, with no other member); a sticky folder
// (such as /tmp) passes as an ancestor, since others cannot rename or remove
// what it holds. POSIX alone: on Windows, Steam gives every user of the PC
// write access to its library folders, so the same rule would refuse every
// game, and the Windows side answers "nobody else" (see the README).
// Plain system calls; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// None when only this user (and root) can change `item` and the folders
// above it (links resolved first); else what lets someone else, naming the
// place. A missing item has nothing to trust and answers none.
std::optional<std::string> others_can_change(const std::filesystem::path& item);

}  // namespace platform
