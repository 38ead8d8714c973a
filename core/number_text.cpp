#include "core/number_text.h"

#include <charconv>

namespace tav {

std::string format_general(double value) {
    char buffer[32];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    return std::string(buffer, result.ptr);
}

}  // namespace tav
