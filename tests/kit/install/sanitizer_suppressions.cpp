// What SDL keeps for the process's whole life and never frees, so that the
// leak check reports only what this code leaks: the X11 display connection's
// keyboard and resource data, its message-bus connection, and the record of
// the thread that waits for the file chooser. The host tests' gamepad checks
// start SDL too and link this file as well.
//
// Those libraries keep no frame pointers, and SDL unloads the X11 ones again,
// so only the slow unwinder finds SDL's frames on the allocation stacks.

extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" const char* __lsan_default_suppressions() {
    return "leak:SDL_VideoInit\n"
           "leak:SDL_DBus_Init\n"
           "leak:libdbus-1.so\n"
           "leak:SDL_Zenity_ShowFileDialogWithProperties\n";
}
