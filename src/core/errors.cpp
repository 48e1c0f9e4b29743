#include "core/errors.hpp"

#include <cstring>

namespace vantor {

void fail_invariant(const char* message) { throw FatalError(message); }

void drop_held_error(std::exception_ptr& e) {
    HeldError* held = nullptr;
    // Only the rethrow of e runs inside: nothing here can end the thread.
    // The object caught is the one e holds (the C++ runtime rethrows it, not
    // a copy), and e keeps it alive after the catch.
    try {
        std::rethrow_exception(e);
    } catch (HeldError& h) {
        held = &h;
    } catch (...) {
    }
    if (held) held->give_back();
    e = nullptr;
}

std::string os_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be buf.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

void throw_os_io_error(int errnum) { throw IOError(os_error_text(errnum), errnum); }

}  // namespace vantor
