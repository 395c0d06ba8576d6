/*
 * Keeps one hash map from a pair of module name and NID to a function name, and turns names into
 * NIDs. The map's string key comes from key(), which both add and resolve call, so a change to its
 * text applies to both sides at once. The constructor, add_builtin_nid_table and load_csv all
 * store through add, so the source that runs last decides the name of a pair they share. The
 * readers hand out copies. nid_of_name works apart from the map: no name is hashed to check the
 * NID stored with it.
 */
#include "runtime/nid_registry.h"

#include "runtime/error.h"

#include <nettle/sha1.h>

#include <algorithm>
#include <fstream>
#include <system_error>

namespace corvane {

namespace {

// Holds bare pointers so that the table below can be constexpr; the constructor turns them into
// strings when it calls add.
struct BuiltinEntry {
    const char* module;
    uint32_t nid;
    const char* name;
};

// Entries every registry starts with; the built-in table repeats most of them.
constexpr BuiltinEntry kConstructorEntries[] = {
    {"IoFileMgrForUser", 0x109F50BC, "sceIoOpen"},
    {"IoFileMgrForUser", 0x810C4BC3, "sceIoClose"},
    {"IoFileMgrForUser", 0x6A638D83, "sceIoRead"},
    {"IoFileMgrForUser", 0x42EC03AC, "sceIoWrite"},
    {"IoFileMgrForUser", 0x27EB27B8, "sceIoLseek"},
    {"IoFileMgrForUser", 0x68963324, "sceIoLseek32"},
    {"IoFileMgrForUser", 0xACE946E8, "sceIoGetstat"},
    {"IoFileMgrForUser", 0x54F5FB11, "sceIoDevctl"},
    {"IoFileMgrForUser", 0xB293727F, "sceIoChangeAsyncPriority"},
    {"IoFileMgrForUser", 0xB29DDF9C, "sceIoDopen"},
    {"IoFileMgrForUser", 0xE3EB004C, "sceIoDread"},
    {"IoFileMgrForUser", 0xEB092469, "sceIoDclose"},
    {"LoadExecForUser", 0x4AC57943, "sceKernelRegisterExitCallback"},
    {"SysMemUserForUser", 0xA291F107, "sceKernelMaxFreeMemSize"},
    {"SysMemUserForUser", 0x7591C7DB, "sceKernelSetCompiledSdkVersion"},
    {"SysMemUserForUser", 0xF77D77CB, "sceKernelSetCompilerVersion"},
    {"SysMemUserForUser", 0x237DBD4F, "sceKernelAllocPartitionMemory"},
    {"SysMemUserForUser", 0xB6D61D02, "sceKernelFreePartitionMemory"},
    {"SysMemUserForUser", 0x9D9A5BA1, "sceKernelGetBlockHeadAddr"},
    {"SysMemUserForUser", 0x13A5ABEF, "sceKernelPrintf"},
    {"ThreadManForUser", 0x446D8DE6, "sceKernelCreateThread"},
    {"ThreadManForUser", 0xF475845D, "sceKernelStartThread"},
    {"ThreadManForUser", 0x809CE29B, "sceKernelExitDeleteThread"},
    {"ThreadManForUser", 0x293B45B8, "sceKernelGetThreadId"},
    {"ThreadManForUser", 0xCEADEB47, "sceKernelDelayThread"},
    {"ThreadManForUser", 0x278C0DF5, "sceKernelWaitThreadEnd"},
    {"ThreadManForUser", 0x68DA9E36, "sceKernelDelayThreadCB"},
    {"ThreadManForUser", 0xE81CAF8F, "sceKernelCreateCallback"},
    {"ThreadManForUser", 0xEDBA5844, "sceKernelDeleteCallback"},
    {"ThreadManForUser", 0xD6DA4BA1, "sceKernelCreateSema"},
    {"ThreadManForUser", 0x28B6489C, "sceKernelDeleteSema"},
    {"ThreadManForUser", 0x3F53E640, "sceKernelSignalSema"},
    {"ThreadManForUser", 0x4E3A1105, "sceKernelWaitSema"},
    {"ThreadManForUser", 0x110DEC9A, "sceKernelUSec2SysClock"},
    {"ThreadManForUser", 0xC8CD158C, "sceKernelUSec2SysClockWide"},
    {"ThreadManForUser", 0xBA6B92E2, "sceKernelSysClock2USec"},
    {"ThreadManForUser", 0xE1619D7C, "sceKernelSysClock2USecWide"},
    {"ThreadManForUser", 0xDB738F35, "sceKernelGetSystemTime"},
    {"ThreadManForUser", 0x82BC5777, "sceKernelGetSystemTimeWide"},
    {"ThreadManForUser", 0x369ED59D, "sceKernelGetSystemTimeLow"},
    {"ThreadManForUser", 0xEA748E31, "sceKernelChangeCurrentThreadAttr"},
    {"ThreadManForUser", 0x55C20A00, "sceKernelCreateEventFlag"},
    {"ThreadManForUser", 0xEF9E4C70, "sceKernelDeleteEventFlag"},
    {"ThreadManForUser", 0x1FB15A32, "sceKernelSetEventFlag"},
    {"ThreadManForUser", 0x812346E4, "sceKernelClearEventFlag"},
    {"ThreadManForUser", 0x402FCF22, "sceKernelWaitEventFlag"},
    {"ThreadManForUser", 0x328C546A, "sceKernelWaitEventFlagCB"},
    {"ThreadManForUser", 0x30FD48F0, "sceKernelPollEventFlag"},
    {"ThreadManForUser", 0xC07BB470, "sceKernelCreateFpl"},
    {"ThreadManForUser", 0xD979E9BF, "sceKernelAllocateFpl"},
    {"UtilsForUser", 0x37FB5C42, "sceKernelGetGPI"},
    {"UtilsForUser", 0x6AD345D7, "sceKernelSetGPO"},
    {"UtilsForUser", 0xBFA98062, "sceKernelDcacheInvalidateRange"},
    {"UtilsForUser", 0x79D1C3FA, "sceKernelDcacheWritebackAll"},
    {"UtilsForUser", 0xB435DEC5, "sceKernelDcacheWritebackInvalidateAll"},
    {"UtilsForUser", 0x3EE30821, "sceKernelDcacheWritebackRange"},
    {"UtilsForUser", 0x34B9FA9E, "sceKernelDcacheWritebackInvalidateRange"},
    {"UtilsForUser", 0x80001C4C, "sceKernelDcacheProbe"},
    {"UtilsForUser", 0x16641D70, "sceKernelDcacheReadTag"},
    {"UtilsForUser", 0x4FD31C9D, "sceKernelIcacheProbe"},
    {"UtilsForUser", 0xFB05FAD0, "sceKernelIcacheReadTag"},
    {"UtilsForUser", 0x920F104A, "sceKernelIcacheInvalidateAll"},
    {"UtilsForUser", 0xC2DF770E, "sceKernelIcacheInvalidateRange"},
    {"sceCtrl", 0x6A2774F3, "sceCtrlSetSamplingCycle"},
    {"sceCtrl", 0x02BAAD91, "sceCtrlGetSamplingCycle"},
    {"sceCtrl", 0x1F4011E6, "sceCtrlSetSamplingMode"},
    {"sceCtrl", 0xDA6B76A1, "sceCtrlGetSamplingMode"},
    {"sceCtrl", 0x3A622550, "sceCtrlPeekBufferPositive"},
    {"sceCtrl", 0xC152080A, "sceCtrlPeekBufferNegative"},
    {"sceCtrl", 0x1F803938, "sceCtrlReadBufferPositive"},
    {"sceCtrl", 0x60B81F86, "sceCtrlReadBufferNegative"},
    {"sceCtrl", 0xB1D0E5CD, "sceCtrlPeekLatch"},
    {"sceCtrl", 0x0B588501, "sceCtrlReadLatch"},
    {"sceGe_user", 0xE47E40E4, "sceGeEdramGetAddr"},
    {"sceGe_user", 0x1F6752AD, "sceGeEdramGetSize"},
    {"sceGe_user", 0xB77905EA, "sceGeEdramSetAddrTranslation"},
    {"sceSuspendForUser", 0xEADB1BD7, "sceKernelPowerLock"},
    {"sceSuspendForUser", 0x3AEE7261, "sceKernelPowerUnlock"},
    {"sceSuspendForUser", 0x090CCB3F, "sceKernelPowerTick"},
    {"sceSuspendForUser", 0x3E0271D3, "sceKernelVolatileMemLock"},
    {"sceSuspendForUser", 0xA14F40B2, "sceKernelVolatileMemTryLock"},
    {"sceSuspendForUser", 0xA569E425, "sceKernelVolatileMemUnlock"},
    {"sceUmdUser", 0x46EBB729, "sceUmdCheckMedium"},
    {"sceUmdUser", 0x6B4A146C, "sceUmdGetDriveStat"},
    {"sceUmdUser", 0x8EF08FCE, "sceUmdWaitDriveStat"},
    {"sceUmdUser", 0xAEE7404D, "sceUmdRegisterUMDCallBack"},
    {"sceUmdUser", 0xBD2BDE07, "sceUmdUnRegisterUMDCallBack"},
    {"sceUmdUser", 0xC6183D47, "sceUmdActivate"},};

// Returns 0 to 15, or -1 for any other character, which parse_nid uses both to reject a field and
// to find its end. For 'b' the result is 98 - 97 + 10 = 11.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Hex digits up to the first other character; none at all, or more than 32 bits, fails.
std::optional<uint32_t> parse_nid(std::string_view text) {
    // The prefix has to go first: 'x' is not a digit, so "0x1F" would otherwise stop after its
    // leading zero and give 0. A bare "0x" becomes empty here and fails the next test.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    // Without this test a field such as " 1F", with a space in front, would stop at once and pass
    // as NID 0.
    if (text.empty() || hex_digit(text[0]) < 0)
        return std::nullopt;
    uint32_t value = 0;
    int significant = 0;
    for (char c : text) {
        const int digit = hex_digit(c);
        // Whatever follows the digits is ignored, so "12G4" gives 0x12.
        if (digit < 0)
            break;
        // Leading zeros do not count towards the limit of eight digits. Once a nonzero digit is
        // in, value stays nonzero, because eight digits fit in 32 bits and none is shifted out.
        if (value == 0 && digit == 0)
            continue;
        // A ninth significant digit would push the top four bits out of value, so the text is
        // refused rather than cut short.
        if (++significant > 8)
            return std::nullopt;
        value = (value << 4) | static_cast<uint32_t>(digit);
    }
    return value;
}

}  // namespace

uint32_t nid_of_name(std::string_view name) {
    sha1_ctx context;
    sha1_init(&context);
    // Hashes exactly the bytes of the view, with no terminating zero; one extra byte would give a
    // different NID.
    sha1_update(&context, name.size(), reinterpret_cast<const uint8_t*>(name.data()));
    uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_digest(&context, sizeof digest, digest);
    // The first digest byte ends up lowest: bytes 01 02 03 04 give 0x04030201. Each byte is
    // widened to uint32_t before its shift, so the shift by 24 does not run into the sign bit of
    // an int.
    return uint32_t{digest[0]} | uint32_t{digest[1]} << 8 | uint32_t{digest[2]} << 16 | uint32_t{digest[3]} << 24;
}

NidRegistry::NidRegistry() {
    // One entry per bucket on average; this equals the standard default.
    entries.max_load_factor(1.0f);
    for (const BuiltinEntry& entry : kConstructorEntries)
        add(entry.module, entry.nid, entry.name);
}

std::string NidRegistry::key(const std::string& module, uint32_t nid) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    // Eleven is three characters for ":0x" plus eight digits. "sceCtrl" with 0x02BAAD91 gives
    // "sceCtrl:0x02BAAD91", 7 + 11 = 18 characters. As the tail has a fixed width, two different
    // pairs cannot share a key, even if a module name contains a colon.
    text.reserve(module.size() + 11);
    text += module;
    text += ":0x";
    // Runs from the top four bits down, keeping leading zeros. shift must be signed, since the
    // loop ends when it reaches -4.
    for (int shift = 28; shift >= 0; shift -= 4)
        text += kDigits[(nid >> shift) & 0xF];
    return text;
}

