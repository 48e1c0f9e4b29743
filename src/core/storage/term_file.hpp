#pragma once
// Term-sum files: one gzip member whose content is, little-endian,
//   u64 count, u64 key_bytes, u64 n (qubits or modes),
//   then per term: key_bytes key bytes and an f64 coefficient.
// Pauli keys are the x mask in L = ceil(n/8) bytes followed by the z mask in L
// bytes; Majorana keys are the mode mask in L bytes (the parity prefix is
// recomputed on reading, by a function the Majorana side supplies).  An empty sum is written as count 0, key_bytes 0, n 0.
//
// Files are written with the fixed gzip header 1f 8b 08 00 00 00 00 00 00 ff at
// deflate level 6, so the same sum always gives the same bytes.  A file is
// written to a temporary file beside the target and renamed over it only once
// complete, so a failed save leaves the previous file as it was.  Readers check
// the header against the data and the gzip trailer (CRC-32 and length).
// Every failure is a vantor::IOError carrying the underlying error's text.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/storage/file_io.hpp"
#include "core/storage/store.hpp"
#include "core/storage/term_lookup.hpp"

namespace vantor {

class Bitset;

/// Which algebra a file's keys belong to; files do not record it.
enum class KeyAlgebra : std::uint8_t { pauli, majorana };

/// The three header fields of a term file.
struct TermFileHeader {
    std::uint64_t count = 0;
    std::uint64_t key_bytes = 0;
    std::uint64_t n_units = 0;
};

/// Message of a read that runs out of data before the header or the announced
/// terms are complete.
inline constexpr const char* kShortTermFileMessage = kShortReadMessage;

/// Key size written for keys on n units: 2 ceil(n/8) (Pauli) or ceil(n/8) (Majorana).
std::uint64_t term_file_key_bytes(KeyAlgebra algebra, std::uint64_t n_units);

/// Appends a mask as exactly n_bytes little-endian bytes (word 0 first), cut or
/// zero-padded.
void append_mask_bytes(std::span<const std::uint64_t> words, std::uint64_t n_bytes,
                       std::vector<std::uint8_t>& out);

/// Writes the store's terms in row order (the order of to_map), coefficients
/// widened to f64.  Throws IOError; the file at `path` is replaced only on success.
template <class C>
void write_term_file(const std::string& path, const TermStore<C>& store, KeyAlgebra algebra);
void write_term_file(const std::string& path, const DtypedStore& store, KeyAlgebra algebra);

/// The parity prefix of a Majorana key's mode mask on n_modes modes (bit k:
/// parity of the sites 0 ... k holding exactly one mode), stored as the row's
/// second plane; the Majorana side provides it.
using ModeParityPrefix = Bitset (*)(const Bitset& modes, std::uint64_t n_modes);

/// Reads a whole file into a float64 store laid out for the header's n (n 0 and
/// width 1 for an empty file), rows in order of first occurrence; a key named
/// twice keeps the coefficient of its last occurrence.  Majorana rows get their
/// parity prefix recomputed by `parity_prefix` (required for Majorana keys,
/// unused for Pauli keys).  Throws IOError.  With `index`, it receives the
/// store's term lookup (keys: both planes of a Pauli row, the modes of a
/// Majorana row).
TermStore<double> read_term_file(const std::string& path, KeyAlgebra algebra, ModeParityPrefix parity_prefix,
                                 TermRowTable* index = nullptr);

/// Reads a term file one term at a time (the streamers).  The header is read
/// and checked on construction; the gzip trailer is checked when the end of
/// the terms is reached.
class TermFileReader {
public:
    /// Opens the file and reads its header; throws IOError.
    TermFileReader(const std::string& path, KeyAlgebra algebra);
    ~TermFileReader();
    TermFileReader(TermFileReader&&) noexcept;
    TermFileReader& operator=(TermFileReader&&) noexcept;
    TermFileReader(const TermFileReader&) = delete;
    TermFileReader& operator=(const TermFileReader&) = delete;

    const TermFileHeader& header() const;
    /// Terms not read yet.
    std::uint64_t remaining() const;
    /// Reads the next term into key() and coefficient() and returns true, or
    /// returns false once every term was read (after checking the gzip
    /// trailer).  Throws IOError; after a failed read remaining() is unchanged.
    bool next();
    /// Key bytes of the term last read (header().key_bytes long).
    std::span<const std::uint8_t> key() const;
    /// Coefficient of the term last read.
    double coefficient() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantor
