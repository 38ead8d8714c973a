/*
 * Replaces the global operator new and delete so that start() and stop() can count allocations.
 * Scalar new adds one to g_count only while g_armed is set, and array new goes through scalar new.
 * Every delete form frees with free. start() zeroes the count before it arms the counter, so
 * allocations from an earlier window do not carry over.
 */
#include "allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> g_armed{false};
std::atomic<long> g_count{0};
}  // namespace

namespace allocation_counter {

void start() {
    g_count = 0;
    g_armed = true;
}

long stop() {
    g_armed = false;
    return g_count.load();
}

}  // namespace allocation_counter

// The replacements forward to malloc and free; the compiler cannot tell that
// the pair matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    // The count is taken before malloc, so a failed allocation is still counted.
    if (g_armed.load(std::memory_order_relaxed)) g_count.fetch_add(1, std::memory_order_relaxed);
    // A zero-size request asks malloc for one byte, so each successful new returns a distinct,
    // non-null pointer.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Forwarding to scalar new counts each array allocation once.
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
