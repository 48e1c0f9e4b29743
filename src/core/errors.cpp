#include "core/errors.hpp"

#include <cstring>

namespace vantor {

void fail_invariant(const char* message) { throw FatalError(message); }

std::string os_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be buf.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

void throw_os_io_error(int errnum) { throw IOError(os_error_text(errnum), errnum); }

}  // namespace vantor
