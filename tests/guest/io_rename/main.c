/* Renames on the memory stick as a game that keeps its old save does them. Every answer
   and every file's contents are printed through sceKernelPrintf. */

#include "psp_imports.h"

/* Sets up two save files and a folder, then tries four renames: onto a file, onto a folder, a
   folder onto a file, and to a free name. Each answer is printed in hexadecimal, and show_file
   reports what the names hold afterwards. The steps share one folder and each starts from what the
   last one left, so their order matters. */
int sceKernelPrintf(const char *format, ...);
int sceIoRename(const char *from, const char *to);

static const char folder[] = "ms0:/SAVE";
static const char old_save[] = "ms0:/SAVE/DATA.BIN";
static const char new_save[] = "ms0:/SAVE/DATA.NEW";
static const char taken_folder[] = "ms0:/SAVE/SUB";
static const char free_name[] = "ms0:/SAVE/DATA.OLD";

static unsigned int length(const char *text)
{
    unsigned int n = 0;
    while (text[n])
        ++n;
    return n;
}

static void write_file(const char *path, const char *text)
{
    SceUID fd = sceIoOpen(path, PSP_O_WRONLY | PSP_O_CREAT | PSP_O_TRUNC, 0777);
    /* The terminator is not written, so "old save" makes a file of 8 bytes. */
    sceIoWrite(fd, text, length(text));
    sceIoClose(fd);
}

static void show_file(const char *path)
{
    char text[32];
    SceUID fd = sceIoOpen(path, PSP_O_RDONLY, 0);
    if (fd < 0) {
        sceKernelPrintf("io_rename: %s is missing (%X)\n", path, fd);
        return;
    }
    int n = sceIoRead(fd, text, sizeof text - 1);
    sceIoClose(fd);
    /* The read leaves one byte for this terminator; a failed read gives an empty string. */
    text[n < 0 ? 0 : n] = 0;
    sceKernelPrintf("io_rename: %s holds \"%s\"\n", path, text);
}

int main(unsigned int argument_length, const char *argument)
{
    sceIoMkdir(folder, 0777);
    sceIoMkdir(taken_folder, 0777);
    write_file(old_save, "old save");
    write_file(new_save, "new save");
    sceKernelPrintf("io_rename: onto a file: %X\n", sceIoRename(new_save, old_save));
    show_file(old_save);
    show_file(new_save);
    sceKernelPrintf("io_rename: onto a folder: %X\n", sceIoRename(new_save, taken_folder));
    show_file(new_save);
    sceKernelPrintf("io_rename: a folder onto a file: %X\n", sceIoRename(taken_folder, old_save));
    sceKernelPrintf("io_rename: to a free name: %X\n", sceIoRename(old_save, free_name));
    show_file(free_name);
    show_file(old_save);
    sceKernelPrintf("io_rename: done\n");
    return 0;
}
