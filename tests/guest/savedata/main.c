/* The savedata guest program: what a game does with its saves, through the
   savedata utility's four calls. Each request is started, polled to the end and
   shut down as a game does; every outcome goes out as one "savedata: " line. */

#include <stddef.h>

#include "psp_imports.h"
#include "guest_line.h"

/* Builds each savedata request as words and text at fixed byte offsets in one static buffer, runs
   it, and prints the outcome from the fields and buffers it filled. Since the requests share that
   buffer, an outcome must be printed before the next fresh_request clears it. The first load shows
   what an earlier run left under P0000; the last two come after this run's own save. */
void *memcpy(void *destination, const void *source, size_t count);
void *memset(void *destination, int value, size_t count);

int sceDisplaySetMode(int mode, int width, int height);
int sceDisplaySetFrameBuf(void *address, int buffer_width, int pixel_format, int sync);
int sceDisplayWaitVblankStart(void);
int sceUtilitySavedataInitStart(void *request);
int sceUtilitySavedataUpdate(int frames);
int sceUtilitySavedataGetStatus(void);
int sceUtilitySavedataShutdownStart(void);

enum {
    MODE_LOAD = 2,
    MODE_SAVE = 3,
    MODE_LISTSAVE = 5,
    MODE_SIZES = 8,
    MODE_AUTODELETE = 9,
    MODE_LIST = 11,
};

static const char game_name[] = "ZKXQ40271";
static const char file_name[] = "DATA.BIN";

/* Aligned to 4 because set_word and word access it through unsigned int pointers; their offsets
   must be multiples of 4. */
static unsigned char request[1536] __attribute__((aligned(4)));
static unsigned char data[128] __attribute__((aligned(4)));
static unsigned char loaded[128] __attribute__((aligned(4)));
static char save_names[4 * 20];
static unsigned int free_space[5];
static unsigned char save_size[64] __attribute__((aligned(4)));
static unsigned int used_space[7];
static unsigned int listing[3];
static unsigned char entries[8 * 72] __attribute__((aligned(4)));

static void put_field(const unsigned char *text, unsigned int width)
{
    /* The width is tested first, so a field filled to its end without a zero is not read past. */
    for (unsigned int i = 0; i < width && text[i]; ++i)
        put_char((char)text[i]);
}

static void set_word(unsigned int offset, unsigned int value)
{
    *(unsigned int *)(request + offset) = value;
}

static unsigned int word(unsigned int offset)
{
    return *(unsigned int *)(request + offset);
}

/* Writes exactly width bytes: at most width - 1 of text, then zeros. "P0000" in a width of 20
   gives five characters and fifteen zeros, and longer text is cut but still ends in a zero. */
static void set_text(unsigned int offset, const char *text, unsigned int width)
{
    unsigned int i = 0;
    for (; text[i] && i + 1 < width; ++i)
        request[offset + i] = (unsigned char)text[i];
    for (; i < width; ++i)
        request[offset + i] = 0;
}

/* FNV-1a over the bytes, so a run and the next compare what they loaded. */
static unsigned int checksum(const unsigned char *bytes, unsigned int n)
{
    unsigned int hash = 2166136261u;
    /* The product wraps at 32 bits, as the hash needs; with n at 0 the result is the starting
       value, 2166136261. */
    for (unsigned int i = 0; i < n; ++i)
        hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}

static void fresh_request(unsigned int mode, const char *save_name)
{
    memset(request, 0, sizeof request);
    /* The request's first word holds its own size, 1536, so it must be set after the clearing. */
    set_word(0, sizeof request);
    set_word(48, mode);
    set_text(60, game_name, 13);
    set_text(76, save_name, 20);
    set_text(100, file_name, 13);
}

/* InitStart, the status polled to "finished", ShutdownStart, polled back to
   "none"; the request's result word. */
static unsigned int run_request(void)
{
    sceUtilitySavedataInitStart(request);
    /* Status is checked before each update, and the limit of 16 keeps a request that never
       finishes from hanging the program. */
    for (int i = 0; i < 16 && sceUtilitySavedataGetStatus() != 3; ++i)
        sceUtilitySavedataUpdate(1);
    sceUtilitySavedataShutdownStart();
    for (int i = 0; i < 4 && sceUtilitySavedataGetStatus() != 0; ++i)
        ;
    return word(28);
}

static void report(const char *what, unsigned int result)
{
    put("savedata: ");
    put(what);
    put(" result ");
    put_hex(result);
}

