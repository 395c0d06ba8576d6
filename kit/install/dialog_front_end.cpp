/*
 * Asks the setup's questions through SDL. make_dialog_ui starts SDL's video and hands out a
 * DialogUi, whose destructor stops it again. Message boxes all go through show_dialog and answer
 * with a button id, where 0 or -1 means no. The file chooser answers later through a callback,
 * which shares a FileDialogState with the loop that waits for it. A pending stop request makes a
 * question read as declined, and makes a progress report throw.
 */
#include "kit/install/dialog_front_end.h"

#include "kit/install/dialog_stop_watch.h"
#include "kit/install/install_errors.h"
#include "kit/install/progress_lines.h"
#include "kit/settings/env.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/user_data.h"
#include "runtime/stop_request.h"

#include <SDL3/SDL.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <vector>

namespace halvard::install {
namespace {

namespace fs = std::filesystem;

// The header repeats SDL's values without including SDL, and show_dialog passes them on
// unconverted, so a mismatch has to end the build.
static_assert(error_box == SDL_MESSAGEBOX_ERROR && information_box == SDL_MESSAGEBOX_INFORMATION);
static_assert(return_key == SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT &&
              escape_key == SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT);

// The environment is read once, at the first call, and the result holds for the rest of the
// process.
bool dialogs_forbidden() {
    static const bool forbidden = [] {
        const char* value = env("NO_RENDER");
        return value != nullptr && value[0] != '\0' && value[0] != '0';
    }();
    return forbidden;
}

const char* dialog_title() {
    // Static, because the returned pointer must outlive this call.
    static const std::string title = std::string(game().title) + " setup";
    return title.c_str();
}

// Copies the text, since a later SDL call may overwrite SDL's own buffer.
std::string sdl_error() {
    const char* text = SDL_GetError();
    return text ? text : "";
}

// What the open-file dialog's callback writes. The callback holds its own
// reference: the wait may end on a quit, and even the DialogUi may be gone,
// before SDL answers.
struct FileDialogState {
    std::mutex mutex;
    // Set last, after chosen or error is written. The release store pairs with the acquire load in
    // choose_image, so a waiter that sees true also sees the result.
    std::atomic<bool> done{false};
    std::optional<fs::path> chosen;
    std::string error;
};

// Raised by choose_image before it opens a dialog and lowered at the end of the callback, so it
// still counts dialogs whose wait was abandoned.
std::atomic<int>& awaiting_answers() {
    static std::atomic<int> count{0};
    return count;
}

// SDL reads the filters until it calls back, so they live for the whole process.
constexpr SDL_DialogFileFilter image_filters[] = {{"Disc images (*.iso)", "iso"}, {"All files", "*"}};

void SDLCALL file_dialog_answered(void* userdata, const char* const* files, int) {
    {
        // Takes over the heap-allocated reference that choose_image made, and frees it at the end
        // of this block even if nobody waits any more.
        std::unique_ptr<std::shared_ptr<FileDialogState>> holder(static_cast<std::shared_ptr<FileDialogState>*>(userdata));
        FileDialogState& state = **holder;
        {
            // SDL may run this callback on another thread than the one waiting.
            std::lock_guard<std::mutex> lock(state.mutex);
            // A null list is SDL's sign of an error. A list whose first entry is null is a cancel
            // and leaves both chosen and error empty.
            if (!files) {
                state.error = sdl_error();
            } else if (files[0] && files[0][0] != '\0') {
                // zenity's cancel arrives as one empty name: a cancel, not a file
                state.chosen = path_from_utf8(files[0]);
            }
        }
        state.done.store(true, std::memory_order_release);
    }
    // Comes after the inner block, so the callback has dropped its reference before the count goes
    // down.
    awaiting_answers().fetch_sub(1);
}

class DialogUi : public InstallerUi {
public:
    // Undoes make_dialog_ui in reverse order: video first, then the signal hint.
    ~DialogUi() override {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        SDL_ResetHint(SDL_HINT_NO_SIGNAL_HANDLERS);
    }

