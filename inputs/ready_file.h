// Text of the ready file: the job description that an outside search program reads.
#pragma once

#include <cstdint>
#include <string>

#include "records.h"

namespace tav {

struct ReadyFileOptions {
    std::int32_t target_cpu_time_sec = 600;
    std::int64_t running_index_delta = 0;  // 0: the negative CPU time is written
    std::int32_t chop_level = 8;           // independent of the model's chop level
    std::int32_t verbose = 0;
    std::int32_t create_recipe_strict_mode = 0;
    std::int32_t print_stablest_unstablest = 1;
    std::int32_t running_index_monitor = 10000;
    std::int32_t swap = 1;
    std::int32_t max_swap = 100;
    std::string restart_recipe_filename = "none";
    std::int32_t n_energy_table_line = 1;
    std::string energy_table_default_line = "-1000000000000000000000000000 0 X";
    std::string output_prefix_suffix = "_001";
};

std::string write_ready_file_text(const ReadyModel& model, const ReadyFileOptions& options);

// name, then x, y, z in fixed notation with 10 decimals, separated by spaces.
std::string format_named_vector_line(const std::string& name, const Vec3& v);

// One recipe line, without its newline.
void write_recipe_line(std::string& text, const ReadyRecipe& recipe);

}  // namespace tav
