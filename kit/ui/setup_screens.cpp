/*
 * Draws the setup's screens, from the welcome to "All set", and gives the installer the player's
 * answers. Each screen blocks in Layer::run, whose function draws one frame and returns false to
 * finish. The welcome and error screens share choose_or_quit; an image dropped on either is kept
 * in pending_image_, and the next choose_image returns it without opening the browser. run_task
 * puts the work on a second thread and keeps drawing meanwhile: the progress fields are shared
 * under progress_lock_, and a cancel reaches the work as an exception thrown from report_progress.
 */
#include "kit/ui/setup_screens.h"

#include "kit/host/media_bringup.h"
#include "kit/install/install_errors.h"
#include "kit/install/installation.h"
#include "kit/install/progress_lines.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/settings.h"
#include "kit/settings/user_data.h"
#include "kit/ui/file_browser.h"
#include "kit/ui/layer.h"
#include "kit/ui/setup_panels.h"
#include "kit/ui/widgets.h"

#include <SDL3/SDL.h>
#include <imgui.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <thread>

namespace halvard::ui {
namespace {

// The profile's texts may be null, and building a std::string from null is undefined, so a missing
// one becomes empty. The two functions below do the same.
std::string display_title() { return game().title ? game().title : ""; }
std::string game_title() { return game().short_title ? game().short_title : ""; }
std::string disc_id() { return game().disc_id_dashed ? game().disc_id_dashed : ""; }

double seconds_since(int64_t start) { return static_cast<double>(now_ns() - start) / 1e9; }

}  // namespace

// The percentage is cut, not rounded, so 999 of 1000 shows 99% and 100% appears only when done
// reaches the total. From a total of 1,000,000 bytes the sizes are added in decimal megabytes:
// 500,000,000 of 2,000,000,000 gives "25%   500 MB of 2000 MB". A total of 0 gives 0% instead of a
// division by zero.
std::string progress_text(uint64_t done, uint64_t total) {
    const double f = total ? static_cast<double>(done) / static_cast<double>(total) : 0.0;
    const int percent = static_cast<int>(f * 100.0);
    char text[96];
    if (total < 1'000'000) {
        std::snprintf(text, sizeof text, "%d%%", percent);
    } else {
        char done_text[32];
        char total_text[32];
        std::snprintf(done_text, sizeof done_text, "%.0f MB", static_cast<double>(done) / 1e6);
        std::snprintf(total_text, sizeof total_text, "%.0f MB", static_cast<double>(total) / 1e6);
        std::snprintf(text, sizeof text, "%d%%   %s of %s", percent, done_text, total_text);
    }
    return text;
}

std::string estimate_text(double f, double s) {
    if (!(f > 0.02) || !(s > 2.0)) return {};
    char text[64];
    std::snprintf(text, sizeof text, "About %d s left", static_cast<int>(std::ceil((1.0 - f) * s / f)));
    return text;
}

// The title hangs on the words "free space" in the message, so an error about disk space must keep
// that phrase to get the right heading.
std::string error_title(const std::string& message) {
    return message.find("free space") != std::string::npos ? "Not enough free space" : "This file can't be used";
}

// The renderer is brought up first, because the layer needs its shell before screens can be made
// on it; without a shell the result is null.
std::unique_ptr<install::InstallerUi> make_setup_screens() {
    ensure_renderer();
    return make_setup_screens_on_layer();
}

std::unique_ptr<install::InstallerUi> make_setup_screens_on_layer() {
    if (!Layer::get().shell) return nullptr;
    return std::make_unique<SetupScreens>();
}

// Runs a screen with one main choice and "Quit". The body draws the content and returns 0 to stay,
// 1 for the main choice or 2 to quit. The result is true for 1 alone: the back key, "Quit" and a
// run that the layer itself ends all give false.
bool SetupScreens::choose_or_quit(const char* id, const std::string& title, const std::string& status,
                                  const std::function<int(bool first)>& body) {
    Layer& layer = Layer::get();
    layer.set_interactive(true);
    bool first = true;
    int choice = 0;
    const bool ended = layer.run(
        [&] {
            // A dropped file counts as the main choice, and choose_image picks it up from
            // pending_image_. This check and the back check return before begin_panel, so no panel
            // is left open.
            if (auto dropped = layer.take_dropped_file()) {
                pending_image_ = std::move(dropped);
                choice = 1;
                return false;
            }
            if (layer.take_back()) {
                choice = 2;
                return false;
            }
            begin_panel(id, title, "Setup", false);
            begin_content();
            choice = body(first);
            layer.status_text = status;
            begin_footer();
            hints({{Confirm, "Select"}, {Back, "Quit"}});
            end_panel();
            // Cleared after a frame has been drawn, so the body sets the focus once and the player
            // can then move it freely.
            first = false;
            return choice == 0;
        },
        false);
    return ended && choice == 1;
}

bool SetupScreens::introduce(const std::filesystem::path& data_folder) {
    data_folder_ = data_folder;
    // Lives outside the frame function, because the squeeze found in one frame is used in the
    // next.
    ContentSpacing spacing;
    return choose_or_quit(
        "##welcome", "Welcome to " + display_title(),
        game_title() + " (" + disc_id() + ") is the only release supported.", [&](bool first) {
            spacing.begin();
            spacing.space(0.3f);
            paragraph(display_title() + " plays " + game_title() +
                          " from your own copy of the game. It needs the disc image of the game's PSP disc, " +
                          disc_id() + ", as an .iso file: the PlayStation 3 release carries it.",
                      colour::text);
            spacing.space(0.4f);
            paragraph("Choose the image next. " + display_title() +
                          " checks that it is the right release, prepares the game from it and, unless you choose "
                          "otherwise, copies it into its data folder so the game keeps working if the original is "
                          "moved or deleted. Nothing is downloaded.",
                      colour::muted);
            spacing.space(0.4f);
            folder_section(data_folder_);
            spacing.space(0.6f);
            // The answer is held until the lines below are drawn, so spacing.end() measures the
            // whole content even in the frame of the press.
            const int choice = button_pair("Choose disc image", first);
            spacing.space(0.4f);
            paragraph("You can also drop the .iso file onto this window.", colour::muted);
            spacing.end();
            return choice;
        });
}

std::optional<std::filesystem::path> SetupScreens::choose_image() {
    // The exchange empties pending_image_, so if this file is refused the next call opens the
    // browser instead of returning it again. The remembered folder is not changed on this path.
    if (pending_image_) return std::exchange(pending_image_, std::nullopt);
    Layer& layer = Layer::get();
    layer.set_interactive(true);
    const std::string last = settings::current().last_folder;
    // Starts in the folder of the last pick, or at home when none is remembered.
    FileBrowser browser(last.empty() ? FileBrowser::home() : install::path_from_utf8(last));
    std::optional<std::filesystem::path> result;
    layer.run(
        [&] {
            if (auto dropped = layer.take_dropped_file()) {
                result = std::move(dropped);
                return false;
            }
            // Back goes to the browser, not straight out of the screen: inside a folder it moves
            // up, and at the root it leaves.
            const bool back = layer.take_back() || back_face_pressed();
            begin_panel("##browser", "Choose the disc image", "Setup", false);
            begin_content();
            const int answer = browser.frame(back);
            // A focused name too long for its row is shown whole in its stead.
            if (layer.status_text.empty())
                layer.status_text = "Look for the .iso image of " + disc_id() +
                                    ". Removable drives and SD cards are listed next to Home.";
            begin_footer();
            // At the root the back key leaves for the welcome screen.
            std::vector<Hint> list{{Confirm, "Open"}, {Back, browser.at_root() ? "Back" : "Up a folder"}};
            if (layer.pad_active == 1) list.push_back({North, "All files"});
            hints(list);
            end_panel();
            // An answer of 1 means a file was chosen. Another nonzero answer also ends the loop,
            // but leaves the result empty, which tells the caller that the player went back.
            if (answer == 1) result = browser.chosen;
            return answer == 0;
        },
        false);
    // The folder is saved only after a pick, so backing out keeps the earlier one. It is stored as
    // UTF-8 and read back with the matching conversion above.
    if (result) {
        settings::current().last_folder = install::path_to_utf8(result->parent_path());
        settings::save();
    }
    return result;
}

// Asks whether to copy the image or use it in place. An empty result means the player went back or
// the layer ended the run.
std::optional<install::ImageStorage> SetupScreens::choose_storage(const std::filesystem::path& image,
                                                                   const install::ImageInfo& info,
                                                                   const std::filesystem::path& data_folder) {
    const uint64_t needed = install::space_needed_to_copy(info);
    const std::optional<uint64_t> free = install::available_space(data_folder);
    // Copying is refused only when the free space is known and too small: exactly enough is
    // accepted, and so is an unknown amount. The "Not enough free space" text below relies on this
    // when it reads *free, which has a value whenever can_copy is false.
    const bool can_copy = !(free && *free < needed);
    Layer& layer = Layer::get();
    layer.set_interactive(true);
    bool first = true;
    std::optional<install::ImageStorage> result;
    layer.run(
        [&] {
            if (layer.take_back() || back_face_pressed()) return false;
            const float u = unit();
            begin_panel("##storage", "Disc image found", "Setup", false);
            begin_content();
            paragraph(game_title() + " (" + disc_id() + "), " + human_size(info.size) + ". It passed its checks.",
                      colour::success);
            ImGui::Dummy(ImVec2(0, 0.2f * u));
            paragraph(install::path_to_utf8(image), colour::muted);
            ImGui::Dummy(ImVec2(0, 0.6f * u));
            heading("Keep a copy, or use the image where it is?");
            // The first frame's focus goes to the copy row, or to "Use it where it is" when the
            // copy row is disabled, so it does not start on a row that cannot be chosen.
            if (first && can_copy) focus_next_row();
            RowOptions copy_options;
            copy_options.disabled = !can_copy;
            if (button_row(("Copy it into " + display_title() + "'s data folder##copy").c_str(), copy_options,
                           colour::text))
                result = install::ImageStorage::copy;
            ImGui::Indent(r(16));
            if (can_copy)
                paragraph("Recommended. The game keeps working if the original is moved or deleted. Needs " +
                              human_size(needed) + (free ? "; " + human_size(*free) + " free" : std::string()) + ".",
                          colour::muted);
            else
                paragraph("Not enough free space: the copy needs " + human_size(needed) + " and " + human_size(*free) +
                              " is free in the data folder.",
                          colour::warning);
            ImGui::Unindent(r(16));
            ImGui::Dummy(ImVec2(0, 0.4f * u));
            if (first && !can_copy) focus_next_row();
            if (button_row("Use it where it is##in_place", RowOptions{}, colour::text))
                result = install::ImageStorage::in_place;
            ImGui::Indent(r(16));
            paragraph("Saves " + human_size(info.size) + ". The image must then stay where it is; if it moves, " +
                          display_title() + " asks you to set up again.",
                      colour::muted);
            ImGui::Unindent(r(16));
            layer.status_text = "Either way, the game's executable is prepared from the image into " +
                                display_title() + "'s data folder.";
            begin_footer();
            hints({{Confirm, "Continue"}, {Back, "Choose another file"}});
            end_panel();
            first = false;
            // The frame in which a row is pressed is still drawn to its end, which keeps
            // begin_panel and end_panel paired.
            return !result;
        },
        false);
    return result;
}

// Runs the work on its own thread while this one draws the progress, and returns only once the
// work has ended. Whatever the work throws, a cancellation included, is thrown again here on the
// caller's thread.
void SetupScreens::run_task(const std::string& title, const std::function<void()>& work) {
    {
        // Clears what an earlier task left, so its stage and byte counts do not show up in the
        // first frames of this one.
        std::lock_guard lock(progress_lock_);
        stage_text_.clear();
        done_ = total_ = 0;
        stage_start_ = now_ns();
    }
    // Reset before the thread starts; a cancel left from an earlier task would stop this one at
    // its first report.
    cancel_requested_ = false;
    std::atomic<bool> done{false};
    // Written by the worker and read here only after join(), so it needs no lock of its own.
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        // Set after success and failure alike, as the drawing loop waits for it.
        done = true;
    });
    const int64_t task_start = now_ns();
    Layer& layer = Layer::get();
    layer.set_interactive(true);
    bool first = true;
    const bool ended = layer.run(
        [&] {
            if (done) return false;
            // Only asks for the cancel. The screen stays up until the work has stopped and set
            // done.
            if (layer.take_back() || back_face_pressed()) cancel_requested_ = true;
            std::string stage;
            uint64_t done_bytes = 0;
            uint64_t total = 0;
            int64_t stage_start = 0;
            {
                // The shared fields are copied under the lock and drawn after it is released, so
                // report_progress does not wait for a whole frame.
                std::lock_guard lock(progress_lock_);
                stage = stage_text_;
                done_bytes = done_;
                total = total_;
                stage_start = stage_start_;
            }
            const float u = unit();
            begin_panel("##progress", title, "Setup", false);
            begin_content();
            ImGui::Dummy(ImVec2(0, 1.5f * u));
            // Until the first report names a stage, the heading is the task's title with an
            // ellipsis in UTF-8.
            heading(stage.empty() ? title + "\xE2\x80\xA6" : stage);
            ImGui::Dummy(ImVec2(0, 0.3f * u));
            // With a total of 0 or 1 there is no useful fraction, so the bar swings between empty
            // and full about every 2.1 seconds. It is timed from the task's start, so a change of
            // stage does not make it jump.
            if (total < 2) {
                progress_bar(static_cast<float>(0.5 + 0.5 * std::sin(3.0 * seconds_since(task_start))), "");
            } else {
                const double f = static_cast<double>(done_bytes) / static_cast<double>(total);
                progress_bar(static_cast<float>(f), progress_text(done_bytes, total));
                // Timed from the start of the stage, because the time spent in earlier stages says
                // nothing about the speed of this one.
                const std::string estimate = estimate_text(f, seconds_since(stage_start));
                if (!estimate.empty()) paragraph(estimate, colour::muted);
            }
            ImGui::Dummy(ImVec2(0, u));
            if (first) focus_next_row();
            const bool cancelling = cancel_requested_;
            const float width = std::min(ImGui::GetContentRegionAvail().x, 13 * u);
            if (big_button(cancelling ? "Cancelling\xE2\x80\xA6##cancel" : "Cancel##cancel", width, false, cancelling))
                cancel_requested_ = true;
            layer.status_text = "Cancelling removes everything this step has written so far.";
            begin_footer();
            hints({{Back, "Cancel"}});
            end_panel();
            first = false;
            return true;
        },
        false);
    // When the layer ends the run before the work is done, the work is told to stop; otherwise
    // join() would wait for all of it.
    if (!ended) cancel_requested_ = true;
    // The worker uses locals of this function, and destroying a thread that was not joined ends
    // the program, so nothing may leave the function before this.
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

