/*
 * Runs whole setups from a small disc image into a data folder and checks what they leave there:
 * file names, bytes, the disc_image setting and whether the folder counts as interrupted. One good
 * image is made for the suite, and each test works on its own copy. Trouble is brought in through
 * the progress callback, a step hook, a replaced free-space query, child processes and odd files
 * placed in the way. The rule behind most tests is that a folder either holds a matching disc and
 * executable or says that a setup was interrupted. The hook and the query are set through free
 * functions and outlast the call that used them, so they have to be put back.
 */
#include "tests/support/hostile_names.h"
#include "kit/install/installation.h"

#include "kit/install/command_line_install.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/user_data.h"
#include "runtime/error.h"
#include "test_discs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <set>
#include <tuple>

namespace {

namespace fs = std::filesystem;
using halvard::install::ImageStorage;
using halvard::install::install;
using halvard::install::InstallCancelled;
using halvard::install::InstallError;
using halvard::install::megabytes_text;

using Report = std::tuple<std::string, uint64_t, uint64_t>;
constexpr uint64_t mib = 1024 * 1024;

// Lists one level only. The error code makes a folder that is missing or cannot be opened give an
// empty set, so a check for emptiness also passes when the setup never made the folder.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
    return names;
}

// A missing entry reads as "<absent>", which keeps it apart from an entry that is there but empty.
std::string disc_image_setting(const fs::path& folder) {
    const auto values = halvard::install::read_settings_file(folder);
    const auto it = values.find("disc_image");
    return it == values.end() ? "<absent>" : it->second;
}

// Catches only InstallError. A failure of another type goes through and fails the test, so a test
// that compares this text also shows that the setup turned the low-level error into a sentence.
std::string failure_of(const std::function<void()>& work) {
    try {
        work();
        return "no failure";
    } catch (const InstallError& e) {
        return e.what();
    }
}

// The suite makes the shared disc once, and SetUp copies it for each test, because tests shrink,
// grow and replace their image.
class InstallationTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Leaves discs_ null, which is what SetUp takes as the sign to skip. Deleting the null
        // pointer at the end is harmless.
        if (!disc_test::have_xorriso()) return;
        discs_ = new iso_test::TempFolder;
        disc_test::make_disc(*discs_ / "good.iso", disc_test::good_files());
    }
    static void TearDownTestSuite() {
        delete discs_;
        discs_ = nullptr;
    }
    void SetUp() override {
        if (!discs_) GTEST_SKIP() << "xorriso is not installed";
        fs::create_directories(folder_ / "images");
        image_ = folder_ / "images" / "game.iso";
        fs::copy_file(*discs_ / "good.iso", image_);
        // Only the path is set. The folder does not exist yet, so a test that does not create it
        // also checks that the setup does.
        data_ = folder_ / "data";
    }
    // Runs after a failed test too, so a faked amount of free space cannot reach the next one. The
    // step hook is not reset here: a test that sets it in this process must clear it itself.
    void TearDown() override { halvard::install::set_space_query_for_tests({}); }

    // The callback writes to this fixture's reports_, so it must not be used after the test has
    // ended.
    halvard::install::ProgressFunction recorder() {
        return [this](const std::string& stage, uint64_t done, uint64_t total) {
            reports_.emplace_back(stage, done, total);
        };
    }
    // Tells something only when recorder() was passed to the setup in question; without it
    // reports_ stays empty and the answer is false.
    bool copied() const {
        return std::any_of(reports_.begin(), reports_.end(),
                           [](const Report& r) { return std::get<0>(r) == "Copying the disc image"; });
    }

    static iso_test::TempFolder* discs_;
    iso_test::TempFolder folder_;
    fs::path image_;
    fs::path data_;
    std::vector<Report> reports_;
};
iso_test::TempFolder* InstallationTest::discs_ = nullptr;