void NidRegistry::add(std::string module, uint32_t nid, std::string name) {
    // The key is built before module is moved from below. Indexing creates the entry or finds the
    // present one, and all three fields are then overwritten.
    NidEntry& entry = entries[key(module, nid)];
    entry.module = std::move(module);
    entry.nid = nid;
    entry.name = std::move(name);
}

std::optional<std::string> NidRegistry::resolve(const std::string& module, uint32_t nid) const {
    // find leaves the map unchanged on a miss, where indexing would add an empty entry and could
    // not be used in a const method.
    const auto found = entries.find(key(module, nid));
    if (found == entries.end())
        return std::nullopt;
    return found->second.name;
}

std::vector<NidEntry> NidRegistry::all() const {
    std::vector<NidEntry> list;
    list.reserve(entries.size());
    for (const auto& [unused, entry] : entries)
        list.push_back(entry);
    // The map's own order is unspecified, so sorting makes the listing repeatable. No two entries
    // tie on module and NID, because that pair is the key, so an unstable sort is enough.
    std::sort(list.begin(), list.end(), [](const NidEntry& a, const NidEntry& b) {
        if (a.module != b.module)
            return a.module < b.module;
        return a.nid < b.nid;
    });
    return list;
}

void NidRegistry::load_csv(const std::filesystem::path& file) {
    std::error_code error;
    std::ifstream in;
    // A directory opens as a stream on some systems and reads as nothing.
    if (!std::filesystem::is_directory(file, error))
        in.open(file);
    // Catches a directory, which was never opened, as well as a missing or unreadable file; the
    // error_code overload above reports failure as false instead of throwing.
    if (!in.is_open())
        throw Error("Cannot open NID CSV: " + file.string());
    std::string line;
    // Skipped lines are counted too, so the number in an error matches the line in the file.
    for (uint64_t number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line[0] == '#')
            continue;
        const size_t first = line.find(',');
        const size_t second = first == std::string::npos ? std::string::npos : line.find(',', first + 1);
        // The name must not be empty, though it may contain further commas, as only the first two
        // separate fields. An empty module is accepted.
        if (second == std::string::npos || second + 1 == line.size())
            throw Error("Invalid NID CSV line " + std::to_string(number));
        // For "sceCtrl,0x6A2774F3,sceCtrlSetSamplingCycle" the commas are at 7 and 18, so the
        // field starts at 8 and is 18 - 7 - 1 = 10 characters long.
        const std::optional<uint32_t> nid = parse_nid(std::string_view(line).substr(first + 1, second - first - 1));
        if (!nid)
            throw Error("Invalid NID at CSV line " + std::to_string(number));
        add(line.substr(0, first), *nid, line.substr(second + 1));
    }
}

void add_builtin_nid_table(NidRegistry& registry) {
    // A row whose pair is already present replaces its name, including one loaded earlier from a
    // CSV.
    for (const NidTableRow& row : builtin_nid_table())
        registry.add(row.module, row.nid, row.name);
}

}  // namespace corvane
