/*
 * Holds the wiring between the kit's parts, as two separate pieces. The registrar table is passed
 * to install_system when play brings up the guest. connect_floors runs earlier, from main, and
 * stores functions in the kit's shared hook objects so that lower layers can reach the interface,
 * movie and ad hoc code. Storing them does not call them; each answer is worked out when a hook is
 * used.
 */
#include "app/modules/system_modules.h"

#include <array>

#include "corpus/overlay_support.h"
#include "kit/adhoc/adhoc_module.h"
#include "kit/adhoc/net_offline.h"
#include "kit/audio/atrac_module.h"
#include "kit/fonts/font_module.h"
#include "kit/hle/hle_registrar.h"
#include "kit/hle/system_memory.h"
#include "kit/hle/thread_manager.h"
#include "kit/host/display.h"
#include "kit/host/interface_hooks.h"
#include "kit/host/media_bringup.h"
#include "kit/install/setup_driver.h"
#include "kit/io/fast_loading.h"
#include "kit/io/io_module.h"
#include "kit/io/system_module.h"
#include "kit/movie/movie_hooks.h"
#include "kit/movie/mpeg_module.h"
#include "kit/movie/psmf_module.h"
#include "kit/movie/psmfplayer_module.h"
#include "kit/ui/layer.h"
#include "kit/ui/menu.h"
#include "kit/ui/onscreen_keyboard.h"
#include "kit/ui/problem_screen.h"
#include "kit/ui/save_list_screen.h"
#include "kit/ui/setup_screens.h"
#include "kit/utility/utility_module.h"

namespace skelda_app {

namespace {

using halvard::HleRegistrar;
using halvard::ModuleRegistrar;
using halvard::ProfilePaths;

// Threads and memory first, then file IO (which the display's bring-up reads through),
// the display hub with the GE, and the rest of the modules.
constexpr std::array<ModuleRegistrar, 13> registrars = {
    [](HleRegistrar& r, const ProfilePaths&) { halvard::register_threadman(r); },
    [](HleRegistrar& r, const ProfilePaths&) { halvard::register_sysmem(r); },
    [](HleRegistrar& r, const ProfilePaths& p) { halvard::register_io(r, p.disc_image, p.memory_stick); },
    [](HleRegistrar& r, const ProfilePaths&) { halvard::register_system(r); },
    [](HleRegistrar& r, const ProfilePaths&) { halvard::register_media(r); },
    [](HleRegistrar& r, const ProfilePaths&) { halvard::register_atrac(r); },
    [](HleRegistrar& r, const ProfilePaths&) { halvard::register_mpeg(r); },
    [](HleRegistrar& r, const ProfilePaths&) { halvard::register_psmfplayer(r); },
    [](HleRegistrar& r, const ProfilePaths&) { halvard::register_psmf(r); },
    [](HleRegistrar& r, const ProfilePaths&) { halvard::register_net_offline(r); },
    [](HleRegistrar& r, const ProfilePaths&) { halvard::register_font(r); },
    [](HleRegistrar& r, const ProfilePaths& p) { halvard::register_utility(r, p.memory_stick); },
    [](HleRegistrar& r, const ProfilePaths&) { halvard::register_adhoc(r); },
};

}  // namespace

const halvard::SystemModules& system_modules() {
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid for callers that hold on to it.
    static const halvard::SystemModules modules{halvard::install_overlay_support, registrars};
    return modules;
}

void connect_floors() {
    // Taken by reference, here and for the other hook objects below: assigning to a copy would
    // leave the shared hooks unfilled.
    halvard::host::InterfaceHooks& layer = halvard::host::interface_hooks();
    layer.attach = halvard::ui::attach;
    layer.draw_over_game = halvard::ui::draw_over_game;
    layer.take_quit_request = halvard::ui::take_quit_request;
    layer.menu_requested = halvard::ui::menu_requested;
    layer.menu_over_game = halvard::ui::menu_over_game;
    layer.menu_pauses = halvard::ui::menu_pauses;
    layer.open_menu_over_game = halvard::ui::open_menu_over_game;
    layer.run_menu = halvard::ui::run_menu;

    // Separate from the layer hooks because the setup can need a window screen before any game is
    // running.
    halvard::install::WindowScreens& screens = halvard::install::window_screens();
    screens.make_setup_screens = halvard::ui::make_setup_screens;
    screens.show_problem = halvard::ui::show_problem;

    // The game's save lists and name entry open in the window; without one they refuse and
    // the modules answer by themselves.
    halvard::ui::install_save_list_screen();
    halvard::ui::install_text_input_screen();

    // Each question is a function, not a stored value, so the answer follows the state at the
    // moment of asking.
    halvard::fast_loading::Questions& questions = halvard::fast_loading::questions();
    questions.movie = halvard::mpeg_active;

    halvard::movie::movie_hooks().show_cpu_picture = halvard::show_cpu_picture_in_vram;
    // Either condition is enough: networking that is on without a session counts, and so does a
    // session by itself.
    questions.ad_hoc = [] { return halvard::adhoc_networking_on() || halvard::adhoc_session_active(); };
    // The same function as the layer's menu_over_game hook, so both users get their answer from
    // one source.
    questions.menu = halvard::ui::menu_over_game;
}

}  // namespace skelda_app
