/* The dialogs guest program: what a game does with the utility's own dialogs.
   It asks for a name with the on-screen keyboard, asks a yes/no question with
   the message dialog and starts a game-data install, polling each dialog's
   status to "finished" and back to "none" as a game does; every outcome goes
   out as one line. */

#include <stddef.h>

#include "psp_imports.h"
#include "guest_line.h"

void *memset(void *destination, int value, size_t count);

int sceUtilityOskInitStart(void *params);
int sceUtilityOskUpdate(int frames);
int sceUtilityOskGetStatus(void);
int sceUtilityOskShutdownStart(void);
int sceUtilityMsgDialogInitStart(void *params);
int sceUtilityMsgDialogUpdate(int frames);
int sceUtilityMsgDialogGetStatus(void);
int sceUtilityMsgDialogShutdownStart(void);
int sceUtilityGamedataInstallInitStart(void *params);
int sceUtilityGamedataInstallUpdate(int frames);
int sceUtilityGamedataInstallGetStatus(void);
int sceUtilityGamedataInstallShutdownStart(void);
int sceUtilityGamedataInstallAbort(void);

static unsigned char osk_params[64] __attribute__((aligned(4)));
static unsigned char osk_field[64] __attribute__((aligned(4)));
static unsigned short description[16];
static unsigned short entered[17];
static unsigned char message[580] __attribute__((aligned(4)));
static unsigned char gamedata[256] __attribute__((aligned(4)));

static void set_word(unsigned char *record, unsigned int offset, unsigned int value)
{
    *(unsigned int *)(record + offset) = value;
}

static unsigned int word(const unsigned char *record, unsigned int offset)
{
    return *(const unsigned int *)(record + offset);
}

/* Polls a dialog as a game does: GetStatus each frame until it is finished, an
   Update there, then ShutdownStart and GetStatus until it is none; the statuses
   seen, each change once, go on the line. */
static void poll(int (*update)(int), int (*get_status)(void), int (*shutdown)(void))
{
    int last = -1;
    put(" statuses");
    for (int i = 0; i < 16; ++i) {
        const int status = get_status();
        if (status != last) {
            put_char(' ');
            put_unsigned((unsigned int)status);
            last = status;
        }
        if (status == 3)
            break;
    }
    update(1);
    shutdown();
    for (int i = 0; i < 4; ++i) {
        const int status = get_status();
        if (status != last) {
            put_char(' ');
            put_unsigned((unsigned int)status);
            last = status;
        }
        if (status == 0)
            break;
    }
}

static void ask_name(void)
{
    static const char title[] = "Pilot name";
    for (unsigned int i = 0; i < sizeof title; ++i)
        description[i] = (unsigned short)title[i];
    memset(entered, 0xFF, sizeof entered);
    set_word(osk_params, 0, sizeof osk_params);
    set_word(osk_params, 48, 1);
    set_word(osk_params, 52, (unsigned int)osk_field);
    set_word(osk_field, 28, (unsigned int)description);
    set_word(osk_field, 32, 0);
    set_word(osk_field, 36, 17);
    set_word(osk_field, 40, (unsigned int)entered);
    set_word(osk_field, 48, 0);
    put("osk: start ");
    put_unsigned((unsigned int)sceUtilityOskInitStart(osk_params));
    poll(sceUtilityOskUpdate, sceUtilityOskGetStatus, sceUtilityOskShutdownStart);
    put(" result ");
    put_unsigned(word(osk_params, 28));
    put(" field ");
    put_unsigned(word(osk_field, 44));
    put(" text ");
    for (unsigned int i = 0; i < 17 && entered[i] != 0; ++i)
        put_char(entered[i] < 128 ? (char)entered[i] : '?');
    end_line();
}

static void ask_question(void)
{
    static const char question[] = "Overwrite the save?";
    set_word(message, 0, sizeof message);
    set_word(message, 52, 1);
    for (unsigned int i = 0; i < sizeof question; ++i)
        message[60 + i] = (unsigned char)question[i];
    set_word(message, 572, 0x110);
    set_word(message, 576, 0);
    put("msgdialog: start ");
    put_unsigned((unsigned int)sceUtilityMsgDialogInitStart(message));
    poll(sceUtilityMsgDialogUpdate, sceUtilityMsgDialogGetStatus, sceUtilityMsgDialogShutdownStart);
    put(" result ");
    put_unsigned(word(message, 28));
    put(" button ");
    put_unsigned(word(message, 576));
    end_line();
}

static void install_data(void)
{
    set_word(gamedata, 0, sizeof gamedata);
    set_word(gamedata, 28, 0xFFFFFFFFu);
    put("gamedata: start ");
    put_unsigned((unsigned int)sceUtilityGamedataInstallInitStart(gamedata));
    poll(sceUtilityGamedataInstallUpdate, sceUtilityGamedataInstallGetStatus,
         sceUtilityGamedataInstallShutdownStart);
    put(" result ");
    put_unsigned(word(gamedata, 28));
    put(" abort ");
    put_unsigned((unsigned int)sceUtilityGamedataInstallAbort());
    end_line();
}

int main(unsigned int argument_length, const char *argument)
{
    (void)argument_length;
    (void)argument;
    ask_name();
    ask_question();
    install_data();
    put("dialogs: done");
    end_line();
    return 0;
}
