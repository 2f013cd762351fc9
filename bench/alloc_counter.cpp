// alloc_counter.cpp - replaced global operator new that counts every call.
#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// The operator new forms below all go through allocate or allocateAligned, which raise two
// counters and then take memory from the C heap. Both helpers return memory that free accepts, so
// the operator delete forms can all end in the same call. The counters only grow, and the
// process-wide one uses relaxed order because it is a bare tally that guards no other data.
std::atomic<std::uint64_t> allocations{0};
// Needs no atomic, since each thread touches only its own copy.
thread_local std::uint64_t threadAllocations = 0;

// Counts before asking for memory, so a failed request is counted too. A size of 0 becomes 1,
// because malloc(0) may return null and the throwing forms would take that for exhaustion.
void* allocate(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    ++threadAllocations;
    return std::malloc(size ? size : 1);
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    ++threadAllocations;
    // posix_memalign accepts only powers of two that are multiples of sizeof(void*), so smaller
    // alignments are raised: with 8-byte pointers, 4 becomes 8 and 64 stays 64.
    const std::size_t a = static_cast<std::size_t>(alignment) < sizeof(void*) ? sizeof(void*)
                                                                              : static_cast<std::size_t>(alignment);
    void* p = nullptr;
    if (::posix_memalign(&p, a, size ? size : 1) != 0) return nullptr;
    return p;
}

}  // namespace

namespace rotunda::bench {
std::uint64_t allocationCount() { return allocations.load(std::memory_order_relaxed); }
std::uint64_t threadAllocationCount() { return threadAllocations; }

bool allocationCounterLive() {
    // Called through a volatile pointer, so the allocation cannot be
    // folded away.
    void* (*volatile allocateFn)(std::size_t) = &::operator new;
    const std::uint64_t before = allocationCount();
    void* p = allocateFn(32);
    const std::uint64_t after = allocationCount();
    ::operator delete(p);
    // Demands exactly one step, for example 41 to 42, so other threads must not allocate between
    // the two loads.
    return after == before + 1;
}
}  // namespace rotunda::bench

void* operator new(std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
// Calls allocate directly and not the scalar form, so an array allocation adds one, not two.
void* operator new[](std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* p = allocateAligned(size, alignment)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    if (void* p = allocateAligned(size, alignment)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocateAligned(size, alignment);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