TEST_F(InstallationTest, CopyLeavesDiscIsoExecutableAndSetting) {
    fs::create_directories(data_);
    // One setting that the setup has to keep and one that it has to replace.
    halvard::install::write_settings_file(data_, {{"audio.volume", "80"}, {"disc_image", "/old/place.iso"}});

    install(image_, ImageStorage::copy, data_, recorder());

    // The exact set also rules out a .part file left behind.
    EXPECT_EQ(names_in(data_), (std::set<std::string>{"EBOOT.ELF", "disc.iso", "settings.ini"}));
    EXPECT_EQ(iso_test::read_bytes(data_ / "disc.iso"), iso_test::read_bytes(image_));
    const auto boot = disc_test::boot_bin();
    EXPECT_EQ(iso_test::read_bytes(data_ / "EBOOT.ELF"), boot);
    // A copy is recorded by its bare name. An image used in place is recorded by its absolute
    // path, as the in-place test below shows.
    EXPECT_EQ(disc_image_setting(data_), "disc.iso");
    EXPECT_EQ(halvard::install::read_settings_file(data_).at("audio.volume"), "80");

    const uint64_t size = fs::file_size(image_);
    // The number and order of reports are fixed too. This small image and its executable are each
    // done in one step, so a stage reports its start and its end and nothing between. The second
    // stage starts with a total of 1, before the real size is given.
    EXPECT_THAT(reports_, testing::ElementsAre(Report{"Copying the disc image", 0, size},
                                               Report{"Copying the disc image", size, size},
                                               Report{"Preparing the executable", 0, 1},
                                               Report{"Preparing the executable", boot.size(), boot.size()}));
    const auto installation = halvard::install::find_installation(data_);
    ASSERT_TRUE(installation);
    EXPECT_TRUE(installation->image_copied);
}

TEST_F(InstallationTest, ReinstallingOverTheOwnCopyMakesNoCopyAndAsksNoSpace) {
    install(image_, ImageStorage::copy, data_, {});
    const auto copy = iso_test::read_bytes(data_ / "disc.iso");
    // With no free byte reported, the setup can succeed only if it does not ask for room for a
    // copy.
    halvard::install::set_space_query_for_tests([](const fs::path&) { return std::optional<uint64_t>(0); });

    // Source and destination are the same file here. Opening it for writing as a copy target would
    // destroy the image being read.
    install(data_ / "disc.iso", ImageStorage::copy, data_, recorder());

    EXPECT_FALSE(copied());
    EXPECT_EQ(iso_test::read_bytes(data_ / "disc.iso"), copy);
    EXPECT_EQ(disc_image_setting(data_), "disc.iso");
    EXPECT_EQ(names_in(data_), (std::set<std::string>{"EBOOT.ELF", "disc.iso", "settings.ini"}));
}

TEST_F(InstallationTest, SwitchingToInPlaceRemovesTheEarlierCopyOnly) {
    install(image_, ImageStorage::copy, data_, {});
    ASSERT_TRUE(fs::exists(data_ / "disc.iso"));

    install(image_, ImageStorage::in_place, data_, recorder());

    EXPECT_FALSE(copied());
    // The copy of the first setup goes once the setting points elsewhere, while the chosen image
    // outside the folder stays.
    EXPECT_EQ(names_in(data_), (std::set<std::string>{"EBOOT.ELF", "settings.ini"}));
    EXPECT_EQ(disc_image_setting(data_), fs::absolute(image_).string());
    EXPECT_TRUE(fs::exists(image_));
    const auto installation = halvard::install::find_installation(data_);
    ASSERT_TRUE(installation);
    EXPECT_FALSE(installation->image_copied);
    EXPECT_EQ(installation->disc_image, fs::absolute(image_));
}

