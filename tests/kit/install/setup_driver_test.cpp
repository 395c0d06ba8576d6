/*
 * Runs run_installer against scripted front ends and checks the exact order of its calls, its
 * return value, the installation found afterwards and the text on standard error. Each table row
 * supplies a Script, whose answers ScriptedUi hands out from the front of its queues while it logs
 * the calls. ThrowingUi builds on it to fail at one named step, and the last test exercises the
 * base class's run_task alone. The disc images are made once for the suite and only read after
 * that, while each row installs into a data folder of its own. A stop request made in one row has
 * to be cleared before the next.
 */
#include "kit/install/setup_driver.h"

#include "kit/install/install_errors.h"
#include "kit/settings/user_data.h"
#include "runtime/stop_request.h"
#include "test_discs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <thread>

namespace {

namespace fs = std::filesystem;
using halvard::install::ImageInfo;
using halvard::install::ImageStorage;
using halvard::install::InstallCancelled;
using halvard::install::InstallerUi;
using testing::HasSubstr;
using testing::Not;

using Log = std::vector<std::string>;
using Storage = std::optional<ImageStorage>;

// Answers of the stand-in front end, taken in order. Images are named:
// "good" (the supported disc), "bad" (not a disc image).
struct Script {
    // A queue that has run out answers like a user who declines: false here and for retries, no
    // value for images and storages. A driver that asks once too often therefore runs to its end
    // instead of looping, and the extra call shows in the log.
    std::deque<bool> introductions;
    // An entry without a value is a cancelled image box. A name must be a key of the map given to
    // ScriptedUi, which looks it up with at().
    std::deque<std::optional<std::string>> images;
    std::deque<Storage> storages;
    std::deque<bool> retries;
    // The default of -1 matches no report, because the count starts at 0 and only grows.
    int cancel_at_report = -1;  // the report (counted from 0) that throws InstallCancelled
    bool stop_in_storage = false;  // a stop signal closes the storage box

    // The setters assign and then return the script through the comma operator, so a table row can
    // chain them onto a temporary Script(). The row copies the result before that temporary dies.
    Script& introduce(std::deque<bool> answers) { return introductions = std::move(answers), *this; }
    Script& choose(std::deque<std::optional<std::string>> answers) { return images = std::move(answers), *this; }
    Script& store(std::deque<Storage> answers) { return storages = std::move(answers), *this; }
    Script& retry(std::deque<bool> answers) { return retries = std::move(answers), *this; }
    Script& cancel_at(int report) { return cancel_at_report = report, *this; }
    Script& stop_storage() { return stop_in_storage = true, *this; }
};

// A front end that answers from its script and logs every call; the same
// progress stage is logged once while it repeats.
class ScriptedUi : public InstallerUi {
public:
    // Takes the script by value because answering empties its queues; the caller's script stays
    // whole and can serve another run.
    ScriptedUi(Script script, std::map<std::string, fs::path> images)
        : script_(std::move(script)), images_(std::move(images)) {}

