/*
 * Decides whether a chosen file can be installed, going from its type and leading bytes to the ISO
 * file system, the disc id in PARAM.SFO and last the executable's size, digest and a trial load.
 * The first failed test ends the check with an InstallError, so each step may rely on what the
 * earlier ones proved. Both files taken from the disc come through read_image_file, which bounds a
 * read by the image's size before allocating. A pass returns the executable's bytes, not
 * relocated, and the image size.
 */
#include "kit/install/disc_checks.h"

#include <unistd.h>

#include "kit/install/param_sfo_texts.h"
#include "kit/io/iso_image.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/user_data.h"
#include "runtime/elf_image.h"
#include "runtime/error.h"
#include "runtime/guest_memory.h"
#include "runtime/read_regular_file.h"
#include "runtime/sha256.h"

#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

namespace halvard::install {
namespace {

// The last component of the chosen path ("a/b/" names b), quoted.
std::string file_name(const std::filesystem::path& image) {
    std::filesystem::path name = image.filename();
    if (name.empty()) name = image.parent_path().filename();
    return path_to_utf8(name);
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// An executable of exactly 25,165,824 bytes still passes; one byte more is refused.
constexpr uint32_t max_executable_size = 24 * 1024 * 1024;

bool is_file_entry(const std::optional<IsoImage::Entry>& entry) {
    return entry && !entry->is_directory;
}

// The texts must hold DISC_ID, since at() throws std::out_of_range without it; examine_image has
// refused such a disc before calling this. TITLE is optional: when it is absent or empty, the disc
// is named by its id alone.
std::string wrong_disc_message(const std::string& name, const GameProfile& profile,
                               const std::map<std::string, std::string>& texts) {
    const std::string& disc_id = texts.at("DISC_ID");
    std::string message = quoted(name) + " is ";
    const auto title = texts.find("TITLE");
    if (title != texts.end() && !title->second.empty()) {
        message += title->second + " (" + disc_id + ")";
    } else {
        message += "disc " + disc_id;
    }
    message += std::string(". ") + profile.title + " supports only " + profile.short_title;
    if (profile.edition_text) {
        message += std::string(", ") + profile.edition_text + " with disc id ";
    } else {
        message += ", disc id ";
    }
    message += std::string(profile.disc_id_dashed) + ".";
    // The first release whose id equals the disc's supplies the closing note. Entries without an
    // id are skipped, and when none matches the general sentence ends the message.
    for (const OtherRelease& release : profile.other_releases) {
        if (release.disc_id && disc_id == release.disc_id) return message + " " + release.note;
    }
    return message + " Other releases and regions are not supported.";
}

// The executable as the program's loader takes it at every start: parsed, fitted to the
// profile's guest memory, loaded and relocated. A refusal carries the loader's own sentence.
void check_loadable(const std::string& name, const std::vector<uint8_t>& executable, const GameProfile& profile) {
    try {
        const corvane::Elf32Image image = corvane::Elf32Image::from_bytes(executable, "BOOT.BIN");
        // Compared before any guest memory is made. The error thrown here lands in the handler
        // below, so it gets the same wrapping as the loader's own errors.
        if (image.required_ram_size(profile.load_base) > profile.ram_size)
            throw corvane::Error("The executable needs more than the " + std::to_string(profile.ram_size / 1048576) +
                                 " MiB of guest memory this profile declares");
        // This memory is a trial only and is dropped afterwards; what counts is whether loading
        // throws.
        corvane::GuestMemory memory(profile.ram_size);
        image.load_and_relocate(memory, profile.load_base);
    } catch (const corvane::Error& error) {
        std::string reason = error.what();
        if (reason.empty() || reason.back() != '.') reason += '.';
        throw InstallError(quoted(name) + " holds an executable that cannot be loaded: " + reason);
    }
}

}  // namespace

std::vector<uint8_t> read_image_file(IsoImage& iso, uint32_t lba, uint32_t size) {
    const InstallError incomplete(
        "The disc image is incomplete: it ends before the files it lists. "
        "The file may be truncated or damaged; make the image again.");
    // Widened before the multiplication: with 2048-byte sectors, sector 3,000,000 starts at byte
    // 6,144,000,000, which 32 bits cannot hold.
    const uint64_t offset = uint64_t(lba) * IsoImage::sector_size;
    // The declared size is outside input: check it against the image before allocating.
    if (offset > iso.size() || size > iso.size() - offset) throw incomplete;
    std::vector<uint8_t> bytes(size);
    if (size != 0 && iso.read(offset, bytes) < size) throw incomplete;
    return bytes;
}

CheckedImage examine_image(const std::filesystem::path& image) {
    return examine_image(image, game());
}

CheckedImage examine_image(const std::filesystem::path& image, const GameProfile& profile) {
    const std::string name = file_name(image);

    // With an error code a missing or unreachable path does not throw but falls under the refusal
    // below. Links are followed, so a link to a regular file passes.
    std::error_code status_error;
    if (!std::filesystem::is_regular_file(std::filesystem::status(image, status_error))) {
        throw InstallError(quoted(name) + " is not a file " + profile.title + " can open.");
    }

    {
        // Opened without waiting: a FIFO put there since the status was taken is refused.
        corvane::RegularFileReader in;
        char head[4] = {};
        // A file shorter than four bytes is refused here, so the comparisons below see four bytes
        // that were really read.
        if (!in.open(image) || ::pread(in.fd(), head, 4, 0) != 4)
            throw InstallError(quoted(name) + " is empty or cannot be read.");
        if (std::memcmp(head, "CISO", 4) == 0 || std::memcmp(head, "ZISO", 4) == 0) {
            throw InstallError(quoted(name) + " is a compressed image. " + profile.title +
                               " needs an uncompressed .iso image of the disc; decompress it first.");
        }
    }

    // The optional lets construction fail inside the try while the opened image stays usable after
    // it.
    std::optional<IsoImage> iso;
    try {
        iso.emplace(image);
    } catch (const std::exception&) {
        throw InstallError(quoted(name) + " is not a disc image " + profile.title +
                           " can read. Choose an uncompressed .iso image of the game's PSP disc.");
    }

    const auto param_sfo = iso->find(profile.param_sfo_path);
    if (!is_file_entry(param_sfo)) {
        if (iso->find("PS3_GAME/PARAM.SFO")) {
            throw InstallError(quoted(name) + " is a PlayStation 3 disc image. " + profile.title +
                               " needs the PSP disc image of " + profile.short_title +
                               ": an .iso whose top level holds a PSP_GAME folder.");
        }
        throw InstallError(quoted(name) + " is not a PSP game disc image: it has no PSP_GAME/PARAM.SFO.");
    }

    // A PARAM.SFO with a bad header gives an empty map, not an exception, and so ends in the
    // refusal for a missing disc id.
    const auto texts = param_sfo_texts(read_image_file(*iso, param_sfo->lba, param_sfo->size));
    const auto disc_id = texts.find("DISC_ID");
    if (disc_id == texts.end()) {
        throw InstallError(quoted(name) + " has no disc id in PSP_GAME/PARAM.SFO, so it is not an image " +
                           profile.title + " supports.");
    }
    if (disc_id->second != profile.disc_id) throw InstallError(wrong_disc_message(name, profile, texts));

    const auto boot = iso->find(profile.image_executable_path);
    if (!is_file_entry(boot)) {
        throw InstallError(quoted(name) + " has the right disc id but no " + profile.image_executable_path +
                           ". The image is incomplete or modified; make it again from your disc.");
    }
    // Checked before anything is read: the size is the image's word, and a game's code and
    // data must fit the PSP's user memory.
    if (boot->size > max_executable_size) {
        throw InstallError(quoted(name) + " holds an executable of " + std::to_string(boot->size) +
                           " bytes, more than the 24 MiB of memory a PSP game has. The image is damaged or "
                           "modified; make it again from your disc.");
    }

    CheckedImage checked;
    checked.executable = read_image_file(*iso, boot->lba, boot->size);
    const std::string digest = corvane::sha256_bytes(std::span<const unsigned char>(checked.executable));
    const auto& exe = checked.executable;
    // The size test keeps the indexing in range. Both accepting branches below require this flag,
    // so accept_unknown_executables does not admit a file without the ELF magic.
    const bool plain_elf = exe.size() >= 5 && exe[0] == 0x7F && exe[1] == 'E' && exe[2] == 'L' && exe[3] == 'F';

    if (plain_elf && is_known_executable(profile, digest)) {
        // accepted
    } else if (plain_elf && profile.accept_unknown_executables) {
        std::cerr << "warning: " << name << " holds an edition of " << profile.short_title
                  << " this build does not know (executable SHA-256 " << digest
                  << "); it will run under the interpreter\n";
    } else {
        throw InstallError(quoted(name) + " is " + profile.short_title + " (" + profile.disc_id_dashed +
                           "), but its executable is not the version " + profile.title +
                           " supports. The image may be patched, modified or damaged; make it again from an "
                           "unmodified disc.");
    }

    // Known and merely admitted executables alike must pass this, because a digest match alone
    // does not show that the profile's memory fits.
    check_loadable(name, exe, profile);
    checked.info.size = iso->size();
    return checked;
}

// Costs as much as the full examination, trial load included; only the executable's bytes are
// dropped.
ImageInfo check_image(const std::filesystem::path& image) {
    return examine_image(image).info;
}

}  // namespace halvard::install
