/*
 * Checks how a module name and a 32-bit NID lead to a function name, with entries coming from the
 * NidRegistry constructor, the built-in table and CSV files. Registries are local to the tests, so
 * loaded entries do not carry over; the CSV cases share only a per-process folder, into which they
 * write a small file before loading it. Results are read back through resolve and all, or as the
 * text of the error raised. Row counts are written out here, so a change to the built-in data
 * needs matching numbers in these tests.
 */
#include "runtime/error.h"
#include "runtime/nid_registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

namespace {

using corvane::NidRegistry;

// A module without entries gets no key at all, so comparing whole maps catches an unexpected
// module as well as a wrong count.
std::map<std::string, size_t> count_by_module(const std::vector<corvane::NidEntry>& entries) {
    std::map<std::string, size_t> counts;
    for (const corvane::NidEntry& entry : entries)
        ++counts[entry.module];
    return counts;
}

// The process's own folder, gone when it ends: two runs of the suite at once keep apart.
const std::filesystem::path& files_folder() {
    struct Folder {
        std::filesystem::path path = std::filesystem::path(testing::TempDir()) /
                                     ("nid_registry_test_" + std::to_string(::getpid()));
        Folder() { std::filesystem::create_directories(path); }
        // The error_code overload keeps a failed removal from throwing out of a destructor, which
        // would end the process.
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    // Built on the first call and destroyed at normal exit, so the folder outlasts every test that
    // writes to it.
    static const Folder folder;
    return folder.path;
}

// Opening truncates, so cases in a loop can reuse one name. Binary mode keeps "\r\n" and "\n"
// exactly as given, and the stream is flushed and closed on return, before the caller loads the
// path.
std::filesystem::path write_file(const std::string& name, const std::string& text) {
    const std::filesystem::path path = files_folder() / name;
    std::ofstream out(path, std::ios::binary);
    out << text;
    return path;
}

// Turns success and failure into strings that one EXPECT_EQ can compare. The registry is the
// caller's, so entries added before an error can still be looked at; exceptions of other types
// pass through to the test framework.
std::string load_error(NidRegistry& registry, const std::filesystem::path& path) {
    try {
        registry.load_csv(path);
    } catch (const corvane::Error& error) {
        return error.what();
    }
    return "(no error)";
}

TEST(NidRegistry, NidsFollowThePspRule) {
    // The PSP convention takes the first four bytes of the name's SHA-1 digest as a little-endian
    // number: a digest starting BC 50 9F 10 gives 0x109F50BC.
    const std::pair<const char*, uint32_t> known[] = {
        {"sceIoOpen", 0x109F50BC},
        {"sceCtrlGetSamplingCycle", 0x02BAAD91},
        {"sceCtrlGetSamplingMode", 0xDA6B76A1},
        {"sceCtrlPeekBufferNegative", 0xC152080A},
        {"sceCtrlReadBufferNegative", 0x60B81F86},
        {"sceKernelDcacheProbe", 0x80001C4C},
        {"sceKernelIcacheReadTag", 0xFB05FAD0},
        {"sceIoChstat", 0xB8A740F4},
        {"sceUmdCancelWaitDriveStat", 0x6AF9B50A},
    };
    for (const auto& [name, nid] : known)
        EXPECT_EQ(corvane::nid_of_name(name), nid) << name;
}

TEST(NidRegistry, KeysUseEightUpperCaseDigits) {
    // The digits are padded to eight and upper case while the "x" stays lower case, so 0xABCD
    // becomes 0x0000ABCD. An empty module still leaves the colon in place.
    EXPECT_EQ(NidRegistry::key("IoFileMgrForUser", 0x109F50BC), "IoFileMgrForUser:0x109F50BC");
    EXPECT_EQ(NidRegistry::key("sceRtc", 0xABCD), "sceRtc:0x0000ABCD");
    EXPECT_EQ(NidRegistry::key("m", 0), "m:0x00000000");
    EXPECT_EQ(NidRegistry::key("", 0xfedcba98), ":0xFEDCBA98");
}

TEST(NidRegistry, ConstructorHoldsItsBuiltInEntries) {
    const NidRegistry registry;
    const std::vector<corvane::NidEntry> entries = registry.all();
    const std::map<std::string, size_t> expected = {
        {"IoFileMgrForUser", 12}, {"LoadExecForUser", 1}, {"SysMemUserForUser", 7},
        {"ThreadManForUser", 30}, {"UtilsForUser", 13},   {"sceCtrl", 10},
        {"sceGe_user", 3},        {"sceSuspendForUser", 6}, {"sceUmdUser", 6},
    };
    EXPECT_EQ(entries.size(), 88u);
    EXPECT_EQ(count_by_module(entries), expected);
    // Every constructor entry has to match the hash of its name; the larger table is allowed the
    // exceptions listed in the next test.
    for (const corvane::NidEntry& entry : entries)
        EXPECT_EQ(corvane::nid_of_name(entry.name), entry.nid) << entry.module << " " << entry.name;
    EXPECT_EQ(registry.resolve("sceCtrl", 0x02BAAD91), "sceCtrlGetSamplingCycle");
    EXPECT_EQ(registry.resolve("UtilsForUser", 0x16641D70), "sceKernelDcacheReadTag");
}

TEST(NidRegistry, BuiltInTableHasThePerModuleRows) {
    const std::map<std::string, size_t> expected = {
        {"InterruptManager", 3},   {"IoFileMgrForUser", 31},  {"Kernel_Library", 11},
        {"LoadExecForUser", 3},    {"ModuleMgrForUser", 9},   {"StdioForUser", 3},
        {"SysMemUserForUser", 13}, {"ThreadManForUser", 103}, {"UtilsForUser", 12},
        {"sceAtrac3plus", 22},     {"sceAudio", 13},          {"sceCtrl", 7},
        {"sceDisplay", 11},        {"sceDmac", 1},            {"sceGe_user", 12},
        {"sceHttp", 40},           {"sceImpose", 3},          {"sceJpeg", 1},
        {"sceLibFont", 14},        {"sceMpeg", 33},           {"sceNet", 5},
        {"sceNetAdhoc", 16},       {"sceNetAdhocDiscover", 6}, {"sceNetAdhocMatching", 12},
        {"sceNetAdhocctl", 14},    {"sceNetApctl", 8},        {"sceNetInet", 24},
        {"sceNetResolver", 5},     {"sceOpenPSID", 1},        {"sceParseHttp", 1},
        {"sceParseUri", 1},        {"scePower", 10},          {"scePsmf", 16},
        {"scePsmfPlayer", 15},     {"sceRtc", 22},            {"sceSasCore", 27},
        {"sceSsl", 2},             {"sceSuspendForUser", 6},  {"sceUmdUser", 11},
        {"sceUtility", 42},        {"sceWlanDrv", 2},
    };
    std::map<std::string, size_t> counts;
    // Module and NID together must be unique. The NID alone would not do, since 0x293B45B8 occurs
    // under both Kernel_Library and ThreadManForUser.
    std::set<std::string> keys;
    std::map<std::string, uint32_t> off_rule;
    for (const corvane::NidTableRow& row : corvane::builtin_nid_table()) {
        ++counts[row.module];
        EXPECT_TRUE(keys.insert(NidRegistry::key(row.module, row.nid)).second) << row.module << " " << row.name;
        if (corvane::nid_of_name(row.name) != row.nid)
            off_rule[std::string(row.module) + " " + row.name] = row.nid;
    }
    EXPECT_EQ(corvane::builtin_nid_table().size(), 591u);
    EXPECT_EQ(counts, expected);
    // The exact set of rows whose NID is not the hash of their name. The whole map is compared, so
    // a mistyped name or NID elsewhere in the table shows up as an extra row, and a listed row
    // that starts to match the hash fails too.
    const std::map<std::string, uint32_t> expected_off_rule = {
        {"ModuleMgrForUser sceKernelStopUnloadSelfModuleWithStatus", 0x8F2DF740},
        {"scePower scePowerSetClockFrequency630", 0x469989AD},
        {"scePower scePowerCheckWlanCoexistenceClock", 0xA85880D0},
        {"scePower scePower_EBD177D6", 0xEBD177D6},
        {"SysMemUserForUser sceKernelSetCompiledSdkVersion603_605", 0x1B4217BC},
        {"SysMemUserForUser sceKernelFreeMemoryBlock", 0x50F61D8A},
        {"SysMemUserForUser sceKernelGetMemoryBlockAddr", 0xDB83A952},
        {"SysMemUserForUser sceKernelAllocMemoryBlock", 0xFE707FDF},
        {"SysMemUserForUser sceKernelSetCompiledSdkVersion370", 0x342061E5},
    };
    EXPECT_EQ(off_rule, expected_off_rule);
}

TEST(NidRegistry, TableOverConstructorEntries) {
    NidRegistry registry;
    // Taken before the table is added, because adding a row replaces the name held for the same
    // key. The loop below then proves that the 80 repeated keys carry the same name in both
    // sources.
    const std::vector<corvane::NidEntry> constructor_entries = registry.all();
    corvane::add_builtin_nid_table(registry);
    // Eight constructor entries are not in the table; the other 80 repeat a row.
    EXPECT_EQ(registry.all().size(), 591u + 8u);
    for (const corvane::NidEntry& entry : constructor_entries)
        EXPECT_EQ(registry.resolve(entry.module, entry.nid), entry.name);
    EXPECT_EQ(registry.resolve("IoFileMgrForUser", 0x109F50BC), "sceIoOpen");
    EXPECT_EQ(registry.resolve("sceCtrl", 0x02BAAD91), "sceCtrlGetSamplingCycle");
    // One NID held under two modules must resolve through each of them.
    for (const char* module : {"Kernel_Library", "ThreadManForUser"}) {
        EXPECT_EQ(registry.resolve(module, 0x293B45B8), "sceKernelGetThreadId") << module;
        EXPECT_EQ(registry.resolve(module, 0xD13BDE95), "sceKernelCheckThreadStack") << module;
    }
    // Lookup is exact: the module's letter case counts, and a NID one higher than a known one
    // finds nothing.
    EXPECT_EQ(registry.resolve("iofilemgrforuser", 0x109F50BC), std::nullopt);
    EXPECT_EQ(registry.resolve("IoFileMgrForUser", 0x109F50BD), std::nullopt);
}

TEST(NidRegistry, LaterAddReplacesAndAllSortsByModuleThenUnsignedNid) {
    NidRegistry registry;
    registry.add("sceCtrl", 0x3A622550, "first");
    registry.add("sceCtrl", 0x3A622550, "second");
    registry.add("sceNet", 0x80000000, "high");
    registry.add("sceNet", 0x7FFFFFFF, "low");
    registry.add("sceNetAdhoc", 0x00000001, "longer module");
    registry.add("SysMemUserForUser", 0xFFFFFFFF, "upper case module");
    registry.add("sceAtrac3plus", 0x00000000, "lower case module");
    const std::vector<corvane::NidEntry> entries = registry.all();
    // Index of a key in the sorted list, signed so that -1 can stand for a key that is absent.
    auto position = [&](const std::string& module, uint32_t nid) {
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].module == module && entries[i].nid == nid)
                return static_cast<ptrdiff_t>(i);
        return ptrdiff_t{-1};
    };
    size_t held = 0;
    for (const corvane::NidEntry& entry : entries)
        if (entry.module == "sceCtrl" && entry.nid == 0x3A622550) {
            ++held;
            EXPECT_EQ(entry.name, "second");
        }
    EXPECT_EQ(held, 1u);
    // Names compare by character code, so "S" (0x53) comes before "s" (0x73), even with the
    // highest NID against the lowest.
    EXPECT_LT(position("SysMemUserForUser", 0xFFFFFFFF), position("sceAtrac3plus", 0));
    EXPECT_LT(position("sceCtrl", 0x02BAAD91), position("sceCtrl", 0xDA6B76A1));
    // As signed numbers 0x80000000 would be negative and come first; the order has to be unsigned.
    EXPECT_LT(position("sceNet", 0x7FFFFFFF), position("sceNet", 0x80000000));
    EXPECT_LT(position("sceNet", 0x80000000), position("sceNetAdhoc", 1));
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.module != b.module ? a.module < b.module : a.nid < b.nid;
    }));
}

