#pragma once
// Python face of the truncation settings: the truncator union's conversions
// from and to Python objects.  Included by Python-layer files only.
#include "core/policy/truncators.hpp"
#include "py/classes.hpp"

#include <optional>

namespace vantor::py {

/// The `truncation` argument of the propagators as a truncator list: null or
/// None gives the empty list; a TruncationPolicy (or subclass) its entries;
/// a sequence (not a str) of truncators their entries; a single truncator one
/// entry.  Anything else raises TypeError with the list of accepted forms.
TruncatorList parse_truncation(PyObject* truncation);

/// One truncator object (of a truncator class or a subclass) as an entry;
/// nullopt when no class matches (no Python error is left set).
std::optional<Truncator> extract_truncator(PyObject* o);

/// A new Python object of the entry's class holding a copy of its payload.
Ref truncator_to_py(const Truncator& entry);

/// The value of a TruncationPolicy (or an instance of a subclass), read under
/// a shared borrow; nullopt when o is not one.
std::optional<TruncationPolicy> check_truncation_policy(PyObject* o);

}  // namespace vantor::py
