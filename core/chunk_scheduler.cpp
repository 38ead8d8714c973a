#include "chunk_scheduler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "number_text.h"

namespace tav {

namespace {

constexpr const char* kRanksDisagree =
    "dynamic chunking: rank {} counts another number of primary candidates than rank 0 ({}); every rank must solve the same model";
constexpr const char* kSiteCountsDisagree =
    "dynamic chunking: rank {} has {} supercell sites where rank 0 has {}; every rank must solve the same model";
constexpr const char* kReferenceEnergiesDisagree =
    "dynamic chunking: rank {} has the reference energy {} eV (bits 0x{}) where rank 0 has {} eV (bits 0x{}); every rank must solve the same model";

double energy_of(std::uint64_t bits) {
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::string energy_text(std::uint64_t bits) { return format_fixed(energy_of(bits), 10); }

std::string bits_text(std::uint64_t bits) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return text;
}

// The refusal for the first rank whose model differs from rank 0's, or
// empty when every rank has rank 0's.
std::string disagreement(const std::vector<ChunkRequest>& requests) {
    for (std::size_t j = 1; j < requests.size(); ++j) {
        const ChunkRequest& first = requests.front();
        const ChunkRequest& other = requests[j];
        if (other.available_count != first.available_count) {
            return fill_template(kRanksDisagree, {std::to_string(j), std::to_string(first.available_count)});
        }
        if (other.model.n_sites != first.model.n_sites) {
            return fill_template(kSiteCountsDisagree, {std::to_string(j), std::to_string(other.model.n_sites),
                                                       std::to_string(first.model.n_sites)});
        }
        const std::uint64_t mine = other.model.reference_energy_bits;
        const std::uint64_t theirs = first.model.reference_energy_bits;
        if (mine != theirs) {
            return fill_template(kReferenceEnergiesDisagree,
                                 {std::to_string(j), energy_text(mine), bits_text(mine), energy_text(theirs),
                                  bits_text(theirs)});
        }
    }
    return {};
}

}  // namespace

ModelIdentity identify_model(double reference_energy, std::uint64_t n_sites) {
    ModelIdentity identity;
    std::memcpy(&identity.reference_energy_bits, &reference_energy, sizeof reference_energy);
    identity.n_sites = n_sites;
    return identity;
}

std::vector<DynamicChunkDecision> hand_out_chunks(const std::vector<ChunkRequest>& requests,
                                                  std::uint64_t& next_offset, std::uint64_t available_count) {
    std::vector<DynamicChunkDecision> decisions(requests.size());
    const std::string refusal = disagreement(requests);
    if (!refusal.empty()) {
        for (DynamicChunkDecision& d : decisions) d = DynamicChunkDecision{next_offset, 0, false, refusal};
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
    if (!decision.refusal.empty()) throw std::runtime_error(decision.refusal);
}

}  // namespace tav
