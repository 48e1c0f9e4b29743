#pragma once
// A single-pass reader of a term file, one term at a time, for the streamer
// classes of both algebras.
//
// A failed read leaves the decompressed stream at an unknown position inside a
// record, so reading on would decode garbage: after the first failure every
// later read fails again with the same error, and no term is ever yielded.  A
// read stopped by something other than an IOError (a signal handler's
// exception, memory) leaves it mid-record as well: later reads fail as an
// interrupted system call, or as out of memory.
#include "core/errors.hpp"
#include "core/storage/term_file.hpp"
#include "core/storage/term_sum_ops.hpp"

#include <cerrno>
#include <new>
#include <optional>
#include <string>

namespace vantor {

/// An open term file being read term by term.
struct TermStreamer {
    TermFileReader reader;
    /// The error that stopped the stream, once a read has failed.
    std::optional<IOError> failure;

    /// Opens the file and reads its header; throws IOError.
    TermStreamer(const std::string& path, KeyAlgebra algebra) : reader(path, algebra) {}

    /// The header's unit count, given to every decoded key.
    std::uint64_t n_units() const { return reader.header().n_units; }
};

/// The next term, nothing at the end of the stream, or an IOError (also for
/// every read after a failed one).  from_bytes(key bytes, n) decodes the key.
template <class Key, class FromBytes>
std::optional<KeyedTerm<Key, double>> next_streamed_term(TermStreamer& s, FromBytes&& from_bytes) {
    if (s.failure) throw *s.failure;
    try {
        if (!s.reader.next()) return std::nullopt;
    } catch (const IOError& e) {
        s.failure = e;
        throw;
    } catch (const std::bad_alloc&) {
        s.failure = IOError(os_error_text(ENOMEM), ENOMEM);
        throw;
    } catch (...) {
        s.failure = IOError(os_error_text(EINTR), EINTR);
        throw;
    }
    return KeyedTerm<Key, double>{from_bytes(s.reader.key(), s.n_units()), s.reader.coefficient()};
}

}  // namespace vantor