TEST_F(InstallationTest, InPlaceNeverRemovesTheImageOrADiscIsoItCannotJudge) {
    // The chosen image is the folder's own disc.iso.
    install(image_, ImageStorage::copy, data_, {});
    // Here the file that looks like an earlier copy is the image in use, so removing it would
    // leave the setting pointing at nothing. The setting becomes an absolute path even though the
    // file lies in the data folder.
    install(data_ / "disc.iso", ImageStorage::in_place, data_, {});
    EXPECT_TRUE(fs::exists(data_ / "disc.iso"));
    EXPECT_EQ(disc_image_setting(data_), fs::absolute(data_ / "disc.iso").string());

    // A disc.iso whose status cannot be read (a link to itself) stays.
    fs::remove(data_ / "disc.iso");
    // Following this link never ends, so asking for the status of its target fails. The check
    // below must use symlink_status, which looks at the link itself.
    fs::create_symlink("disc.iso", data_ / "disc.iso");
    install(image_, ImageStorage::in_place, data_, {});
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(data_ / "disc.iso")));
}

TEST_F(InstallationTest, CancelLeavesNoUnfinishedFile) {
    // Cancelling at the first report of the second stage comes after the whole image has been
    // copied, so that finished but not yet installed copy has to go as well.
    for (const char* stage : {"Copying the disc image", "Preparing the executable"}) {
        const fs::path data = folder_ / ("cancel " + std::string(stage));
        EXPECT_THROW(install(image_, ImageStorage::copy, data,
                             [&](const std::string& now, uint64_t done, uint64_t) {
                                 if (now == stage && done == 0) throw InstallCancelled();
                             }),
                     InstallCancelled)
            << stage;
        EXPECT_THAT(names_in(data), testing::IsEmpty()) << stage;
    }
}

TEST_F(InstallationTest, AnImageThatShrinksDuringTheCopyFails) {
    const uint64_t half = fs::file_size(image_) / 2;
    const std::string message = failure_of([&] {
        install(image_, ImageStorage::copy, data_, [&](const std::string& stage, uint64_t done, uint64_t) {
            // The callback cuts the image after its size was taken and before the first block is
            // read. The copy then meets the end of the file at half the size it expected, and the
            // message tells how far it got.
            if (stage == "Copying the disc image" && done == 0) fs::resize_file(image_, half);
        });
    });
    EXPECT_EQ(message, "Copying the disc image failed after " + megabytes_text(half) + ".");
    EXPECT_THAT(names_in(data_), testing::IsEmpty());
}

TEST_F(InstallationTest, TooLittleFreeSpaceIsRefusedBeforeCopying) {
    // The setup asks for 64 MiB beyond the image: 900 + 64 MiB is 1010827264 bytes, shown as 1011
    // MB. The 100 MiB reported as free below are 104857600 bytes, shown as 105 MB.
    fs::resize_file(image_, 900 * mib);  // sparse: the ISO reader reads only the start
    halvard::install::set_space_query_for_tests([](const fs::path&) { return std::optional<uint64_t>(100 * mib); });

    EXPECT_EQ(failure_of([&] { install(image_, ImageStorage::copy, data_, recorder()); }),
              "Not enough free space to copy the disc image: it needs 1011 MB in \"" + data_.string() +
                  "\" and 105 MB is free. Free up space, or choose to use the image where it is.");
    EXPECT_FALSE(copied());
    EXPECT_THAT(names_in(data_), testing::IsEmpty());
}

