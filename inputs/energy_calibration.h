// Choice of the Ewald range factor of a freshly prepared ready model, with the
// energy lines that report it.
#pragma once

#include <string>
#include <vector>

#include "ewald.h"
#include "guide_records.h"
#include "records.h"

namespace tav {

struct GuideEnergyReport {
    EwaldEnergy energy;  // its rg_find_factor is the chosen factor
    std::vector<std::string> lines;
};

// The search raises the factor until the total repeats bit for bit. It gives
// up with a runtime error when a total is not a number (such a total never
// repeats) or when the factor passes kMaxCalibrationFactor.
inline constexpr std::int32_t kMaxCalibrationFactor = 1000;
inline constexpr const char* kGuideCancelledMessage = "guide cancelled";

GuideEnergyReport evaluate_guide_energy(const ReadyModel& model, const GuideOptions& options);

}  // namespace tav
