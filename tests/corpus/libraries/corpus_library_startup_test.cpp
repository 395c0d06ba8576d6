// The start-up's choice of translated code for a recognised edition: its
// corpus library from the folder corpora beside the program, or, when the
// library is missing or refused, the message and a run under the interpreter.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "app/corpus_choice.h"
#include "app/linked_corpus.h"
#include "corpus/corpus_library.h"
#include "kit/settings/game_profile.h"
#include "runtime/sha256.h"
#include "tests/corpus/corpus_harness.h"

namespace skelda_app {
// The test program links no corpus of its own.
int linked_corpus_registrations = 0;
// Counts the calls and registers nothing. The count must still be 0 at the end of the test, which
// shows that a missing or refused library is not replaced by linked code.
void register_linked_corpus(corvane::Runtime&) { ++linked_corpus_registrations; }
}  // namespace skelda_app

namespace {

using testing::HasSubstr;

// out and err hold only what was printed while the code was chosen, not what the run printed.
// functions is counted between the choice and the run.
struct Choice {
    std::string out, err;
    corpus_test::RunOutcome run;
    size_t functions = 0;
};

// Makes the start-up's choice for one executable, then runs the guest program with whatever that
// choice registered. The digest is passed separately from the edition, so a test can pair an
// executable with a library made from another one.
Choice choose_and_run(const char* elf, const char* corpus_name, const std::string& digest) {
    halvard::ProfileVariant edition;
    edition.executable_sha256 = "unused";
    edition.edition = "Test Edition";
    edition.corpus_name = corpus_name;
    corpus_test::GuestProgram program(elf);
    Choice choice;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    skelda_app::register_translated_code(program.rt(), true, &edition, digest);
    choice.out = testing::internal::GetCapturedStdout();
    choice.err = testing::internal::GetCapturedStderr();
    choice.functions = program.rt().function_count();
    choice.run = program.run();
    return choice;
}

// Reads the word the guest program leaves at 0x09000000, which is 0x01000000 bytes into RAM: 1 for
// edition A and 2 for edition B.
uint32_t mark(const corpus_test::RunOutcome& out) {
    uint32_t value;
    std::memcpy(&value, out.ram.data() + 0x01000000, 4);
    return value;
}

TEST(CorpusLibraryStartUp, AnEditionRunsFromItsLibraryOrInterpretedWhenItIsRefused) {
    const std::string digest_a = corvane::sha256_file(EDITION_A);
    const std::string digest_b = corvane::sha256_file(EDITION_B);
    // Builds the path with the function that defines where an edition's library lies, so the
    // expected messages hold the full path on whatever machine runs the test.
    const auto path = [](const char* name) { return halvard::variant_corpus_path(halvard::ProfileVariant{.corpus_name = name}).string(); };

    Choice b = choose_and_run(EDITION_B, "edition_b", digest_b);
    // A library that is accepted prints nothing on either stream.
    EXPECT_EQ(b.out + b.err, "");
    EXPECT_GT(b.functions, 0u);
    EXPECT_EQ(b.run.interpreter_entries, 0u);
    EXPECT_EQ(mark(b.run), 2u);

    struct Refusal {
        const char* corpus_name;
        std::string digest;
        std::string reason;
    };
    const Refusal refusals[] = {
        {"corpus_abi2", digest_a, "built for corpus ABI 2, this program speaks 1"},
        {"edition_b", digest_a, "generated from another executable (" + digest_b + ")"},
    };
    // Edition A runs in both cases, even where the library belongs to edition B. Its mark of 1 and
    // the interpreter entries show that the refusal left the program able to run to its normal
    // exit.
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.corpus_name);
        Choice a = choose_and_run(EDITION_A, refusal.corpus_name, refusal.digest);
        EXPECT_EQ(a.err, "warning: cannot use " + path(refusal.corpus_name) + ": " + refusal.reason + "\n");
        EXPECT_EQ(a.functions, 0u);
        EXPECT_EQ(a.run.stop_reason, corpus_test::kExitReason);
        EXPECT_GT(a.run.interpreter_entries, 0u);
        EXPECT_EQ(mark(a.run), 1u);
    }

    Choice missing = choose_and_run(EDITION_A, "no_such_edition", digest_a);
    // A library that does not exist is reported on standard output as a notice, whereas one that
    // is refused gives a warning on standard error.
    EXPECT_EQ(missing.out, "No recompiled code for Test Edition (" + path("no_such_edition") +
                               "); it runs under the interpreter.\n");
    EXPECT_EQ(missing.functions, 0u);
    EXPECT_EQ(mark(missing.run), 1u);
    EXPECT_EQ(skelda_app::linked_corpus_registrations, 0);
}

}  // namespace
