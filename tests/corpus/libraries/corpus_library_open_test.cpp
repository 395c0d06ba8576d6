// Corpus libraries of two editions that differ in one word, each running its
// own translated code, and the libraries the checks refuse.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "corpus/corpus_library.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/resource_paths.h"
#include "runtime/sha256.h"
#include "tests/corpus/corpus_harness.h"

namespace {

namespace fs = std::filesystem;

// Gives the full path of a test library. CORPORA_DIR has to be absolute, because
// open_corpus_library refuses a relative path.
fs::path corpus_file(const std::string& name) { return fs::path(CORPORA_DIR) / (name + HOST_LIBRARY_SUFFIX); }

// Reads one guest word from the RAM snapshot of a finished run. Offset 0 of the snapshot is guest
// address 0x08000000, so 0x09000000 is read at offset 0x01000000. There is no range check: the
// address must be at least 0x08000000 and leave four bytes before the end of the snapshot.
uint32_t word(const corpus_test::RunOutcome& out, uint32_t address) {
    uint32_t value;
    std::memcpy(&value, out.ram.data() + (address - 0x08000000u), 4);
    return value;
}

TEST(CorpusLibrary, EachEditionRunsTranslatedFromItsOwnLibrary) {
    // mark is what the edition's program leaves at 0x09000000, and ten times that value follows at
    // 0x09000004. Edition B must therefore leave 2 and 20, which tells its run from one of edition
    // A.
    struct Edition {
        const char* elf;
        const char* library;
        uint32_t mark;
    };
    for (const Edition& edition : {Edition{EDITION_A, "edition_a", 1}, Edition{EDITION_B, "edition_b", 2}}) {
        SCOPED_TRACE(edition.library);
        std::string reason;
        // The digest is taken from the executable that is about to run, so the library opens only
        // if it was generated from that same file.
        const auto library = halvard::open_corpus_library(corpus_file(edition.library),
                                                          corvane::sha256_file(edition.elf), reason);
        ASSERT_TRUE(library) << reason;
        EXPECT_EQ(library->path, corpus_file(edition.library));

        corpus_test::GuestProgram program(edition.elf);
        program.translate(library->register_code);
        EXPECT_TRUE(program.rt().has_function(program.entry()));
        const corpus_test::RunOutcome translated = program.run();
        // The same executable runs a second time without translated code, and its final registers
        // and RAM serve as the reference for the translated run.
        const corpus_test::RunOutcome interpreted = corpus_test::run_interpreted(edition.elf);
        EXPECT_EQ(translated.stop_reason, corpus_test::kExitReason);
        EXPECT_EQ(word(translated, 0x09000000), edition.mark);
        EXPECT_EQ(word(translated, 0x09000004), 10 * edition.mark);
        EXPECT_EQ(corpus_test::context_differences(translated.ctx, interpreted.ctx), "");
        EXPECT_EQ(translated.ram_sha256, interpreted.ram_sha256);
        // Equal registers and memory would also result if the run had dropped back to the
        // interpreter, so only a count of 0 shows that the library's code did the work.
        EXPECT_EQ(translated.interpreter_entries, 0u);
    }
}

TEST(CorpusLibrary, RefusesLibrariesThatFailACheck) {
    const std::string digest_a = corvane::sha256_file(EDITION_A);
    const std::string digest_b = corvane::sha256_file(EDITION_B);
    // This is the digest reported by corpus_upper_digest, in lower case. The refusal below shows
    // that digests are compared with regard to case.
    const std::string lower = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
    struct Case {
        fs::path library;
        std::string expected_digest;
        std::string reason;
    };
    // An empty expected digest switches off the comparison of executables, so in the cases that
    // pass one the reason has to come from another check.
    const Case cases[] = {
        {corpus_file("corpus_no_register"), "", "not a corpus library"},
        {corpus_file("corpus_abi2"), "", "built for corpus ABI 2, this program speaks 1"},
        {corpus_file("edition_a"), digest_b, "generated from another executable (" + digest_a + ")"},
        {corpus_file("corpus_upper_digest"), lower,
         "generated from another executable (ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789)"},
        // Never looked up from the working directory.
        {fs::path("corpora") / ("edition_a" + std::string(HOST_LIBRARY_SUFFIX)), "",
         "the path is not absolute, and libraries are not loaded from the working directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library.string());
        std::string reason;
        EXPECT_FALSE(halvard::open_corpus_library(c.library, c.expected_digest, reason));
        EXPECT_EQ(reason, c.reason);
    }
}

// The library that was refused above for the case of its digest opens here, since with an empty
// expected digest there is nothing to compare it with.
TEST(CorpusLibrary, AnEmptyExpectedDigestAcceptsAnyLibraryOfAbiOne) {
    std::string reason;
    const auto library = halvard::open_corpus_library(corpus_file("corpus_upper_digest"), "", reason);
    ASSERT_TRUE(library) << reason;
    EXPECT_NE(library->register_code, nullptr);
    EXPECT_NE(library->handle, nullptr);
}

TEST(CorpusLibrary, RefusesLinksOutOfTheFolderAndFilesTheLoaderCannotOpen) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's folder.
    const fs::path folder = fs::temp_directory_path() / ("corpus_library_test_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path link = folder / ("edition_a" + std::string(HOST_LIBRARY_SUFFIX));
    fs::create_symlink(corpus_file("edition_a"), link);
    const fs::path junk = folder / ("junk" + std::string(HOST_LIBRARY_SUFFIX));
    { std::ofstream(junk) << "not a library\n"; }

    std::string reason;
    EXPECT_FALSE(halvard::open_corpus_library(link, "", reason));
    EXPECT_EQ(reason, "it links to a file outside its folder");
    EXPECT_FALSE(halvard::open_corpus_library(junk, "", reason));
    EXPECT_NE(reason.find("junk"), std::string::npos) << reason;  // the loader's own text
    EXPECT_FALSE(halvard::open_corpus_library(folder / "missing.so", "", reason));
    EXPECT_NE(reason.find("cannot resolve the path"), std::string::npos) << reason;

    // A link that stays inside its folder is followed.
    const fs::path inner = folder / "inner.so";
    // The library is copied so that both the link and its target lie in this folder; a link to the
    // original would be refused like the first one.
    fs::copy_file(corpus_file("edition_a"), folder / "real.so");
    // A relative target is resolved from the link's own folder, not from the working directory.
    fs::create_symlink("real.so", inner);
    EXPECT_TRUE(halvard::open_corpus_library(inner, corvane::sha256_file(EDITION_A), reason)) << reason;
    fs::remove_all(folder);
}

TEST(CorpusLibrary, PathIsTheEditionsCorpusNameInCorporaBesideTheProgram) {
    halvard::ProfileVariant variant;
    // The digest has no part in the path; only corpus_name and the host's suffix form the file
    // name.
    variant.executable_sha256 = "00";
    variant.corpus_name = "skelda_other_edition";
    EXPECT_EQ(halvard::variant_corpus_path(variant),
              halvard::executable_directory() / "corpora" / ("skelda_other_edition" + std::string(HOST_LIBRARY_SUFFIX)));
    // The suffix the program uses at run time must equal the one the build gave these tests, or
    // the two would name different files.
    EXPECT_EQ(std::string(halvard::host_library_suffix()), HOST_LIBRARY_SUFFIX);
}

}  // namespace
