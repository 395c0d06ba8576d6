/* The file IO guest program: what a game does with its files, in a few lines
   of output that are the same on every run. Each line goes out in one
   sceIoWrite on descriptor 1. */

#include "psp_imports.h"

/* Reads a disc file in several ways, copies it to the memory stick and lists a folder, printing
   each answer as a line. The put functions append to the shared line buffer, and end_line sends
   and empties it, so a line must be ended before the next begins. The bytes and count of the first
   read are kept for the later write. */
int sceIoLseek32(SceUID fd, int offset, int whence);
int sceIoReadAsync(SceUID fd, void *data, unsigned int size);
int sceIoWaitAsync(SceUID fd, long long *result);
int sceIoGetstat(const char *path, void *stat);

static const char disc_file[] = "disc0:/PSP_GAME/USRDIR/HELLO.TXT";
static const char stick_file[] = "ms0:/PSP/GAME/IOHELLO/OUT.TXT";

static char line[256];
static unsigned int line_length;

/* Stops one byte short of the buffer's end, which leaves end_line room for its newline; text
   beyond that is dropped. */
static void put_bytes(const char *bytes, unsigned int n)
{
    for (unsigned int i = 0; i < n && line_length < sizeof line - 1; ++i)
        line[line_length++] = bytes[i];
}

static void put(const char *text)
{
    while (*text && line_length < sizeof line - 1)
        line[line_length++] = *text++;
}

static void put_number(int value)
{
    char digits[12];
    unsigned int at = sizeof digits;
    /* Negating as unsigned also works for -2147483648, whose magnitude does not fit an int. With
       its sign it takes 11 of the 12 characters. */
    unsigned int magnitude = value < 0 ? 0u - (unsigned int)value : (unsigned int)value;
    do {
        digits[--at] = (char)('0' + (int)(magnitude % 10));
        magnitude /= 10;
    } while (magnitude);
    if (value < 0)
        digits[--at] = '-';
    put_bytes(digits + at, sizeof digits - at);
}

static void end_line(void)
{
    line[line_length++] = '\n';
    sceIoWrite(1, line, line_length);
    line_length = 0;
}

static void say_number(const char *label, int value)
{
    put("io_hello: ");
    put(label);
    put_number(value);
    end_line();
}

int main(unsigned int argument_length, const char *argument)
{
    (void)argument_length;
    (void)argument;
    char text[128];

    SceUID fd = sceIoOpen(disc_file, PSP_O_RDONLY, 0);
    if (fd < 0) {
        say_number("cannot open the disc file, error ", fd);
        return 1;
    }
    int n = sceIoRead(fd, text, sizeof text);
    put("io_hello: disc says ");
    /* A final newline is left out here because end_line adds one. */
    put_bytes(text, n > 0 && text[n - 1] == '\n' ? (unsigned int)n - 1 : (unsigned int)n);
    end_line();
    /* Seeking 0 bytes from the end returns the position there, which is the file's length. */
    say_number("file is bytes long: ", sceIoLseek32(fd, 0, PSP_SEEK_END));

    /* Four bytes are read into eight zeroed ones, so the text stays terminated. */
    char word[8] = {0};
    /* If the wait stores nothing, both printed halves show -1. */
    long long result = -1;
    sceIoLseek32(fd, 6, PSP_SEEK_SET);
    say_number("async read started: ", sceIoReadAsync(fd, word, 4));
    /* word and result are used only after this wait. */
    say_number("async read waited: ", sceIoWaitAsync(fd, &result));
    /* The result arrives as 64 bits: low word, then high word. */
    say_number("async read result, low word: ", (int)(unsigned int)result);
    say_number("async read result, high word: ", (int)(unsigned int)((unsigned long long)result >> 32));
    put("io_hello: async read gave ");
    put(word);
    end_line();
    char rest[16];
    sceIoLseek32(fd, 0, PSP_SEEK_END);
    say_number("reading at the end: ", sceIoRead(fd, rest, sizeof rest));
    sceIoClose(fd);
    say_number("closing again: ", sceIoClose(fd));

    SceUID out = sceIoOpen(stick_file, PSP_O_WRONLY | PSP_O_CREAT | PSP_O_TRUNC, 0777);
    /* Writes all n bytes, including a newline that was not printed above. */
    say_number("wrote to the memory stick: ", sceIoWrite(out, text, (unsigned int)n));
    sceIoClose(out);
    unsigned int stat[22];
    say_number("stat of the written file: ", sceIoGetstat(stick_file, stat));
    /* Word 2 is byte offset 8 of the 88-byte record, the low half of the size. */
    say_number("its size: ", (int)stat[2]);

    SceUID dir = sceIoDopen("disc0:/PSP_GAME/USRDIR");
    unsigned int entry[(88 + 256 + 64) / 4];
    /* The loop ends on zero, when no entries remain, and on a negative error. The entry's name
       follows its 88-byte stat record. */
    while (sceIoDread(dir, entry) > 0) {
        put("io_hello: entry ");
        put((const char *)entry + 88);
        put(" of bytes ");
        put_number((int)entry[2]);
        end_line();
    }
    sceIoDclose(dir);
    put("io_hello: done");
    end_line();
    return 0;
}
