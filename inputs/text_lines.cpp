#include "text_lines.h"

#include <fcntl.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace tav {

namespace {

constexpr const char* kNoClassicLocale = "Could not create the C locale for number conversion";

// Editors on some systems open text files with it; it is no part of the text.
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

bool is_trim_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The white-space set of the classic locale, fixed here so that no locale
// can change it.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The classic locale, made once: the conversions must not follow the
// process locale, and making one per call would cost more than the parse.
locale_t classic_locale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0)) throw std::runtime_error(kNoClassicLocale);
    return locale;
}

std::string shown_path(const std::string& path) {
    std::string shown;
    shown.reserve(path.size());
    for (char c : path) {
        if (c == '\0') {
            shown += "\\0";
        } else {
            shown += c;
        }
    }
    return shown;
}

struct OpenFile {
    int fd = -1;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

bool is_regular(const struct stat& info) { return S_ISREG(info.st_mode); }

[[noreturn]] void fail_open(const std::string& open_failure_prefix, const std::string& path) {
    throw std::runtime_error(open_failure_prefix + shown_path(path));
}

}  // namespace

std::string read_regular_file(const std::string& path, const std::string& open_failure_prefix) {
    // The file system would see a path with a NUL byte cut short and open
    // some other file; no file has such a name.
    if (path.find('\0') != std::string::npos) fail_open(open_failure_prefix, path);
    // A FIFO would block the open until a writer comes, a device such as
    // /dev/zero never ends: only a regular file is opened at all, and the
    // open itself never waits, should the path change in between.
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !is_regular(info)) fail_open(open_failure_prefix, path);
    const OpenFile file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !is_regular(info))
        fail_open(open_failure_prefix, path);
    std::string content;
    char buffer[1 << 16];
    for (;;) {
        const ::ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            fail_open(open_failure_prefix, path);
        }
    }
    if (std::string_view(content).substr(0, kUtf8ByteOrderMark.size()) == kUtf8ByteOrderMark) {
        content.erase(0, kUtf8ByteOrderMark.size());
    }
    return content;
}

std::vector<std::string> read_text_lines(const std::string& path, const std::string& open_failure_prefix,
                                         bool strip_carriage_return) {
    const std::string content = read_regular_file(path, open_failure_prefix);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        const bool has_feed = end != std::string::npos;
        if (!has_feed) end = content.size();
        std::size_t line_end = end;
        if (has_feed && strip_carriage_return && line_end > start && content[line_end - 1] == '\r') {
            --line_end;
        }
        lines.emplace_back(content, start, line_end - start);
        start = has_feed ? end + 1 : end;
    }
    return lines;
}

std::string trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_trim_char(text[begin])) ++begin;
    while (end > begin && is_trim_char(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> split_whitespace(std::string_view text) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        const std::size_t begin = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        if (i > begin) tokens.emplace_back(text.substr(begin, i - begin));
    }
    return tokens;
}

// The C library reads up to a NUL byte; the copy also ends the token there.
std::int32_t parse_int32(std::string_view token) {
    const std::string text(token);
    char* end = nullptr;
    errno = 0;
    const long long value = strtoll_l(text.c_str(), &end, 10, classic_locale());
    if (end == text.c_str()) throw std::invalid_argument(kInvalidIntegerText);
    if (errno == ERANGE || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        throw std::out_of_range(kIntegerOutOfRangeText);
    }
    return static_cast<std::int32_t>(value);
}

double parse_real(std::string_view token) {
    const std::string text(token);
    char* end = nullptr;
    errno = 0;
    const double value = strtod_l(text.c_str(), &end, classic_locale());
    if (end == text.c_str()) throw std::invalid_argument(kInvalidRealText);
    // The C library reports both ends of the range; only a value too large is
    // an error, a value too small keeps its rounded value.
    if (errno == ERANGE && std::isinf(value)) throw std::out_of_range(kRealOutOfRangeText);
    return value;
}

bool is_whole_real(std::string_view token) {
    const std::string text(token);
    char* end = nullptr;
    strtod_l(text.c_str(), &end, classic_locale());
    return end != text.c_str() && end == text.c_str() + text.size();
}

}  // namespace tav
