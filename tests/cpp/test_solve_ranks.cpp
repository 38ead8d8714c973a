// Several ranks of one solve, run as threads that meet in in-process
// exchanges in place of MPI collectives. A rank that is left waiting alone
// in an exchange (the others have finished) fails the test at once instead
// of hanging it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chunk_scheduler.h"
#include "ewald.h"
#include "interrupt_throttle.h"
#include "number_text.h"
#include "solve.h"
#include "solve_chunks.h"
#include "solve_fixtures.h"

namespace {

using namespace solve_fixtures;

class ThreadWorld {
public:
    explicit ThreadWorld(int size) : size_(size), tags_(size), requests_(size), values_(size) {}

    tav::DynamicChunkDecision schedule(int rank, std::int32_t limit, bool local_has_more,
                                       std::uint64_t available, const tav::ModelIdentity& model) {
        std::unique_lock<std::mutex> lock(mutex_);
        requests_[rank] = tav::ChunkRequest{limit, local_has_more, available, model};
        if (rank == 0) available_ = available;
        meet(lock, rank, "schedule",
             [&] { decisions_ = tav::hand_out_chunks(requests_, next_offset_, available_); });
        ++schedule_calls_[rank];
        return decisions_[rank];
    }

    std::uint64_t broadcast(int rank, std::int32_t monitoring_index, std::uint64_t value) {
        std::unique_lock<std::mutex> lock(mutex_);
        values_[rank] = value;
        meet(lock, rank, "broadcast " + std::to_string(monitoring_index),
             [&] { broadcast_value_ = values_[0]; });
        ++broadcast_calls_[rank];
        return broadcast_value_;
    }

    // A rank whose solve has returned (or thrown) takes part in no further exchange.
    void leave() {
        std::lock_guard<std::mutex> lock(mutex_);
        departed_ = true;
        wake_.notify_all();
    }

    std::map<int, int> schedule_calls() const { return schedule_calls_; }
    std::map<int, int> broadcast_calls() const { return broadcast_calls_; }

private:
    template <class OnAll>
    void meet(std::unique_lock<std::mutex>& lock, int rank, const std::string& tag, OnAll on_all) {
        if (departed_) throw std::runtime_error("rank " + std::to_string(rank) + " waits alone in " + tag);
        tags_[rank] = tag;
        const std::uint64_t generation = generation_;
        if (++arrived_ == size_) {
            for (const std::string& t : tags_) mismatch_ = mismatch_ || t != tag;
            if (!mismatch_) on_all();
            arrived_ = 0;
            ++generation_;
            wake_.notify_all();
        } else {
            // The time limit only guards against a fault of this harness.
            wake_.wait_for(lock, std::chrono::seconds(120),
                           [&] { return generation_ != generation || departed_; });
            if (generation_ == generation) {
                throw std::runtime_error("rank " + std::to_string(rank) + " waits alone in " + tag);
            }
        }
        if (mismatch_) throw std::runtime_error("ranks met in different exchanges");
    }

    const int size_;
    std::mutex mutex_;
    std::condition_variable wake_;
    int arrived_ = 0;
    std::uint64_t generation_ = 0;
    bool departed_ = false;
    bool mismatch_ = false;
    std::vector<std::string> tags_;
    std::vector<tav::ChunkRequest> requests_;
    std::vector<std::uint64_t> values_;
    std::vector<tav::DynamicChunkDecision> decisions_;
    std::uint64_t available_ = 0;
    std::uint64_t next_offset_ = 0;
    std::uint64_t broadcast_value_ = 0;
    std::map<int, int> schedule_calls_;
    std::map<int, int> broadcast_calls_;
};

struct RankRun {
    tav::SolveResult result;
    std::vector<std::uint64_t> chunk_offsets;  // next_offset of each "solve.chunk" event
    std::vector<double> chunk_elapsed_sec;      // and its elapsed_sec, on the solve's own clock
    std::string error;
};

// Runs one solve per rank, each with the world's hooks installed as the
// options ask for them.
// `ready_of_rank`, when given, replaces the model of the ranks it names;
// `options_of_rank` changes their options once the hooks are installed.
using OptionsChange = std::function<void(tav::SolveOptions&)>;
std::vector<RankRun> run_ranks(ThreadWorld& world, int size, const tav::SolveInput& common,
                               const std::map<int, tav::ReadyModel>& ready_of_rank = {},
                               const std::map<int, OptionsChange>& options_of_rank = {}) {
    std::vector<RankRun> runs(static_cast<std::size_t>(size));
    std::vector<std::thread> threads;
    for (int rank = 0; rank < size; ++rank) {
        threads.emplace_back([&, rank] {
            RankRun& run = runs[static_cast<std::size_t>(rank)];
            tav::SolveInput input = common;
            if (ready_of_rank.count(rank) != 0) input.ready = ready_of_rank.at(rank);
            input.runtime.use_mpi = true;
            input.runtime.world_size = size;
            input.runtime.rank = rank;
            if (input.options.mpi_dynamic_chunking) {
                input.options.dynamic_chunk_hook = [&world, rank](std::uint64_t, std::int32_t limit,
                                                                  bool more, std::uint64_t available,
                                                                  const tav::ModelIdentity& model) {
                    return world.schedule(rank, limit, more, available, model);
                };
            }
            if (input.options.mpi_adaptive_stride_sync) {
                input.options.broadcast_hook = [&world, rank](std::int32_t m, std::uint64_t stride) {
                    return world.broadcast(rank, m, stride);
                };
            }
            input.options.progress_callback = [&run](const tav::SolveProgressEvent& e) {
                if (e.stage != "solve.chunk") return;
                run.chunk_offsets.push_back(e.next_offset);
                run.chunk_elapsed_sec.push_back(e.elapsed_sec);
            };
            if (options_of_rank.count(rank) != 0) options_of_rank.at(rank)(input.options);
            try {
                run.result = tav::solve(input);
            } catch (const std::exception& e) {
                run.error = e.what();
            }
            world.leave();
        });
    }
    for (std::thread& t : threads) t.join();
    return runs;
}

// 8 Mg sites, 2 Li and 2 Al: 8!/(4!·2!·2!) = 420 candidates.
tav::ReadyModel lithium_aluminium_420() {
    return with_recipes(magnesia(2, 1, 1), {lithium_aluminium(8, 2, 2)});
}

tav::SolveInput enumeration_input(tav::ReadyModel ready) {
    tav::SolveInput input;
    input.ready = std::move(ready);
    input.options.swap_loop_enabled = false;
    input.options.mpi_dynamic_chunking = true;
    input.options.mpi_chunk_min = 1;
    input.options.enumeration_exhaust_all = true;
    return input;
}

std::vector<std::uint64_t> entry_indices(const tav::SolveResult& r) {
    std::vector<std::uint64_t> out;
    for (const auto& e : r.window_evaluation.entries) out.push_back(e.candidate_index);
    return out;
}

std::size_t count_lines(const tav::SolveResult& r, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(
        r.messages.begin(), r.messages.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }));
}

