/*
 * Reads the solve options, runtime and input from Python dicts, and writes progress events,
 * snapshots, window evaluations and the whole solve result back as dicts. Readers start from
 * default-constructed records and overwrite a field only where read_optional finds its key. The
 * order of the reads therefore decides which derived defaults see which values. Writers build
 * nested dicts through the structure, search, reduction and energy-table converters. A progress
 * callback given from Python is checked for callability and then wrapped into a C++ hook.
 */
#include "convert_solve.h"

#include <pybind11/stl.h>

#include <stdexcept>
#include <utility>

#include "convert_reduction.h"
#include "convert_search.h"
#include "convert_search_records.h"
#include "convert_structures.h"
#include "dict_access.h"
#include "hooks.h"

namespace tav::python {

namespace {

// Named because each key is looked up more than once: the stride and the delta in the stride rule,
// and the callback in its presence test and its read.
constexpr const char* kStrideKey = "local_enumeration_stride";
constexpr const char* kRunningIndexDeltaKey = "running_index_delta";
constexpr const char* kProgressCallbackKey = "progress_callback";

py::dict summary_to_dict(const SolveSummary& summary) {
    py::dict d;
    d["global_e_min"] = summary.global_e_min;
    d["global_e_max"] = summary.global_e_max;
    d["total_cpu_time"] = summary.total_cpu_time;
    d["global_count_total"] = summary.global_count_total;
    return d;
}

// snapshot_to_dict is declared in the header, so this helper can call it before its definition
// below.
py::dict window_entry_to_dict(const WindowEvaluationEntry& entry) {
    py::dict d;
    d["candidate_index"] = entry.candidate_index;
    d["energy"] = entry.energy;
    d["candidate_indices"] = entry.candidate_indices;
    d["candidate_labels"] = entry.candidate_labels;
    d["snapshot"] = snapshot_to_dict(entry.snapshot);
    return d;
}

py::dict loop_to_dict(const LocalEnumerationLoop& loop) {
    py::dict d;
    d["initial_offset"] = loop.initial_offset;
    d["chunk_limit"] = loop.chunk_limit;
    d["max_chunks"] = loop.max_chunks;
    d["exhaust_all"] = loop.exhaust_all;
    d["processed_chunks"] = loop.processed_chunks;
    d["processed_candidates"] = loop.processed_candidates;
    d["next_offset"] = loop.next_offset;
    d["has_more"] = loop.has_more;
    return d;
}

}  // namespace

// Unknown keys are ignored, and each field keeps its default unless its key is read.
SolveOptions solve_options_from_dict(const py::dict& d) {
    SolveOptions o;
    read_optional(d, "verbose", o.verbose);
    read_optional(d, "create_recipe_strict_mode", o.create_recipe_strict_mode);
    read_optional(d, "print_stablest_unstablest", o.print_stablest_unstablest);
    read_optional(d, kRunningIndexDeltaKey, o.running_index_delta);
    read_optional(d, "running_index_monitor", o.running_index_monitor);
    read_optional(d, "local_enumeration_offset", o.local_enumeration_offset);
    read_optional(d, "local_enumeration_limit", o.local_enumeration_limit);
    read_optional(d, "local_enumeration_max_chunks", o.local_enumeration_max_chunks);
    // A time budget walks with stride 1; otherwise a running index delta
    // given alone doubles as the stride.
    o.local_enumeration_stride = 1;
    // Examples: a delta of 4 with no stride key gives stride 4. A delta of 4 with stride 2 keeps
    // 2. A delta of 4 with a stride key of 1 keeps 1, because the key was given. A delta of 1 or 0
    // leaves 1. A negative delta skips the stride key entirely, so the stride stays 1 even when
    // the key is given.
    if (o.running_index_delta >= 0) {
        // Tested before the read, since afterwards an explicit 1 and the default 1 look the same.
        const bool stride_given = has_key(d, kStrideKey);
        read_optional(d, kStrideKey, o.local_enumeration_stride);
        // The has_key test on the delta key rules out a delta that came only from the record's
        // default.
        if (o.running_index_delta > 1 && !stride_given && has_key(d, kRunningIndexDeltaKey) &&
            o.local_enumeration_stride == 1) {
            o.local_enumeration_stride = static_cast<std::uint64_t>(o.running_index_delta);
        }
    }
    read_optional(d, "enumeration_exhaust_all", o.enumeration_exhaust_all);
    read_optional(d, "enumeration_save_memory", o.enumeration_save_memory);
    read_optional(d, "mpi_adaptive_stride_sync", o.mpi_adaptive_stride_sync);
    read_optional(d, "mpi_dynamic_chunking", o.mpi_dynamic_chunking);
    read_optional(d, "mpi_chunk_min", o.mpi_chunk_min);
    read_optional(d, "mpi_chunk_max", o.mpi_chunk_max);
    read_optional(d, "mpi_scheduler_heartbeat", o.mpi_scheduler_heartbeat);
    read_optional(d, "adaptive_stride_override_9", o.adaptive_stride_override_9);
    read_optional(d, "adaptive_stride_override_19", o.adaptive_stride_override_19);
    read_optional(d, "adaptive_stride_scale_secondary", o.adaptive_stride_scale_secondary);
    read_optional(d, "swap", o.swap);
    read_optional(d, "max_swap", o.max_swap);
    // Set after `swap` is read: swap_loop_enabled follows the swap switch unless its own key, read
    // next, overrides it.
    o.swap_loop_enabled = o.swap;
    read_optional(d, "swap_loop_enabled", o.swap_loop_enabled);
    read_optional(d, "swap_loop_mode", o.swap_loop_mode);
    read_optional(d, "swap_loop_seed_source", o.swap_loop_seed_source);
    // Each listed site goes through site_from_dict, so a site missing its kind or a coordinate
    // raises.
    o.swap_loop_starting_sites = read_optional_list(d, "swap_loop_starting_sites", site_from_dict);
    read_optional(d, "progress_include_best_structure", o.progress_include_best_structure);
    read_optional(d, "restart_recipe_filename", o.restart_recipe_filename);
    // A None callback leaves the option's default hook in place. Any other non-callable value
    // raises runtime_error with kProgressCallbackNotCallable before a hook is built.
    if (has_key(d, kProgressCallbackKey)) {
        py::object callback = item(d, kProgressCallbackKey);
        if (!callback.is_none()) {
            if (!PyCallable_Check(callback.ptr())) throw std::runtime_error(kProgressCallbackNotCallable);
            o.progress_callback = make_python_progress_callback(std::move(callback));
        }
    }
    return o;
}

RuntimeConfig runtime_from_dict(const py::dict& d) {
    RuntimeConfig runtime;
    read_optional(d, "use_mpi", runtime.use_mpi);
    read_optional(d, "world_size", runtime.world_size);
    read_optional(d, "rank", runtime.rank);
    return runtime;
}

// `ready` is read first, so a missing or malformed model fails before options or runtime are read;
// those two are replaced only when their keys exist.
SolveInput solve_input_from_dict(const py::dict& d) {
    SolveInput input;
    input.ready = ready_model_from_dict(record(d, "ready"));
    if (has_key(d, "options")) input.options = solve_options_from_dict(record(d, "options"));
    if (has_key(d, "runtime")) input.runtime = runtime_from_dict(record(d, "runtime"));
    return input;
}

py::dict progress_event_to_dict(const SolveProgressEvent& event) {
    py::dict d;
    d["stage"] = event.stage;
    d["rank"] = event.rank;
    d["world_size"] = event.world_size;
    d["processed_chunks"] = event.processed_chunks;
    d["processed_candidates"] = event.processed_candidates;
    d["next_offset"] = event.next_offset;
    d["available_count"] = event.available_count;
    d["has_more"] = event.has_more;
    d["local_e_min"] = event.local_e_min;
    d["local_e_max"] = event.local_e_max;
    d["monitoring_index"] = event.monitoring_index;
    d["adaptive_stride"] = event.adaptive_stride;
    d["active_stride"] = event.active_stride;
    d["secondary_recipe_index"] = event.secondary_recipe_index;
    d["secondary_index"] = event.secondary_index;
    d["secondary_jobsize"] = event.secondary_jobsize;
    d["elapsed_sec"] = event.elapsed_sec;
    // best_structure is always written, even when best_structure_present is false, so readers must
    // check the flag before using it.
    d["best_structure"] = structure_to_dict(event.best_structure);
    d["best_structure_present"] = event.best_structure_present;
    return d;
}

py::dict snapshot_to_dict(const Snapshot& snapshot) {
    py::dict d;
    d["structure"] = structure_to_dict(snapshot.structure);
    d["energy"] = snapshot.energy;
    d["label"] = snapshot.label;
    return d;
}

py::dict window_evaluation_to_dict(const WindowEvaluation& evaluation) {
    py::dict d;
    d["recipe_index"] = evaluation.recipe_index;
    d["local_e_min"] = evaluation.local_e_min;
    d["local_e_max"] = evaluation.local_e_max;
    d["local_best_candidate_index"] = evaluation.local_best_candidate_index;
    d["local_worst_candidate_index"] = evaluation.local_worst_candidate_index;
    d["local_count_total"] = evaluation.local_count_total;
    py::list entries;
    for (const WindowEvaluationEntry& entry : evaluation.entries) entries.append(window_entry_to_dict(entry));
    d["entries"] = entries;
    return d;
}

// Every part is written unconditionally through its converter; messages passes through pybind11's
// caster as it stands.
py::dict solve_result_to_dict(const SolveResult& result) {
    py::dict d;
    d["summary"] = summary_to_dict(result.summary);
    d["energy_table"] = energy_table_to_dict(result.energy_table);
    d["search_space"] = search_space_to_dict(result.search_space);
    d["window_evaluation"] = window_evaluation_to_dict(result.window_evaluation);
    d["local_enumeration_loop"] = loop_to_dict(result.local_enumeration_loop);
    d["local_reduction"] = local_reduction_to_dict(result.local_reduction);
    d["best"] = snapshot_to_dict(result.best);
    d["worst"] = snapshot_to_dict(result.worst);
    d["messages"] = result.messages;
    return d;
}

}  // namespace tav::python
