/* The second edition: the first with its mark changed. */
#define EDITION_MARK 2
#include "../edition_a/edition.S"
