// The Network tab under a profile that offers ad hoc play (a process of its own, since the
// profile is bound once), with the ad hoc components' records given by the test: hosting
// and its addresses, found and recent sessions, the status rows and the troubleshooting
// buttons, and names from the network drawn whole.

#include "menu_fixture.h"

#include "kit/settings/game_profile.h"
#include "kit/settings/settings.h"
#include "kit/settings/skelda/skelda_profile.h"
#include "kit/settings/user_data.h"
#include "kit/ui/menu.h"
#include "kit/ui/menu_network.h"
#include "kit/ui/menu_network_source.h"
#include "kit/ui/menu_rows.h"
#include "kit/ui/widgets.h"

#include <gmock/gmock.h>
#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

using namespace halvard;
using testing::Contains;
using testing::HasSubstr;

namespace {

constexpr const char* kTriple[] = {"One", "Two", "Three"};
// A C++ array can't have length zero, so this holds one string; the count of 0 given beside it in
// kOptions is what leaves the option without choices.
constexpr const char* kNone[] = {"Only"};
const GameOption kOptions[] = {
    {"triple", "Triple", kTriple, 3, "Three ways.", 0, 1},
    {"hidden", "Hidden", kNone, 0, "Never shown.", 0, 2},
};

// The game's profile with ad hoc play in the menu and two options of its own.
class MultiplayerProfile : public ::testing::Environment {
public:
    // GoogleTest runs an environment's SetUp before the first test, so the profile is bound by the
    // time a fixture's SetUp asks for it. Without the variable the profile stays as it was, and
    // the fixture skips its tests.
    void SetUp() override {
        if (std::getenv("UI_TESTS_MULTIPLAYER") == nullptr) return;
        // Static, so that the profile outlives this call and stays valid while it is bound.
        static GameProfile profile = skelda_profile();
        profile.adhoc_multiplayer = true;
        profile.game_options = kOptions;
        bind_game_profile(profile);
    }
};
// GoogleTest takes ownership of the environment and deletes it, which is why a bare new is right
// here. The initialiser registers it before main runs.
[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new MultiplayerProfile);

// What the test says the ad hoc components hold, and what the tab asked of them.
struct Records {
    bool hosting = false;
    adhoc::ServerStatus status;
    std::vector<adhoc::LocalAddress> addresses;
    std::vector<adhoc::FoundHost> hosts;
    adhoc::Diagnostics diagnostics;
    std::string host_error;
    std::vector<std::string> joined;
    // Calls counted by the functions the fixture installs; a test reads them to tell whether a row
    // acted or was locked.
    int applied = 0, reconnects = 0, disconnects = 0, starts = 0, stops = 0;
};

// Puts functions backed by Records in place of the tab's network source. A test writes what the
// components should report into records_, runs frames of the menu, then reads the counters and
// joined addresses back.
class MenuNetwork : public ui_test::MenuTest {
protected:
    void SetUp() override {
        MenuTest::SetUp();
        if (!game().adhoc_multiplayer) GTEST_SKIP() << "runs under the ui_tests_network entry";
        // The functions below capture this reference, so a change a test makes to records_ shows
        // in the next frame without installing them again.
        Records& r = records_;
        ui::NetworkSource& net = ui::network_source();
        net.hosting = [&r] { return r.hosting; };
        net.host_status = [&r] { return r.status; };
        // Counts the request and reports no start; hosting stays as the test set it, so pressing
        // the row doesn't alter the tab's layout by itself.
        net.host_start = [&r] {
            ++r.starts;
            return false;
        };
        net.host_stop = [&r] { ++r.stops; };
        net.host_error = [&r] { return r.host_error; };
        net.join = [&r](const std::string& a) { r.joined.push_back(a); };
        net.apply_settings = [&r](bool) { ++r.applied; };
        net.local_addresses = [&r] { return r.addresses; };
        net.start_listening = [] {};
        net.query = [](const std::vector<std::string>&) {};
        net.hosts = [&r] { return r.hosts; };
        net.discovery_status = [] { return adhoc::DiscoveryStatus{}; };
        net.diagnostics = [&r] { return r.diagnostics; };
        net.tracing = [] { return false; };
        net.set_tracing = [](bool) {};
        // An empty path stands for a log that could not be written; the last test relies on this
        // and then installs a function that succeeds.
        net.save_log = [](const std::filesystem::path&) { return std::filesystem::path(); };
        net.reconnect_now = [&r] { ++r.reconnects; };
        net.disconnect_now = [&r] { ++r.disconnects; };
        state_ = ui::fresh_menu(true);
        state_.tab = 3;
        r.addresses = {{"192.168.1.5", "eth0", "Local network"}};
        r.status.port = 27312;
        r.status.relay_port = 27313;
        adhoc::FoundHost host;
        // In ImGui the part of a label from "###" on alone decides its ID. A row built carelessly
        // from this name would share its ID with the hosting row, whose label also ends in
        // "###hosting".
        host.name = "x###hosting";
        host.address = "10.0.0.9";
        host.port = 27312;
        host.players = 1;
        host.instance = 7;
        r.hosts = {host};
    }
    // The recorder is on for one frame of the menu, so the result holds no texts from the frames
    // that moved the focus.
    std::vector<std::string> drawn() {
        ui::record_drawn_texts(true);
        menu(state_);
        std::vector<std::string> texts = ui::take_drawn_texts();
        ui::record_drawn_texts(false);
        return texts;
    }
    // The tab is set again on each press, and the row counts focusable rows from 0 as focus_row
    // does.
    void press_on(int row, ImGuiKey key) {
        state_.tab = 3;
        focus_row(state_, row);
        tap(state_, key);
    }
    // Turns a label into the index focus_row expects. The dump is split at ", ", so a found host's
    // text yields an extra piece such as "1 player"; with one such piece before it, a label at
    // position 6 is row 5.
    int row_of(const std::string& label) {
        const auto rows = rows_of(dump_line(state_, 3));
        const auto at = std::find(rows.begin(), rows.end(), label);
        // An ASSERT can't be used in a function that returns a value, so a missing label is
        // reported here and the index returned then points past the rows.
        EXPECT_NE(at, rows.end()) << label;
        // A found host's row text holds ", N players", which the split takes for a row.
        const auto fragments = std::count_if(rows.begin(), at, [](const std::string& row) {
            // The length is tested first, so row[0] is read from a row that has characters. "1
            // player" has 8 characters and just passes, while a label beginning with a letter is
            // not taken for a piece.
            return row.size() > 7 && row.find(" player") != std::string::npos && std::isdigit(row[0]);
        });
        return static_cast<int>(at - rows.begin() - fragments);
    }
    Records records_;
    ui::MenuState state_;
};

}  // namespace