struct DynamicCase {
    int ranks;
    std::int32_t limit;
    std::int32_t heartbeat;
};

class DynamicRanks : public ::testing::TestWithParam<DynamicCase> {};

// The ranks share out all 420 candidates: each is scored by exactly one
// rank, and every rank leaves the loop in the same exchange even when its
// last chunk reaches the end of the range while another rank still asks.
TEST_P(DynamicRanks, ScoreEveryCandidateOnceAndLeaveTogether) {
    const DynamicCase c = GetParam();
    tav::SolveInput input = enumeration_input(lithium_aluminium_420());
    input.options.local_enumeration_limit = c.limit;
    input.options.mpi_scheduler_heartbeat = c.heartbeat;
    ThreadWorld world(c.ranks);
    const std::vector<RankRun> runs = run_ranks(world, c.ranks, input);

    std::multiset<std::uint64_t> scored;
    std::uint64_t processed = 0;
    std::uint64_t table_count = 0;
    for (const RankRun& run : runs) {
        ASSERT_EQ(run.error, "");
        for (std::uint64_t index : entry_indices(run.result)) scored.insert(index);
        processed += run.result.local_enumeration_loop.processed_candidates;
        table_count += run.result.energy_table.count;
        EXPECT_FALSE(run.result.local_enumeration_loop.has_more);
    }
    std::multiset<std::uint64_t> expected;
    for (std::uint64_t i = 1; i <= 420; ++i) expected.insert(i);
    EXPECT_EQ(scored, expected);
    EXPECT_EQ(processed, 420u);
    EXPECT_EQ(table_count, 420u);
    const auto calls = world.schedule_calls();
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(c.ranks));
    for (const auto& [rank, n] : calls) EXPECT_EQ(n, calls.at(0)) << "rank " << rank;
}

INSTANTIATE_TEST_SUITE_P(Worlds, DynamicRanks,
                         ::testing::Values(DynamicCase{2, 32,
                                                       16},  // 420 = 6·64 + 32 + 4: rank 1 ends the range
                                           DynamicCase{2, 50, 16},  // rank 0 ends it, rank 1 gets nothing
                                           DynamicCase{3, 32, 16},  // two ranks short in the last exchange
                                           DynamicCase{2, 1000, 16}, DynamicCase{2, 7, 1},  // paced sizes
                                           DynamicCase{3, 1, 2}));

struct StrideCase {
    int ranks;
    std::uint64_t stride;
    std::int32_t limit;
};

class DynamicStrideRanks : public ::testing::TestWithParam<StrideCase> {};

