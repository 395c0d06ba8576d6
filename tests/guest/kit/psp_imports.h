/*
 * Gives guest programs the types, constants and prototypes for calling the system's thread, file,
 * memory and utility modules, grouped by module. Calls that create or open something return an id
 * that the later calls of the same group take, and a negative value means an error. The C linkage
 * keeps the names as the stubs spell them when included from C++.
 */
#pragma once
/* Declarations of the PSP system functions that guest programs import.
   A function gets its stub only when the program lists it in IMPORTS
   (Module:function); calling one that is not listed fails at link time. */

#ifdef __cplusplus
extern "C" {
#endif

typedef int SceUID;
/* The two arguments are those given to sceKernelStartThread. */
typedef int (*SceThreadEntry)(unsigned int argument_length, void *argument);

/* LoadExecForUser */
void sceKernelExitGame(void);
int sceKernelRegisterExitCallback(SceUID callback);

/* ThreadManForUser */
SceUID sceKernelCreateThread(const char *name, SceThreadEntry entry, int priority, int stack_size,
                             unsigned int attributes, void *options);
int sceKernelStartThread(SceUID thread, unsigned int argument_length, void *argument);
int sceKernelExitThread(int status);
int sceKernelExitDeleteThread(int status);
int sceKernelDeleteThread(SceUID thread);
/* A timeout is in microseconds; a null pointer waits without limit. */
int sceKernelWaitThreadEnd(SceUID thread, unsigned int *timeout);
SceUID sceKernelGetThreadId(void);
int sceKernelDelayThread(unsigned int microseconds);
/* The low 32 bits of a microsecond clock, which wrap after about 71 minutes. */
unsigned int sceKernelGetSystemTimeLow(void);
long long sceKernelGetSystemTimeWide(void);
SceUID sceKernelCreateSema(const char *name, unsigned int attributes, int initial, int maximum, void *options);
int sceKernelDeleteSema(SceUID sema);
int sceKernelSignalSema(SceUID sema, int count);
int sceKernelWaitSema(SceUID sema, int count, unsigned int *timeout);
/* Unlike the wait, this returns an error at once when the count is too low. */
int sceKernelPollSema(SceUID sema, int count);
SceUID sceKernelCreateEventFlag(const char *name, unsigned int attributes, unsigned int bits, void *options);
int sceKernelDeleteEventFlag(SceUID flag);
int sceKernelSetEventFlag(SceUID flag, unsigned int bits);
int sceKernelClearEventFlag(SceUID flag, unsigned int bits);
int sceKernelWaitEventFlag(SceUID flag, unsigned int bits, unsigned int mode, unsigned int *result,
                           unsigned int *timeout);

/* IoFileMgrForUser */
enum {
    /* The access modes are bits, with RDWR being RDONLY | WRONLY, and the others are added with |.
       The values differ from those of host systems. */
    PSP_O_RDONLY = 0x0001,
    PSP_O_WRONLY = 0x0002,
    PSP_O_RDWR = 0x0003,
    PSP_O_APPEND = 0x0100,
    PSP_O_CREAT = 0x0200,
    PSP_O_TRUNC = 0x0400,
};
enum { PSP_SEEK_SET = 0, PSP_SEEK_CUR = 1, PSP_SEEK_END = 2 };
SceUID sceIoOpen(const char *path, int flags, int mode);
int sceIoClose(SceUID fd);
int sceIoRead(SceUID fd, void *data, unsigned int size);
int sceIoWrite(SceUID fd, const void *data, unsigned int size);
/* The offset and the result are 64 bits wide. */
long long sceIoLseek(SceUID fd, long long offset, int whence);
int sceIoRemove(const char *path);
int sceIoMkdir(const char *path, int mode);
int sceIoRmdir(const char *path);
SceUID sceIoDopen(const char *path);
/* Returns a positive value while it delivers an entry and zero at the end. */
int sceIoDread(SceUID fd, void *entry);
int sceIoDclose(SceUID fd);

/* StdioForUser */
SceUID sceKernelStdin(void);
SceUID sceKernelStdout(void);
SceUID sceKernelStderr(void);

/* SysMemUserForUser */
SceUID sceKernelAllocPartitionMemory(int partition, const char *name, int type, unsigned int size, void *address);
int sceKernelFreePartitionMemory(SceUID block);
/* Allocation returns an id; this call turns it into the memory's address. */
void *sceKernelGetBlockHeadAddr(SceUID block);

/* UtilsForUser */
unsigned int sceKernelLibcClock(void);
int sceKernelLibcTime(int *seconds);
void sceKernelDcacheWritebackAll(void);
void sceKernelDcacheWritebackInvalidateAll(void);
/* Data the processor has written must leave its cache before other hardware reads it from memory. */
void sceKernelDcacheWritebackRange(const void *address, unsigned int size);

#ifdef __cplusplus
}
#endif