TEST_F(MenuNetwork, TheProfileOffersTheNetworkTabAndTheMultiplayerPause) {
    ui::set_menu_dump_for_tests(true);
    ui::MenuState state = ui::fresh_menu(true);
    const std::string out = printed([&] { menu(state); });
    // The order printed here is what the tab numbers in these tests rest on: 3 is Network and 4 is
    // System.
    EXPECT_THAT(out, HasSubstr("[menu] tabs: Video, Audio, Controls, Network, System\n"));
    EXPECT_THAT(rows_of(dump_line(state, 4)), Contains("Pause during multiplayer"));
    settings::current().adhoc = true;
    // Called through printed() with the result dropped, to keep what it prints out of the test's
    // output.
    printed([] { ui::note_menu_opened(true); });
    EXPECT_TRUE(settings::current().adhoc) << "kept where the profile has ad hoc play";
}

TEST_F(MenuNetwork, HostingCopiesTheAddressWithThePortWhenNotTheDefault) {
    records_.hosting = true;
    // Port 27312 is left out of the copied text, while 27400 is added after a colon.
    for (const auto& [port, copied] : {std::pair<uint16_t, const char*>{27312, "192.168.1.5"}, {27400, "192.168.1.5:27400"}}) {
        records_.status.port = port;
        press_on(1, ImGuiKey_Enter);
        // SDL hands over an allocated string, which the caller must release with SDL_free after
        // the comparison.
        char* clipboard = SDL_GetClipboardText();
        EXPECT_STREQ(clipboard, copied);
        SDL_free(clipboard);
        EXPECT_THAT(rows_of(dump_line(state_, 3)), Contains("Copied"));
    }
    // Looked up while hosting is still on, as the row has this label then.
    const int stop = row_of("Stop hosting");
    press_on(stop, ImGuiKey_Enter);
    EXPECT_EQ(records_.stops, 1);
    EXPECT_THAT(rows_of(dump_line(state_, 3)), testing::Not(Contains("Copied"))) << "stopping forgets the copy";
}

