#include "core/chunk_scheduler.h"

#include <algorithm>

namespace tav {

std::vector<DynamicChunkDecision> hand_out_chunks(const std::vector<ChunkRequest>& requests,
                                                  std::uint64_t& next_offset, std::uint64_t available_count) {
    std::vector<DynamicChunkDecision> decisions(requests.size());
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

}  // namespace tav
