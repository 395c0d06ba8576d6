#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kit/savedata/param_sfo.h"

namespace {

using halvard::savedata::ParamSfo;
using Bytes = std::vector<uint8_t>;

void put32(Bytes& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A header and one index entry: key "K" at the key table, data "xy" at the data table.
Bytes one_entry_file() {
    Bytes file(20 + 16 + 4 + 4, 0);
    const uint8_t magic[4] = {0x00, 0x50, 0x53, 0x46};
    std::copy(magic, magic + 4, file.begin());
    put32(file, 8, 36);
    put32(file, 12, 40);
    put32(file, 16, 1);
    file[22] = 0x04;  // binary
    put32(file, 24, 2);
    put32(file, 28, 4);
    file[36] = 'K';
    file[40] = 'x';
    file[41] = 'y';
    return file;
}

TEST(ParamSfo, AnEmptyMapIsTheHeaderAlone) {
    EXPECT_EQ(ParamSfo().serialize(), (Bytes{0x00, 0x50, 0x53, 0x46, 0x01, 0x01, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00,
                                             0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    Bytes header(20, 0xEE);
    const uint8_t magic[4] = {0x00, 0x50, 0x53, 0x46};
    std::copy(magic, magic + 4, header.begin());
    put32(header, 16, 0);
    const auto parsed = ParamSfo::parse(header);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->entries().empty());
}

TEST(ParamSfo, MalformedFilesGiveNothing) {
    const Bytes good = one_entry_file();
    ASSERT_TRUE(ParamSfo::parse(good).has_value());
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
    };
    const Case cases[] = {
        {"wrong magic", 1, 0x12345678},
        {"count whose entries do not fit", 16, 2},
        {"count near 2^32", 16, 0xFFFFFFFF},
        {"count times 16 wrapping 32 bits", 16, 0x10000000},
        {"key offset at the end of the file", 8, 44},
        {"key table offset near 2^32", 8, 0xFFFFFFF0},
        {"data running past the end", 12, 43},
        {"data table offset wrapping", 12, 0xFFFFFFFF},
        {"data offset wrapping", 32, 0xFFFFFFFE},
        {"data length above its maximum", 28, 1},
        {"data length near 2^32", 24, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        Bytes file = good;
        put32(file, c.at, c.value);
        EXPECT_FALSE(ParamSfo::parse(file).has_value()) << c.what;
    }
    EXPECT_FALSE(ParamSfo::parse(Bytes(good.begin(), good.begin() + 19)).has_value()) << "19 bytes";
    EXPECT_FALSE(ParamSfo::parse(Bytes()).has_value()) << "empty";
}

TEST(ParamSfo, KeysReadToTheirZeroOrTheEndAndTheLaterOfTwoWins) {
    Bytes file = one_entry_file();
    // A key at the very last byte, without its 0: read up to the end of the file.
    put32(file, 8, 43);
    file[43] = 'Z';
    auto parsed = ParamSfo::parse(file);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->entries().begin()->first, "Z");

    // Two index entries naming the same key: the later one's data stays.
    Bytes twice(20 + 32 + 4 + 8, 0);
    const uint8_t magic[4] = {0x00, 0x50, 0x53, 0x46};
    std::copy(magic, magic + 4, twice.begin());
    put32(twice, 8, 52);
    put32(twice, 12, 56);
    put32(twice, 16, 2);
    for (int i = 0; i < 2; ++i) {
        twice[20 + 16 * i + 2] = 0x04;
        put32(twice, 20 + 16 * i + 4, 1);
        put32(twice, 20 + 16 * i + 8, 4);
        put32(twice, 20 + 16 * i + 12, 4 * i);
    }
    twice[52] = 'K';
    twice[56] = 'a';
    twice[60] = 'b';
    parsed = ParamSfo::parse(twice);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_NE(parsed->binary("K"), nullptr);
    EXPECT_EQ(*parsed->binary("K"), Bytes{'b'});
}

TEST(ParamSfo, SettersCutAndOrderByKey) {
    ParamSfo sfo;
    sfo.set_string("TITLE", std::string(200, 't'), 128);
    sfo.set_string("CATEGORY", "ab", 5);
    sfo.set_binary("SAVEDATA_PARAMS", Bytes(300, 7), 128);
    const auto& entries = sfo.entries();
    ASSERT_EQ(entries.size(), 3u);
    auto it = entries.begin();
    EXPECT_EQ(it++->first, "CATEGORY");
    EXPECT_EQ(it++->first, "SAVEDATA_PARAMS");
    EXPECT_EQ(it->first, "TITLE");
    EXPECT_EQ(entries.at("TITLE").data.size(), 128u);
    EXPECT_EQ(entries.at("TITLE").data.back(), 0);
    EXPECT_EQ(*sfo.string("TITLE"), std::string(127, 't'));
    EXPECT_EQ(sfo.binary("SAVEDATA_PARAMS")->size(), 128u);

    const Bytes file = sfo.serialize();
    // CATEGORY "ab" and its 0 (length 3) in an 8-byte slot at the data table's start.
    const size_t data_table = *sfo.data_offset("CATEGORY");
    EXPECT_EQ(file[20 + 4], 3);
    EXPECT_EQ(file[20 + 8], 5);
    EXPECT_EQ(Bytes(file.begin() + data_table, file.begin() + data_table + 8), (Bytes{'a', 'b', 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(*sfo.data_offset("SAVEDATA_PARAMS"), data_table + 8);
    EXPECT_EQ(*sfo.data_offset("TITLE"), data_table + 8 + 128);
    EXPECT_EQ(file.size(), data_table + 8 + 128 + 128);

    const auto again = ParamSfo::parse(file);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->serialize(), file);
}

TEST(ParamSfo, TypedGettersAnswerOnlyTheirFormat) {
    ParamSfo sfo;
    sfo.set_integer("N", 0x01020304);
    sfo.set_string("S", "text", 8);
    EXPECT_EQ(*sfo.integer("N"), 0x01020304u);
    EXPECT_FALSE(sfo.string("N").has_value());
    EXPECT_FALSE(sfo.integer("S").has_value());
    EXPECT_EQ(sfo.binary("S"), nullptr);
    EXPECT_FALSE(sfo.string("missing").has_value());

    // An integer entry holding fewer than 4 bytes answers nothing.
    Bytes file = one_entry_file();
    file[22] = 0x04;
    file[23] = 0x04;
    const auto parsed = ParamSfo::parse(file);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_FALSE(parsed->integer("K").has_value());
}

TEST(ParamSfo, DataOffsetOfTheFirstOfTwoKeys) {
    ParamSfo sfo;
    sfo.set_string("B", "b", 4);
    sfo.set_string("A", "a", 4);
    EXPECT_EQ(*sfo.data_offset("A"), 56u);
    EXPECT_EQ(*sfo.data_offset("B"), 60u);
    EXPECT_FALSE(sfo.data_offset("C").has_value());
}

}  // namespace