// 24 Mg sites with 3 Li: C(24, 3) = 2024 candidates. The chunks count walk
// positions at the stride, so the ranks together score the static walk's
// candidates 1, 1 + stride, ..., each once; chunks counted in candidates
// overlapped (stride 64, chunks of 32: 196 scores of 64 distinct ones).
TEST_P(DynamicStrideRanks, ScoreTheStaticWalkOnce) {
    const StrideCase c = GetParam();
    tav::SolveInput input = enumeration_input(with_recipes(magnesia(3, 2, 1), {lithium_aluminium(24, 3, 0)}));
    input.options.local_enumeration_stride = c.stride;
    input.options.local_enumeration_limit = c.limit;
    ThreadWorld world(c.ranks);
    const std::vector<RankRun> runs = run_ranks(world, c.ranks, input);
    std::multiset<std::uint64_t> scored;
    for (const RankRun& run : runs) {
        ASSERT_EQ(run.error, "");
        for (std::uint64_t index : entry_indices(run.result)) scored.insert(index);
    }
    std::multiset<std::uint64_t> expected;
    for (std::uint64_t i = 1; i <= 2024; i += c.stride) expected.insert(i);
    EXPECT_EQ(scored, expected);
}

INSTANTIATE_TEST_SUITE_P(Strides, DynamicStrideRanks,
                         ::testing::Values(StrideCase{2, 64, 32}, StrideCase{2, 7, 32}, StrideCase{3, 5, 16},
                                           StrideCase{2, 3000, 32}, StrideCase{2, 1, 50}));

// Ranks given different models (here 420 and 2024 candidates) would merge
// into a wrong result: every rank raises the same error in the same
// exchange, and none is left waiting.
TEST(DynamicRanks, RanksThatCountDifferentlyAllRaiseTheSameError) {
    tav::SolveInput input = enumeration_input(lithium_aluminium_420());
    for (const int odd_rank : {1, 2}) {
        ThreadWorld world(3);
        const std::vector<RankRun> runs = run_ranks(
            world, 3, input, {{odd_rank, with_recipes(magnesia(3, 2, 1), {lithium_aluminium(24, 3, 0)})}});
        for (const RankRun& run : runs) {
            EXPECT_EQ(run.error,
                      "dynamic chunking: rank " + std::to_string(odd_rank) +
                          " counts another number of primary candidates than rank 0 (420); every rank "
                          "must solve the same model");
        }
        EXPECT_EQ(world.schedule_calls(), (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}}));
    }
}

// 420 candidates again, with one Mg atom of the cell moved 0.01 Å along c.
tav::ReadyModel moved_atom_420() {
    tav::ReadyModel ready = lithium_aluminium_420();
    ready.atoms[0].z += 0.01 / kMgOLattice;
    return ready;
}

// 420 candidates on the first 8 of 16 Mg sites: the same count in a
// supercell of 32 sites instead of 16.
tav::ReadyModel larger_cell_420() { return with_recipes(magnesia(2, 1, 2), {lithium_aluminium(8, 2, 2)}); }

struct OddModelCase {
    const char* name;
    tav::ReadyModel (*odd_model)();
    const char* what_differs;  // the text after "rank <j> "
};

class OddModelRanks : public ::testing::TestWithParam<OddModelCase> {};

// Counts that agree do not make the models agree: the ranks compare the
// site count and the exact reference energy in the same exchange, and every
// rank raises the same error naming the rank that differs.
TEST_P(OddModelRanks, AllRaiseTheSameErrorInTheFirstExchange) {
    const OddModelCase c = GetParam();
    const tav::SolveInput input = enumeration_input(lithium_aluminium_420());
    for (const int odd_rank : {1, 2}) {
        ThreadWorld world(3);
        const std::vector<RankRun> runs = run_ranks(world, 3, input, {{odd_rank, c.odd_model()}});
        const std::string opening =
            "dynamic chunking: rank " + std::to_string(odd_rank) + " " + c.what_differs;
        for (const RankRun& run : runs) {
            EXPECT_EQ(run.error, runs[0].error);
            EXPECT_EQ(run.error.rfind(opening, 0), 0u) << run.error;
            EXPECT_NE(run.error.find("; every rank must solve the same model"), std::string::npos);
            EXPECT_TRUE(run.result.window_evaluation.entries.empty());
        }
        EXPECT_EQ(world.schedule_calls(), (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}}));
    }
}

// Recipes that the reference energy does not see: the same 420 candidates
// (or, with a second recipe, the same primary ones) to other energies.
tav::ReadyModel other_charge_420() {
    tav::ReadyModel ready = lithium_aluminium_420();
    ready.recipes[0].modifications[1].oxidation = 2.5;
    return ready;
}

tav::ReadyModel other_kind_420() {
    tav::ReadyModel ready = lithium_aluminium_420();
    ready.recipes[0].modifications[1].to = "Ga";
    return ready;
}

tav::ReadyModel reversed_modifications_420() {
    tav::ReadyModel ready = lithium_aluminium_420();
    std::reverse(ready.recipes[0].modifications.begin(), ready.recipes[0].modifications.end());
    return ready;
}

tav::ReadyModel extra_recipe_420() {
    tav::ReadyModel ready = lithium_aluminium_420();
    ready.recipes.push_back(fluorine_nitrogen(8, 1, 1));
    return ready;
}

constexpr const char* kOtherModel = "solves another model than rank 0 (model digest 0x";

