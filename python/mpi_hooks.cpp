#include "python/mpi_hooks.h"

namespace tav::python {

// The exchanges over mpi4py are not built yet: every solve runs as a single
// process, as it does without mpi4py.
BroadcastHook make_mpi_broadcast_hook() { return {}; }
DynamicChunkHook make_mpi_dynamic_chunk_hook() { return {}; }

}  // namespace tav::python