/* The caller's buffer_size is what the request is told, while loaded itself stays at 128 bytes, so
   no larger value may be passed. */
static void load(unsigned int buffer_size)
{
    fresh_request(MODE_LOAD, "P0000");
    /* Clearing keeps bytes of an earlier load out of this checksum. */
    memset(loaded, 0, sizeof loaded);
    set_word(116, (unsigned int)loaded);
    set_word(120, buffer_size);
    const unsigned int result = run_request();
    report("load P0000", result);
    put(" buffer ");
    put_unsigned(buffer_size);
    put(" size ");
    put_unsigned(word(124));
    put(" checksum ");
    /* Word 124 is read after the run and sets how many bytes are hashed. */
    put_hex(checksum(loaded, word(124)));
    put(" title ");
    put_field(request + 128, 128);
    end_line();
}

static void save_into(unsigned int mode, const char *save_name)
{
    fresh_request(mode, save_name);
    set_word(116, (unsigned int)data);
    set_word(120, sizeof data);
    /* Of the 128-byte buffer only the first 100 bytes are the save's data. */
    set_word(124, 100);
    set_text(128, "Glidewake Skelda", 128);
    set_text(256, "Profile 1", 128);
    set_text(384, "Guest savedata test", 1024);
    request[1408] = 1;
}

int main(unsigned int argument_length, const char *argument)
{
    (void)argument_length;
    (void)argument;
    for (unsigned int i = 0; i < sizeof data; ++i)
        data[i] = (unsigned char)(i * 3 + 1);

    /* Frames first: the input script's save answers are queued at a frame. */
    sceDisplaySetMode(0, 480, 272);
    for (int i = 0; i < 3; ++i) {
        sceDisplaySetFrameBuf((void *)0x04000000, 512, 3, 1);
        sceDisplayWaitVblankStart();
    }

    load(sizeof loaded);

    save_into(MODE_SAVE, "P0000");
    report("save P0000", run_request());
    end_line();

    save_into(MODE_LISTSAVE, "");
    memset(save_names, 0, sizeof save_names);
    /* Names sit in slots of 20 bytes, and the 6 copies the five characters with their zero. */
    memcpy(save_names, "P0000", 6);
    memcpy(save_names + 20, "P0003", 6);
    set_word(96, (unsigned int)save_names);
    const unsigned int listed = run_request();
    report("listsave", listed);
    put(" chose ");
    /* The chosen name is read back from the request's own save name field. */
    put_field(request + 76, 20);
    end_line();

    fresh_request(MODE_SIZES, "P0000");
    memset(save_size, 0, sizeof save_size);
    memcpy(save_size, game_name, sizeof game_name);
    memcpy(save_size + 16, "P0000", 6);
    set_word(124, 100);
    set_word(1488, (unsigned int)free_space);
    set_word(1492, (unsigned int)save_size);
    set_word(1496, (unsigned int)used_space);
    report("sizes", run_request());
    put(" free ");
    /* The text takes bytes 12 to 19, the end of the five words. */
    put_field((const unsigned char *)free_space + 12, 8);
    put(" save ");
    put_unsigned(*(unsigned int *)(save_size + 40));
    put(" KiB used ");
    put_field((const unsigned char *)used_space + 8, 8);
    end_line();

    fresh_request(MODE_LIST, "P000?");
    /* Room for 8 entries, matching the 8 * 72 bytes of entries; change both together. */
    listing[0] = 8;
    /* Starts at zero so that a request that fills in nothing prints no entries. */
    listing[1] = 0;
    listing[2] = (unsigned int)entries;
    set_word(1524, (unsigned int)listing);
    report("list P000?", run_request());
    put(" entries ");
    put_unsigned(listing[1]);
    for (unsigned int i = 0; i < listing[1]; ++i) {
        put(" ");
        /* The name is the last 20 bytes of a 72-byte entry: for entry 1 it starts at 124 and ends
           before 144. */
        put_field(entries + 72 * i + 52, 20);
    }
    end_line();

    /* 64 is less than the 100 bytes saved above, so this shows the answer to a buffer that is too
       small; 128 then has room. */
    load(64);
    load(128);

    /* P0001 is neither saved nor offered in the list above, so this run has not made the save it
       asks to delete. */
    fresh_request(MODE_AUTODELETE, "P0001");
    report("delete P0001", run_request());
    end_line();

    put("savedata: done");
    end_line();
    return 0;
}
