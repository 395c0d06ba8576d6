#pragma once
/* Allegrex-only integer instructions for guest C code, through the kit's
   assembler macros (allegrex.inc, found through the assembler's include
   path that the build sets). */

__asm__(".include \"allegrex.inc\"");

static inline int allegrex_max(int a, int b)
{
    int r;
    __asm__("max %0, %1, %2" : "=r"(r) : "r"(a), "r"(b));
    return r;
}

static inline int allegrex_min(int a, int b)
{
    int r;
    __asm__("min %0, %1, %2" : "=r"(r) : "r"(a), "r"(b));
    return r;
}

static inline unsigned int allegrex_clz(unsigned int a)
{
    unsigned int r;
    __asm__("clz %0, %1" : "=r"(r) : "r"(a));
    return r;
}

static inline unsigned int allegrex_clo(unsigned int a)
{
    unsigned int r;
    __asm__("clo %0, %1" : "=r"(r) : "r"(a));
    return r;
}

static inline unsigned int allegrex_wsbw(unsigned int a)
{
    unsigned int r;
    __asm__("wsbw %0, %1" : "=r"(r) : "r"(a));
    return r;
}

static inline unsigned int allegrex_bitrev(unsigned int a)
{
    unsigned int r;
    __asm__("bitrev %0, %1" : "=r"(r) : "r"(a));
    return r;
}
