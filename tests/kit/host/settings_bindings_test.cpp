// The input.bind. keys of settings.ini read and write the bindings' text form.

#include <gtest/gtest.h>

#include <fstream>

#include "host_test_support.h"
#include "kit/settings/settings.h"
#include "kit/settings/user_data.h"

namespace {

using namespace halvard;

TEST(SettingsBindings, KeysUseTheBindingNamesBothWays) {
    host_test::TempFolder folder;
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before it is loaded.
    std::ofstream(folder.path() / "settings.ini") << "input.bind.circle = return / key 300\n"
                                                     "input.bind.cross = Hyper\n"
                                                     "input.bind.l =\n"
                                                     "input.bind.camera_up = mouse 4 / Keypad 0\n";
    settings::Store store;
    testing::internal::CaptureStderr();
    // The lookup answers null for every name, so the values come from the file and the defaults
    // alone.
    store.load_from(folder.path(), [](const char*) -> const char* { return nullptr; });
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("input.bind.cross=Hyper"), std::string::npos) << errors;

    const input::BindingTable& b = store.settings().bindings;
    // Names are read without regard to case: "return" is key 40, and "key 300" gives a code
    // directly by number.
    EXPECT_EQ(input::binding(b, input::Action::circle), (input::Binding{40, 300}));
    // An unknown name is reported and leaves the default in place, while the empty text of `l` is
    // valid and clears both slots.
    EXPECT_EQ(input::binding(b, input::Action::cross), input::binding(input::default_bindings(), input::Action::cross));
    EXPECT_EQ(input::binding(b, input::Action::l), (input::Binding{0, 0}));
    // Mouse buttons start at 512, so mouse 4 is 516; 98 is the scancode of keypad 0.
    EXPECT_EQ(input::binding(b, input::Action::camera_up), (input::Binding{516, 98}));

    ASSERT_TRUE(store.save());
    const auto values = install::read_settings_file(folder.path());
    // Saving writes one fixed spelling for each key, so "return" comes back as "Enter".
    EXPECT_EQ(values.at("input.bind.circle"), "Enter / Key 300");
    EXPECT_EQ(values.at("input.bind.cross"), "Space");
    EXPECT_EQ(values.at("input.bind.l"), "");
    EXPECT_EQ(values.at("input.bind.camera_up"), "Mouse 4 / Keypad 0");
    // `start` was not in the file, yet it is saved with its default, as is every other action
    // checked below.
    EXPECT_EQ(values.at("input.bind.start"), "Enter / Tab");
    for (std::size_t i = 0; i < input::action_count; ++i) {
        const std::string key = std::string("input.bind.") + input::info(static_cast<input::Action>(i)).identifier;
        EXPECT_TRUE(values.count(key)) << key;
    }
}

}  // namespace
