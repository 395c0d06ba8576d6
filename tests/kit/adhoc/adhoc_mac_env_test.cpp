// The player's MAC from network.mac, in processes of their own (the MAC is settled once
// per run): ADHOC_TEST_MAC is put into the settings before the first use, and
// ADHOC_TEST_MAC_KEPT says whether it must be used unchanged. With SKELDA_ADHOC_MAC set
// the key is forced and a generated MAC must not be written back.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "kit/adhoc/adhoc_identity.h"
#include "kit/adhoc/net_address.h"
#include "kit/settings/settings.h"
#include "tests/support/guest_runtime_test.h"
#include "tests/support/temp_folder.h"

namespace {

TEST(AdhocMacEnv, TheSettingIsKeptOnlyWhenItIsAUnicastAddress) {
    const char* forced = std::getenv("SKELDA_ADHOC_MAC");
    const char* given = std::getenv("ADHOC_TEST_MAC");
    const char* kept = std::getenv("ADHOC_TEST_MAC_KEPT");
    ASSERT_NE(kept, nullptr);
    test_support::TempFolder folder;
    test_support::use_data_folder(folder.path() / "data");
    halvard::settings::Settings& current = halvard::settings::current();
    if (forced == nullptr) {
        ASSERT_NE(given, nullptr);
        current.mac = given;
    }
    const std::string before = current.mac;
    const halvard::adhoc::Mac mac = halvard::adhoc_mac();
    const std::string text = halvard::adhoc::format_mac(mac);
    if (std::string(kept) == "1") {
        EXPECT_EQ(text, before);
        return;
    }
    EXPECT_NE(text, before);
    EXPECT_EQ(mac[0] & 0x03, 0x02) << text;
    EXPECT_NE(mac[1], 0) << text;
    EXPECT_EQ(halvard::adhoc::format_mac(halvard::adhoc_mac()), text) << "settled for the run";
    std::ifstream file(folder.path() / "data" / "settings.ini");
    std::stringstream contents;
    contents << file.rdbuf();
    if (forced == nullptr) {
        EXPECT_EQ(current.mac, text);
        EXPECT_NE(contents.str().find(text), std::string::npos) << contents.str();
    } else {
        EXPECT_EQ(contents.str().find(text), std::string::npos) << contents.str();
    }
}

}  // namespace
