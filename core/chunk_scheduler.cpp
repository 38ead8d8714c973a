#include "chunk_scheduler.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "number_text.h"

namespace tav {

namespace {

constexpr const char* kRanksDisagree =
    "dynamic chunking: rank {} counts another number of primary candidates than rank 0 ({}); every rank must solve the same model";

}  // namespace

std::vector<DynamicChunkDecision> hand_out_chunks(const std::vector<ChunkRequest>& requests,
                                                  std::uint64_t& next_offset, std::uint64_t available_count) {
    std::vector<DynamicChunkDecision> decisions(requests.size());
    for (std::size_t j = 1; j < requests.size(); ++j) {
        if (requests[j].available_count == requests.front().available_count) continue;
        const DynamicChunkDecision refusal{requests.front().available_count, -static_cast<std::int32_t>(j),
                                           false};
        for (DynamicChunkDecision& d : decisions) d = refusal;
        return decisions;
    }
    const bool stop_all =
        next_offset >= available_count || requests.empty() || !requests.front().local_has_more;
    if (stop_all) {
        for (DynamicChunkDecision& d : decisions) d = DynamicChunkDecision{next_offset, 0, false};
        return decisions;
    }
    for (std::size_t j = 0; j < requests.size(); ++j) {
        const std::int32_t limit = std::max(requests[j].current_limit, 1);
        if (requests[j].local_has_more && next_offset < available_count) {
            const std::uint64_t chunk =
                std::min(static_cast<std::uint64_t>(limit), available_count - next_offset);
            decisions[j] = DynamicChunkDecision{next_offset, static_cast<std::int32_t>(chunk), true};
            next_offset += chunk;
        } else {
            decisions[j] = DynamicChunkDecision{available_count, limit, true};
        }
    }
    return decisions;
}

void check_ranks_agree(const DynamicChunkDecision& decision) {
    if (decision.chunk_limit >= 0) return;
    throw std::runtime_error(fill_template(
        kRanksDisagree,
        {std::to_string(-static_cast<std::int64_t>(decision.chunk_limit)), std::to_string(decision.offset)}));
}

}  // namespace tav
