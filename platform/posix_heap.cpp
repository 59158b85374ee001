// The program's heap on POSIX when it is linked statically against musl: a bump
// arena for small blocks and a mapping of its own for each large one. A launcher
// makes a few small texts and ends; the builder grows one buffer (the script) and
// opens a few files. A general allocator would be a fifth of every launcher's size
// for that.
//
// Blocks in the arena are given back only when they are the last one; large
// blocks are unmapped when freed and grow in place with mremap, so a buffer that
// doubles costs no copies and no more memory than it holds. Single-threaded,
// as the program is.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

namespace {

struct alignas(16) Header {
    size_t size;    // as asked
    size_t mapped;  // bytes mapped for a large block; 0 in the arena
};

constexpr size_t kLarge = 64 * 1024;
constexpr size_t kArenaSize = 256 * 1024;
// Behind all other zero-initialised data: the program's and the C library's own
// variables then share a page with the block's tail, and a launcher that never
// allocates touches no page of the arena. (x86-64 compilers know .lbss as
// zero-initialised data, and the linker places it after .bss.)
#if defined(__x86_64__)
alignas(16) char arena[kArenaSize] __attribute__((section(".lbss")));
#else
alignas(16) char arena[kArenaSize];
#endif
size_t arenaUsed = 0;

size_t arenaSpan(size_t size) { return (sizeof(Header) + size + 15) & ~size_t(15); }

size_t mappedSpan(size_t size)
{
    const size_t page = 4096;
    return (sizeof(Header) + size + page - 1) & ~(page - 1);
}

bool lastInArena(const Header* header)
{
    return header->mapped == 0 && reinterpret_cast<const char*>(header) + arenaSpan(header->size) == arena + arenaUsed;
}

Header* mapBlock(size_t size)
{
    void* memory = mmap(nullptr, mappedSpan(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    Header* header = static_cast<Header*>(memory);
    header->size = size;
    header->mapped = mappedSpan(size);
    return header;
}

}  // namespace

extern "C" {

void* malloc(size_t size)
{
    if (size > SIZE_MAX / 2) {
        errno = ENOMEM;
        return nullptr;
    }
    Header* header;
    if (size < kLarge && arenaUsed + arenaSpan(size) <= kArenaSize) {
        header = reinterpret_cast<Header*>(arena + arenaUsed);
        arenaUsed += arenaSpan(size);
        header->size = size;
        header->mapped = 0;
    } else if (!(header = mapBlock(size))) {
        errno = ENOMEM;
        return nullptr;
    }
    return header + 1;
}

void free(void* pointer)
{
    if (!pointer) return;
    Header* header = static_cast<Header*>(pointer) - 1;
    if (header->mapped)
        munmap(header, header->mapped);
    else if (lastInArena(header))
        arenaUsed = size_t(reinterpret_cast<char*>(header) - arena);
}

void* calloc(size_t count, size_t size)
{
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    void* block = malloc(count * size);
    if (block) memset(block, 0, count * size);
    return block;
}

void* realloc(void* pointer, size_t size)
{
    if (!pointer) return malloc(size);
    if (size > SIZE_MAX / 2) {
        errno = ENOMEM;
        return nullptr;
    }
    Header* header = static_cast<Header*>(pointer) - 1;
    if (header->mapped) {
        if (mappedSpan(size) <= header->mapped) {
            header->size = size;
            return pointer;
        }
        void* moved = mremap(header, header->mapped, mappedSpan(size), MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) {
            errno = ENOMEM;
            return nullptr;
        }
        header = static_cast<Header*>(moved);
        header->size = size;
        header->mapped = mappedSpan(size);
        return header + 1;
    }
    if (size < kLarge && lastInArena(header)) {
        size_t start = size_t(reinterpret_cast<char*>(header) - arena);
        if (start + arenaSpan(size) <= kArenaSize) {
            arenaUsed = start + arenaSpan(size);
            header->size = size;
            return pointer;
        }
    }
    void* moved = malloc(size);
    if (!moved) return nullptr;
    memcpy(moved, pointer, header->size < size ? header->size : size);
    free(pointer);
    return moved;
}

}  // extern "C"
