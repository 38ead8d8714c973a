// Interpreter version gate of the module's init function. Free of Python
// headers so that the C++ tests can exercise it directly.
#pragma once

#include <cstring>
#include <string>

namespace tav::python {

// The runtime version must start with the compiled "major.minor" and must not
// continue with another digit ("3.13.5" matches "3.13", "3.130" does not).
inline bool interpreter_version_matches(const char* compiled, const char* runtime) {
    const std::size_t len = std::strlen(compiled);
    if (std::strncmp(runtime, compiled, len) != 0) return false;
    const char next = runtime[len];
    return !(next >= '0' && next <= '9');
}

inline std::string version_mismatch_message(const char* compiled, const char* runtime) {
    return std::string("Python version mismatch: module was compiled for Python ") + compiled +
           ", but the interpreter version is incompatible: " + runtime + ".";
}

}  // namespace tav::python
