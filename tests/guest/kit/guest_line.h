/*
 * Collects text and numbers in one static buffer and writes them out as a single line. The put
 * functions append and drop what does not fit, always keeping one byte free; end_line uses that
 * byte for the newline, writes the line and resets the length for the next.
 */
#pragma once
/* One output line built piece by piece and written to descriptor 1 whole, for guest
   programs that print what they see. Include after psp_imports.h. */

static char guest_line[256];
static unsigned int guest_line_length;

static inline void put(const char *text)
{
    while (*text && guest_line_length < sizeof guest_line - 1)
        guest_line[guest_line_length++] = *text++;
}

static inline void put_char(char c)
{
    if (guest_line_length < sizeof guest_line - 1)
        guest_line[guest_line_length++] = c;
}

static inline void put_unsigned(unsigned int value)
{
    char digits[12];
    unsigned int at = sizeof digits;
    do {
        /* Digits come out lowest first, so they are stored from the end backwards. */
        digits[--at] = (char)('0' + (int)(value % 10));
        value /= 10;
    } while (value);
    while (at < sizeof digits)
        put_char(digits[at++]);
}

static inline void put_number(int value)
{
    char digits[12];
    unsigned int at = sizeof digits;
    /* Unsigned negation covers the lowest int too. */
    unsigned int magnitude = value < 0 ? 0u - (unsigned int)value : (unsigned int)value;
    do {
        digits[--at] = (char)('0' + (int)(magnitude % 10));
        magnitude /= 10;
    } while (magnitude);
    if (value < 0)
        digits[--at] = '-';
    while (at < sizeof digits)
        put((char[2]){digits[at++], 0});
}

static inline void put_hex(unsigned int value)
{
    static const char hex[] = "0123456789ABCDEF";
    put("0x");
    /* Eight digits are printed, highest first, with leading zeros kept. */
    for (int shift = 28; shift >= 0; shift -= 4)
        put((char[2]){hex[(value >> shift) & 15], 0});
}

static inline void end_line(void)
{
    guest_line[guest_line_length++] = '\n';
    sceIoWrite(1, guest_line, guest_line_length);
    guest_line_length = 0;
}