TEST(NidCsv, NidFieldForms) {
    struct Case {
        const char* field;
        uint32_t nid;
    };
    // The field is hexadecimal with or without a prefix, and reading stops at the first character
    // that is not a digit, so "12zz" gives 0x12. Leading zeros do not count against the size: the
    // nine digits of "000000001" load as 1.
    const Case cases[] = {
        {"0x1A2B", 0x1A2B}, {"1a2b", 0x1A2B},         {"0X00001A2B", 0x1A2B}, {"12zz", 0x12},
        {"00zz", 0},        {"0xFFFFFFFF", 0xFFFFFFFF}, {"000000001", 1},     {"0x0", 0},
    };
    for (const Case& c : cases) {
        NidRegistry registry;
        registry.load_csv(write_file("form.csv", std::string("mod,") + c.field + ",func\n"));
        EXPECT_EQ(registry.resolve("mod", c.nid), "func") << c.field;
        // The constructor's 88 entries plus the one row; a fresh registry per case keeps the sum
        // from growing.
        EXPECT_EQ(registry.all().size(), 89u) << c.field;
    }
}

TEST(NidCsv, LineCases) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: loads
    };
    const Case cases[] = {
        {"empty nid", "m,,f\n", "Invalid NID at CSV line 1"},
        {"bare prefix", "m,0x,f\n", "Invalid NID at CSV line 1"},
        {"no digit", "m,x12,f\n", "Invalid NID at CSV line 1"},
        {"nine digits", "m,123456789,f\n", "Invalid NID at CSV line 1"},
        {"nine digits after prefix", "m,0x123456789,f\n", "Invalid NID at CSV line 1"},
        {"blank before nid", "m, 0x1,f\n", "Invalid NID at CSV line 1"},
        {"no comma", "module\n", "Invalid NID CSV line 1"},
        {"one comma", "m,0x1\n", "Invalid NID CSV line 1"},
        {"nothing after second comma", "m,0x1,\n", "Invalid NID CSV line 1"},
        {"lone carriage return", "m,0x1,f\r\n\r\n", "Invalid NID CSV line 2"},
        {"comments count as lines", "# a\n#b\n\n#c\nbad\n", "Invalid NID CSV line 5"},
        {"last line without break", "m,0x1,f\nm,0x2", "Invalid NID CSV line 2"},
        {"comments and blanks", "# header\n\n#x,0x1,f\nm,0x1,f\n", ""},
    };
    for (const Case& c : cases) {
        NidRegistry registry;
        const std::string error = load_error(registry, write_file("lines.csv", c.text));
        EXPECT_EQ(error, c.error.empty() ? "(no error)" : c.error) << c.name;
    }
}

