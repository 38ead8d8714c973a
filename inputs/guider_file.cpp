/*
 * Reads a guider text file into a GuiderTextFile by walking its lines once. Blank lines are
 * skipped, and Target, NumberFixedAt and NTargetSites lines are parsed in place. A line starting
 * with "====" opens a section that runs to its STOP line and is handed out by its header. Any
 * other line becomes a known key field or an unknown line. After the walk, the scalar fields are
 * turned into GuideOptions, and std::runtime_error is thrown if the target, the site count or the
 * recipe lines are missing.
 */
#include "guider_file.h"

#include <array>
#include <stdexcept>
#include <string_view>

#include "text_lines.h"

namespace tav {

namespace {

constexpr const char* kOpenFailure = "Could not open guider text file: ";
constexpr const char* kMalformedTarget = "Malformed Target line";
constexpr const char* kMalformedRecipeLine = "Malformed guider recipe line";
constexpr const char* kMissingTarget = "Missing Target block in guider text file: ";
constexpr const char* kMissingTargetSites = "Missing NTargetSites in guider text file: ";
constexpr const char* kMissingRecipes = "Missing InputFilename/Recipe block in guider text file: ";

constexpr std::string_view kTargetKey = "Target";
constexpr std::string_view kNumberFixedAtKey = "NumberFixedAt";
constexpr std::string_view kTargetSitesKey = "NTargetSites";
constexpr std::string_view kSectionMark = "====";
constexpr std::string_view kSectionEnd = "STOP";
constexpr std::string_view kIonListHeader = "====IonList====";
constexpr std::string_view kRecipeListHeader = "====InputFilename_Prefix_SapceGroup_Recipe_List====";
constexpr std::string_view kTavHeaderPrefix = "=====SH_Header_forTAV";
constexpr std::string_view kVaspHeaderPrefix = "=====SH_Header_forVASP";
constexpr std::string_view kDeclaredRecipeCount = "NRecipe=";

// The first nine feed the guide options; the rest are carried for the driver.
constexpr std::array<std::string_view, 23> kKnownKeys = {
    "NRandomSeeds",
    "ShellWidth",
    "WYCIdentityLength",
    "ABCWeights",
    "ChopLevel",
    "TargetCPUTimeInSec",
    "StrictNoAddedSites",
    "SkipRGOptimization",
    "SkipEwaldEvaluation",
    "OutputFilename",
    "SHJobnameCommand",
    "WhichTAV",
    "WhichPelmar",
    "WhichVASP",
    "QSubCommand(ForChain)",
    "ChainCommand(WorksForAFTERANY_Only)",
    "MPIcommand",
    "VASPTransfer(Yes1No0)",
    "VASPNPAR",
    "VASPOutputDirectory",
    "VASPPseudoDir",
    "VASPMLFF(Yes1No0)",
    "VASPGGA",
};

// substr clamps to the text's length, so a text shorter than the prefix gives a shorter piece that
// cannot compare equal.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The white-space class of the recipe patterns (\s of the classic locale).
bool is_pattern_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_known_key(std::string_view key) {
    for (std::string_view known : kKnownKeys) {
        if (key == known) return true;
    }
    return false;
}

// Any other spelling, such as "yes", "2" or "tRUE", reads as false.
bool is_true_word(const std::string& value) {
    return value == "1" || value == "true" || value == "TRUE" || value == "True";
}

// The patterns
//   \(\s*([A-Za-z0-9_]+)\s*->\s*([A-Za-z0-9_\s]+?)\s*\)      and
//   NRecipe=\s*([0-9]+)
// are matched by direct scans with the leftmost-first results of the
// ECMAScript grammar. A backtracking regex engine recurses once per character
// and overflows the stack on long lines; these scans are linear and flat.

// One substitution group starting at the parenthesis `open`. On a match sets
// `end` past the closing parenthesis and fills the two captures.
bool match_substitution(std::string_view r, std::size_t open, std::size_t& end, std::string_view& from_kind,
                        std::string_view& targets) {
    const std::size_t n = r.size();
    // The caller passes the index of a '(' character, so scanning starts just past it.
    std::size_t i = open + 1;
    while (i < n && is_pattern_space(r[i])) ++i;
    const std::size_t name_begin = i;
    while (i < n && is_name_char(r[i])) ++i;
    // The first group needs at least one name character; "( -> Ba)" fails here.
    if (i == name_begin) return false;
    from_kind = r.substr(name_begin, i - name_begin);
    while (i < n && is_pattern_space(r[i])) ++i;
    // The arrow must follow the name after optional white space only; "(Sr Ba->Ca)" fails because
    // 'B' stands where '-' is needed.
    if (i + 1 >= n || r[i] != '-' || r[i + 1] != '>') return false;
    i += 2;
    // Neither ')' nor any other character outside the class can stand inside
    // the second group, so the group ends at the first character outside it.
    const std::size_t region_begin = i;
    std::size_t close = i;
    while (close < n && (is_name_char(r[close]) || is_pattern_space(r[close]))) ++close;
    // The group must be closed by ')' and be non-empty; "(Sr->)" fails, and so does "(Sr->Ba,Ca)",
    // because ',' ends the class before any ')'.
    if (close >= n || r[close] != ')' || close == region_begin) return false;
    std::size_t first = region_begin;
    while (first < close && is_pattern_space(r[first])) ++first;
    if (first == close) {
        // Only white space: the lazy group must still take one character, the
        // last one, which the greedy leading white space gives back.
        targets = r.substr(close - 1, 1);
    } else {
        // Trims trailing white space; the loop stops at the latest at `first`, which holds a
        // non-space. For example, "( Sr -> Ba  Ca )" gives from_kind "Sr" and targets "Ba  Ca".
        std::size_t last = close;
        while (is_pattern_space(r[last - 1])) --last;
        targets = r.substr(first, last - first);
    }
    end = close + 1;
    return true;
}

// The digits of the first "NRecipe=" that is followed by optional white space
// and at least one digit; empty when there is none.
std::string_view find_declared_recipe_count(std::string_view r) {
    std::size_t at = r.find(kDeclaredRecipeCount);
    while (at != std::string_view::npos) {
        std::size_t i = at + kDeclaredRecipeCount.size();
        while (i < r.size() && is_pattern_space(r[i])) ++i;
        const std::size_t digits_begin = i;
        while (i < r.size() && r[i] >= '0' && r[i] <= '9') ++i;
        if (i > digits_begin) return r.substr(digits_begin, i - digits_begin);
        // The search resumes one past this occurrence, so "NRecipe=x NRecipe= 3" yields "3".
        at = r.find(kDeclaredRecipeCount, at + 1);
    }
    return {};
}

// Walks a section from the line after its header; returns the index of the
// line after its "STOP" (or the end of the file).
std::size_t read_section(const std::vector<std::string>& lines, std::size_t header_index,
                         GuiderSection& section) {
    std::size_t i = header_index + 1;
    for (; i < lines.size(); ++i) {
        // The STOP line is matched after trimming and is not stored; the header line is not stored
        // in `lines` either.
        if (trim(lines[i]) == kSectionEnd) return i + 1;
        section.lines.push_back(lines[i]);
    }
    // With no STOP, the section takes the rest of the file and the returned index equals
    // lines.size(), which ends the caller's loop.
    return i;
}

void take_section(GuiderTextFile& file, GuiderSection section) {
    const std::string& header = section.header;
    // The ion and recipe headers must match the trimmed line exactly, while the shell headers
    // match by prefix. Any other header is only kept in `sections`.
    if (header == kIonListHeader) {
        file.ion_list = parse_ion_list_section(section.lines);
    } else if (header == kRecipeListHeader) {
        for (const std::string& line : section.lines) {
            const std::string r = trim(line);
            // Blank lines inside the recipe list are skipped; a malformed line throws from
            // parse_guider_recipe_line.
            if (!r.empty()) file.recipe_lines.push_back(parse_guider_recipe_line(r));
        }
    } else if (starts_with(header, kTavHeaderPrefix)) {
        // A later section of the same kind replaces the lines of an earlier one.
        file.sh_header_for_tav = section.lines;
    } else if (starts_with(header, kVaspHeaderPrefix)) {
        file.sh_header_for_vasp = section.lines;
    }
    // The move comes last because `header` refers into the section.
    file.sections.push_back(std::move(section));
}

void take_key_line(GuiderTextFile& file, const std::string& t) {
    const std::vector<std::string> tokens = split_whitespace(t);
    if (tokens.empty()) return;
    const std::string& key = tokens.front();
    // An unrecognised first token keeps the whole trimmed line, so it can be reported or passed
    // on.
    if (!is_known_key(key)) {
        file.unknown_lines.push_back(t);
        return;
    }
    // The key is the first token; leading vertical tabs or form feeds, which
    // trimming keeps, may stand before it.
    const std::size_t key_end = t.find(key) + key.size();
    // The value is the trimmed rest of the line after the key; "ABCWeights 2 2 1" stores "2 2 1".
    add_scalar_field(file, key, trim(std::string_view(t).substr(key_end)));
}

}  // namespace

std::vector<std::string> read_guider_lines(const std::string& path) {
    return read_text_lines(path, kOpenFailure, true);
}

void add_scalar_field(GuiderTextFile& file, const std::string& key, const std::string& value) {
    // Repeated keys are appended, not replaced; parse_guider_options applies them in order, so the
    // last one wins.
    file.scalar_fields.push_back(ScalarField{key, value});
}

std::vector<KindFraction> parse_target_line(const std::string& line) {
    const std::vector<std::string> tokens = split_whitespace(line);
    // The tokens are a keyword followed by kind/fraction pairs, so the count must be odd and at
    // least 3. "Target Ba 0.5 Sr 0.5" has five tokens and gives two fractions; the first token is
    // not checked.
    if (tokens.size() < 3 || tokens.size() % 2 == 0) throw std::runtime_error(kMalformedTarget);
    std::vector<KindFraction> fractions;
    fractions.reserve(tokens.size() / 2);
    for (std::size_t i = 1; i + 1 < tokens.size(); i += 2) {
        fractions.push_back(KindFraction{tokens[i], parse_real(tokens[i + 1])});
    }
    return fractions;
}

std::vector<KindOxidation> parse_ion_list_section(const std::vector<std::string>& lines) {
    std::vector<KindOxidation> ions;
    for (const std::string& line : lines) {
        const std::vector<std::string> tokens = split_whitespace(line);
        // Lines with fewer than two tokens are skipped, and tokens after the second are ignored.
        if (tokens.size() < 2) continue;
        ions.push_back(KindOxidation{tokens[0], parse_real(tokens[1])});
    }
    return ions;
}

std::vector<Recipe> parse_recipe_substitutions(const std::string& line) {
    std::vector<Recipe> recipes;
    const std::string_view r = line;
    std::size_t at = r.find('(');
    while (at != std::string_view::npos) {
        std::size_t end = 0;
        std::string_view from_kind;
        std::string_view targets;
        // After a match, scanning resumes past its ')'. Otherwise it tries the next '(' one
        // character on, so in "((Sr->Ba)" the first '(' fails and the second matches.
        if (match_substitution(r, at, end, from_kind, targets)) {
            recipes.push_back(Recipe{std::string(from_kind), split_whitespace(targets)});
            at = r.find('(', end);
        } else {
            at = r.find('(', at + 1);
        }
    }
    return recipes;
}

GuiderRecipeLine parse_guider_recipe_line(const std::string& line) {
    const std::vector<std::string> tokens = split_whitespace(line);
    // The first three tokens are the file name, prefix and space group, and at least five tokens
    // are required. Substitutions are scanned across the whole line, not only after the third
    // token.
    if (tokens.size() < 5) throw std::runtime_error(kMalformedRecipeLine);
    GuiderRecipeLine out;
    out.poscar_filename = tokens[0];
    out.output_prefix = tokens[1];
    out.space_group = parse_int32(tokens[2]);
    out.recipes = parse_recipe_substitutions(line);
    out.raw_line = line;
    const std::string_view digits = find_declared_recipe_count(line);
    // Without a declared count, declared_n_recipe keeps its default.
    if (!digits.empty()) out.declared_n_recipe = parse_int32(digits);
    return out;
}

GuideOptions parse_guider_options(const std::vector<ScalarField>& scalar_fields) {
    GuideOptions options;
    for (const ScalarField& field : scalar_fields) {
        const std::string& key = field.key;
        const std::string& value = field.value;
        // This chain depends on the order of kKnownKeys, so reordering that array changes which
        // option each key sets.
        if (key == kKnownKeys[0]) {
            options.n_random_seeds = parse_int32(value);
        } else if (key == kKnownKeys[1]) {
            options.shell_width = parse_real(value);
        } else if (key == kKnownKeys[2]) {
            options.wyc_identity_length = parse_real(value);
        } else if (key == kKnownKeys[3]) {
            const std::vector<std::string> weights = split_whitespace(value);
            // A weight list without exactly three tokens silently keeps the default weights.
            if (weights.size() == 3) {
                const double x = parse_real(weights[0]);
                const double y = parse_real(weights[1]);
                const double z = parse_real(weights[2]);
                // Each weight goes through parse_real before any is stored, so a bad token throws
                // and leaves the weights unchanged.
                options.abc_weights = Vec3{x, y, z};
            }
        } else if (key == kKnownKeys[4]) {
            options.chop_level = parse_real(value);
        } else if (key == kKnownKeys[5]) {
            options.target_cpu_time_sec = parse_int32(value);
        } else if (key == kKnownKeys[6]) {
            options.strict_no_added_sites = is_true_word(value);
        } else if (key == kKnownKeys[7]) {
            options.skip_rg_optimization = is_true_word(value);
        } else if (key == kKnownKeys[8]) {
            options.skip_ewald_evaluation = is_true_word(value);
        }
    }
    return options;
}

GuiderTextFile parse_guider_text_file(const std::string& path) {
    const std::vector<std::string> lines = read_guider_lines(path);
    GuiderTextFile file;
    std::size_t i = 0;
    while (i < lines.size()) {
        // The line is trimmed, so the Target test needs a space or tab after the word. A bare
        // "Target" line falls through to take_key_line and is kept as an unknown line.
        const std::string t = trim(lines[i]);
        if (t.empty()) {
            ++i;
            continue;
        }
        if (starts_with(t, "Target ") || starts_with(t, "Target\t")) {
            file.target_fractions = parse_target_line(t);
            add_scalar_field(file, std::string(kTargetKey), t);
        } else if (starts_with(t, kNumberFixedAtKey)) {
            // The value is the last token, so a line holding only "NumberFixedAt" stores the key
            // itself.
            file.number_fixed_at = split_whitespace(t).back();
            add_scalar_field(file, std::string(kNumberFixedAtKey), file.number_fixed_at);
        } else if (starts_with(t, kTargetSitesKey)) {
            file.n_target_sites = parse_int32(split_whitespace(t).back());
            // The site count is stored as the re-formatted parsed number, not as the raw text.
            add_scalar_field(file, std::string(kTargetSitesKey), std::to_string(file.n_target_sites));
        } else if (starts_with(t, kSectionMark)) {
            GuiderSection section;
            section.header = t;
            i = read_section(lines, i, section);
            take_section(file, std::move(section));
            // read_section has already returned the index after the section, so the shared
            // increment is skipped.
            continue;
        } else {
            take_key_line(file, t);
        }
        ++i;
    }
    // Options are built only after the whole file has been read, so keys may appear anywhere
    // relative to the sections.
    file.options = parse_guider_options(file.scalar_fields);
    if (file.target_fractions.empty()) throw std::runtime_error(kMissingTarget + path);
    // An explicit "NTargetSites 0" is treated the same as a missing line.
    if (file.n_target_sites == 0) throw std::runtime_error(kMissingTargetSites + path);
    if (file.recipe_lines.empty()) throw std::runtime_error(kMissingRecipes + path);
    return file;
}

}  // namespace tav
