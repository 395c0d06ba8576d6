// The camera finder over a guest RAM holding one float that turns with the camera and
// one copy of a view-matrix number: the yaw tracker narrows to the float, the basis to
// the copy, and the report file lists what still tracks.

#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <iterator>

#include "kit/host/camera_finder.h"
#include "kit/host/camera_probe.h"
#include "runtime/runtime.h"
#include "tests/support/hostile_names.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_folder.h"

namespace host_test {
namespace {

TEST(CameraFinder, TheYawTrackerAndTheBasisNarrowToTheCamerasWords) {
    test_support::TempFolder folder;
    const std::string report = (folder.path() / "camera.txt").string();
    test_support::ScopedEnv out("SKELDA_FIND_CAMERA_OUT", report.c_str());
    corvane::Runtime runtime(0x2000000);
    halvard::probe::CameraRecord camera;
    camera.valid = true;
    camera.view[0] = 0.75f;  // the basis number the game keeps a copy of
    runtime.memory.store32(0x08A20000, std::bit_cast<uint32_t>(0.75f));
    float angle = 10.0f;
    testing::internal::CaptureStdout();
    for (int frame = 0; frame < 8; ++frame) {
        camera.yaw_change = 2.0f;
        angle += 2.0f;
        runtime.memory.store32(0x08A00000, std::bit_cast<uint32_t>(angle));
        halvard::probe::find_camera(runtime, camera);
    }
    const std::string lines = testing::internal::GetCapturedStdout();
    EXPECT_NE(lines.find("[find-camera] watching 32 MiB of guest RAM from 0x8000000, as float, int32 and int16\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("[find-camera] basis: 1 words hold one of the camera's own numbers\n"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("[find-camera] basis: watching guest writes to 0x8a20000\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("[find-camera] yaw attempt 0 (2 deg): "), std::string::npos) << lines;
    EXPECT_NE(lines.find("[find-camera]   yaw float angle at 0x8a00000 value=22 per-degree=1\n"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("[find-camera] yaw: watching guest writes to 0x8a00000 (float angle)\n"), std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("pitch attempt"), std::string::npos) << lines;  // the pitch never moved
    // The report of the moment the pitch tracker's count was 0: what still tracks.
    const std::string written = [&] {
        std::ifstream in(report);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    EXPECT_NE(written.find("# yaw: "), std::string::npos) << written;
    EXPECT_NE(written.find("yaw float angle 0x8a00000 value="), std::string::npos) << written;
    EXPECT_NE(written.find("# pitch: 0 words still tracking, after 0 moving frames\n"), std::string::npos) << written;
}

// A FIFO at the report's name is neither opened nor replaced; the reason is said once, however
// often the report is due.
TEST(CameraFinder, AReportNameThatIsNotARegularFileIsLeftAlone) {
    test_support::TempFolder folder;
    const std::filesystem::path report = folder.path() / "camera.txt";
    test_support::HostileEntry fifo(test_support::HostileKind::fifo, report);
    ASSERT_TRUE(fifo.made());
    test_support::ScopedEnv out("SKELDA_FIND_CAMERA_OUT", report.c_str());
    corvane::Runtime runtime(0x2000000);
    halvard::probe::CameraRecord camera;
    camera.valid = true;
    testing::internal::CaptureStdout();
    for (int frame = 0; frame < 3; ++frame) halvard::probe::find_camera(runtime, camera);
    const std::string lines = testing::internal::GetCapturedStdout();
    const std::string refusal = "[find-camera] not writing the report: " + report.string() + " is not a regular file\n";
    EXPECT_NE(lines.find(refusal), std::string::npos) << lines;
    EXPECT_EQ(lines.find(refusal), lines.rfind(refusal)) << lines;
    EXPECT_EQ(fifo.changed(), "");
    EXPECT_EQ(test_support::entries_besides(folder.path(), {"camera.txt"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace host_test
