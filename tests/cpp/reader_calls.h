// Runs one text reader on a file and judges how it ended: a complete record,
// or one of the exceptions with which a bad file may end a read. Shared by the
// fuzz targets and the mutation smoke test, so both hold the readers to the
// same rule.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

#include "guider_file.h"
#include "monte_carlo_spec.h"
#include "poscar.h"
#include "wyc_file.h"

namespace tav_fuzz {

enum class Reader { kGuider, kPoscar, kWyc, kMonteCarloSpec };

struct ReaderName {
    Reader reader;
    const char* name;  // also the folder of its seed corpus and its dictionary
};

inline constexpr std::array<ReaderName, 4> kReaders = {{
    {Reader::kGuider, "guider"},
    {Reader::kPoscar, "poscar"},
    {Reader::kWyc, "wyc"},
    {Reader::kMonteCarloSpec, "monte_carlo_spec"},
}};

inline const char* reader_name(Reader reader) {
    for (const ReaderName& r : kReaders) {
        if (r.reader == reader) return r.name;
    }
    return "?";
}

enum class Ending { kResult, kInvalidArgument, kOutOfRange, kRuntimeError, kLengthError };
inline constexpr std::size_t kEndingCount = 5;

struct Verdict {
    Ending ending = Ending::kResult;
    std::string fault;  // empty when the ending is one a bad file may have
};

namespace detail {

// How a reader's runtime-error text may look: exactly the text, the text and
// then the path, or the text and then anything (a value from the file).
enum class Form { kExact, kThenPath, kThenAnything };

struct Message {
    const char* text;
    Form form;
};

constexpr Message kGuiderMessages[] = {
    {"Malformed Target line", Form::kExact},
    {"Malformed guider recipe line", Form::kExact},
    {"Missing Target block in guider text file: ", Form::kThenPath},
    {"Missing NTargetSites in guider text file: ", Form::kThenPath},
    {"Missing InputFilename/Recipe block in guider text file: ", Form::kThenPath},
};

constexpr Message kPoscarMessages[] = {
    {"POSCAR is too short: ", Form::kThenPath},
    {"POSCAR scale line is empty: ", Form::kThenPath},
    {"POSCAR scale is zero: ", Form::kThenPath},
    {"POSCAR scale factors ", Form::kThenAnything},
    {"POSCAR scale factor ", Form::kThenAnything},
    {"POSCAR negative scale ", Form::kThenAnything},
    {"POSCAR vec_a must have at least 3 numeric values", Form::kExact},
    {"POSCAR vec_b must have at least 3 numeric values", Form::kExact},
    {"POSCAR vec_c must have at least 3 numeric values", Form::kExact},
    {"Species/count mismatch in POSCAR: ", Form::kThenPath},
    {"POSCAR ended after Selective dynamics line: ", Form::kThenPath},
    {"Unknown coordinate mode in POSCAR: ", Form::kThenAnything},
    {"POSCAR has fewer coordinate lines than expected: ", Form::kThenPath},
    {"Malformed coordinate line in POSCAR: ", Form::kThenPath},
};

// The entry messages carry the entry's place before " in: " and the path.
constexpr Message kWycMessages[] = {
    {"Malformed wyc header in: ", Form::kThenPath},
    {"Missing label for wyc entry ", Form::kThenPath},
    {"Missing matrix value for wyc entry ", Form::kThenPath},
};

constexpr Message kMonteCarloSpecMessages[] = {
    {"Malformed NAddKind line in ", Form::kThenPath},
    {"Missing add-sites Monte Carlo scalar fields in ", Form::kThenPath},
    {"Malformed AddMeshes line in ", Form::kThenPath},
    {"Malformed MinDistanceBetweenAddedSites line in ", Form::kThenPath},
    {"Malformed NMonteCarlo line in ", Form::kThenPath},
    {"Malformed MonteCarloMonitorIndex line in ", Form::kThenPath},
    {"Malformed ADDEDKIND line in ", Form::kThenPath},
    {"Malformed NEIGHBORKIND payload in ", Form::kThenPath},
    {"ADDEDKIND count does not match NAddKind in ", Form::kThenPath},
};

template <std::size_t N>
bool matches_one(const Message (&messages)[N], std::string_view what, std::string_view path) {
    for (const Message& m : messages) {
        const std::string_view text = m.text;
        if (what.substr(0, text.size()) != text) continue;
        switch (m.form) {
            case Form::kExact:
                if (what.size() == text.size()) return true;
                break;
            case Form::kThenPath:
                if (what.size() >= text.size() + path.size() &&
                    what.substr(what.size() - path.size()) == path) {
                    return true;
                }
                break;
            case Form::kThenAnything:
                return true;
        }
    }
    return false;
}

inline bool is_reader_message(Reader reader, std::string_view what, std::string_view path) {
    switch (reader) {
        case Reader::kGuider:
            return matches_one(kGuiderMessages, what, path);
        case Reader::kPoscar:
            return matches_one(kPoscarMessages, what, path);
        case Reader::kWyc:
            return matches_one(kWycMessages, what, path);
        case Reader::kMonteCarloSpec:
            return matches_one(kMonteCarloSpecMessages, what, path);
    }
    return false;
}

// The wyc reader extracts numbers from a stream and reports a bad one as a
// missing value; the other readers use the standard conversions.
inline bool uses_standard_conversions(Reader reader) { return reader != Reader::kWyc; }

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// What a complete record must hold; a record that breaks it is a half result.
inline std::string check_guider(const tav::GuiderTextFile& file) {
    if (file.target_fractions.empty()) return "record without target fractions";
    if (file.n_target_sites == 0) return "record with n_target_sites 0";
    if (file.recipe_lines.empty()) return "record without recipe lines";
    return {};
}

inline std::string check_poscar(const tav::Structure& structure) {
    for (const tav::Site& site : structure.sites) {
        if (site.kind.empty()) return "site without a kind";
    }
    return {};
}

inline std::string check_wyc(const tav::WycFile& file, const std::string& path) {
    const std::size_t declared = file.declared_n_wyc > 0 ? static_cast<std::size_t>(file.declared_n_wyc) : 0;
    if (file.entries.size() != declared) return "entry count differs from the declared count";
    // The symmetry model is the same file read again; it must list the same
    // operations.
    const tav::SymmetryModel model = tav::parse_wyc_file_to_symmetry_model(path, 7);
    if (model.space_group != 7 || model.from_spglib) return "symmetry model fields altered";
    if (model.wyc_operations.size() != file.entries.size()) return "symmetry model lost entries";
    for (std::size_t i = 0; i < file.entries.size(); ++i) {
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 4; ++c) {
                if (!same_bits(model.wyc_operations[i].matrix[r][c], file.entries[i].matrix.matrix[r][c])) {
                    return "symmetry model operation differs from the file entry";
                }
            }
        }
    }
    return {};
}

