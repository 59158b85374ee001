// The musl build's own heap, linked as the program links it. Plain checks: the
// test links neither the C++ library nor googletest, as the program does not.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

#define CHECK(condition)                                                          \
    do {                                                                          \
        if (!(condition)) {                                                       \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                           \
        }                                                                         \
    } while (0)

static bool filledWith(const char* block, size_t size, char value)
{
    for (size_t i = 0; i < size; ++i)
        if (block[i] != value) return false;
    return true;
}

int main()
{
    // Blocks are distinct, aligned, and keep their contents.
    char* a = static_cast<char*>(malloc(0));
    char* b = static_cast<char*>(malloc(1));
    CHECK(a && b && a != b);
    CHECK(reinterpret_cast<uintptr_t>(a) % 16 == 0 && reinterpret_cast<uintptr_t>(b) % 16 == 0);
    free(a);
    free(b);
    free(nullptr);

    // The doubling of the intake: contents survive every step, in the arena,
    // across into a mapping, and through mremap growth.
    size_t size = 1024;
    char* text = static_cast<char*>(malloc(size));
    memset(text, 'x', size);
    for (; size < (64u << 20); size *= 2) {
        char* grown = static_cast<char*>(realloc(text, size * 2));
        CHECK(grown != nullptr);
        if (!grown) return 1;
        CHECK(filledWith(grown, size, 'x'));
        memset(grown + size, 'x', size);
        text = grown;
    }
    free(text);

    // A block that is not the last moves when it grows; the one behind it stays.
    char* first = static_cast<char*>(malloc(100));
    char* second = static_cast<char*>(malloc(100));
    memset(first, 'f', 100);
    memset(second, 's', 100);
    char* moved = static_cast<char*>(realloc(first, 1000));
    CHECK(moved != nullptr && moved != second && filledWith(moved, 100, 'f') && filledWith(second, 100, 's'));
    free(second);
    free(moved);

    // Shrinking keeps the front; calloc zeroes memory that was used before.
    char* used = static_cast<char*>(malloc(4000));
    memset(used, 'u', 4000);
    free(used);
    char* zeroed = static_cast<char*>(calloc(1000, 4));
    CHECK(zeroed != nullptr && filledWith(zeroed, 4000, '\0'));
    char* shrunk = static_cast<char*>(realloc(zeroed, 10));
    CHECK(shrunk == zeroed);
    free(shrunk);

    // The arena runs out: small blocks then come from mappings of their own.
    char* blocks[400];
    for (int i = 0; i < 400; ++i) {
        blocks[i] = static_cast<char*>(malloc(1000));
        CHECK(blocks[i] != nullptr);
        if (blocks[i]) memset(blocks[i], 'a' + i % 26, 1000);
    }
    for (int i = 0; i < 400; ++i) CHECK(blocks[i] && filledWith(blocks[i], 1000, char('a' + i % 26)));
    for (int i = 399; i >= 0; --i) free(blocks[i]);

    // Sizes that cannot be had are refused, not wrapped around.
    volatile size_t huge = SIZE_MAX;  // as a computed length would arrive
    CHECK(malloc(huge) == nullptr);
    CHECK(calloc(huge / 2, 4) == nullptr);

    printf("heap test: %s\n", failures == 0 ? "passed" : "FAILED");
    return failures == 0 ? 0 : 1;
}
