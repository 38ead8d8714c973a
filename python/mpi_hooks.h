// The hooks through which the ranks of an MPI world agree on the adaptive
// stride and share out the primary recipe's chunks.
#pragma once

#include "core/solve_records.h"

namespace tav::python {

// Empty when the exchange is unavailable; the solve then runs as a single
// process.
BroadcastHook make_mpi_broadcast_hook();
DynamicChunkHook make_mpi_dynamic_chunk_hook();

}  // namespace tav::python
