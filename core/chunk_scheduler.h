// The rule by which the scheduling rank shares out the primary recipe's
// candidates among the ranks that ask for work in one exchange. The
// exchange itself (gathering the requests, broadcasting the decisions)
// belongs to the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "solve_records.h"

namespace tav {

// One rank's request, as the scheduling rank reads it.
struct ChunkRequest {
    std::int32_t current_limit = 0;
    bool local_has_more = false;
    std::uint64_t available_count = 0;  // the rank's candidate count of the primary recipe
    ModelIdentity model{};
};

// 64-bit digests of a fixed serialisation (little-endian integers, doubles
// by their bit patterns, strings and lists led by their lengths), the same
// on every platform. The model's covers everything that decides which
// candidates there are and the energy of each; the options' covers those
// that decide which candidates a rank scores and what it does with them.
// Neither covers what only reports or labels, so ranks may differ there.
std::uint64_t digest_model(const ReadyModel& ready);
std::uint64_t digest_walk_options(const SolveOptions& options);

// The identity of a model from its reference energy and site count, and
// the digests of the model and the options.
ModelIdentity identify_model(const ReadyModel& ready, const SolveOptions& options, double reference_energy,
                             std::uint64_t n_sites);

// The decisions for the requests of one exchange, in rank order, starting
// at `next_offset`, which grows by every chunk handed out.
//
// Every rank must leave the chunk loop in the same exchange, so a stop is
// only ever given to all ranks at once: when the range [0, available_count)
// is used up as the exchange begins, or when rank 0 (the first request)
// asks for no more work, which is how its time budget ends every rank's
// loop. A rank that gets no chunk otherwise (the range ran out earlier in
// the same exchange, or it asked for no more) gets a chunk at the end of
// the range, which holds nothing, and asks again at the next exchange.
// When the range is used up the requests' limits are not read.
//
// Ranks whose candidate counts, site counts, reference energies, model
// digests or walk option digests differ were given different models or
// walks: merging their work would be wrong, so every rank gets the same
// refusal, which names the first rank that differs from rank 0 and what
// differs, and the driver raises it on every rank alike.
// The refusal also holds no chunk and no more work, so that a caller that
// read past it would still stop.
std::vector<DynamicChunkDecision> hand_out_chunks(const std::vector<ChunkRequest>& requests,
                                                  std::uint64_t& next_offset, std::uint64_t available_count);

// Throws the refusal of ranks that disagree; other decisions pass, whatever
// their chunk limit.
void check_ranks_agree(const DynamicChunkDecision& decision);

}  // namespace tav