    bool introduce(const fs::path& data_folder) override {
        const GameProfile& profile = game();
        const std::string text = std::string(profile.title) + " needs your own copy of " + profile.short_title +
                                 " (" + profile.disc_id_dashed +
                                 ") as a disc image (.iso).\n\nChoose the image next. " + profile.title +
                                 " checks it, prepares the game's executable from it and copies it into its data "
                                 "folder, so the game keeps working if you move or delete the original. You can "
                                 "also choose to use the image where it is.\n\nData folder:\n" +
                                 path_to_utf8(data_folder);
        const DialogButton buttons[] = {{1, "Choose image...", return_key}, {0, "Quit", escape_key}};
        // Quit gives 0, and a closed box, a stop or a failure gives -1, so only the first button
        // continues.
        return show_dialog(information_box, dialog_title(), text, buttons) == 1;
    }

    std::optional<fs::path> choose_image() override {
        if (corvane::stop_request() != nullptr) return std::nullopt;
        auto state = std::make_shared<FileDialogState>();
        // Counted before the dialog opens, because the callback may run before the opening call
        // returns.
        awaiting_answers().fetch_add(1);
        {
            // The chooser is a helper process: a stop ends it with the wait, so no chooser
            // stays on the screen once the program has gone.
            const DialogStopWatch watch(false);
            // The callback gets a shared_ptr of its own on the heap and deletes it; the local one
            // keeps the state readable here.
            SDL_ShowOpenFileDialog(file_dialog_answered, new std::shared_ptr<FileDialogState>(state), nullptr,
                                   image_filters, 2, nullptr, false);
            // SDL needs its events handled for some choosers to answer. The 50 ms limit bounds how
            // long a finished dialog or a stop goes unnoticed; events other than a quit are
            // dropped.
            while (!state->done.load(std::memory_order_acquire)) {
                SDL_Event event;
                if (SDL_WaitEventTimeout(&event, 50) && event.type == SDL_EVENT_QUIT) return std::nullopt;
                if (corvane::stop_request() != nullptr) return std::nullopt;
            }
        }
        // A chooser ended by a stop can look like a cancel or an error, so the stop is checked
        // before either is read and no error box follows.
        if (corvane::stop_request() != nullptr) return std::nullopt;
        std::unique_lock<std::mutex> lock(state->mutex);
        if (state->chosen) return state->chosen;
        if (!state->error.empty()) {
            const std::string text = "The file dialog could not be opened (" + state->error +
                                     ").\n\nRun the setup from a terminal instead:\n  " + game().app_name +
                                     " --install /path/to/image.iso";
            // The text is already built, so the lock need not be held while the box waits for the
            // player.
            lock.unlock();
            const DialogButton buttons[] = {{0, "Quit", return_key | escape_key}};
            show_dialog(error_box, dialog_title(), text, buttons);
        }
        return std::nullopt;
    }

    std::optional<ImageStorage> choose_storage(const fs::path& image, const ImageInfo& info,
                                               const fs::path& data_folder) override {
        const GameProfile& profile = game();
        const std::string text =
            std::string("The image is ") + profile.short_title + " (" + profile.disc_id_dashed +
            ") and passed its checks.\n\nCopy it into " + profile.title + "'s data folder (recommended, " +
            gigabytes_text(info.size) +
            "), so the game keeps working if the original is moved or deleted?\n\nOr use it where it is, to save "
            "space. The image must then stay at:\n" +
            path_to_utf8(image) + "\n\nData folder:\n" + path_to_utf8(data_folder);
        // The ids are the cases of the switch below. Cancel's 0 and show_dialog's -1 both reach
        // the default, which chooses no storage.
        const DialogButton buttons[] = {
            {1, "Copy (recommended)", return_key}, {2, "Use it where it is", 0}, {0, "Cancel", escape_key}};
        switch (show_dialog(information_box, dialog_title(), text, buttons)) {
        case 1:
            return ImageStorage::copy;
        case 2:
            return ImageStorage::in_place;
        default:
            return std::nullopt;
        }
    }

