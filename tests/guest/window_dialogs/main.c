/* The window dialogs guest program: the game's own dialogs answered in a window. It
   saves P0000 with an icon, asks for a save slot over P0000 to P0002 with the save
   list, then asks for a name with the on-screen keyboard, waiting a frame at every
   status poll as a game does; each outcome goes out as one line. */

#include <stddef.h>

#include "icon.h"
#include "psp_imports.h"
#include "guest_line.h"

/* Runs three dialogs in turn through one cycle: fill a parameter record, start the dialog, let
   poll drive it to its end and shut it down, then print the result word at offset 28. Records are
   plain byte arrays written by offset through set_word and set_text. Both save dialogs share
   request, so the first result has to be printed before save_request clears the record for the
   second. */
void *memset(void *destination, int value, size_t count);
void *memcpy(void *destination, const void *source, size_t count);

int sceDisplaySetMode(int mode, int width, int height);
int sceDisplaySetFrameBuf(void *address, int buffer_width, int pixel_format, int sync);
int sceDisplayWaitVblankStart(void);
int sceUtilitySavedataInitStart(void *request);
int sceUtilitySavedataUpdate(int frames);
int sceUtilitySavedataGetStatus(void);
int sceUtilitySavedataShutdownStart(void);
int sceUtilityOskInitStart(void *params);
int sceUtilityOskUpdate(int frames);
int sceUtilityOskGetStatus(void);
int sceUtilityOskShutdownStart(void);

static unsigned char request[1536] __attribute__((aligned(4)));
static unsigned char data[64] __attribute__((aligned(4)));
/* A writable, word-aligned copy of icon_png, whose address goes into the request. */
static unsigned char icon[sizeof icon_png] __attribute__((aligned(4)));
/* Four entries of 20 bytes; three receive names and the last stays zero. */
static char save_names[4 * 20];
static unsigned char osk_params[64] __attribute__((aligned(4)));
static unsigned char osk_field[64] __attribute__((aligned(4)));
static unsigned short description[16];
/* Sixteen characters and a terminator; the 17 stored in osk_field must not exceed this length. */
static unsigned short entered[17];

/* The access is a full word, so record must be word-aligned and offset a multiple of 4. */
static void set_word(unsigned char *record, unsigned int offset, unsigned int value)
{
    *(unsigned int *)(record + offset) = value;
}

static unsigned int word(const unsigned char *record, unsigned int offset)
{
    return *(const unsigned int *)(record + offset);
}

/* Writes exactly width bytes into request: at most width - 1 characters, then zeros, so a field of
   nonzero width is always terminated. "DATA.BIN" with width 13 gives 8 characters and 5 zeros. */
static void set_text(unsigned int offset, const char *text, unsigned int width)
{
    unsigned int i = 0;
    for (; text[i] && i + 1 < width; ++i)
        request[offset + i] = (unsigned char)text[i];
    for (; i < width; ++i)
        request[offset + i] = 0;
}

static void frame(void)
{
    sceDisplaySetFrameBuf((void *)0x04000000, 512, 3, 1);
    sceDisplayWaitVblankStart();
}

/* A dialog polled once a frame until it is finished (at most a minute), then shut
   down and polled back to none. */
static void poll(int (*update)(int), int (*get_status)(void), int (*shutdown)(void))
{
    /* The status is read before each update, so a finished dialog gets no further update. Running
       out of the 3600 passes also leads to the shutdown. */
    for (int i = 0; i < 3600 && get_status() != 3; ++i) {
        update(1);
        frame();
    }
    shutdown();
    /* Only frames pass here, without updates; after eight of them poll returns whatever the status
       is. */
    for (int i = 0; i < 8 && get_status() != 0; ++i)
        frame();
}

static void save_request(unsigned int mode, const char *save_name)
{
    /* Clearing everything keeps the previous dialog's result and name out of the new request. */
    memset(request, 0, sizeof request);
    set_word(request, 0, sizeof request);
    set_word(request, 48, mode);
    set_text(60, "ZKXQ40271", 13);
    set_text(76, save_name, 20);
    set_text(100, "DATA.BIN", 13);
    set_word(request, 116, (unsigned int)data);
    set_word(request, 120, sizeof data);
    set_word(request, 124, sizeof data);
    /* The three text fields adjoin: 128 + 128 = 256, 256 + 128 = 384 and 384 + 1024 = 1408, where
       the next field starts. A larger width would overwrite its neighbour. */
    set_text(128, "Glidewake Skelda", 128);
    set_text(256, "Profile 1", 128);
    set_text(384, "Window dialogs test", 1024);
    request[1408] = 1;
    set_word(request, 1412, (unsigned int)icon);
    set_word(request, 1416, sizeof icon);
    set_word(request, 1420, sizeof icon);
}

int main(unsigned int argument_length, const char *argument)
{
    (void)argument_length;
    (void)argument;
    for (unsigned int i = 0; i < sizeof data; ++i)
        data[i] = (unsigned char)(i + 1);
    memcpy(icon, icon_png, sizeof icon);
    sceDisplaySetMode(0, 480, 272);
    for (int i = 0; i < 3; ++i)
        frame();

    save_request(3, "P0000");
    sceUtilitySavedataInitStart(request);
    poll(sceUtilitySavedataUpdate, sceUtilitySavedataGetStatus, sceUtilitySavedataShutdownStart);
    put("window: save P0000 result ");
    put_hex(word(request, 28));
    end_line();

    save_request(5, "");
    memset(save_names, 0, sizeof save_names);
    /* Six bytes take in the terminator; names start at multiples of 20. */
    memcpy(save_names, "P0000", 6);
    memcpy(save_names + 20, "P0001", 6);
    memcpy(save_names + 40, "P0002", 6);
    /* This must follow save_request, which would clear the pointer again. */
    set_word(request, 96, (unsigned int)save_names);
    sceUtilitySavedataInitStart(request);
    poll(sceUtilitySavedataUpdate, sceUtilitySavedataGetStatus, sceUtilitySavedataShutdownStart);
    put("window: listsave result ");
    put_hex(word(request, 28));
    put(" chose ");
    /* The choice is read from the field that save_request left empty; the bound of 20 holds even
       without a terminator. */
    for (unsigned int i = 0; i < 20 && request[76 + i]; ++i)
        put_char((char)request[76 + i]);
    end_line();

    static const char title[] = "Pilot name";
    /* sizeof counts the terminator, so 11 units are widened to 16 bits and fit the 16 of
       description. */
    for (unsigned int i = 0; i < sizeof title; ++i)
        description[i] = (unsigned short)title[i];
    memset(entered, 0, sizeof entered);
    set_word(osk_params, 0, sizeof osk_params);
    set_word(osk_params, 48, 1);
    set_word(osk_params, 52, (unsigned int)osk_field);
    set_word(osk_field, 28, (unsigned int)description);
    set_word(osk_field, 36, 17);
    set_word(osk_field, 40, (unsigned int)entered);
    sceUtilityOskInitStart(osk_params);
    poll(sceUtilityOskUpdate, sceUtilityOskGetStatus, sceUtilityOskShutdownStart);
    put("window: osk result ");
    put_hex(word(osk_params, 28));
    put(" text ");
    /* Stops at 16 characters, short of the last unit; values of 128 and above print as a question
       mark to keep the line ASCII. */
    for (unsigned int i = 0; i < 16 && entered[i] != 0; ++i)
        put_char(entered[i] < 128 ? (char)entered[i] : '?');
    end_line();
    put("window: done");
    end_line();
    return 0;
}
