/*
 * Chooses the Ewald range factor for a ready model and builds the report lines. The options are
 * checked in a fixed order: skip evaluation entirely, use a fixed factor, compute at factor 1
 * only, or otherwise search upward from factor 1 until two consecutive totals are bit-equal. The
 * search keeps the lower factor of that pair. Every Ewald call shares one throttled poll that
 * throws kGuideCancelledMessage.
 */
#include "energy_calibration.h"

#include <cmath>
#include <stdexcept>

#include "interrupt_throttle.h"
#include "number_text.h"

namespace tav {

namespace {

constexpr const char* kWriteOnlyText = ": total_e= skipped *write_only";
constexpr const char* kFixedSuffix = " *fixed";
constexpr const char* kSkippedSuffix = " *skipped";
constexpr const char* kChosenSuffix = " *";
constexpr const char* kNotANumber =
    "rg_find_factor calibration failed: the Ewald total energy is not a number at RGFindFactor= {} (a cell of zero volume, or a coordinate or charge that is not finite), so no factor can be chosen";
constexpr const char* kNoRepeat =
    "rg_find_factor calibration failed: the Ewald total energy still changes at RGFindFactor= {}";

[[noreturn]] void fail_not_a_number(std::int32_t factor) {
    throw std::runtime_error(fill_template(kNotANumber, {std::to_string(factor)}));
}

[[noreturn]] void fail_no_repeat() {
    throw std::runtime_error(fill_template(kNoRepeat, {std::to_string(kMaxCalibrationFactor)}));
}

// Only the search uses this check. A NaN total never equals the previous one, so without it the
// search would run to the limit and report the wrong failure.
EwaldEnergy evaluate(const ReadyModel& model, std::int32_t factor, double chop_level, const EwaldPoll& poll) {
    EwaldEnergy energy = compute_ewald_energy(model, factor, chop_level, poll);
    if (std::isnan(energy.total)) fail_not_a_number(factor);
    return energy;
}

}  // namespace

GuideEnergyReport evaluate_guide_energy(const ReadyModel& model, const GuideOptions& options) {
    GuideEnergyReport report;
    const double chop_level = options.chop_level;
    const std::uint64_t n_sites = supercell_site_count(model);
    // Each factor's sum runs longer than the last: the check reaches inside them.
    InterruptThrottle throttle(options.cancel_check);
    // The poll captures the local throttle by reference, so it is valid only during this call.
    const EwaldPoll poll = [&throttle] {
        if (throttle.stop_requested()) throw std::runtime_error(kGuideCancelledMessage);
    };
    const auto line = [n_sites](const EwaldEnergy& e, const char* suffix) {
        return format_energy_line(e.rg_find_factor, e.total, n_sites, suffix);
    };

    if (options.skip_ewald_evaluation) {
        // A fixed factor below 1 is recorded as 1, and no energy is computed.
        const std::int32_t factor = options.fixed_rg_find_factor >= 1 ? options.fixed_rg_find_factor : 1;
        report.energy = EwaldEnergy{};
        report.energy.rg_find_factor = factor;
        report.lines.push_back(kRgFindFactorLabel + std::to_string(factor) + kWriteOnlyText);
        return report;
    }
    if (options.fixed_rg_find_factor >= 1) {
        report.energy = compute_ewald_energy(model, options.fixed_rg_find_factor, chop_level, poll);
        report.lines.push_back(line(report.energy, kFixedSuffix));
        return report;
    }
    if (options.skip_rg_optimization) {
        report.energy = compute_ewald_energy(model, 1, chop_level, poll);
        report.lines.push_back(line(report.energy, kSkippedSuffix));
        return report;
    }

    EwaldEnergy previous = evaluate(model, 1, chop_level, poll);
    report.lines.push_back(line(previous, ""));
    // Example: totals A, B, B at factors 1, 2, 3. At factor 3 the total repeats, the factor-2 line
    // gets the " *" mark, and factor 2 is the chosen factor.
    for (std::int32_t factor = 2;; ++factor) {
        // Factors 1 to kMaxCalibrationFactor are all evaluated before this fails.
        if (factor > kMaxCalibrationFactor) fail_no_repeat();
        const EwaldEnergy current = evaluate(model, factor, chop_level, poll);
        report.lines.push_back(line(current, ""));
        if (current.total == previous.total) {
            // The second-to-last line belongs to factor - 1, the chosen factor.
            report.lines[report.lines.size() - 2] += kChosenSuffix;
            // The chosen factor's energy is evaluated again here, without the NaN check.
            report.energy = compute_ewald_energy(model, factor - 1, chop_level, poll);
            return report;
        }
        previous = current;
    }
}

}  // namespace tav