inline std::string check_monte_carlo_spec(const tav::AddSitesMonteCarloSpecFile& spec) {
    if (!spec.present && (spec.n_add_kind != 0 || !spec.added_kinds.empty())) {
        return "values without a NAddKind line";
    }
    const std::size_t expected = spec.n_add_kind > 0 ? static_cast<std::size_t>(spec.n_add_kind) : 0;
    if (spec.added_kinds.size() != expected) return "added kinds differ from NAddKind";
    return {};
}

inline std::string run(Reader reader, const std::string& path) {
    switch (reader) {
        case Reader::kGuider:
            return check_guider(tav::parse_guider_text_file(path));
        case Reader::kPoscar:
            return check_poscar(tav::read_poscar_file(path));
        case Reader::kWyc:
            return check_wyc(tav::parse_wyc_file(path), path);
        case Reader::kMonteCarloSpec:
            return check_monte_carlo_spec(tav::parse_add_sites_monte_carlo_spec(path));
    }
    return "unknown reader";
}

inline Verdict conversion_error(Reader reader, Ending ending, std::string_view what, const char* integer_text,
                                const char* real_text) {
    Verdict v{ending, {}};
    if (!uses_standard_conversions(reader)) {
        v.fault = "conversion error from a reader without conversions: " + std::string(what);
    } else if (what != integer_text && what != real_text) {
        v.fault = "conversion error with an unexpected text: " + std::string(what);
    }
    return v;
}

}  // namespace detail

// Reads the file at `path` with `reader`. The verdict's fault names anything
// that is not a complete record or a documented error: another exception
// type, an unexpected text, or a record that breaks its own invariants.
// Crashes, sanitizer reports and hangs are left for the caller's process to see.
inline Verdict judge_reader(Reader reader, const std::string& path) {
    try {
        std::string broken = detail::run(reader, path);
        if (!broken.empty()) return Verdict{Ending::kResult, "half result: " + broken};
        return Verdict{};
    } catch (const std::invalid_argument& e) {
        return detail::conversion_error(reader, Ending::kInvalidArgument, e.what(), "invalid stoi argument",
                                        "invalid stold argument");
    } catch (const std::out_of_range& e) {
        return detail::conversion_error(reader, Ending::kOutOfRange, e.what(), "stoi argument out of range",
                                        "stold argument out of range");
    } catch (const std::length_error&) {
        return Verdict{Ending::kLengthError, {}};
    } catch (const std::runtime_error& e) {
        Verdict v{Ending::kRuntimeError, {}};
        if (typeid(e) != typeid(std::runtime_error)) {
            v.fault = std::string("runtime error of type ") + typeid(e).name() + ": " + e.what();
        } else if (!detail::is_reader_message(reader, e.what(), path)) {
            v.fault = std::string("runtime error with an unexpected text: ") + e.what();
        }
        return v;
    } catch (const std::exception& e) {
        return Verdict{Ending::kResult,
                       std::string("undocumented exception ") + typeid(e).name() + ": " + e.what()};
    } catch (...) {
        return Verdict{Ending::kResult, "exception of a non-standard type"};
    }
}

// Replaces the file at `path` with the bytes given; false when it cannot.
inline bool write_input_file(const std::string& path, const void* data, std::size_t size) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    const bool written = size == 0 || std::fwrite(data, 1, size, out) == size;
    return std::fclose(out) == 0 && written;
}

}  // namespace tav_fuzz