TEST_F(InstallationTest, AFullDiskEndsTheCopyWithoutAPartialFile) {
    // The free-space query cannot tell; the disk then fills up during the copy
    // (a file-size limit in a child process stands for the full disk).
    fs::resize_file(image_, 2 * mib);
    // An empty answer means the free space is unknown. The setup must then go on and find the full
    // disk by a failed write.
    halvard::install::set_space_query_for_tests([](const fs::path&) { return std::optional<uint64_t>(); });
    const auto install_on_full_disk = [&] {
        // The default action of SIGXFSZ ends the process. With the signal ignored, the write past
        // the limit returns an error that the setup can report.
        std::signal(SIGXFSZ, SIG_IGN);
        // 256 KiB is far below the 2 MiB image, so the copy fails partway through.
        const rlimit limit{256 * 1024, 256 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::cerr << failure_of([&] { install(image_, ImageStorage::copy, data_, {}); }) << std::endl;
        std::_Exit(0);
    };
    // The statement runs in a child process, so the file-size limit and the ignored signal do not
    // stay with the other tests. The message is matched against what the child wrote to stderr.
    EXPECT_EXIT(install_on_full_disk(), testing::ExitedWithCode(0),
                "Writing the copy of the disc image failed. Check that the disk has free space.");
    EXPECT_THAT(names_in(data_), testing::IsEmpty());
}

// A setup killed at any moment of a re-installation: the folder then holds the old pair, the
// new pair, or a .part file that makes the next start refuse. Never a new disc.iso beside
// the old EBOOT.ELF and nothing to tell.
TEST_F(InstallationTest, AReinstallationKilledAtAnyStepNeverPairsANewDiscWithTheOldExecutable) {
    auto files = disc_test::good_files();
    // Only a data file differs. The disc id and the executable stay valid, so the newer image is
    // accepted, yet its bytes can be told from the old one's.
    files["PSP_GAME/USRDIR/DATA.BIN"] = disc_test::bytes_of("other game data");
    const fs::path newer = folder_ / "images" / "newer.iso";
    disc_test::make_disc(newer, files);
    const auto old_disc = iso_test::read_bytes(image_);
    const auto new_disc = iso_test::read_bytes(newer);
    ASSERT_NE(old_disc, new_disc);
    // Both discs carry the same BOOT.BIN, so the installed executable is overwritten with this
    // text to tell an old one from a newly written one.
    const std::string old_marker = "the old executable";

    // The first two are progress stages and the other four are names given to the step hook, so
    // the child listens to both. The order matters: the disc moves first, then the settings are
    // saved, and the executable moves last. Its .part file therefore marks the folder until the
    // pair is complete.
    const char* const steps[] = {"Copying the disc image", "Preparing the executable", "files written",
                                 "disc image moved", "settings saved", "executable moved"};
    for (const char* step : steps) {
        const fs::path data = folder_ / ("killed at " + std::string(step));
        install(image_, ImageStorage::copy, data, {});
        iso_test::write_bytes(data / "EBOOT.ELF", old_marker);

        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // _exit runs no destructor and no handler: as good as SIGKILL for the folder.
            const std::string target = step;
            // Set in the child only, so the parent's setup further down runs without a hook.
            halvard::install::set_step_hook_for_tests([&](const char* now) {
                if (target == now) _exit(9);
            });
            try {
                install(newer, ImageStorage::copy, data, [&](const std::string& stage, uint64_t done, uint64_t) {
                    // Waits for a report with progress, so the kill falls after data has been
                    // handled and not at the start of the stage.
                    if (stage == target && done > 0) _exit(9);
                });
            } catch (...) {
                // The exit codes keep the outcomes apart: 9 is the wanted kill, 2 a setup that
                // failed by itself, and 0 a setup that ran to its end without meeting the step.
                _exit(2);
            }
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << step;
        const bool last_step = std::string(step) == "executable moved";
        // Without this check a renamed step would let the child finish normally, and the row would
        // test nothing.
        EXPECT_EQ(WEXITSTATUS(status), 9) << step;

        const bool interrupted = halvard::install::setup_interrupted(data);
        const bool old_executable = iso_test::read_bytes(data / "EBOOT.ELF") == disc_test::bytes_of(old_marker);
        const bool new_disc_in_place = iso_test::read_bytes(data / "disc.iso") == new_disc;
        // The rule itself: an old executable beside a new disc is allowed only when the folder
        // says it was interrupted.
        EXPECT_TRUE(interrupted || !(old_executable && new_disc_in_place)) << step;
        // After the last move nothing is unfinished, so a mark here would make a complete folder
        // look broken. At each earlier step the mark must be there.
        if (last_step) {
            EXPECT_FALSE(interrupted);
            EXPECT_FALSE(old_executable);
            EXPECT_TRUE(new_disc_in_place);
        } else {
            EXPECT_TRUE(interrupted) << step;
        }

        // The next setup clears what the killed one left and completes the pair.
        install(newer, ImageStorage::in_place, data, {});
        EXPECT_FALSE(halvard::install::setup_interrupted(data)) << step;
        EXPECT_EQ(iso_test::read_bytes(data / "EBOOT.ELF"), disc_test::boot_bin()) << step;
    }
}

// The same steps ended by a thrown failure in place of a kill (a full disk, a settings file the
// setup cannot read): the folder is left as consistent as after a kill.
TEST_F(InstallationTest, AReinstallationFailingAtAnyStepNeverPairsANewDiscWithTheOldExecutable) {
    auto files = disc_test::good_files();
    files["PSP_GAME/USRDIR/DATA.BIN"] = disc_test::bytes_of("other game data");
    const fs::path newer = folder_ / "images" / "newer.iso";
    disc_test::make_disc(newer, files);
    const auto new_disc = iso_test::read_bytes(newer);
    const std::string old_marker = "the old executable";

    struct Row {
        const char* step;  // a step the hook throws at, or "settings.ini a folder"
        bool storage_in_place;
    };
    // In place no disc is moved, so that step appears only for a copy. "executable moved" is left
    // out because the old executable would be gone by then, and the check below expects it in each
    // row.
    const Row rows[] = {{"files written", false},    {"disc image moved", false}, {"settings saved", false},
                        {"files written", true},     {"settings saved", true},    {"settings.ini a folder", false},
                        {"settings.ini a folder", true}};
    for (const Row& row : rows) {
        const std::string label = std::string(row.step) + (row.storage_in_place ? " (in place)" : " (copy)");
        SCOPED_TRACE(label);
        const fs::path data = folder_ / ("failed at " + label);
        install(image_, ImageStorage::copy, data, {});
        iso_test::write_bytes(data / "EBOOT.ELF", old_marker);
        // Read before settings.ini is turned into a folder, since the value could not be read
        // afterwards.
        const std::string settings_before = disc_image_setting(data);
        const std::string step = row.step;
        if (step == "settings.ini a folder") {
            // The file has to go first, because a folder cannot be created over it.
            fs::remove(data / "settings.ini");
            fs::create_directories(data / "settings.ini");
        } else {
            halvard::install::set_step_hook_for_tests([&](const char* now) {
                // Thrown as a plain runtime_error on purpose: failure_of lets that type through,
                // so the setup must turn it into an InstallError.
                if (step == now) throw std::runtime_error("the disk failed");
            });
        }
        const std::string failure = failure_of([&] {
            install(newer, row.storage_in_place ? ImageStorage::in_place : ImageStorage::copy, data, {});
        });
        // Must come before the repairing setup below, which would otherwise fail at the same step.
        // The hook also refers to this row's step, which ends with the loop's turn.
        halvard::install::set_step_hook_for_tests({});
        EXPECT_NE(failure, "no failure");

        const bool interrupted = halvard::install::setup_interrupted(data);
        const bool old_executable = iso_test::read_bytes(data / "EBOOT.ELF") == disc_test::bytes_of(old_marker);
        const bool new_disc_in_place = iso_test::read_bytes(data / "disc.iso") == new_disc;
        // The first condition keeps the setting from being read while settings.ini is a folder.
        const bool settings_changed = step != "settings.ini a folder" && disc_image_setting(data) != settings_before;
        EXPECT_TRUE(old_executable);
        // The old executable with a new disc or a new setting is told as an interrupted setup.
        EXPECT_EQ(interrupted, new_disc_in_place || settings_changed)
            << "new disc " << new_disc_in_place << ", settings changed " << settings_changed;

        // Removes either the file or the folder standing in its place, so the next setup starts
        // without settings in each row.
        fs::remove_all(data / "settings.ini");
        install(newer, ImageStorage::in_place, data, {});
        EXPECT_FALSE(halvard::install::setup_interrupted(data));
        EXPECT_EQ(iso_test::read_bytes(data / "EBOOT.ELF"), disc_test::boot_bin());
    }
}

// What sits at an unfinished name before a setup: a regular file (unreadable too) or a link is
// an interrupted setup's and is removed with a line, the link's target kept; anything else
// stops the setup with a line naming it, and stays.
TEST_F(InstallationTest, OnlyAFileOrALinkAtAnUnfinishedNameIsRemoved) {
    // Both names are tried with each kind of entry, in a folder emptied beforehand so that one
    // row's leftovers cannot affect the next.
    for (const char* name : {"disc.iso.part", "EBOOT.ELF.part"}) {
        for (const auto& row : test_support::hostile_names()) {
            SCOPED_TRACE(std::string(name) + ": " + row.label);
            fs::remove_all(data_);
            fs::create_directories(data_);
            test_support::HostileEntry entry(row.kind, data_ / name);
            // A kind that could not be made here is passed over and does not count as a failure.
            if (!entry.made()) continue;
            testing::internal::CaptureStdout();
            const std::string failure = failure_of([&] { install(image_, ImageStorage::copy, data_, {}); });
            const std::string out = testing::internal::GetCapturedStdout();
            if (row.kind == test_support::HostileKind::link_outside) {
                EXPECT_EQ(failure, "no failure");
                // Position 0 means the line about the removal is the first thing printed; the
                // setup's other output may follow it.
                EXPECT_EQ(out.find("[setup] removed \"" + (data_ / name).string() + "\", left by an interrupted setup\n"), 0u)
                    << out;
                EXPECT_EQ(iso_test::read_bytes(data_ / (std::string(name) + ".outside")), disc_test::bytes_of("outside bytes"));
                continue;
            }
            // The last branch takes whatever kind is left, so a new kind added to hostile_names()
            // would be expected as "a socket" until it gets a case here.
            const char* kind = row.kind == test_support::HostileKind::folder   ? "a folder"
                               : row.kind == test_support::HostileKind::fifo   ? "a FIFO"
                               : row.kind == test_support::HostileKind::device ? "a device"
                                                                               : "a socket";
            EXPECT_EQ(failure, "\"" + (data_ / name).string() + "\" is " + kind +
                                   ", not an unfinished file of an earlier setup; it is left as it is. Move it away "
                                   "and set up again.");
            EXPECT_EQ(entry.changed(), "");
            EXPECT_FALSE(fs::exists(data_ / "EBOOT.ELF"));
        }
        // A regular file, even one no one may read, is removed.
        fs::remove_all(data_);
        fs::create_directories(data_);
        iso_test::write_bytes(data_ / name, "unfinished");
        // Removing a file needs rights on its folder, not on the file. A setup that tried to open
        // or read the leftover first could fail here.
        fs::permissions(data_ / name, fs::perms::none);
        testing::internal::CaptureStdout();
        EXPECT_EQ(failure_of([&] { install(image_, ImageStorage::copy, data_, {}); }), "no failure");
        EXPECT_NE(testing::internal::GetCapturedStdout().find("[setup] removed \"" + (data_ / name).string()),
                  std::string::npos);
        EXPECT_EQ(iso_test::read_bytes(data_ / "EBOOT.ELF"), disc_test::boot_bin());
    }
}

// A full or read-only disk under EBOOT.ELF.part: the refusal gives the system's reason.
TEST_F(InstallationTest, ACannotWriteRefusalSaysWhy) {
    fs::create_directories(data_);
    const fs::path part = data_ / "EBOOT.ELF.part";
    const std::string answer = test_support::in_own_mount_namespace(data_, "size=1m", [&]() -> std::string {
        std::string seen;
        {
            // Fill the disk, then set up an image kept where it is (no copy to fail first).
            const int fill = ::open((data_ / "fill").c_str(), O_WRONLY | O_CREAT, 0644);
            std::vector<char> block(64 * 1024, 'f');
            // A short write still returns more than 0 and the loop goes on, so it ends only when
            // no further byte fits.
            while (::write(fill, block.data(), block.size()) > 0) {
            }
            ::close(fill);
            seen += failure_of([&] { install(image_, ImageStorage::in_place, data_, {}); }) + "\n";
        }
        // Frees the space again, so the second refusal can come only from the read-only state and
        // not from the full disk.
        fs::remove(data_ / "fill");
        if (::mount(nullptr, data_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return seen + "skip";
        seen += failure_of([&] { install(image_, ImageStorage::in_place, data_, {}); }) + "\n";
        return seen;
    });
    if (answer == "skip") GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(answer, "Cannot write \"" + part.string() + "\": No space left on device.\nCannot write \"" +
                          part.string() + "\": Read-only file system.\n");
}

// A device, FIFO, socket, link or folder at EBOOT.ELF or disc.iso: the setup stops before it
// writes anything there, says why, and leaves the entry and no unfinished file behind.
TEST_F(InstallationTest, AFinalNameThatIsNotARegularFileIsLeftAlone) {
    for (const char* name : {"EBOOT.ELF", "disc.iso"}) {
        // A link is refused here like the other kinds, although the same link at a .part name is
        // removed: a final name may hold something the user put there.
        for (const auto& row : test_support::hostile_names()) {
            SCOPED_TRACE(std::string(name) + ": " + row.label);
            fs::remove_all(data_);
            fs::create_directories(data_);
            test_support::HostileEntry entry(row.kind, data_ / name);
            if (!entry.made()) continue;
            // The first three characters of the row's reason are cut off so that the rest can
            // follow the colon.
            EXPECT_EQ(failure_of([&] { install(image_, ImageStorage::copy, data_, {}); }),
                      "Cannot write \"" + (data_ / name).string() + "\": " + std::string(row.reason).substr(3) + ".");
            EXPECT_EQ(entry.changed(), "");
            // Even when the entry in the way is disc.iso, neither the executable's unfinished file
            // nor the settings may appear.
            EXPECT_FALSE(fs::exists(data_ / "EBOOT.ELF.part"));
            EXPECT_FALSE(fs::exists(data_ / "settings.ini"));
        }
    }
}

TEST_F(InstallationTest, FailuresBecomeSentences) {
    // A regular file where a parent folder is needed makes creating the data folder fail with the
    // system's "Not a directory".
    iso_test::write_bytes(folder_ / "blocker", "a file where the folder would be");
    const fs::path blocked = folder_ / "blocker" / "data";
    EXPECT_EQ(failure_of([&] { install(image_, ImageStorage::copy, blocked, {}); }),
              "Setup could not write to \"" + blocked.string() + "\": Not a directory.");

    // A leftover of an earlier setup chosen as the image is neither truncated nor moved.
    fs::create_directories(data_);
    // The leftover is a complete, valid image, so the refusal can rest only on its name and place.
    // In copy mode it would be source and destination at once.
    fs::copy_file(image_, data_ / "disc.iso.part");
    const auto before = iso_test::read_bytes(data_ / "disc.iso.part");
    for (auto storage : {ImageStorage::copy, ImageStorage::in_place}) {
        EXPECT_EQ(failure_of([&] { install(data_ / "disc.iso.part", storage, data_, {}); }),
                  "\"disc.iso.part\" is an unfinished file of an earlier setup. Choose the disc image itself.");
    }
    EXPECT_EQ(iso_test::read_bytes(data_ / "disc.iso.part"), before);

    EXPECT_EQ(failure_of([&] { install(folder_ / "nothing.iso", ImageStorage::copy, data_, {}); }),
              "\"nothing.iso\" is not a file Glidewake Skelda Native can open.");

    // A reason that is a sentence of its own gets no second full stop.
    const fs::path folder_settings = folder_ / "settings a folder";
    // This reason already ends in a full stop, while the system's "Not a directory" above gets one
    // added.
    fs::create_directories(folder_settings / "settings.ini");
    EXPECT_EQ(failure_of([&] { install(image_, ImageStorage::in_place, folder_settings, {}); }),
              "Setup failed: Cannot read " + (folder_settings / "settings.ini").string() + ": it is a folder.");
}

TEST(PrepareExecutable, CopiesAKnownOrAdmittedExecutable) {
    // Eight bytes that only begin like an ELF file. The default profile admits unknown
    // executables, so they come back unchanged.
    const std::vector<uint8_t> elf{0x7F, 'E', 'L', 'F', 1, 1, 1, 0};
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    const auto prepared = halvard::install::prepare_executable(
        elf, [&](uint64_t done, uint64_t total) { reports.emplace_back(done, total); });
    EXPECT_EQ(prepared, elf);
    // One report for the whole. The opening report of 0 out of 1 seen in a full setup is thus not
    // made by this function.
    EXPECT_THAT(reports, testing::ElementsAre(std::pair<uint64_t, uint64_t>{8, 8}));

    halvard::GameProfile strict = halvard::game();
    strict.accept_unknown_executables = false;
    try {
        // An empty progress function is allowed. The refusal is a corvane::Error with its own
        // wording.
        halvard::install::prepare_executable(elf, {}, strict);
        ADD_FAILURE() << "an unknown executable was prepared";
    } catch (const corvane::Error& e) {
        EXPECT_STREQ(e.what(), "EBOOT.BIN is not an executable of Glidewake Skelda (ZKXQ-40271) this build knows");
    }
}

TEST(InstallSpace, MegabytesAndTheNeededSpace) {
    const std::pair<uint64_t, const char*> cases[] = {
        // Decimal megabytes, halves up, as the setup's progress bar counts them.
        {0, "0 MB"}, {499'999, "0 MB"}, {500'000, "1 MB"}, {mib, "1 MB"},
        {900 * mib + 64 * mib, "1011 MB"}, {UINT64_MAX, "18446744073710 MB"},
    };
    // Rounding must not overflow: adding 500000 to UINT64_MAX before dividing would wrap to 499999
    // and show "0 MB". The boundary lies between 499999, which gives 0, and 500000, which gives 1.
    for (const auto& [bytes, text] : cases) EXPECT_EQ(megabytes_text(bytes), text) << bytes;
    EXPECT_EQ(halvard::install::space_needed_to_copy({900 * mib}), 964 * mib);

    // A folder not made yet is measured on its nearest existing ancestor.
    iso_test::TempFolder folder;
    // Other processes write to the same disk meanwhile, so the two readings agree only roughly.
    const auto nested = halvard::install::available_space(folder / "not/made/yet");
    const auto own = halvard::install::available_space(folder.path());
    ASSERT_TRUE(nested.has_value());
    ASSERT_TRUE(own.has_value());
    // The values are unsigned, so the smaller is taken from the larger; the other way round would
    // wrap to a huge distance.
    const uint64_t apart = *nested > *own ? *nested - *own : *own - *nested;
    EXPECT_LT(apart, 256 * mib);
}

TEST_F(InstallationTest, CommandLineInstallAnswersTheExitCode) {
    testing::internal::CaptureStdout();
    // Success answers 0 with one line on stdout; failures below answer 1 and write to stderr.
    EXPECT_EQ(halvard::install::install_from_command_line(image_, false, data_, {}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Game data is ready in " + data_.string() + ". Start SkeldaNative to play.\n");
    EXPECT_EQ(iso_test::read_bytes(data_ / "EBOOT.ELF"), disc_test::boot_bin());

    testing::internal::CaptureStderr();
    EXPECT_EQ(halvard::install::install_from_command_line(folder_ / "nothing.iso", true, data_, {}), 1);
    // A missing image is refused before any warning, so the whole of stderr can be compared.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Setup failed: \"nothing.iso\" is not a file Glidewake Skelda Native can open.\n");

    // A failure the setup could not name is said once as such.
    const fs::path folder_settings = folder_ / "settings a folder";
    fs::create_directories(folder_settings / "settings.ini");
    testing::internal::CaptureStderr();
    EXPECT_EQ(halvard::install::install_from_command_line(image_, true, folder_settings, {}), 1);
    // This image is accepted first, so other lines may come before the failure and only the end is
    // compared. The leading line break shows that the sentence starts a line of its own.
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::EndsWith("\nSetup failed: Cannot read " + (folder_settings / "settings.ini").string() +
                                  ": it is a folder.\n"));
}

}  // namespace
