// alloc_counter.h - the number of heap allocations this process has made.
//
// alloc_counter.cpp replaces the global operator new (plain, array, aligned
// and their nothrow forms); every call counts one, for the process and for
// the thread that makes it. A benchmark reads the
// count before and after the code it measures.
#pragma once

#include <cstdint>

namespace rotunda::bench {

std::uint64_t allocationCount();
// The same for the calling thread only.
std::uint64_t threadAllocationCount();
// Whether the replaced operator new is the one in use: makes one allocation
// and sees whether the count moved. A figure of zero allocations means
// something only when this holds.
bool allocationCounterLive();

}  // namespace rotunda::bench
