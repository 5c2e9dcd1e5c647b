// Large blocks in huge pages, for the outcome fuzzer, whose every run in a child process allocates
// and fills the drive's download buffers (2 MiB each) afresh: a child faults a small-page block in
// page by page, which costs most of a run's time where page faults are dear (a virtual machine); a
// block of its own mapping, aligned to 2 MiB and marked for huge pages, is faulted in a few steps.
// Every other allocation goes to malloc as before. Not used under AddressSanitizer, which keeps its
// own allocator and its checks of every block; KX28T_OUTCOME_SMALL_PAGES=1 leaves large blocks to
// malloc too (bench/fuzz compares the two).
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KX28T_KEEP_SANITIZER_ALLOCATOR 1
#endif
#endif

#ifndef KX28T_KEEP_SANITIZER_ALLOCATOR
namespace {

constexpr size_t kHuge = size_t{2} << 20;
constexpr size_t kLarge = size_t{1} << 20;  // blocks from this size on get a mapping of their own

struct Mapping {
    void *block = nullptr;  // what was handed out, aligned to kHuge
    void *base = nullptr;
    size_t length = 0;
};

Mapping g_mappings[64];
std::mutex g_lock;

void *LargeBlock(size_t size)
{
    const size_t rounded = (size + kHuge - 1) / kHuge * kHuge;
    const size_t length = rounded + kHuge;
    void *base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        return nullptr;
    }
    void *block = (void *)(((uintptr_t)base + kHuge - 1) & ~(uintptr_t)(kHuge - 1));
    madvise(block, rounded, MADV_HUGEPAGE);
    std::lock_guard<std::mutex> hold(g_lock);
    for (Mapping &m : g_mappings) {
        if (m.block == nullptr) {
            m = Mapping{block, base, length};
            return block;
        }
    }
    munmap(base, length);
    return nullptr;  // the table is full: malloc takes it
}

// True when p was a large block, now given back.
bool ReleasedLarge(void *p)
{
    if (((uintptr_t)p & (kHuge - 1)) != 0) {
        return false;
    }
    std::lock_guard<std::mutex> hold(g_lock);
    for (Mapping &m : g_mappings) {
        if (m.block == p) {
            munmap(m.base, m.length);
            m = Mapping{};
            return true;
        }
    }
    return false;
}

bool SmallPagesOnly()
{
    static const bool small = [] {
        const char *value = std::getenv("KX28T_OUTCOME_SMALL_PAGES");
        return value != nullptr && value[0] == '1';
    }();
    return small;
}

void *Allocate(size_t size)
{
    void *p = size >= kLarge && !SmallPagesOnly() ? LargeBlock(size) : nullptr;
    if (p == nullptr) {
        p = std::malloc(size == 0 ? 1 : size);
    }
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void Release(void *p) noexcept
{
    if (p != nullptr && !ReleasedLarge(p)) {
        std::free(p);
    }
}

}  // namespace

void *operator new(size_t size)
{
    return Allocate(size);
}

void *operator new[](size_t size)
{
    return Allocate(size);
}

void operator delete(void *p) noexcept
{
    Release(p);
}

void operator delete[](void *p) noexcept
{
    Release(p);
}

void operator delete(void *p, size_t) noexcept
{
    Release(p);
}

void operator delete[](void *p, size_t) noexcept
{
    Release(p);
}
#endif