INSTANTIATE_TEST_SUITE_P(
    Models, OddModelRanks,
    ::testing::Values(
        OddModelCase{"MovedAtom", moved_atom_420, "has the reference energy "},
        OddModelCase{"LargerCell", larger_cell_420, "has 32 supercell sites where rank 0 has 16;"},
        OddModelCase{"OtherCharge", other_charge_420, kOtherModel},
        OddModelCase{"OtherKind", other_kind_420, kOtherModel},
        OddModelCase{"ReversedModifications", reversed_modifications_420, kOtherModel},
        OddModelCase{"ExtraRecipe", extra_recipe_420, kOtherModel}),
    [](const ::testing::TestParamInfo<OddModelCase>& info) { return std::string(info.param.name); });

// Options that shape the walk must agree as well: the same model walked in
// other chunks, strides or limits would merge into a wrong count.
TEST(DynamicRanks, RanksWithOtherWalkOptionsAllRaiseTheSameError) {
    const std::vector<std::pair<const char*, OptionsChange>> changes{
        {"chunk size", [](tav::SolveOptions& o) { o.local_enumeration_limit = 16; }},
        {"stride", [](tav::SolveOptions& o) { o.local_enumeration_stride = 3; }},
        {"exhaust all", [](tav::SolveOptions& o) { o.enumeration_exhaust_all = false; }},
    };
    const tav::SolveInput input = enumeration_input(lithium_aluminium_420());
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        ThreadWorld world(3);
        const std::vector<RankRun> runs = run_ranks(world, 3, input, {}, {{2, change}});
        for (const RankRun& run : runs) {
            EXPECT_EQ(run.error, runs[0].error);
            const std::string opening =
                "dynamic chunking: rank 2 solves with other options than rank 0 (options digest 0x";
            EXPECT_EQ(run.error.rfind(opening, 0), 0u) << run.error;
            EXPECT_TRUE(run.result.window_evaluation.entries.empty());
        }
        EXPECT_EQ(world.schedule_calls(), (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}}));
    }
}

// The options that only report, and those the search carries unread
// (`swap` reaches it only through `swap_loop_enabled`).
void change_what_only_reports(tav::SolveOptions& o) {
    o.progress_include_best_structure = !o.progress_include_best_structure;
    o.verbose = !o.verbose;
    o.create_recipe_strict_mode = !o.create_recipe_strict_mode;
    o.print_stablest_unstablest = !o.print_stablest_unstablest;
    o.running_index_monitor += 7;
    o.restart_recipe_filename += "restart.txt";
    o.swap = !o.swap;
}

// What only reports or labels may differ: such ranks score the one-rank
// set of candidates to the one-rank energies.
TEST(DynamicRanks, RanksThatDifferOnlyInWhatTheyReportSolveTogether) {
    const tav::SolveInput input = enumeration_input(lithium_aluminium_420());
    tav::SolveInput alone = input;
    alone.options.mpi_dynamic_chunking = false;
    const tav::SolveResult reference = tav::solve(alone);
    tav::ReadyModel labelled = input.ready;
    labelled.output_prefix = "rank1";
    ThreadWorld world(2);
    const std::vector<RankRun> runs =
        run_ranks(world, 2, input, {{1, labelled}},
                  {{1, [](tav::SolveOptions& o) {
                        change_what_only_reports(o);
                        o.progress_callback = nullptr;
                    }}});
    std::set<std::uint64_t> scored;
    double e_min = std::numeric_limits<double>::infinity();
    double e_max = -e_min;
    for (const RankRun& run : runs) {
        ASSERT_EQ(run.error, "");
        for (std::uint64_t index : entry_indices(run.result)) EXPECT_TRUE(scored.insert(index).second);
        e_min = std::min(e_min, run.result.window_evaluation.local_e_min);
        e_max = std::max(e_max, run.result.window_evaluation.local_e_max);
    }
    EXPECT_EQ(scored.size(), 420u);
    // Scored in other chunks, the energies agree to rounding.
    EXPECT_NEAR(e_min, reference.window_evaluation.local_e_min, 1e-12 * std::abs(e_min));
    EXPECT_NEAR(e_max, reference.window_evaluation.local_e_max, 1e-12 * std::abs(e_max));
    EXPECT_TRUE(runs[0].chunk_offsets.size() > 0 && runs[1].chunk_offsets.empty());
}

TEST(DynamicRanks, TheRefusalOfAMovedAtomShowsBothEnergiesAndTheirBits) {
    const auto text_of = [](double energy) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &energy, sizeof bits);
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
        return tav::format_fixed(energy, 10) + " eV (bits 0x" + hex + ")";
    };
    const double rank0 = tav::compute_ewald_energy(lithium_aluminium_420(), 1, 8.0).total;
    const double rank1 = tav::compute_ewald_energy(moved_atom_420(), 1, 8.0).total;
    ASSERT_NE(rank0, rank1);
    ThreadWorld world(2);
    const std::vector<RankRun> runs =
        run_ranks(world, 2, enumeration_input(lithium_aluminium_420()), {{1, moved_atom_420()}});
    EXPECT_EQ(runs[1].error, "dynamic chunking: rank 1 has the reference energy " + text_of(rank1) +
                                 " where rank 0 has " + text_of(rank0) +
                                 "; every rank must solve the same model");
}

