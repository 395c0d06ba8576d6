#pragma once
// The old save that a write has swapped out is removed after the write has answered, on a
// thread of its own: its unlinks and rmdirs are no part of what keeps the new save whole.
// Whatever hands a folder to the player (an export, a backup, an import) and the process's
// exit wait for it first. A crash before the removal has run leaves the old save in its
// hidden folder beside the new one, which the next write or look at that save clears.

#include <chrono>
#include <filesystem>
#include <functional>

namespace halvard::savedata {

// Hands a swapped-out folder to the removal thread; where no thread can be started, removes
// it at once. then runs on the removal thread once the folder is gone.
void remove_old_save_later(const std::filesystem::path& folder, std::function<void()> then = {});
// Waits until every folder handed over is gone. A write or a settle comes after it, so no
// removal takes a hidden folder that a later write has made again.
void finish_old_save_removals();
// As finish_old_save_removals, but waits at most the given time; false when removals are
// still under way then.
bool finish_old_save_removals_within(std::chrono::milliseconds limit);

}  // namespace halvard::savedata
