// Failure messages of the tests name the error kind instead of showing its bytes.
#pragma once

#include <ostream>

#include "core/image_file.h"

inline void PrintTo(ImageError error, std::ostream* out) {
    *out << ImageErrorName(error);
}