    bool introduce(const fs::path&) override {
        log_.push_back("introduce");
        return take(script_.introductions, false);
    }
    std::optional<fs::path> choose_image() override {
        // Taken before the call is logged, since the log line carries the chosen name.
        const auto name = take(script_.images, std::optional<std::string>());
        log_.push_back("choose_image " + name.value_or("none"));
        if (!name) return std::nullopt;
        return images_.at(*name);
    }
    Storage choose_storage(const fs::path& image, const ImageInfo& info, const fs::path&) override {
        log_.push_back("choose_storage");
        // Both sizes are recorded here and compared after the run, where the row's name is at hand
        // for the message.
        sizes_.emplace_back(fs::file_size(image), info.size);
        // The stop is raised before the empty answer is returned, so the driver finds it pending
        // when it looks at that answer. Without it the same empty answer means going back to the
        // choice of image.
        if (script_.stop_in_storage) corvane::request_stop("terminated (SIGTERM)");
        return take(script_.storages, Storage());
    }
    void run_task(const std::string& title, const std::function<void()>& work) override {
        // Logged before the work starts, so the title comes ahead of the work's progress lines and
        // stays in the log when the work throws.
        log_.push_back("task " + title);
        InstallerUi::run_task(title, work);
    }
    void report_progress(const std::string& stage, uint64_t, uint64_t) override {
        // back() needs a log that is not empty, which holds because the introduction is logged
        // before any work can report.
        if (log_.back() != "progress " + stage) log_.push_back("progress " + stage);
        // Counts every report, also those the log folds together, and counts the one that throws.
        // With cancel_at(0) the first report is logged and then cancels; the second attempt starts
        // at report 1, so it runs through.
        if (reports_++ == script_.cancel_at_report) throw InstallCancelled();
    }
    bool offer_retry(const std::string& message) override {
        log_.push_back("offer_retry");
        retry_messages_.push_back(message);
        return take(script_.retries, false);
    }
    void finished(const fs::path&) override { log_.push_back("finished"); }

    const Log& log() const { return log_; }
    const std::vector<std::string>& retry_messages() const { return retry_messages_; }
    // The image's size on disk and the size the check gave, per storage choice.
    const std::vector<std::pair<uint64_t, uint64_t>>& sizes() const { return sizes_; }

private:
    // Removes the answer it returns, so the same question asked again gets the next one. The copy
    // is made first because pop_front destroys the element.
    template <typename T>
    static T take(std::deque<T>& answers, T otherwise) {
        if (answers.empty()) return otherwise;
        T answer = answers.front();
        answers.pop_front();
        return answer;
    }

    Script script_;
    std::map<std::string, fs::path> images_;
    Log log_;
    std::vector<std::string> retry_messages_;
    std::vector<std::pair<uint64_t, uint64_t>> sizes_;
    int reports_ = 0;
};

// Shares one folder of disc images between the tests, as making a disc starts an outside program,
// and gives each test a fresh folder_ for what it installs.
class SetupDriverTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Leaves discs_ null, which SetUp turns into a skip of each test.
        if (!disc_test::have_xorriso()) return;
        discs_ = new iso_test::TempFolder;
        disc_test::make_disc(*discs_ / "good.iso", disc_test::good_files());
        iso_test::write_bytes(*discs_ / "bad.iso", "not a disc image");
    }
    static void TearDownTestSuite() {
        delete discs_;
        discs_ = nullptr;
    }
    void SetUp() override {
        if (!discs_) GTEST_SKIP() << "xorriso is not installed";
    }
    // Dereferences discs_, so it may be called only from a test body, which runs only when SetUp
    // did not skip.
    static std::map<std::string, fs::path> images() {
        return {{"good", *discs_ / "good.iso"}, {"bad", *discs_ / "bad.iso"}};
    }
    // Takes the wording from check_image itself, so the table follows any change of the message.
    // Should the image be accepted, the text returned matches no real refusal and the rows with
    // the bad image fail.
    static std::string refusal_of_bad_image() {
        try {
            halvard::install::check_image(*discs_ / "bad.iso");
        } catch (const halvard::install::InstallError& error) {
            return error.what();
        }
        return "no refusal";
    }

    static iso_test::TempFolder* discs_;
    iso_test::TempFolder folder_;
};
iso_test::TempFolder* SetupDriverTest::discs_ = nullptr;

struct Transition {
    const char* name;
    Script script;
    Log log;
    bool installed;
    // Keeps three outcomes apart: true for a copied image, false for one used in place, no value
    // when nothing was installed.
    std::optional<bool> image_copied;  // of the installation afterwards; none: no installation
    const char* console;               // what standard error must hold ("" nothing of the setup)
};

