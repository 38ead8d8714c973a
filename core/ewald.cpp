#include "core/ewald.h"

// Placeholder translation unit: the summation is filled in with its own change.
