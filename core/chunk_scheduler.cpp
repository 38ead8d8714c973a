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
constexpr const char* kModelsDisagree =
    "dynamic chunking: rank {} solves another model than rank 0 (model digest 0x{} where rank 0 has 0x{}); every rank must solve the same model";
constexpr const char* kOptionsDisagree =
    "dynamic chunking: rank {} solves with other options than rank 0 (options digest 0x{} where rank 0 has 0x{}); every rank must solve the same model with the same options";

// FNV-1a over the values' bytes in a fixed order and width, the same on
// every platform: a change of one byte always changes the digest, as every
// step maps the state one to one.
class Digest {
public:
    void byte(unsigned char b) {
        state_ ^= b;
        state_ *= 0x100000001b3ULL;
    }
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) byte(static_cast<unsigned char>(v >> (8 * i)));
    }
    void i32(std::int32_t v) {
        const auto u = static_cast<std::uint32_t>(v);
        for (int i = 0; i < 4; ++i) byte(static_cast<unsigned char>(u >> (8 * i)));
    }
    void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    void flag(bool v) { byte(v ? 1 : 0); }
    void real(double v) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        u64(bits);
    }
    // The length first, so that "ab", "c" and "a", "bc" differ.
    void text(const std::string& v) {
        u64(v.size());
        for (const char c : v) byte(static_cast<unsigned char>(c));
    }
    void vec(const Vec3& v) {
        real(v.x);
        real(v.y);
        real(v.z);
    }
    std::uint64_t value() const { return state_; }

private:
    std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

void site(Digest& d, const Site& s) {
    d.text(s.kind);
    d.real(s.x);
    d.real(s.y);
    d.real(s.z);
    d.real(s.oxidation);
}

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
        if (other.model.model_digest != first.model.model_digest) {
            return fill_template(kModelsDisagree, {std::to_string(j), bits_text(other.model.model_digest),
                                                   bits_text(first.model.model_digest)});
        }
        if (other.model.options_digest != first.model.options_digest) {
            return fill_template(kOptionsDisagree, {std::to_string(j), bits_text(other.model.options_digest),
                                                    bits_text(first.model.options_digest)});
        }
    }
    return {};
}

}  // namespace

// Left out: `poscar_species_counts`, which the search never reads, and
// `output_prefix`, which only titles and labels the structures a rank
// returns. Ranks that label their results apart (one prefix per rank, say)
// still score the same candidates to the same energies and merge correctly;
// only the labels they return differ.
std::uint64_t digest_model(const ReadyModel& ready) {
    Digest d;
    d.vec(ready.lattice.a);
    d.vec(ready.lattice.b);
    d.vec(ready.lattice.c);
    d.u64(ready.atoms.size());
    for (const ReadyAtom& atom : ready.atoms) {
        d.text(atom.kind);
        d.real(atom.oxidation);
        d.real(atom.x);
        d.real(atom.y);
        d.real(atom.z);
    }
    for (const std::int32_t factor : ready.supercell_expansion) d.i32(factor);
    d.i32(ready.rg_find_factor);
    d.real(ready.chop_level);
    d.u64(ready.recipes.size());
    for (const ReadyRecipe& recipe : ready.recipes) {
        d.text(recipe.from_kind);
        d.real(recipe.oxidation);
        d.i32(recipe.random_pickup);
        d.i32(recipe.random_pickup_trial);
        d.u64(recipe.modifications.size());
        for (const RecipeModification& modification : recipe.modifications) {
            d.text(modification.to);
            d.real(modification.oxidation);
            d.i32(modification.count);
        }
    }
    return d.value();
}

// Every option the search reads, save those that only report: the progress
// callback and `progress_include_best_structure` (what the events carry),
// and the hooks. The options the search never reads (`verbose`,
// `create_recipe_strict_mode`, `print_stablest_unstablest`,
// `running_index_monitor`, `restart_recipe_filename`, and `swap`, which
// reaches the search only through `swap_loop_enabled`) are left out too.
// `enumeration_save_memory` is in: it decides where a rank's best and worst
// structures come from. The offset is in although the scheduler's offsets
// replace it, since each rank reports it as the start of its walk.
std::uint64_t digest_walk_options(const SolveOptions& options) {
    Digest d;
    d.i64(options.running_index_delta);
    d.u64(options.local_enumeration_offset);
    d.i32(options.local_enumeration_limit);
    d.i32(options.local_enumeration_max_chunks);
    d.u64(options.local_enumeration_stride);
    d.i32(options.max_swap);
    d.flag(options.enumeration_exhaust_all);
    d.flag(options.enumeration_save_memory);
    d.flag(options.mpi_adaptive_stride_sync);
    d.flag(options.mpi_dynamic_chunking);
    d.u64(options.mpi_chunk_min);
    d.u64(options.mpi_chunk_max);
    d.i32(options.mpi_scheduler_heartbeat);
    d.u64(options.adaptive_stride_override_9);
    d.u64(options.adaptive_stride_override_19);
    d.flag(options.adaptive_stride_scale_secondary);
    d.flag(options.swap_loop_enabled);
    d.i32(options.swap_loop_mode);
    d.i32(options.swap_loop_seed_source);
    d.u64(options.swap_loop_starting_sites.size());
    for (const Site& s : options.swap_loop_starting_sites) site(d, s);
    return d.value();
}

ModelIdentity identify_model(const ReadyModel& ready, const SolveOptions& options, double reference_energy,
                             std::uint64_t n_sites) {
    ModelIdentity identity;
    std::memcpy(&identity.reference_energy_bits, &reference_energy, sizeof reference_energy);
    identity.n_sites = n_sites;
    identity.model_digest = digest_model(ready);
    identity.options_digest = digest_walk_options(options);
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