TEST(DynamicRanks, WithoutExhaustAllEveryRankScoresItsChunksOfTheFrontOfTheRange) {
    tav::SolveInput input = enumeration_input(lithium_aluminium_420());
    input.options.enumeration_exhaust_all = false;
    input.options.local_enumeration_limit = 32;
    input.options.local_enumeration_max_chunks = 3;
    ThreadWorld world(2);
    const std::vector<RankRun> runs = run_ranks(world, 2, input);
    std::set<std::uint64_t> scored;
    for (const RankRun& run : runs) {
        ASSERT_EQ(run.error, "");
        EXPECT_EQ(run.result.local_enumeration_loop.processed_chunks, 3);
        for (std::uint64_t index : entry_indices(run.result)) EXPECT_TRUE(scored.insert(index).second);
    }
    // Exchanges hand out [0,32) and [32,64), then [64,96) and [96,128), ...
    EXPECT_EQ(runs[0].chunk_offsets, (std::vector<std::uint64_t>{32, 96, 160}));
    EXPECT_EQ(runs[1].chunk_offsets, (std::vector<std::uint64_t>{64, 128, 192}));
    EXPECT_EQ(scored.size(), 192u);
    EXPECT_EQ(*scored.rbegin(), 192u);
}

// 16 Mg and 16 O sites with two Li, two Al, two F and two N: 10920 primary
// candidates, each combined with 10920 of the other recipe, far more than a
// one-second budget scores.
tav::ReadyModel over_budget_model() {
    return with_recipes(magnesia(2, 2, 1), {lithium_aluminium(16, 2, 2), fluorine_nitrogen(16, 2, 2)});
}

struct BudgetCase {
    bool dynamic;
    bool stride_sync;
};

// A rank scores only when its probe 0 begins within the budget. Its run is
// on time when its first ask (the loop's, before probe 0) came within the
// throttles' interval of its call, so that no set-up ask came before it, and
// its second (from inside probe 0 or after it) within the budget.
class OnTimeAsks {
public:
    void install(tav::SolveOptions& options, double budget_sec) {
        const tav::SolveClock::time_point called = tav::SolveClock::now();
        options.cancel_check = [this, called, budget_sec] {
            const double since_call = tav::seconds_between(called, tav::SolveClock::now());
            ++asks_;
            if (asks_ == 1) first_on_time_ = since_call < tav::kInterruptCheckSeconds;
            if (asks_ == 2) on_time_ = first_on_time_ && since_call < budget_sec;
            return false;
        };
    }
    bool on_time() const { return on_time_; }

private:
    int asks_ = 0;
    bool first_on_time_ = false;
    bool on_time_ = false;
};

class BudgetRanks : public ::testing::TestWithParam<BudgetCase> {};

