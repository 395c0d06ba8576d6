// The pad tuning reads the current settings: point their load at an empty
// folder of this run so that no player's settings.ini changes the results.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "host_test_support.h"

namespace {

class SettingsFolder : public testing::Environment {
public:
    void SetUp() override {
        folder_ = std::make_unique<host_test::TempFolder>();
        setenv("SKELDA_DATA_DIR", folder_->path().c_str(), 1);
    }
    void TearDown() override { folder_.reset(); }

private:
    std::unique_ptr<host_test::TempFolder> folder_;
};

[[maybe_unused]] testing::Environment* const settings_folder = testing::AddGlobalTestEnvironment(new SettingsFolder);

}  // namespace
