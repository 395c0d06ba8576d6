/* The benchmark's work, compiled for the guest (run under the interpreter) and
   for the host (native): CRC-32 of a generated buffer and a shell sort of
   generated integers. Common subset of C and C++. */

#ifndef GUEST_CPU_WORKLOAD_H
#define GUEST_CPU_WORKLOAD_H

#define WORKLOAD_BUFFER_SIZE 65536
#define WORKLOAD_SORT_COUNT 8192

static unsigned int workload_crc32(const unsigned char *data, unsigned int size)
{
    unsigned int crc = 0xFFFFFFFFu;
    for (unsigned int i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

static void workload_sort(int *values, int count)
{
    int gap = 1;
    while (gap < count / 3) gap = gap * 3 + 1;
    for (; gap > 0; gap /= 3) {
        for (int i = gap; i < count; ++i) {
            int v = values[i];
            int j = i;
            while (j >= gap && values[j - gap] > v) {
                values[j] = values[j - gap];
                j -= gap;
            }
            values[j] = v;
        }
    }
}

/* Fills the buffers from seed, runs both kernels and writes three results. */
static void workload_run(unsigned int seed, unsigned char *buffer, int *values, unsigned int *out)
{
    unsigned int state = seed;
    for (unsigned int i = 0; i < WORKLOAD_BUFFER_SIZE; ++i) {
        state = state * 1103515245u + 12345u;
        buffer[i] = (unsigned char)(state >> 16);
    }
    out[0] = workload_crc32(buffer, WORKLOAD_BUFFER_SIZE);
    for (int i = 0; i < WORKLOAD_SORT_COUNT; ++i) {
        state = state * 1103515245u + 12345u;
        values[i] = (int)(state >> 4) - 0x8000000;
    }
    workload_sort(values, WORKLOAD_SORT_COUNT);
    unsigned int check = 0;
    for (int i = 0; i < WORKLOAD_SORT_COUNT; ++i) check = check * 31u + (unsigned int)values[i];
    out[1] = check;
    out[2] = (unsigned int)values[0] ^ (unsigned int)values[WORKLOAD_SORT_COUNT - 1];
}

#endif