// Stores the progress for the drawing thread and is the point where a cancel takes effect: work
// that does not report runs on until its next call.
void SetupScreens::report_progress(const std::string& stage, uint64_t done, uint64_t total) {
    install::print_progress(stage, done, total);
    {
        std::lock_guard lock(progress_lock_);
        // Compared before the new name is stored, so the clock restarts only when the stage
        // changes and not with every report.
        if (stage != stage_text_) stage_start_ = now_ns();
        stage_text_ = stage;
        done_ = done;
        total_ = total;
    }
    // Thrown after the lock is released. The exception unwinds the work, run_task catches it on
    // the worker and passes it to the caller.
    if (cancel_requested_) throw install::InstallCancelled();
}

// True means that another file should be chosen, or that one was dropped here and is waiting for
// choose_image; false means quit.
bool SetupScreens::offer_retry(const std::string& message) {
    ContentSpacing spacing;
    return choose_or_quit("##error", error_title(message),
                          display_title() + " supports only " + game_title() + ", " + disc_id() +
                              ", as an unmodified, uncompressed .iso image.",
                          [&](bool first) {
                              spacing.begin();
                              spacing.space(0.5f);
                              paragraph(message, colour::text);
                              spacing.space(0.8f);
                              const int choice = button_pair("Choose another file", first);
                              spacing.end();
                              return choice;
                          });
}

