/* The few C library functions that the compiler may call on its own
   (structure copies and clears) even in freestanding code. */

typedef __SIZE_TYPE__ size_t;

/* Copies upwards from the first byte, so overlapping ranges belong to memmove. */
void *memcpy(void *destination, const void *source, size_t count)
{
    unsigned char *d = destination;
    const unsigned char *s = source;
    while (count--)
        *d++ = *s++;
    return destination;
}

void *memmove(void *destination, const void *source, size_t count)
{
    unsigned char *d = destination;
    const unsigned char *s = source;
    /* Going upwards when the destination is lower reads each source byte before it is overwritten. */
    if (d < s) {
        while (count--)
            *d++ = *s++;
    } else {
        /* count is already lowered in the body, so copying runs from the last byte down to index
           0. */
        while (count--)
            d[count] = s[count];
    }
    return destination;
}

void *memset(void *destination, int value, size_t count)
{
    unsigned char *d = destination;
    while (count--)
        *d++ = (unsigned char)value;
    return destination;
}

int memcmp(const void *a, const void *b, size_t count)
{
    /* Bytes compare as unsigned, so 0x80 ranks above 0x7F. */
    const unsigned char *x = a;
    const unsigned char *y = b;
    for (; count; --count, ++x, ++y) {
        if (*x != *y)
            return *x - *y;
    }
    return 0;
}

size_t strlen(const char *text)
{
    size_t n = 0;
    while (text[n])
        ++n;
    return n;
}
