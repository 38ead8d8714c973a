// The hooks through which the ranks of an MPI world agree on the adaptive
// stride and share out the primary recipe's chunks, over mpi4py's world
// communicator imported at run time (MPI itself is not linked).
//
// Every exchange is collective: each rank calls the same hook the same
// number of times in the same order. The bodies run while the solve has
// released the interpreter lock and take it for their whole exchange.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>

#include "hooks.h"
#include "solve_records.h"

namespace tav::python {

namespace py = pybind11;

// The capture of the dynamic chunk hook. Copies of the hook share one
// `next_offset`, which only rank 0 advances, inside the exchange.
struct MpiChunkScheduler {
    SharedPyObject comm;
    std::int32_t world_size = 1;
    std::int32_t rank = 0;
    std::shared_ptr<std::uint64_t> next_offset;
};

// Made while the caller holds the lock. Empty when mpi4py cannot be
// imported or asked for its world (the Python error is cleared) or the world
// has a single process; a size or rank that is not a 32-bit int raises.
BroadcastHook make_mpi_broadcast_hook();
DynamicChunkHook make_mpi_dynamic_chunk_hook();

// Every rank returns rank 0's value. The monitoring index is not used: it is
// in the broadcast hook's signature so that a hook may tell the probes apart.
std::uint64_t mpi_broadcast_u64(const py::object& comm, std::int32_t monitoring_index, std::uint64_t value);

// Gathers every rank's request, lets rank 0 share out [0, available_count)
// by hand_out_chunks (or refuse ranks whose models differ) and broadcast the
// decisions, and returns this rank's.
DynamicChunkDecision mpi_dynamic_chunk_decide(const MpiChunkScheduler& scheduler,
                                              std::uint64_t current_offset, std::int32_t current_limit,
                                              bool local_has_more, std::uint64_t available_count,
                                              const ModelIdentity& model);

}  // namespace tav::python