// Does not look at the back key: "Play" is the one way out that the screen offers.
void SetupScreens::finished(const std::filesystem::path& data_folder) {
    Layer& layer = Layer::get();
    layer.set_interactive(true);
    bool first = true;
    ContentSpacing spacing;
    layer.run(
        [&] {
            const float u = unit();
            begin_panel("##done", "All set", "Setup", false);
            begin_content();
            spacing.begin();
            spacing.space(0.5f);
            paragraph("The game is ready. Later starts go straight to it.", colour::success);
            spacing.space(0.3f);
            paragraph("In the game, Esc or L3+R3 (both sticks pressed) opens " + display_title() +
                          "'s menu, with the settings and the way back to this setup.",
                      colour::muted);
            spacing.space(0.3f);
            folder_section(data_folder);
            spacing.space(0.8f);
            if (first) focus_next_row();
            const bool play = big_button("Play", std::min(ImGui::GetContentRegionAvail().x, 13 * u), true, false);
            spacing.end();
            // Cleared because the layer keeps its status text between screens, and the last task's
            // line about cancelling would stay in the footer.
            layer.status_text.clear();
            begin_footer();
            hints({{Confirm, "Play"}});
            end_panel();
            first = false;
            return !play;
        },
        false);
    // The last setup screen hands input back here; the earlier ones leave the layer interactive
    // for the screen that follows.
    layer.set_interactive(false);
}

}  // namespace halvard::ui
