/* Guest C code that the interpreter tests run in the guest and compile on the
   host: both must give the same results. Written in the common subset of C and
   C++; inputs come from a seed so the guest compiler cannot fold the work away. */

#ifndef INTERP_OPS_C_H
#define INTERP_OPS_C_H

/* Derives integer, memory, call and float results from one seed and stores them as 32-bit words in
   out. ops_c_run drives the helpers and passes one generator state through its blocks, so the
   number and order of ops_lcg calls decide every later input. Slots 0 to 25 are written; the
   remaining slots up to the count keep what they held. */
#define OPS_C_RESULT_COUNT 32

#if defined(__mips__)
/* On MIPS the helpers must run as real calls with their own frames; on the host only their results
   matter. */
#define OPS_NOINLINE __attribute__((noinline))
#else
#define OPS_NOINLINE
#endif

/* Advances the caller's state modulo 2^32 and drops the low eight bits, which repeat with short
   periods in such a generator. Results lie in 0 to 0xFFFFFF. */
static unsigned int ops_lcg(unsigned int *state)
{
    *state = *state * 1103515245u + 12345u;
    return *state >> 8;
}

static OPS_NOINLINE unsigned int ops_crc32(const unsigned char *data, unsigned int size)
{
    unsigned int crc = 0xFFFFFFFFu;
    for (unsigned int i = 0; i < size; ++i) {
        crc ^= data[i];
        /* The subtraction gives all ones when the outgoing bit is set and zero otherwise, so the
           polynomial is applied without a branch. */
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

static OPS_NOINLINE void ops_sort(int *values, int count)
{
    for (int i = 1; i < count; ++i) {
        int v = values[i];
        int j = i - 1;
        /* The index test must come first, since j reaches -1 when v is the smallest so far. The
           strict comparison keeps equal values in order. */
        while (j >= 0 && values[j] > v) {
            values[j + 1] = values[j];
            --j;
        }
        values[j + 1] = v;
    }
}

/* The first call's result has to survive the second, which exercises saved registers and the
   stack. fib(18) is 2584. */
static OPS_NOINLINE unsigned int ops_fib(unsigned int n)
{
    return n < 2 ? n : ops_fib(n - 1) + ops_fib(n - 2);
}

/* The cases are dense so that they suit a jump table. A k of 10 takes the default, which discards
   x. */
static OPS_NOINLINE unsigned int ops_switch(unsigned int k, unsigned int x)
{
    switch (k) {
    case 0: return x + 1;
    case 1: return x ^ 0x55u;
    case 2: return x << 3;
    case 3: return x >> 2;
    case 4: return x * 7u;
    case 5: return ~x;
    case 6: return x - 100u;
    case 7: return x | 0x80000000u;
    case 8: return x & 0xFFFFu;
    case 9: return x + x;
    default: return 0;
    }
}

static OPS_NOINLINE unsigned int ops_twice(unsigned int x) { return x * 2u; }
static OPS_NOINLINE unsigned int ops_square(unsigned int x) { return x * x; }
static OPS_NOINLINE unsigned int ops_negate(unsigned int x) { return 0u - x; }
typedef unsigned int (*ops_function)(unsigned int);

/* Without padding, word sits at offset 1, half at 5 and tail at 7, for a size of 8. Array elements
   therefore keep word and half unaligned. */
struct ops_packed {
    unsigned char tag;
    unsigned int word;
    unsigned short half;
    unsigned char tail;
} __attribute__((packed));

/* The caller sets tag and tail first; mixing them in reveals a store that spills into a neighbour. */
static OPS_NOINLINE unsigned int ops_packed_roundtrip(struct ops_packed *p, unsigned int value)
{
    p->word = value;
    p->half = (unsigned short)(value >> 7);
    return p->word ^ ((unsigned int)p->half << 16) ^ p->tag ^ ((unsigned int)p->tail << 24);
}

static OPS_NOINLINE void ops_c_run(unsigned int seed, unsigned int *out)
{
    unsigned int state = seed;

    /* Loops with multiplication. */
    unsigned int sum = 0;
    for (unsigned int i = 0; i < 1000u; ++i) sum += i * i * 3u + (i ^ seed);
    out[0] = sum;

    /* CRC-32 of a generated buffer. */
    unsigned char buffer[256];
    for (int i = 0; i < 256; ++i) buffer[i] = (unsigned char)ops_lcg(&state);
    out[1] = ops_crc32(buffer, 256);

    /* Insertion sort of signed values. */
    int values[64];
    /* Values span -0x400000 to 0xBFFFFF, so both signs reach the signed comparison. */
    for (int i = 0; i < 64; ++i) values[i] = (int)ops_lcg(&state) - 0x400000;
    ops_sort(values, 64);
    unsigned int weighted = 0, sorted = 1;
    for (int i = 0; i < 64; ++i) {
        /* Weighting by position makes the sum depend on order; the unsigned arithmetic wraps. */
        weighted += (unsigned int)values[i] * (unsigned int)(i + 1);
        if (i > 0 && values[i - 1] > values[i]) sorted = 0;
    }
    out[2] = weighted;
    out[3] = sorted;

    /* Signed and unsigned division. */
    int quotients = 0, remainders = 0;
    unsigned int uquotients = 0, uremainders = 0;
    for (int i = 0; i < 40; ++i) {
        int a = (int)ops_lcg(&state) - 0x800000;
        int b = (int)(ops_lcg(&state) & 0xFFF) - 0x800;
        /* b spans -0x800 to 0x7FF and must not be zero. Forty quotients of at most 0x800000 stay
           within an int. */
        if (b == 0) b = 3;
        quotients += a / b;
        remainders += a % b;
        /* Adding 1 keeps the divisor in 1 to 65536. */
        unsigned int ua = ops_lcg(&state) * 977u, ub = (ops_lcg(&state) & 0xFFFFu) + 1u;
        uquotients += ua / ub;
        uremainders += ua % ub;
    }
    out[4] = (unsigned int)quotients;
    out[5] = (unsigned int)remainders;
    out[6] = uquotients;
    out[7] = uremainders;

    /* 64-bit products and sums. */
    unsigned long long up = (unsigned long long)(seed * 7919u) * (seed ^ 0xDEADBEEFu);
    /* The casts to int before widening sign-extend the factors, where the product above
       zero-extends them. */
    long long sp = (long long)(int)(seed * 31u) * (long long)(int)(seed ^ 0x89ABCDEFu);
    out[8] = (unsigned int)(up >> 32);
    out[9] = (unsigned int)up;
    out[10] = (unsigned int)((unsigned long long)sp >> 32);
    out[11] = (unsigned int)sp;
    unsigned long long acc = 0;
    /* Each term can need 36 bits, so the sum carries into the high word. */
    for (int i = 0; i < 50; ++i) acc += (unsigned long long)ops_lcg(&state) << 12;
    out[12] = (unsigned int)acc ^ (unsigned int)(acc >> 32);

    /* Sign and zero extension of bytes and halves. */
    signed char bytes[16];
    short halves[16];
    for (int i = 0; i < 16; ++i) {
        bytes[i] = (signed char)ops_lcg(&state);
        halves[i] = (short)ops_lcg(&state);
    }
    int extended = 0;
    unsigned int zero_extended = 0;
    for (int i = 0; i < 16; ++i) {
        extended += bytes[i] * 3 + halves[i];
        zero_extended += (unsigned char)bytes[i] + (unsigned short)halves[i];
    }
    out[13] = (unsigned int)extended ^ (zero_extended << 8);

    /* Unaligned words and halves in a packed record. */
    struct ops_packed packed[3];
    unsigned int packed_sum = 0;
    for (int i = 0; i < 3; ++i) {
        packed[i].tag = (unsigned char)(i + 1);
        packed[i].tail = (unsigned char)(0xF0 + i);
        packed_sum += ops_packed_roundtrip(&packed[i], ops_lcg(&state));
    }
    out[14] = packed_sum;

    /* A switch through a jump table, calls through pointers, recursion. */
    unsigned int switched = seed;
    /* The default at k = 21 returns 0, so the last two steps give 1 and then 1 ^ 0x55 = 0x54. */
    for (unsigned int k = 0; k < 24; ++k) switched = ops_switch(k % 11u, switched);
    out[15] = switched;
    ops_function functions[3] = {ops_twice, ops_square, ops_negate};
    unsigned int called = seed;
    for (int i = 0; i < 9; ++i) called = functions[i % 3](called) + 1u;
    out[16] = called;
    out[17] = ops_fib(18 + (seed & 1));

    /* Single-precision arithmetic, conversions and comparisons. */
    float harmonic = 0.0f, product = 1.0f;
    for (int i = 1; i <= 100; ++i) {
        harmonic += 1.0f / (float)i;
        product *= 1.0f + (float)(i & 7) / 64.0f;
    }
    /* Storing raw bits makes the comparison exact to the last place. */
    union {
        float f;
        unsigned int u;
    } bits;
    bits.f = harmonic;
    out[18] = bits.u;
    bits.f = product;
    out[19] = bits.u;
    bits.f = __builtin_sqrtf((float)(seed & 0xFFFF) + 0.5f);
    out[20] = bits.u;
    int truncated = 0;
    unsigned int below = 0;
    float x = -3.75f;
    /* Steps of 0.375 are exact in binary. x is below 1.25 in 14 rounds and reaches half the
       harmonic sum, about 2.59, in 13, giving 0xD0E. */
    for (int i = 0; i < 30; ++i) {
        truncated += (int)(x * 10.0f);
        if (x < 1.25f) ++below;
        if (x >= harmonic * 0.5f) below += 0x100;
        x += 0.375f;
    }
    out[21] = (unsigned int)truncated;
    out[22] = below;
    bits.f = (float)(int)(seed * 2654435761u) / 3.0f - __builtin_fabsf(harmonic - 10.0f);
    out[23] = bits.u;

    /* Variable shifts and comparisons. */
    unsigned int shifted = 0;
    int comparisons = 0;
    for (unsigned int i = 0; i < 40; ++i) {
        /* The set top bit makes arithmetic and logical right shifts differ, and the masks below
           keep every count under 32. */
        unsigned int v = ops_lcg(&state) | 0x80000000u;
        shifted += (v << (i & 31)) ^ (v >> ((i * 3) & 31)) ^ (unsigned int)((int)v >> (i & 31));
        comparisons += ((int)v < (int)i) + (v < i * 100000000u) * 2 + ((int)(v ^ seed) > 0) * 4;
    }
    out[24] = shifted;
    out[25] = (unsigned int)comparisons;
}

#endif