TEST(NidCsv, FieldsAreTakenAsSplit) {
    NidRegistry registry;
    // Only the first two commas split, and nothing is trimmed: the name keeps later commas, blanks
    // and a "\r". A "#" starts a comment only in the first column, and an empty module is accepted
    // although an empty name is not.
    registry.load_csv(write_file("fields.csv",
                                 ",0x10,empty module\n"
                                 " #m,0x11,blank then hash\n"
                                 "m,0x12,a,b\n"
                                 "m,0x13, spaced \n"
                                 "w,0x14,windows\r\n"
                                 "IoFileMgrForUser,0x109F50BC,myOpen\n"));
    EXPECT_EQ(registry.resolve("", 0x10), "empty module");
    EXPECT_EQ(registry.resolve(" #m", 0x11), "blank then hash");
    EXPECT_EQ(registry.resolve("m", 0x12), "a,b");
    EXPECT_EQ(registry.resolve("m", 0x13), " spaced ");
    EXPECT_EQ(registry.resolve("w", 0x14), "windows\r");
    EXPECT_EQ(registry.resolve("IoFileMgrForUser", 0x109F50BC), "myOpen");
}

TEST(NidCsv, EntriesBeforeTheFaultStayAndOpenFailuresNameThePath) {
    NidRegistry registry;
    EXPECT_EQ(load_error(registry, write_file("partial.csv", "a,0x1,one\nb,zz,two\nc,0x3,three\n")),
              "Invalid NID at CSV line 2");
    EXPECT_EQ(registry.resolve("a", 1), "one");
    EXPECT_EQ(registry.resolve("c", 3), std::nullopt);

    const std::filesystem::path missing = std::filesystem::path(testing::TempDir()) / "no such dir" / "nids.csv";
    EXPECT_EQ(load_error(registry, missing), "Cannot open NID CSV: " + missing.string());
    // On Linux a file stream may open a directory and fail only when read, yet the load must
    // report this like a missing file.
    const std::filesystem::path directory = testing::TempDir();
    EXPECT_EQ(load_error(registry, directory), "Cannot open NID CSV: " + directory.string());
}

TEST(NidCsv, ConfigsFileAgreesWithTheBuiltInTable) {
    const std::filesystem::path file =
        std::filesystem::path(SKELDA_SOURCE_DIR) / "configs" / "nids.csv";
    NidRegistry from_file;
    from_file.load_csv(file);
    NidRegistry from_table;
    corvane::add_builtin_nid_table(from_table);
    const std::vector<corvane::NidEntry> a = from_file.all();
    const std::vector<corvane::NidEntry> b = from_table.all();
    // Fatal on a mismatch, because the loop indexes both lists with one counter.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].module, b[i].module) << i;
        EXPECT_EQ(a[i].nid, b[i].nid) << i;
        EXPECT_EQ(a[i].name, b[i].name) << i;
    }
    // Every table row is in the file itself, not only through the constructor's entries.
    std::ifstream in(file);
    size_t data_lines = 0;
    // Skips the same lines as the loader does, blank ones and those starting with "#", so the
    // count is of rows alone.
    for (std::string line; std::getline(in, line);)
        data_lines += !line.empty() && line[0] != '#';
    EXPECT_EQ(data_lines, corvane::builtin_nid_table().size());
}

}  // namespace
