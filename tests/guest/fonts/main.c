/* A game's use of the PSP font library, printed as lines the host test can
   check: the library and font handles, the font information, the character
   information of two characters and a checksum of one glyph image. */

#include "psp_imports.h"

int sceKernelPrintf(const char *format, ...);

struct FontNewLibParams {
    unsigned int user_data, font_count, cache, alloc, free;
};

struct FontStyle {
    float h, v, hres, vres, weight;
    unsigned short family, style, sub, lang, region, country;
    char name[64];
    char file_name[64];
    unsigned int attributes, expire;
};

struct GlyphImage {
    unsigned int format;
    int x64, y64;
    unsigned short width, height, bytes_per_line, pad;
    unsigned char *buffer;
};

unsigned int sceFontNewLib(struct FontNewLibParams *params, unsigned int *error);
int sceFontDoneLib(unsigned int library);
int sceFontFindOptimumFont(unsigned int library, struct FontStyle *style, unsigned int *error);
unsigned int sceFontOpen(unsigned int library, int index, int mode, unsigned int *error);
int sceFontClose(unsigned int font);
int sceFontGetFontInfo(unsigned int font, unsigned int *info);
int sceFontGetCharInfo(unsigned int font, unsigned int code, unsigned int *info);
int sceFontGetCharGlyphImage(unsigned int font, unsigned int code, struct GlyphImage *image);

static struct FontNewLibParams params = {0, 1, 0, 0, 0};
static struct FontStyle style;
static unsigned int font_info[23];
static unsigned int char_info[15];
/* Sized for the image main describes: 32 rows of 32 bytes. Being static it starts at zero, so
   bytes no glyph pixel is written to add nothing to the sum. */
static unsigned char buffer[32 * 32];

/* sceKernelPrintf takes seven arguments at most: long lines are built here first. */
static char line[512];
static unsigned int line_length;

/* Appends to line and silently drops what does not fit; stopping at 511 characters keeps the last
   byte for the terminator print_line writes. */
static void put(const char *text)
{
    while (*text && line_length < sizeof line - 1)
        line[line_length++] = *text++;
}

/* Fills digits from the end backwards, so no reversal is needed; nine bytes hold eight hex digits
   and the terminator. Testing after the first digit makes 0 print as "0". */
static void put_hex(unsigned int value)
{
    char digits[9];
    unsigned int at = sizeof digits - 1;
    digits[at] = 0;
    do {
        digits[--at] = "0123456789abcdef"[value & 15];
        value >>= 4;
    } while (value);
    put(" ");
    put(digits + at);
}

static void put_decimal(int value)
{
    char digits[12];
    unsigned int at = sizeof digits - 1;
    /* Negating as unsigned avoids signed overflow: -2147483648 becomes 2147483648, whose ten
       digits, sign and terminator exactly fill the 12 bytes. */
    unsigned int magnitude = value < 0 ? 0u - (unsigned int)value : (unsigned int)value;
    digits[at] = 0;
    do {
        digits[--at] = (char)('0' + (int)(magnitude % 10));
        magnitude /= 10;
    } while (magnitude);
    if (value < 0)
        digits[--at] = '-';
    put(" ");
    put(digits + at);
}

/* Resetting the length here lets the next put start a new line. */
static void print_line(void)
{
    line[line_length] = 0;
    sceKernelPrintf("%s\n", line);
    line_length = 0;
}

static void print_char_info(unsigned int font, unsigned int code)
{
    int i;
    /* A word the call leaves unwritten keeps this pattern and shows up as -1431655766, or as
       aaaaaaaa for the last word, rather than as a value from the previous character. */
    for (i = 0; i < 15; ++i)
        char_info[i] = 0xAAAAAAAAu;
    sceFontGetCharInfo(font, code, char_info);
    put("fonts: char");
    put_hex(code);
    put(":");
    for (i = 0; i < 14; ++i)
        put_decimal((int)char_info[i]);
    put_hex(char_info[14]);
    print_line();
}

int main(unsigned int argument_length, const char *argument)
{
    /* A starting value that stays visible in the output if the call does not store an error. */
    unsigned int error = 99;
    unsigned int library = sceFontNewLib(&params, &error);
    sceKernelPrintf("fonts: library %x error %u\n", library, error);
    style.h = 16;
    style.v = 16;
    int index = sceFontFindOptimumFont(library, &style, &error);
    unsigned int font = sceFontOpen(library, index, 0, &error);
    sceKernelPrintf("fonts: font %x index %d error %u\n", font, index, error);

    int i;
    sceFontGetFontInfo(font, font_info);
    put("fonts: info");
    for (i = 0; i < 23; ++i)
        put_hex(font_info[i]);
    print_line();

    print_char_info(font, 'A');
    print_char_info(font, 0x3042);

    /* Positions are in 64ths of a pixel: 272 is x 4.25, a fractional offset, and 384 is y 6. */
    struct GlyphImage image = {2, 64 * 4 + 16, 64 * 6, 32, 32, 32, 0, buffer};
    sceFontGetCharGlyphImage(font, 'A', &image);
    /* The hash is 32-bit FNV-1a, which depends on byte order, so a shifted glyph changes it even
       when sum and covered stay the same. */
    unsigned int sum = 0, hash = 2166136261u, covered = 0;
    for (i = 0; i < 32 * 32; ++i) {
        sum += buffer[i];
        hash = (hash ^ buffer[i]) * 16777619u;
        covered += buffer[i] != 0;
    }
    sceKernelPrintf("fonts: glyph sum %u covered %u hash %x\n", sum, covered, hash);

    sceKernelPrintf("fonts: close %d done %d\n", sceFontClose(font), sceFontDoneLib(library));
    return 0;
}
