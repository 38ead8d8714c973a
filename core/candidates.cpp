#include "candidates.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "number_text.h"

namespace tav {

namespace {

__extension__ typedef unsigned __int128 uint128;

constexpr const char* kPastFloatingRange =
    "candidate count of about 10^{} is past the range of the floating decoder";
constexpr const char* kNotALabel = "candidate label index {} is not a label of the recipe";

constexpr std::uint64_t kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Two's-complement reinterpretation of a wrapped count or index.
std::int64_t as_signed(std::uint64_t value) {
    std::int64_t out;
    std::memcpy(&out, &value, sizeof(out));
    return out;
}

std::size_t checked_position_count(std::int32_t random_pickup) {
    if (random_pickup < 0) throw std::length_error(kVectorTooLong);
    return static_cast<std::size_t>(random_pickup);
}

std::uint64_t odd_part(std::uint64_t x, unsigned& twos) {
    const unsigned z = static_cast<unsigned>(__builtin_ctzll(x));
    twos += z;
    return x >> z;
}

// Inverse of an odd number modulo 2^64 (Newton iteration; each step doubles
// the number of correct low bits, starting from 3).
std::uint64_t inverse_mod_2_64(std::uint64_t odd) {
    std::uint64_t x = odd;
    for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
    return x;
}

// C(n, k) modulo 2^64 from the odd parts of the terms and the power of two.
std::uint64_t binomial_mod_2_64(std::uint64_t n, std::uint64_t k) {
    std::uint64_t numerator = 1;
    std::uint64_t denominator = 1;
    unsigned twos_up = 0;
    unsigned twos_down = 0;
    for (std::uint64_t i = 1; i <= k; ++i) {
        numerator *= odd_part(n - k + i, twos_up);
        denominator *= odd_part(i, twos_down);
    }
    const unsigned twos = twos_up - twos_down;
    if (twos >= 64) return 0;
    return (numerator * inverse_mod_2_64(denominator)) << twos;
}

// Candidates that continue with a label of `avail` remaining copies, out of
// `ways` completions over `remaining` positions: avail * ways / remaining,
// formed exactly (the product may pass 2^64 while the quotient never passes
// `ways`). Saturates only for states no honest walk reaches.
std::uint64_t completions(std::uint64_t avail, std::uint64_t ways, std::uint64_t remaining) {
    if (remaining == 0) return 0;
    std::uint64_t product = 0;
    if (!__builtin_mul_overflow(avail, ways, &product)) return product / remaining;
    const uint128 quotient = static_cast<uint128>(avail) * ways / remaining;
    return quotient > kInt64Max ? kInt64Max : static_cast<std::uint64_t>(quotient);
}

// One position of the integer walk: the label whose block of completions
// holds `index` (1-based within `ways`), or -1 when none does.
std::int32_t choose_label(const std::vector<std::int32_t>& counts, std::vector<std::int64_t>& used,
                          std::uint64_t remaining, std::uint64_t& index, std::uint64_t& ways) {
    std::uint64_t cum = 0;
    for (std::size_t j = 0; j < counts.size(); ++j) {
        const std::int64_t left = static_cast<std::int64_t>(counts[j]) - used[j];
        const std::uint64_t avail = left > 0 ? static_cast<std::uint64_t>(left) : 0;
        const std::uint64_t w = completions(avail, ways, remaining);
        // cum + w stays below 2^64: cum only grows while it stays below index.
        if (cum < index && index <= cum + w) {
            used[j] += 1;
            index -= cum;
            ways = w;
            return static_cast<std::int32_t>(j);
        }
        cum += w;
    }
    return -1;
}

// The floating walk for counts beyond 63 bits: in double precision while
// the count is a finite double, in long double beyond.
template <typename Real>
std::vector<std::int32_t> floating_walk(const std::vector<std::int32_t>& counts, std::int32_t random_pickup,
                                        Real count, Real index) {
    std::vector<std::int32_t> out(checked_position_count(random_pickup), 0);
    // The count carries the rounding of about one step per position, so the
    // last indices may sit just above it; they decode as the last candidate.
    const Real slack = 1 + static_cast<Real>(random_pickup + 1) * std::numeric_limits<Real>::epsilon();
    if (!(index > 0 && index <= count * slack)) return out;
    index = std::min(index, count);
    std::vector<std::int32_t> used(counts.size(), 0);
    Real ways = count;
    for (std::int32_t p = 0; p < random_pickup; ++p) {
        const Real remaining = static_cast<Real>(random_pickup - p);
        Real cum = 0;
        std::int64_t chosen = -1;
        std::size_t last_open = counts.size();
        Real last_open_cum = 0;
        Real last_open_weight = 0;
        for (std::size_t j = 0; j < counts.size(); ++j) {
            const std::int32_t avail = std::max(0, counts[j] - used[j]);
            Real weight = 0;
            // Every exact weight is an integer; rounding keeps the walk exact
            // once the weights drop below 2^53 (above that they are integers
            // already), so the tail of every candidate decodes exactly.
            if (avail > 0) weight = std::round(static_cast<Real>(avail) * ways / remaining);
            if (index > cum && index <= cum + weight) {
                chosen = static_cast<std::int64_t>(j);
                index -= cum;
                ways = weight;
                break;
            }
            if (weight > 0) {
                last_open = j;
                last_open_cum = cum;
                last_open_weight = weight;
            }
            cum += weight;
        }
        if (chosen < 0 && last_open < counts.size()) {
            // The weights summed a rounding error short of the index: take the
            // last candidate of the last open block, so the sequence keeps
            // every label's count.
            chosen = static_cast<std::int64_t>(last_open);
            index = std::min(index - last_open_cum, last_open_weight);
            ways = last_open_weight;
        }
        if (chosen < 0) continue;
        used[static_cast<std::size_t>(chosen)] += 1;
        out[static_cast<std::size_t>(p)] = static_cast<std::int32_t>(chosen);
    }
    return out;
}

template <typename Real>
Real floating_multinomial(std::int32_t n, const std::vector<std::int32_t>& counts) {
    Real total = 1;
    std::int64_t r = n;
    for (const std::int32_t c : counts) {
        if (c <= 0) continue;
        // A count that cannot be placed makes the whole count zero, also after
        // factors that ran to infinity (whose product with zero is no number).
        if (r < c) return 0;
        Real factor = 1;
        if (r > c) {
            const std::int64_t m = std::min<std::int64_t>(c, r - c);
            // Multiply first, then divide, one step at a time: every partial
            // value is itself a binomial coefficient.
            for (std::int64_t i = 1; i <= m; ++i) {
                factor = factor * static_cast<Real>(r - m + i);
                factor = factor / static_cast<Real>(i);
            }
        }
        total *= factor;
        r -= c;
    }
    return total;
}

// Past the long double range no walk can tell the candidates apart: every
// index would decode to candidate 1.
[[noreturn]] void throw_count_too_large(const std::vector<std::int32_t>& counts, std::int32_t random_pickup) {
    double log_factorials = 0.0;
    for (const std::int32_t c : counts) {
        if (c > 0) log_factorials += std::lgamma(static_cast<double>(c) + 1.0);
    }
    const double log10 =
        (std::lgamma(static_cast<double>(random_pickup) + 1.0) - log_factorials) / std::log(10.0);
    char size[32];
    std::snprintf(size, sizeof size, "%.1f", log10);
    throw std::runtime_error(fill_template(kPastFloatingRange, {size}));
}

// `count` is the double count; the long double one is formed only when the
// double one has run to infinity.
std::vector<std::int32_t> decode_candidate_floating(const std::vector<std::int32_t>& counts,
                                                    std::int32_t random_pickup, double count,
                                                    long double index) {
    if (std::isfinite(count)) {
        return floating_walk<double>(counts, random_pickup, count, static_cast<double>(index));
    }
    const long double wide = floating_multinomial<long double>(random_pickup, counts);
    if (!std::isfinite(wide)) throw_count_too_large(counts, random_pickup);
    return floating_walk<long double>(counts, random_pickup, wide, index);
}

bool prefix_fits(const DecodePrefix& prefix, const RecipeDecoding& decoding) {
    if (!prefix.valid || prefix.prefix.empty()) return false;
    if (prefix.used_counts.size() != decoding.label_counts.size()) return false;
    const std::size_t k = std::min(prefix.prefix.size(), static_cast<std::size_t>(decoding.random_pickup));
    if (prefix.remaining !=
        static_cast<std::int64_t>(decoding.random_pickup) - static_cast<std::int64_t>(k)) {
        return false;
    }
    if (prefix.ways < 0 || static_cast<std::uint64_t>(prefix.ways) > decoding.count.wrapped) return false;
    for (std::size_t p = 0; p < k; ++p) {
        const std::int32_t label = prefix.prefix[p];
        if (label < 0 || static_cast<std::size_t>(label) >= decoding.label_counts.size()) return false;
    }
    return true;
}

}  // namespace

bool is_effective_modification(const RecipeModification& modification) {
    return modification.count > 0 && !is_vacancy_target(modification);
}

std::int64_t assigned_pickup_count(const ReadyRecipe& recipe) {
    std::int64_t assigned = 0;
    for (const RecipeModification& m : recipe.modifications) {
        if (is_effective_modification(m)) assigned += m.count;
    }
    return assigned;
}

std::int32_t unchanged_pickup_count(const ReadyRecipe& recipe) {
    const std::int64_t remainder = recipe.random_pickup - assigned_pickup_count(recipe);
    return static_cast<std::int32_t>(
        std::max<std::int64_t>(remainder, std::numeric_limits<std::int32_t>::min()));
}

std::vector<KindCount> build_decode_labels(const ReadyRecipe& recipe) {
    std::vector<KindCount> labels;
    labels.reserve(recipe.modifications.size() + 1);
    labels.push_back(KindCount{recipe.from_kind, unchanged_pickup_count(recipe)});
    for (const RecipeModification& m : recipe.modifications) {
        if (is_effective_modification(m)) labels.push_back(KindCount{m.to, m.count});
    }
    return labels;
}

std::vector<std::int32_t> decode_label_counts(const ReadyRecipe& recipe) {
    std::vector<std::int32_t> counts;
    counts.reserve(recipe.modifications.size() + 1);
    counts.push_back(unchanged_pickup_count(recipe));
    for (const RecipeModification& m : recipe.modifications) {
        if (is_effective_modification(m)) counts.push_back(m.count);
    }
    return counts;
}

CheckedCount checked_binomial(std::int32_t n, std::int32_t k) {
    if (k < 0 || n < k) return CheckedCount{0, false, false};
    if (k == 0 || k == n) return CheckedCount{1, false, false};
    const std::uint64_t un = static_cast<std::uint64_t>(n);
    const std::uint64_t uk = std::min(static_cast<std::uint64_t>(k), un - static_cast<std::uint64_t>(k));
    // C(n, i) grows with i up to n / 2, so the exact walk either reaches C(n, k)
    // or leaves 64 bits on the way, after which only the value modulo 2^64 is
    // needed (the product of reduced terms that the count is defined by).
    std::uint64_t value = 1;
    for (std::uint64_t i = 0; i < uk; ++i) {
        const uint128 next = static_cast<uint128>(value) * (un - i) / (i + 1);
        if (next > std::numeric_limits<std::uint64_t>::max()) {
            return CheckedCount{binomial_mod_2_64(un, uk), true, true};
        }
        value = static_cast<std::uint64_t>(next);
    }
    return CheckedCount{value, value > kInt64Max, false};
}

std::int64_t exact_binomial(std::int32_t n, std::int32_t k) {
    return as_signed(checked_binomial(n, k).wrapped);
}

CheckedCount checked_multinomial_count(std::int32_t n, const std::vector<std::int32_t>& counts) {
    CheckedCount total{1, false, false};
    std::int64_t r = n;
    for (const std::int32_t c : counts) {
        if (c <= 0) continue;
        CheckedCount factor{1, false, false};
        if (r < c) {
            factor = CheckedCount{0, false, false};
        } else if (r > c) {
            factor = checked_binomial(static_cast<std::int32_t>(r), c);
        }
        if (factor.wrapped == 0 && !factor.exceeds_int64) {
            // A zero factor makes the true count zero, however large the
            // product before it had grown.
            total = CheckedCount{0, false, false};
        } else {
            std::uint64_t product = 0;
            const bool wrapped = __builtin_mul_overflow(total.wrapped, factor.wrapped, &product);
            const bool was_zero = total.wrapped == 0 && !total.exceeds_int64;
            if (!was_zero) {
                total.exceeds_int64 =
                    total.exceeds_int64 || factor.exceeds_int64 || wrapped || product > kInt64Max;
                total.exceeds_uint64 = total.exceeds_uint64 || factor.exceeds_uint64 || wrapped;
            }
            total.wrapped = product;
        }
        r -= c;
    }
    return total;
}

std::int64_t multinomial_count(std::int32_t n, const std::vector<std::int32_t>& counts) {
    return as_signed(checked_multinomial_count(n, counts).wrapped);
}

double multinomial_count_ld(std::int32_t n, const std::vector<std::int32_t>& counts) {
    return floating_multinomial<double>(n, counts);
}

RecipeDecoding::RecipeDecoding(const ReadyRecipe& recipe)
    : random_pickup(recipe.random_pickup), label_counts(decode_label_counts(recipe)) {
    count = checked_multinomial_count(random_pickup, label_counts);
    if (count.exceeds_int64) count_ld = multinomial_count_ld(random_pickup, label_counts);
    if (count.exceeds_uint64) count_long = floating_multinomial<long double>(random_pickup, label_counts);
}

void unrank_candidate(const RecipeDecoding& decoding, std::int64_t index, const DecodePrefix* prefix,
                      std::vector<std::int32_t>& out, std::vector<std::int64_t>& used) {
    const std::size_t positions = checked_position_count(decoding.random_pickup);
    if (decoding.count.exceeds_int64) {
        // Index from the unsigned value the caller meant: 2^63 and above are
        // ordinary candidates of such a recipe.
        out = decode_candidate_floating(decoding.label_counts, decoding.random_pickup, decoding.count_ld,
                                        static_cast<long double>(static_cast<std::uint64_t>(index)));
        return;
    }
    if (out.size() != positions) out.resize(positions, 0);
    used.assign(decoding.label_counts.size(), 0);

    std::size_t p = 0;
    std::uint64_t ways = decoding.count.wrapped;
    std::uint64_t residual = static_cast<std::uint64_t>(index);
    if (prefix != nullptr && prefix_fits(*prefix, decoding)) {
        const std::size_t k = std::min(prefix->prefix.size(), positions);
        std::copy(prefix->prefix.begin(), prefix->prefix.begin() + static_cast<std::ptrdiff_t>(k),
                  out.begin());
        p = k;
        residual -= static_cast<std::uint64_t>(prefix->offset);
        used = prefix->used_counts;
        ways = static_cast<std::uint64_t>(prefix->ways);
    }
    // An index outside the candidates (0, negative, or beyond the count)
    // chooses nothing: the positions keep what they held.
    if (as_signed(residual) < 1 || residual > ways) return;
    for (; p < positions; ++p) {
        const std::int32_t label = choose_label(decoding.label_counts, used,
                                                static_cast<std::uint64_t>(positions - p), residual, ways);
        if (label >= 0) out[p] = label;
    }
}

void unrank_candidate(const ReadyRecipe& recipe, std::int64_t index, std::vector<std::int32_t>& out) {
    const RecipeDecoding decoding(recipe);
    std::vector<std::int64_t> used;
    unrank_candidate(decoding, index, nullptr, out, used);
}

void unrank_candidate(const ReadyRecipe& recipe, std::int64_t index, const DecodePrefix& prefix,
                      std::vector<std::int32_t>& out) {
    const RecipeDecoding decoding(recipe);
    std::vector<std::int64_t> used;
    unrank_candidate(decoding, index, prefix.valid ? &prefix : nullptr, out, used);
}

std::vector<std::int32_t> decode_candidate_assignment(const ReadyRecipe& recipe, std::uint64_t index) {
    std::vector<std::int32_t> out(checked_position_count(recipe.random_pickup), 0);
    unrank_candidate(recipe, as_signed(index), out);
    return out;
}

std::vector<std::int32_t> decode_candidate_assignment_ld(const ReadyRecipe& recipe, double index) {
    const std::vector<std::int32_t> counts = decode_label_counts(recipe);
    const double count = multinomial_count_ld(recipe.random_pickup, counts);
    checked_position_count(recipe.random_pickup);
    return decode_candidate_floating(counts, recipe.random_pickup, count, static_cast<long double>(index));
}

void decode_proportional_position(const RecipeDecoding& decoding, std::uint64_t position,
                                  std::uint64_t positions, std::vector<std::int32_t>& out) {
    checked_position_count(decoding.random_pickup);
    const long double count = decoding.count_long;
    if (!std::isfinite(count)) throw_count_too_large(decoding.label_counts, decoding.random_pickup);
    const long double spacing = positions == 0 ? 0.0L : count / static_cast<long double>(positions);
    const long double rank = 1.0L + std::floor(static_cast<long double>(position) * spacing);
    out = decode_candidate_floating(decoding.label_counts, decoding.random_pickup, decoding.count_ld,
                                    std::min(rank, count));
}

std::vector<std::string> candidate_labels_from_indices(const std::vector<KindCount>& labels,
                                                       const std::vector<std::int32_t>& indices) {
    std::vector<std::string> out;
    out.reserve(indices.size());
    for (const std::int32_t index : indices) {
        if (index < 0 || static_cast<std::size_t>(index) >= labels.size()) {
            throw std::runtime_error(fill_template(kNotALabel, {std::to_string(index)}));
        }
        out.push_back(labels[static_cast<std::size_t>(index)].kind);
    }
    return out;
}

std::vector<std::string> candidate_labels_from_indices(const ReadyRecipe& recipe,
                                                       const std::vector<std::int32_t>& indices) {
    return candidate_labels_from_indices(build_decode_labels(recipe), indices);
}

std::vector<std::string> decode_candidate_labels(const ReadyRecipe& recipe, std::uint64_t index) {
    return candidate_labels_from_indices(recipe, decode_candidate_assignment(recipe, index));
}

std::vector<std::string> decode_first_candidate_labels(const ReadyRecipe& recipe) {
    return decode_candidate_labels(recipe, 1);
}

DecodePrefix compute_decode_prefix(const ReadyRecipe& recipe, std::uint64_t first, std::uint64_t last) {
    if (first == 0 || last == 0 || last < first) return DecodePrefix{};
    const std::vector<std::int32_t> first_labels = decode_candidate_assignment(recipe, first);
    const std::vector<std::int32_t> last_labels = decode_candidate_assignment(recipe, last);
    std::size_t shared = 0;
    while (shared < first_labels.size() && first_labels[shared] == last_labels[shared]) ++shared;
    if (shared == 0) return DecodePrefix{};

    const RecipeDecoding decoding(recipe);
    // A window reaching past the last candidate has no common walk: its
    // indices beyond the count decode to nothing, with or without a prefix.
    if (decoding.count.exceeds_int64 || last > decoding.count.wrapped) return DecodePrefix{};

    DecodePrefix prefix;
    prefix.used_counts.assign(decoding.label_counts.size(), 0);
    std::uint64_t residual = first;
    std::uint64_t ways = decoding.count.wrapped;
    const std::int64_t positions = decoding.random_pickup;
    for (std::size_t p = 0; p < shared; ++p) {
        const std::int32_t label = choose_label(decoding.label_counts, prefix.used_counts,
                                                static_cast<std::uint64_t>(positions) - p, residual, ways);
        if (label < 0) return DecodePrefix{};
        prefix.prefix.push_back(label);
    }
    prefix.valid = true;
    prefix.ways = static_cast<std::int64_t>(ways);
    prefix.remaining = positions - static_cast<std::int64_t>(shared);
    prefix.offset = static_cast<std::int64_t>(first - residual);
    return prefix;
}

}  // namespace tav