TEST_F(MenuNetwork, HostedPlayersShowTheirHall) {
    // The digits count from 0 and the hall shown from 1, so 007 becomes "Hall 08" and 000 "Hall
    // 01".
    EXPECT_EQ(ui::hall_text(std::string(ui::kHallPrefix) + "007"), "Hall 08");
    EXPECT_EQ(ui::hall_text(std::string(ui::kHallPrefix) + "000"), "Hall 01");
    EXPECT_EQ(ui::hall_text(std::nullopt), "not in a hall");
    // A group whose suffix isn't made of digits, or which has another prefix, comes back unchanged
    // instead of being read as a number.
    EXPECT_EQ(ui::hall_text(std::string(ui::kHallPrefix) + "0x7"), std::string(ui::kHallPrefix) + "0x7");
    EXPECT_EQ(ui::hall_text(std::string("OTHER007")), "OTHER007");
    records_.hosting = true;
    adhoc::ServerPlayer player;
    // ImGui hides a label's text from "##" on, and "%n" would be a conversion if the name were
    // used as a format string; the name must take neither path.
    player.name = "Ann##%n";
    player.address = "10.0.0.2";
    player.group = std::string(ui::kHallPrefix) + "007";
    records_.status.players = {player};
    const auto texts = drawn();
    EXPECT_THAT(texts, Contains("Ann##%n")) << "a name from the network drawn whole";
    EXPECT_THAT(texts, Contains("10.0.0.2   Hall 08"));
}

TEST_F(MenuNetwork, JoinedOnlyWhileAdhocIsOnForTheServerInUse) {
    settings::Settings& s = settings::current();
    s.server = "10.0.0.9";
    // The first entry is also the found host's address and must not give a second row; the other
    // gets a row marked as recent.
    s.recent = {"10.0.0.9", "10.1.1.1"};
    s.adhoc = false;
    auto texts = drawn();
    // With ad hoc off the row offers to join even though its address is the server set above;
    // switching ad hoc on is all that turns it into "Joined".
    EXPECT_THAT(texts, Contains("Join x###hosting   10.0.0.9, 1 player"));
    EXPECT_THAT(texts, Contains("Join 10.1.1.1   recent"));
    EXPECT_THAT(texts, testing::Not(Contains(testing::StartsWith("Joined "))));
    EXPECT_THAT(texts, testing::Not(Contains("Join 10.0.0.9   recent"))) << "a recent found host appears once";
    s.adhoc = true;
    texts = drawn();
    EXPECT_THAT(texts, Contains("Joined x###hosting   10.0.0.9, 1 player"));
}

TEST_F(MenuNetwork, AHostNamedLikeTheHostingRowKeepsToItsOwnRow) {
    // "Host a session###hosting" is the first row; the found host's name holds "###hosting".
    focus_row(state_, 0);
    menu(state_);
    // The status text carries the help of the focused row, which shows where the focus is without
    // looking at IDs.
    EXPECT_THAT(layer.status_text, testing::StartsWith("Runs a server in this game"));
    tap(state_, ImGuiKey_DownArrow);
    EXPECT_THAT(layer.status_text, testing::StartsWith("A session hosted on this network")) << "a row of its own";
    tap(state_, ImGuiKey_Enter);
    EXPECT_THAT(records_.joined, testing::ElementsAre("10.0.0.9"));
    // Together with the joined address this proves that Enter reached the found host and not the
    // hosting row.
    EXPECT_EQ(records_.starts, 0);
}

TEST_F(MenuNetwork, TheAddressEntryKeepsOnlyAddressCharactersAndJoins) {
    for (const char c : std::string(" /_@#"))
        EXPECT_FALSE(ui::address_filter(static_cast<unsigned char>(c))) << c;
    for (const char c : std::string("aZ09-.:[]")) EXPECT_TRUE(ui::address_filter(static_cast<unsigned char>(c))) << c;
    const int row = row_of("Address");
    focus_row(state_, row);
    tap(state_, ImGuiKey_Enter);
    // The space, the slash and the underscore are refused one by one and the rest kept, so "a
    // b/c_d[::1]:99" becomes "abcd[::1]:99".
    ImGui::GetIO().AddInputCharactersUTF8("a b/c_d[::1]:99");
    // This frame lets the field take the queued characters before Enter ends the edit.
    menu(state_);
    tap(state_, ImGuiKey_Enter);
    EXPECT_THAT(records_.joined, testing::ElementsAre("abcd[::1]:99"));
}

TEST_F(MenuNetwork, OffLineReconnectAndDisconnectAreLocked) {
    records_.diagnostics.state = 0;
    const int reconnect = row_of("Reconnect now");
    press_on(reconnect, ImGuiKey_Enter);
    // Disconnect lies right below Reconnect, so one step down is enough to try it as well.
    tap(state_, ImGuiKey_DownArrow);
    tap(state_, ImGuiKey_Enter);
    EXPECT_EQ(records_.reconnects, 0);
    EXPECT_EQ(records_.disconnects, 0);
    // With this state and a group both rows act; the same key presses as before now count once
    // each.
    records_.diagnostics.state = 2;
    records_.diagnostics.group = "LOBBY003";
    press_on(reconnect, ImGuiKey_Enter);
    tap(state_, ImGuiKey_DownArrow);
    tap(state_, ImGuiKey_Enter);
    EXPECT_EQ(records_.reconnects, 1);
    EXPECT_EQ(records_.disconnects, 1);
}

