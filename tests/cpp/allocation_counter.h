// Counts global operator new calls between start() and stop(), to show that
// a path allocates nothing.
#pragma once

namespace allocation_counter {

void start();
long stop();  // the number of allocations since start()

}  // namespace allocation_counter