TEST_F(SetupDriverTest, DrivesTheFrontEndThroughEveryTransition) {
    // Table rows point into this string through c_str(), so it must be declared before the table,
    // outlive it and stay unchanged.
    const std::string refusal = "Setup: " + refusal_of_bad_image() + "\n";
    const Log checked_good = {"choose_image good", "task Checking the disc image", "choose_storage"};
    const auto join = [](std::initializer_list<Log> parts) {
        Log all;
        for (const Log& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    // A copy reports two stages and an installation in place only the second, so the log alone
    // shows which way the driver went.
    const Log copied = {"task Setting up", "progress Copying the disc image", "progress Preparing the executable"};
    const Log in_place = {"task Setting up", "progress Preparing the executable"};

    // Logs are compared whole, so a row also proves which calls were not made. The stop row offers
    // a second "good" that must stay unused: had the driver asked again, another choose_image
    // would be in its log. The cancel row has a single introduction, so going back after a cancel
    // must not introduce again.
    const std::vector<Transition> transitions = {
        {"quit at the introduction", Script().introduce({false}), {"introduce"}, false, std::nullopt, ""},
        {"no image chosen asks the introduction again until it is declined",
         Script().introduce({true, true, false}).choose({std::nullopt, std::nullopt}),
         {"introduce", "choose_image none", "introduce", "choose_image none", "introduce"},
         false, std::nullopt, ""},
        {"success with a copy",
         Script().introduce({true}).choose({"good"}).store({ImageStorage::copy}),
         join({{"introduce"}, checked_good, copied, {"finished"}}), true, true, ""},
        {"a refused image, a retry without a second introduction, then in place",
         Script().introduce({true}).choose({"bad", "good"}).store({ImageStorage::in_place}).retry({true}),
         join({{"introduce", "choose_image bad", "task Checking the disc image", "offer_retry"}, checked_good,
               in_place, {"finished"}}),
         true, false, refusal.c_str()},
        {"a refused image and the retry declined",
         Script().introduce({true}).choose({"bad"}).retry({false}),
         {"introduce", "choose_image bad", "task Checking the disc image", "offer_retry"}, false, std::nullopt,
         refusal.c_str()},
        {"storage choice cancelled goes back to the choice of image",
         Script().introduce({true, false}).choose({"good", std::nullopt}).store({std::nullopt}),
         join({{"introduce"}, checked_good, {"choose_image none", "introduce"}}), false, std::nullopt, ""},
        {"a stop that closed the storage box ends the setup, with no choice of image again",
         Script().introduce({true}).choose({"good", "good"}).store({std::nullopt}).stop_storage(),
         join({{"introduce"}, checked_good}), false, std::nullopt, ""},
        {"cancel during the setup goes back to the choice of image",
         Script()
             .introduce({true})
             .choose({"good", "good"})
             .store({ImageStorage::copy, ImageStorage::copy})
             .cancel_at(0),
         join({{"introduce"}, checked_good, {"task Setting up", "progress Copying the disc image"}, checked_good,
               copied, {"finished"}}),
         true, true, "Setup: cancelled\n"},
    };

    int number = 0;
    for (const Transition& t : transitions) {
        // A new folder for each row, else the installation of one row would be found by the next.
        const fs::path data = folder_ / ("data" + std::to_string(number++));
        ScriptedUi ui(t.script, images());
        testing::internal::CaptureStderr();
        const bool installed = halvard::install::run_installer(ui, data);
        const std::string console = testing::internal::GetCapturedStderr();
        // Without this the stop raised by one row would still be pending when the next row starts.
        corvane::clear_stop_request();

        EXPECT_EQ(installed, t.installed) << t.name;
        EXPECT_EQ(ui.log(), t.log) << t.name;
        const auto installation = halvard::install::find_installation(data);
        // The type is spelled out because a plain bool and std::nullopt have no common type for
        // the conditional.
        EXPECT_EQ(installation ? std::optional<bool>(installation->image_copied) : std::nullopt, t.image_copied)
            << t.name;
        // For an empty text only the "Setup: " prefix must be absent; other output on standard
        // error does not fail the row.
        if (*t.console) {
            EXPECT_THAT(console, HasSubstr(t.console)) << t.name;
        } else {
            EXPECT_THAT(console, Not(HasSubstr("Setup: "))) << t.name;
        }
        for (const auto& [on_disk, checked] : ui.sizes()) EXPECT_EQ(checked, on_disk) << t.name;
        // The front end gets the bare message, while the console line adds the prefix and the line
        // end. Both must come from the same refusal.
        for (const auto& message : ui.retry_messages()) EXPECT_EQ("Setup: " + message + "\n", refusal) << t.name;
    }
}

// A front end whose every step throws what its script names, at one step.
class ThrowingUi : public ScriptedUi {
public:
    ThrowingUi(Script script, std::map<std::string, fs::path> images, std::string step)
        : ScriptedUi(std::move(script), std::move(images)), step_(std::move(step)) {}
    bool introduce(const fs::path& data) override {
        // Thrown before the base class is called, so the failing step neither logs nor uses up an
        // answer.
        if (step_ == "introduce") throw std::logic_error("introduce failed");
        return ScriptedUi::introduce(data);
    }
    Storage choose_storage(const fs::path& image, const ImageInfo& info, const fs::path& data) override {
        if (step_ == "choose_storage") throw std::logic_error("choose_storage failed");
        return ScriptedUi::choose_storage(image, info, data);
    }
    bool offer_retry(const std::string& message) override {
        if (step_ == "offer_retry") throw std::logic_error("offer_retry failed");
        return ScriptedUi::offer_retry(message);
    }

private:
    std::string step_;
};

TEST_F(SetupDriverTest, OtherFailuresPassToTheCaller) {
    // One script reaches all three steps: the introduction is accepted, "bad" is refused and leads
    // to offer_retry, and the accepted retry takes "good" on to choose_storage.
    const Script script = Script().introduce({true}).choose({"bad", "good"}).retry({true});
    for (const std::string step : {"introduce", "offer_retry", "choose_storage"}) {
        ThrowingUi ui(script, images(), step);
        testing::internal::CaptureStderr();
        try {
            halvard::install::run_installer(ui, folder_ / "data");
            // Reached only when run_installer returns normally, which would mean it swallowed the
            // failure.
            ADD_FAILURE() << step << " did not pass its failure on";
        } catch (const std::logic_error& error) {
            EXPECT_EQ(error.what(), step + " failed");
        }
        // Ends the capture on both paths, as GoogleTest allows one capture of standard error at a
        // time and the next step starts another. The text itself is not checked.
        testing::internal::GetCapturedStderr();
    }
}

TEST(InstallerUiBase, RunTaskRunsTheWorkAtOnceOnTheCallingThread) {
    // Overrides what the interface demands but leaves run_task alone, so the calls below reach the
    // base version.
    class Minimal : public InstallerUi {
    public:
        bool introduce(const fs::path&) override { return false; }
        std::optional<fs::path> choose_image() override { return std::nullopt; }
        Storage choose_storage(const fs::path&, const ImageInfo&, const fs::path&) override { return std::nullopt; }
        void report_progress(const std::string&, uint64_t, uint64_t) override {}
        bool offer_retry(const std::string&) override { return false; }
        void finished(const fs::path&) override {}
    } ui;
    std::thread::id ran_on;
    ui.run_task("Work", [&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    // An empty function throws when it is called, which shows that the base neither checks for one
    // nor catches the error. The next line shows the same for a cancel, which has to reach the
    // driver.
    EXPECT_THROW(ui.run_task("Nothing", {}), std::bad_function_call);
    EXPECT_THROW(ui.run_task("Failing", [] { throw InstallCancelled(); }), InstallCancelled);
}

}  // namespace