// Each rank's clock passes the budget at its own moment; the ranks must
// still make the same exchanges and end without waiting for each other. A
// run in which a rank stalled before its first window does not count, and
// the next one is tried.
TEST_P(BudgetRanks, StopOnTheBudgetWithoutLeavingARankWaiting) {
    const BudgetCase c = GetParam();
    constexpr double kBudgetSec = 1.0;
    tav::SolveInput input = enumeration_input(over_budget_model());
    input.options.mpi_dynamic_chunking = c.dynamic;
    input.options.mpi_adaptive_stride_sync = c.stride_sync;
    input.options.running_index_delta = -static_cast<std::int64_t>(kBudgetSec);
    // Stride 1 throughout: the range cannot be walked within the budget.
    input.options.adaptive_stride_override_9 = 1;
    input.options.adaptive_stride_override_19 = 1;
    std::optional<ThreadWorld> world;
    std::vector<RankRun> runs;
    bool on_time = false;
    for (int attempt = 0; attempt < 10 && !on_time; ++attempt) {
        world.emplace(2);
        OnTimeAsks asks[2];
        std::map<int, OptionsChange> timed;
        for (int rank = 0; rank < 2; ++rank) {
            timed[rank] = [&asks, rank](tav::SolveOptions& o) { asks[rank].install(o, kBudgetSec); };
        }
        runs = run_ranks(*world, 2, input, {}, timed);
        on_time = asks[0].on_time() && asks[1].on_time();
    }
    ASSERT_TRUE(on_time) << "in every run a rank stalled before its first window";
    std::set<std::uint64_t> scored;
    for (const RankRun& run : runs) {
        ASSERT_EQ(run.error, "");
        EXPECT_GT(run.result.energy_table.count, 0u);
        EXPECT_LT(run.result.energy_table.count, 10920u * 10920u);
        for (std::uint64_t index : entry_indices(run.result)) scored.insert(index);
        // A chunk that ends past the budget, on the clock the solve checks
        // after it, is the rank's last: the rank tells the scheduler so at
        // its next exchange and takes no further chunk, where one that never
        // told it would go on to the end of the range.
        const auto past = std::count_if(run.chunk_elapsed_sec.begin(), run.chunk_elapsed_sec.end(),
                                        [&](double elapsed) { return elapsed > kBudgetSec; });
        EXPECT_LE(past, 1) << "of " << run.chunk_elapsed_sec.size() << " chunks";
    }
    EXPECT_EQ(count_lines(runs[0].result, "[SOLVE] adaptive_time_budget_reached elapsed_sec="), 1u);
    if (!c.dynamic) {
        EXPECT_EQ(count_lines(runs[1].result, "[SOLVE] adaptive_time_budget_reached elapsed_sec="), 1u);
    }
    if (c.dynamic) {
        const auto calls = world->schedule_calls();
        EXPECT_EQ(calls.at(0), calls.at(1));
    }
    if (c.stride_sync) {
        // Both monitoring exchanges, whether or not the loop got that far.
        EXPECT_EQ(world->broadcast_calls(), (std::map<int, int>{{0, 2}, {1, 2}}));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, BudgetRanks,
                         ::testing::Values(BudgetCase{true, false}, BudgetCase{true, true},
                                           BudgetCase{false, true}));

// 28 candidates over three ranks: shares of 10, 9 and 9 probes. Only rank 0
// reaches probe 9; the others still meet it in both stride exchanges and
// take rank 0's stride where they use one.
TEST(StrideSyncRanks, RanksWhoseRangeEndsBeforeAProbeStillMeetItsExchange) {
    tav::SolveInput input = enumeration_input(with_recipes(magnesia(2, 1, 1), {lithium_aluminium(8, 2, 0)}));
    input.options.mpi_dynamic_chunking = false;
    input.options.mpi_adaptive_stride_sync = true;
    input.options.running_index_delta = -600;
    ThreadWorld world(3);
    const std::vector<RankRun> runs = run_ranks(world, 3, input);
    std::uint64_t scored = 0;
    for (const RankRun& run : runs) {
        ASSERT_EQ(run.error, "");
        scored += run.result.energy_table.count;
    }
    EXPECT_EQ(scored, 28u);
    EXPECT_EQ(world.broadcast_calls(), (std::map<int, int>{{0, 2}, {1, 2}, {2, 2}}));
    EXPECT_EQ(count_lines(runs[0].result, "[SOLVE] adaptive_running_index_sync monitoring=9 "), 1u);
    EXPECT_EQ(count_lines(runs[1].result, "[SOLVE] adaptive_running_index_sync"), 0u);
}

TEST(ChunkHandOut, ServesRanksInOrderUntilTheRangeIsUsedUp) {
    std::uint64_t next = 0;
    const std::vector<tav::ChunkRequest> both{{32, true}, {32, true}};
    using D = tav::DynamicChunkDecision;
    const auto same = [](const std::vector<D>& a, const std::vector<D>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i].offset != b[i].offset || a[i].chunk_limit != b[i].chunk_limit ||
                a[i].has_more != b[i].has_more) {
                return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(same(tav::hand_out_chunks(both, next, 100), {D{0, 32, true}, D{32, 32, true}}));
    EXPECT_TRUE(same(tav::hand_out_chunks(both, next, 100), {D{64, 32, true}, D{96, 4, true}}));
    EXPECT_TRUE(same(tav::hand_out_chunks(both, next, 100), {D{100, 0, false}, D{100, 0, false}}));
    EXPECT_EQ(next, 100u);

    // The range runs out at rank 0: rank 1 gets the empty end of the range
    // and comes back for the common stop.
    next = 70;
    EXPECT_TRUE(same(tav::hand_out_chunks(both, next, 80), {D{70, 10, true}, D{80, 32, true}}));
    // A limit below 1 asks for one candidate; a rank other than 0 that wants
    // no more waits at the end of the range while the others are served.
    next = 0;
    EXPECT_TRUE(same(tav::hand_out_chunks({{0, true}, {-5, false}, {-5, true}}, next, 80),
                     {D{0, 1, true}, D{80, 1, true}, D{1, 1, true}}));
    EXPECT_EQ(next, 2u);
    // Rank 0 wanting no more (its time budget) stops every rank at once.
    EXPECT_TRUE(
        same(tav::hand_out_chunks({{8, false}, {8, true}}, next, 80), {D{2, 0, false}, D{2, 0, false}}));
    EXPECT_EQ(next, 2u);
}

// The reference energies are compared as bit patterns: a difference of one
// unit in the last place is caught, and two NaNs of one pattern agree.
TEST(ChunkHandOut, ComparesReferenceEnergiesExactly) {
    const double energy = -1018.8227069076053;
    const double next_up = std::nextafter(energy, 0.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto request = [](double e) {
        return tav::ChunkRequest{32, true, 100,
                                 tav::identify_model(tav::ReadyModel{}, tav::SolveOptions{}, e, 24)};
    };
    std::uint64_t next = 0;
    const std::vector<tav::DynamicChunkDecision> refused =
        tav::hand_out_chunks({request(energy), request(energy), request(next_up)}, next, 100);
    EXPECT_EQ(next, 0u);
    for (const tav::DynamicChunkDecision& d : refused) {
        EXPECT_EQ(
            d.refusal.rfind("dynamic chunking: rank 2 has the reference energy -1018.8227069076 eV (bits 0x", 0),
            0u)
            << d.refusal;
        EXPECT_EQ(d.refusal, refused[0].refusal);
        EXPECT_FALSE(d.has_more);
        EXPECT_THROW(tav::check_ranks_agree(d), std::runtime_error);
    }
    const std::vector<tav::DynamicChunkDecision> served =
        tav::hand_out_chunks({request(nan), request(nan)}, next, 100);
    EXPECT_EQ(served[0].refusal, "");
    EXPECT_EQ(served[1].offset, 32u);
    EXPECT_EQ(next, 64u);
}

// The digests are compared after the counts and the reference energy, the
// model's before the options'; each refusal shows both digests in hex.
TEST(ChunkHandOut, ComparesTheDigestsAfterTheCountsAndTheEnergy) {
    const auto request = [](std::uint64_t available, std::uint64_t model, std::uint64_t options) {
        return tav::ChunkRequest{32, true, available, tav::ModelIdentity{7, 24, model, options}};
    };
    const auto refusal = [](const std::vector<tav::ChunkRequest>& requests) {
        std::uint64_t next = 0;
        const std::vector<tav::DynamicChunkDecision> decisions = tav::hand_out_chunks(requests, next, 100);
        EXPECT_EQ(next, 0u);
        for (const tav::DynamicChunkDecision& d : decisions) EXPECT_EQ(d.refusal, decisions[0].refusal);
        return decisions[0].refusal;
    };
    EXPECT_EQ(refusal({request(100, 1, 2), request(100, 0xab, 0xcd)}),
              "dynamic chunking: rank 1 solves another model than rank 0 (model digest 0x00000000000000ab "
              "where rank 0 has 0x0000000000000001); every rank must solve the same model");
    EXPECT_EQ(refusal({request(100, 1, 2), request(100, 1, 2), request(100, 1, 0xfedcba9876543210)}),
              "dynamic chunking: rank 2 solves with other options than rank 0 (options digest "
              "0xfedcba9876543210 where rank 0 has 0x0000000000000002); every rank must solve the same "
              "model with the same options");
    EXPECT_EQ(refusal({request(100, 1, 2), request(99, 3, 4)}),
              "dynamic chunking: rank 1 counts another number of primary candidates than rank 0 (100); "
              "every rank must solve the same model");
    std::uint64_t next = 0;
    EXPECT_EQ(tav::hand_out_chunks({request(100, 5, 6), request(100, 5, 6)}, next, 100)[1].refusal, "");
}

template <class Record>
using Changes = std::vector<std::pair<const char*, std::function<void(Record&)>>>;

// The base and each of its changed copies have digests of their own.
template <class Record>
void expect_distinct_digests(const Record& base, const Changes<Record>& changes,
                             std::uint64_t (*digest)(const Record&)) {
    std::set<std::uint64_t> seen{digest(base)};
    for (const auto& [name, change] : changes) {
        Record changed = base;
        change(changed);
        EXPECT_TRUE(seen.insert(digest(changed)).second) << name;
    }
}

// Each value that decides the candidates or their energies changes the
// model's digest; what only labels does not.
TEST(ModelDigest, EveryFieldThatDecidesTheEnergiesChangesIt) {
    const tav::ReadyModel base =
        with_recipes(magnesia(2, 1, 1), {lithium_aluminium(8, 2, 2), fluorine_nitrogen(8, 1, 1)});
    const std::uint64_t digest = tav::digest_model(base);
    const Changes<tav::ReadyModel> changing{
        {"lattice", [](tav::ReadyModel& m) { m.lattice.b.z = 1e-12; }},
        {"atom kind", [](tav::ReadyModel& m) { m.atoms[3].kind = "Ca"; }},
        {"atom charge", [](tav::ReadyModel& m) { m.atoms[3].oxidation = 2.0000001; }},
        {"atom x", [](tav::ReadyModel& m) { m.atoms[5].x += 1e-9; }},
        {"atom y", [](tav::ReadyModel& m) { m.atoms[5].y += 1e-9; }},
        {"atom z", [](tav::ReadyModel& m) { m.atoms[5].z += 1e-9; }},
        {"atom order", [](tav::ReadyModel& m) { std::swap(m.atoms[0], m.atoms[1]); }},
        {"extra atom", [](tav::ReadyModel& m) { m.atoms.push_back(m.atoms.back()); }},
        {"expansion", [](tav::ReadyModel& m) { m.supercell_expansion = {1, 2, 1}; }},
        {"rg_find_factor", [](tav::ReadyModel& m) { m.rg_find_factor = 2; }},
        {"chop_level", [](tav::ReadyModel& m) { m.chop_level = 9.0; }},
        {"recipe source", [](tav::ReadyModel& m) { m.recipes[0].from_kind = "O"; }},
        {"recipe charge", [](tav::ReadyModel& m) { m.recipes[0].oxidation = 1.5; }},
        {"random_pickup", [](tav::ReadyModel& m) { m.recipes[1].random_pickup = 7; }},
        {"random_pickup_trial", [](tav::ReadyModel& m) { m.recipes[1].random_pickup_trial = 3; }},
        {"modification kind", [](tav::ReadyModel& m) { m.recipes[0].modifications[1].to = "Ga"; }},
        {"modification charge", [](tav::ReadyModel& m) { m.recipes[0].modifications[1].oxidation = 2.5; }},
        {"modification count", [](tav::ReadyModel& m) { m.recipes[1].modifications[0].count = 2; }},
        {"modification order",
         [](tav::ReadyModel& m) {
             std::reverse(m.recipes[0].modifications.begin(), m.recipes[0].modifications.end());
         }},
        {"extra modification",
         [](tav::ReadyModel& m) { m.recipes[1].modifications.push_back({"Cl", -1.0, 1}); }},
        {"recipe order", [](tav::ReadyModel& m) { std::swap(m.recipes[0], m.recipes[1]); }},
        {"extra recipe", [](tav::ReadyModel& m) { m.recipes.push_back(m.recipes[1]); }},
        // Kinds led by their lengths: "Li" + "Al" is not "Lia" + "l".
        {"kind boundary",
         [](tav::ReadyModel& m) {
             m.recipes[0].modifications[0].to = "Lia";
             m.recipes[0].modifications[1].to = "l";
         }},
        {"negative zero", [](tav::ReadyModel& m) { m.atoms[0].x = -0.0; }},
    };
    expect_distinct_digests(base, changing, tav::digest_model);
    tav::ReadyModel labelled = base;
    labelled.output_prefix = "rank1";
    labelled.poscar_species_counts = {{"Mg", 4}, {"O", 4}};
    EXPECT_EQ(tav::digest_model(labelled), digest);
}

TEST(ModelDigest, EveryOptionThatShapesTheWalkChangesTheOptionsDigest) {
    const tav::SolveOptions base;
    const std::uint64_t digest = tav::digest_walk_options(base);
    const Changes<tav::SolveOptions> changing{
        {"running_index_delta", [](tav::SolveOptions& o) { o.running_index_delta = -60; }},
        {"local_enumeration_offset", [](tav::SolveOptions& o) { o.local_enumeration_offset = 5; }},
        {"local_enumeration_limit", [](tav::SolveOptions& o) { o.local_enumeration_limit = 33; }},
        {"local_enumeration_max_chunks", [](tav::SolveOptions& o) { o.local_enumeration_max_chunks = 2; }},
        {"local_enumeration_stride", [](tav::SolveOptions& o) { o.local_enumeration_stride = 2; }},
        {"max_swap", [](tav::SolveOptions& o) { o.max_swap = 3; }},
        {"enumeration_exhaust_all", [](tav::SolveOptions& o) { o.enumeration_exhaust_all = true; }},
        {"enumeration_save_memory", [](tav::SolveOptions& o) { o.enumeration_save_memory = true; }},
        {"mpi_adaptive_stride_sync", [](tav::SolveOptions& o) { o.mpi_adaptive_stride_sync = true; }},
        {"mpi_dynamic_chunking", [](tav::SolveOptions& o) { o.mpi_dynamic_chunking = true; }},
        {"mpi_chunk_min", [](tav::SolveOptions& o) { o.mpi_chunk_min = 1; }},
        {"mpi_chunk_max", [](tav::SolveOptions& o) { o.mpi_chunk_max = 1000; }},
        {"mpi_scheduler_heartbeat", [](tav::SolveOptions& o) { o.mpi_scheduler_heartbeat = 4; }},
        {"adaptive_stride_override_9", [](tav::SolveOptions& o) { o.adaptive_stride_override_9 = 1; }},
        {"adaptive_stride_override_19", [](tav::SolveOptions& o) { o.adaptive_stride_override_19 = 1; }},
        {"adaptive_stride_scale_secondary",
         [](tav::SolveOptions& o) { o.adaptive_stride_scale_secondary = false; }},
        {"swap_loop_enabled", [](tav::SolveOptions& o) { o.swap_loop_enabled = false; }},
        {"swap_loop_mode", [](tav::SolveOptions& o) { o.swap_loop_mode = 2; }},
        {"swap_loop_seed_source", [](tav::SolveOptions& o) { o.swap_loop_seed_source = 2; }},
        {"swap_loop_starting_sites",
         [](tav::SolveOptions& o) { o.swap_loop_starting_sites = {{"Mg", 0, 0, 0, 2}}; }},
        {"starting site", [](tav::SolveOptions& o) { o.swap_loop_starting_sites = {{"Mg", 0, 0, 0.5, 2}}; }},
    };
    expect_distinct_digests(base, changing, tav::digest_walk_options);
    tav::SolveOptions reporting = base;
    change_what_only_reports(reporting);
    reporting.progress_callback = [](const tav::SolveProgressEvent&) {};
    reporting.cancel_check = [] { return false; };
    reporting.broadcast_hook = [](std::int32_t, std::uint64_t v) { return v; };
    EXPECT_EQ(tav::digest_walk_options(reporting), digest);
}

}  // namespace