    // No cancel button: the tasks run on this thread. A stop signal still ends them, and
    // the cancel removes what they wrote.
    void report_progress(const std::string& stage, uint64_t done, uint64_t total) override {
        print_progress(stage, done, total);
        SDL_PumpEvents();
        if (corvane::stop_request() != nullptr) throw InstallCancelled();
    }

    bool offer_retry(const std::string& message) override {
        const DialogButton buttons[] = {{1, "Choose another image...", return_key}, {0, "Quit", escape_key}};
        return show_dialog(error_box, dialog_title(), message, buttons) == 1;
    }

    void finished(const fs::path&) override {
        // One button takes both keys, 1 | 2 = 3. The answer is dropped, so closing the box counts
        // the same as Play.
        const DialogButton buttons[] = {{0, "Play", return_key | escape_key}};
        show_dialog(information_box, dialog_title(), "Setup is complete. The game starts now.", buttons);
    }
};

}  // namespace

std::unique_ptr<InstallerUi> make_dialog_ui() {
    if (dialogs_forbidden()) return nullptr;
    // Must come before the video starts: otherwise SDL installs its own SIGINT and SIGTERM
    // handlers and turns those signals into quit events.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO)) return std::make_unique<DialogUi>();
    // Saved before the hint is reset, which could replace the error text. The reset is needed here
    // because no DialogUi exists to do it.
    const std::string error = sdl_error();
    SDL_ResetHint(SDL_HINT_NO_SIGNAL_HANDLERS);
    std::cerr << "Setup: no display for dialogs (" << error << ")\n";
    return nullptr;
}

// Needs no DialogUi, since SDL can show a message box before its video is started. False covers
// Quit, a closed box, a stop and a box that failed to show.
bool report_problem_in_dialog(const std::string& title, const std::string& text, bool offer_setup) {
    if (dialogs_forbidden()) return false;
    if (offer_setup) {
        const DialogButton buttons[] = {{1, "Set up again...", return_key}, {0, "Quit", escape_key}};
        return show_dialog(error_box, title.c_str(), text, buttons) == 1;
    }
    const DialogButton buttons[] = {{0, "Quit", return_key | escape_key}};
    show_dialog(error_box, title.c_str(), text, buttons);
    return false;
}

int show_dialog(uint32_t kind, const char* title, const std::string& text, std::span<const DialogButton> buttons) {
    std::vector<SDL_MessageBoxButtonData> records;
    records.reserve(buttons.size());
    for (const DialogButton& button : buttons) {
        records.push_back(SDL_MessageBoxButtonData{button.flags, button.id, button.text});
    }
    // The box only points at the title, text and records, so all of them must live until
    // SDL_ShowMessageBox returns.
    SDL_MessageBoxData box{};
    box.flags = kind | SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT;
    box.window = nullptr;
    box.title = title;
    box.message = text.c_str();
    box.numbuttons = static_cast<int>(records.size());
    box.buttons = records.data();
    box.colorScheme = nullptr;
    // A stop that came first shows no box at all.
    if (corvane::stop_request() != nullptr) return -1;
    // Stays -1 unless SDL reports a button.
    int answer = -1;
    bool shown = false;
    {
        // The block ends the watch, and joins its thread, before the stop is checked again. True
        // tells it that a message box holds this thread.
        const DialogStopWatch watch(true);
        shown = SDL_ShowMessageBox(&box, &answer);
    }
    // A box that a stop ended counts as closed: no answer, and no failure to tell.
    if (corvane::stop_request() != nullptr) return -1;
    if (shown) return answer;
    std::cerr << "Setup: cannot show a dialog (" << sdl_error() << ")\n";
    return -1;
}

std::string gigabytes_text(uint64_t bytes) {
    // Half of the last digit is added first, so the cut below rounds to the nearest: 1,550,000,000
    // becomes 1,600,000,000 and reads "1.6 GB", while 1,960,000,000 carries over to "2.0 GB".
    const uint64_t n = bytes + 50'000'000;
    return std::to_string(n / 1'000'000'000) + "." + std::to_string(n / 100'000'000 % 10) + " GB";
}

int file_dialogs_awaiting_answer() { return awaiting_answers().load(); }

}  // namespace halvard::install
