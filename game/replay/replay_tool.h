#pragma once
// The GE recording replay tool: SkeldaNative --replay FILE.gerec [options].

namespace skelda::replay {

// The process's exit code: 0 when every compared frame passed or nothing was
// compared, 1 when one failed, 2 for bad arguments, a bad file or a backend
// that cannot run.
int run(int argc, char** argv);

}  // namespace skelda::replay
