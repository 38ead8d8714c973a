/*
 * Builds the MPI hooks over mpi4py's world communicator and runs their collective exchanges. Each
 * factory takes the lock and asks world_communicator for a world of at least two processes. If it
 * gets none, the factory returns an empty hook. Otherwise it returns a lambda that keeps the
 * communicator in a shared Python object. The broadcast hook is a single bcast from rank 0. The
 * chunk hook allgathers every rank's request dictionary, lets rank 0 alone fill the decisions
 * through hand_out_chunks and the shared next_offset, and then broadcasts the list so that each
 * rank reads the entry at its own rank index.
 */
#include "mpi_hooks.h"

#include <optional>
#include <utility>
#include <vector>

#include "chunk_scheduler.h"
#include "dict_access.h"

namespace tav::python {

namespace {

constexpr const char* kMpiModule = "mpi4py.MPI";
constexpr const char* kWorldAttribute = "COMM_WORLD";
// The keys from here to kOptionsDigestKey name a rank's request and the later ones name a
// decision; writer and reader share these constants, so a rename changes both sides at once.
constexpr const char* kRankKey = "rank";
constexpr const char* kCurrentOffsetKey = "current_offset";
constexpr const char* kCurrentLimitKey = "current_limit";
constexpr const char* kLocalHasMoreKey = "local_has_more";
constexpr const char* kAvailableCountKey = "available_count";
constexpr const char* kReferenceEnergyBitsKey = "reference_energy_bits";
constexpr const char* kSiteCountKey = "n_sites";
constexpr const char* kModelDigestKey = "model_digest";
constexpr const char* kOptionsDigestKey = "options_digest";
constexpr const char* kOffsetKey = "offset";
constexpr const char* kChunkLimitKey = "chunk_limit";
constexpr const char* kHasMoreKey = "has_more";
constexpr const char* kRefusalKey = "refusal";

// The defaults of size 1 and rank 0 stay in place when the rank is not asked for, as in the
// broadcast factory.
struct World {
    py::object comm;
    std::int32_t size = 1;
    std::int32_t rank = 0;
};

// mpi4py releases the lock inside its exchanges.
py::object call_method(const py::object& comm, const char* name, const py::tuple& args,
                       const py::dict& kwargs = py::dict()) {
    return call_or_park(comm.attr(name), args, kwargs);
}

// Runs one step of asking mpi4py for its world; a Python error there means
// that no MPI world is available: it is dropped and the hook stays empty.
template <typename Step>
std::optional<py::object> attempt(Step step) {
    try {
        // Only py::error_already_set is caught here; any other exception thrown by step leaves
        // this function.
        return step();
    } catch (py::error_already_set&) {
        // The pending Python error is cleared so that the next Python call does not find it set.
        PyErr_Clear();
        return std::nullopt;
    }
}

// Lock held. The size (and, when asked for, the rank) converted as they
// are read; a conversion failure is not dropped.
std::optional<World> world_communicator(bool with_rank) {
    World world;
    // The import and the attribute lookup form one step, so a missing module and a missing world
    // attribute both give an empty hook.
    std::optional<py::object> comm =
        attempt([]() -> py::object { return import_or_park(kMpiModule).attr(kWorldAttribute); });
    if (!comm) return std::nullopt;
    world.comm = std::move(*comm);
    const std::optional<py::object> size =
        attempt([&]() -> py::object { return call_method(world.comm, "Get_size", py::tuple()); });
    if (!size) return std::nullopt;
    // The cast runs outside attempt, so a size that is not a 32-bit int raises instead of emptying
    // the hook.
    world.size = py::cast<std::int32_t>(*size);
    if (with_rank) {
        const std::optional<py::object> rank =
            attempt([&]() -> py::object { return call_method(world.comm, "Get_rank", py::tuple()); });
        if (!rank) return std::nullopt;
        world.rank = py::cast<std::int32_t>(*rank);
    }
    // Tested after the rank is read: a single-process run (size 1) gets no hook, even though its
    // size and rank were read successfully.
    if (world.size < 2) return std::nullopt;
    return world;
}

py::object bcast_from_rank0(const py::object& comm, const py::object& payload) {
    py::dict root;
    // mpi4py's bcast returns the root's payload on every rank; the payloads passed by the other
    // ranks are ignored.
    root["root"] = 0;
    return call_method(comm, "bcast", py::make_tuple(payload), root);
}

py::dict decision_to_dict(const DynamicChunkDecision& decision) {
    py::dict d;
    d[kOffsetKey] = decision.offset;
    d[kChunkLimitKey] = decision.chunk_limit;
    d[kHasMoreKey] = decision.has_more;
    d[kRefusalKey] = decision.refusal;
    return d;
}

// Rank 0's decision list for the gathered requests, in their order.
void fill_decisions(const MpiChunkScheduler& scheduler, const py::tuple& gathered,
                    std::uint64_t available_count, py::list& decisions) {
    // This is at least 2, because world_communicator refuses smaller worlds; gathered holds one
    // request per rank, in rank order.
    const auto size = static_cast<std::size_t>(scheduler.world_size);
    std::vector<ChunkRequest> requests(size);
    // Bound by reference, so hand_out_chunks works on the counter that every copy of the hook
    // shares, and its value carries over to the next call.
    std::uint64_t& next_offset = *scheduler.next_offset;
    // Every rank's count and model are compared; with the range used up the
    // limits are not read.
    for (std::size_t j = 0; j < size; ++j) {
        const py::dict request = as_dict(gathered[j]);
        // Once the range is used up (for example next_offset 100 and available_count 100),
        // local_has_more and current_limit keep ChunkRequest's defaults.
        if (next_offset < available_count) {
            requests[j].local_has_more = py::cast<bool>(item(request, kLocalHasMoreKey));
            requests[j].current_limit = py::cast<std::int32_t>(item(request, kCurrentLimitKey));
        }
        requests[j].available_count = py::cast<std::uint64_t>(item(request, kAvailableCountKey));
        requests[j].model.reference_energy_bits =
            py::cast<std::uint64_t>(item(request, kReferenceEnergyBitsKey));
        requests[j].model.n_sites = py::cast<std::uint64_t>(item(request, kSiteCountKey));
        requests[j].model.model_digest = py::cast<std::uint64_t>(item(request, kModelDigestKey));
        requests[j].model.options_digest = py::cast<std::uint64_t>(item(request, kOptionsDigestKey));
    }
    // handed is read at every j below size, so it needs at least one decision per request.
    const std::vector<DynamicChunkDecision> handed = hand_out_chunks(requests, next_offset, available_count);
    // Assignment by index relies on the world_size placeholder dictionaries that the caller
    // appended.
    for (std::size_t j = 0; j < size; ++j) decisions[j] = decision_to_dict(handed[j]);
}

}  // namespace

BroadcastHook make_mpi_broadcast_hook() {
    TakenLock lock;
    // A broadcast does not need the rank, so only the size is read.
    std::optional<World> world = world_communicator(false);
    if (!world) return {};
    // Shared so that every copy of the returned hook refers to the same communicator.
    SharedPyObject comm = share_python_object(std::move(world->comm));
    return [comm](std::int32_t monitoring_index, std::uint64_t value) {
        return mpi_broadcast_u64(*comm, monitoring_index, value);
    };
}

DynamicChunkHook make_mpi_dynamic_chunk_hook() {
    TakenLock lock;
    std::optional<World> world = world_communicator(true);
    if (!world) return {};
    MpiChunkScheduler scheduler;
    scheduler.comm = share_python_object(std::move(world->comm));
    scheduler.world_size = world->size;
    scheduler.rank = world->rank;
    // Every rank allocates a counter that starts at 0, but fill_decisions reads and advances it
    // only on rank 0.
    scheduler.next_offset = std::make_shared<std::uint64_t>(0);
    return [scheduler](std::uint64_t current_offset, std::int32_t current_limit, bool local_has_more,
                       std::uint64_t available_count, const ModelIdentity& model) {
        return mpi_dynamic_chunk_decide(scheduler, current_offset, current_limit, local_has_more,
                                        available_count, model);
    };
}

std::uint64_t mpi_broadcast_u64(const py::object& comm, std::int32_t /*monitoring_index*/,
                                std::uint64_t value) {
    TakenLock lock;
    check_python_signals();
    // The value goes out as a Python int and comes back as rank 0's value; a result that does not
    // fit in uint64 raises in the cast.
    return py::cast<std::uint64_t>(bcast_from_rank0(comm, py::int_(value)));
}

DynamicChunkDecision mpi_dynamic_chunk_decide(const MpiChunkScheduler& scheduler,
                                              std::uint64_t current_offset, std::int32_t current_limit,
                                              bool local_has_more, std::uint64_t available_count,
                                              const ModelIdentity& model) {
    TakenLock lock;
    check_python_signals();
    const py::object& comm = *scheduler.comm;

    py::dict request;
    request[kRankKey] = scheduler.rank;
    request[kCurrentOffsetKey] = current_offset;
    request[kCurrentLimitKey] = current_limit;
    request[kLocalHasMoreKey] = local_has_more;
    request[kAvailableCountKey] = available_count;
    request[kReferenceEnergyBitsKey] = model.reference_energy_bits;
    request[kSiteCountKey] = model.n_sites;
    request[kModelDigestKey] = model.model_digest;
    request[kOptionsDigestKey] = model.options_digest;
    // allgather gives every rank the same requests, in rank order; entry j is rank j's dictionary.
    const py::tuple gathered = list_items(call_method(comm, "allgather", py::make_tuple(request)));

    py::list decisions;
    // Every rank builds world_size empty dictionaries, but only rank 0's list, once filled, is
    // sent on, so on the other ranks they are placeholders for the bcast argument.
    for (std::int32_t j = 0; j < scheduler.world_size; ++j) decisions.append(py::dict());
    // Only rank 0 reads the gathered requests and moves next_offset, so the shared state changes
    // in one place per exchange.
    if (scheduler.rank == 0) fill_decisions(scheduler, gathered, available_count, decisions);

    const py::tuple broadcast = list_items(bcast_from_rank0(comm, decisions));
    // Each rank picks its own entry; for example, rank 2 of a four-rank world reads broadcast[2].
    const py::dict mine = as_dict(broadcast[static_cast<std::size_t>(scheduler.rank)]);
    DynamicChunkDecision decision;
    decision.offset = py::cast<std::uint64_t>(item(mine, kOffsetKey));
    decision.chunk_limit = py::cast<std::int32_t>(item(mine, kChunkLimitKey));
    decision.has_more = py::cast<bool>(item(mine, kHasMoreKey));
    // A decision without the key is no refusal.
    read_optional(mine, kRefusalKey, decision.refusal);
    return decision;
}

}  // namespace tav::python