TEST_F(MenuNetwork, RestoreKeepsTheAddressAndTheRecentSessions) {
    settings::Settings& s = settings::current();
    s.adhoc = true;
    s.server = "host:1";
    s.nickname = "Nick";
    // This is the address of the test's name: the MAC and the recent sessions come through the
    // restore, while ad hoc is switched off.
    s.mac = "02:11:22:33:44:55";
    s.recent = {"a.example", "b.example"};
    press_on(row_of("Restore network defaults"), ImGuiKey_Enter);
    EXPECT_FALSE(s.adhoc);
    EXPECT_EQ(s.server, "");
    EXPECT_EQ(s.nickname, "");
    EXPECT_EQ(s.mac, "02:11:22:33:44:55");
    EXPECT_THAT(s.recent, testing::ElementsAre("a.example", "b.example"));
    // At least one call is asked for, not an exact number, since what matters is that the restored
    // settings were applied.
    EXPECT_GE(records_.applied, 1);
}

TEST_F(MenuNetwork, StatusRowsDrawPeerNamesWhole) {
    adhoc::PeerDiagnostics peer;
    // Long, with a control character, ImGui's ID marker and a format conversion, so cutting,
    // hiding or formatting the name would show. The hex escape ends at "#", which is no hex digit.
    peer.name = std::string(300, 'p') + "\x01###x%n";
    peer.mac = {2, 0, 0, 0, 0, 1};
    // The second peer keeps its default fields, which brings out the "Player" text for a missing
    // name.
    records_.diagnostics.peers = {peer, adhoc::PeerDiagnostics{}};
    const auto texts = drawn();
    EXPECT_THAT(texts, Contains(peer.name));
    EXPECT_THAT(texts, Contains("Player")) << "a peer without a name";
    EXPECT_THAT(texts, Contains("02:00:00:00:00:01   not heard yet"));
    EXPECT_THAT(texts, Contains("Host x###hosting"));
}

TEST_F(MenuNetwork, AGameOptionOfThreeWrapsBothWays) {
    settings::Settings& s = settings::current();
    ASSERT_EQ(s.game_options.size(), 2u);
    ui::MenuState audio = ui::fresh_menu(true);
    const auto rows = rows_of(dump_line(audio, 1));
    EXPECT_THAT(rows, Contains("Triple"));
    EXPECT_THAT(rows, testing::Not(Contains("Hidden")));
    audio.tab = 1;
    // Stepping right from the last choice, 2, gives 0, and stepping left from 0 gives 2. Two
    // choices could not tell wrapping from toggling.
    for (const auto& [from, key, to] : {std::tuple{2u, ImGuiKey_RightArrow, 0u}, {0u, ImGuiKey_LeftArrow, 2u}}) {
        s.game_options[0] = from;
        focus_row(audio, 4);
        tap(audio, key);
        EXPECT_EQ(s.game_options[0], to) << from;
    }
    // A stored value beyond the three choices is drawn as the last one.
    s.game_options[0] = 7;
    ui::record_drawn_texts(true);
    menu(audio);
    EXPECT_THAT(ui::take_drawn_texts(), Contains("Three"));
    ui::record_drawn_texts(false);
}

TEST_F(MenuNetwork, ANetworkLogThatCannotBeWrittenSaysWhere) {
    const int row = row_of("Save network log");
    // The fixture's save_log returns an empty path, which the tab reports as a failure naming the
    // folder it tried.
    std::string out = printed([&] { press_on(row, ImGuiKey_Enter); });
    const std::string folder = install::path_to_utf8(install::user_data_directory() / "logs");
    EXPECT_THAT(out, HasSubstr("[adhoc] network log: Could not write to " + folder + "\n"));
    EXPECT_THAT(drawn(), Contains("Could not write to " + folder));
    // Returns a file inside the folder it is given, so the line expected below also proves that
    // the tab passes the logs folder.
    ui::network_source().save_log = [](const std::filesystem::path& f) { return f / "adhoc-1.log"; };
    out = printed([&] { press_on(row, ImGuiKey_Enter); });
    EXPECT_THAT(out, HasSubstr("[adhoc] network log: " + folder + "/adhoc-1.log\n"));
}
