/*
 * Turns a TermSumValue, a float64-or-float32 coefficient store plus a key-to-row lookup, into a
 * mapping-like Python class, and a TermStreamer into an iterator class. Every entry point runs
 * inside guard, so C++ exceptions come back as Python errors. Most entry points parse their
 * arguments with the module parser, then borrow the instance's value, shared for reads or
 * exclusive for changes, before converting the remaining arguments. They reach whichever store the
 * variant holds through visit. Truncation and damping either apply a native policy or noise
 * model's rule directly or call the Python object's method once per row. merge_from_file drains a
 * streamer into a sum.
 */
#pragma once
// The Python classes of a term sum and its file streamer, written once for
// both algebras.  An algebra instantiates TermSumClass<Traits> and
// TermStreamerClass<Traits> in its own *_py.cpp with a traits struct:
//
//   struct Traits {
//       using Key = ...;                                   // PauliString, MajoranaMonomial
//       static constexpr ClassId sum_id, streamer_id;
//       static constexpr const char* sum_name;             // "PauliTermSum"
//       static constexpr const char* streamer_name;        // "PauliTermStreamer"
//       static constexpr KeyAlgebra algebra;
//       static Key extract_key(PyObject*);                 // a copy; the cast error otherwise
//       static Shared<Key> borrow_key(PyObject*);          // no copy
//       static Ref new_key_object(Key);
//       static Key key_from_bytes(std::span<const std::uint8_t>, std::uint64_t n);
//       // Optional: refuses a store that a term file cannot hold (save).
//       static void check_savable(const DtypedStore&);
//       // Docstrings that differ between the algebras:
//       static constexpr const char *doc_class, *doc_add, *doc_truncate,
//                                   *doc_merge_from_file, *doc_from_file,
//                                   *doc_streamer_from_file;
//   };
//
// The Key must have a TermKeyOps specialisation (core/storage/term_sum_ops.hpp).
#include "core/policy/noise_py.hpp"
#include "core/policy/truncators_py.hpp"
#include "core/storage/term_file.hpp"
#include "core/storage/term_streamer.hpp"
#include "core/storage/term_sum_ops.hpp"
#include "ext/py/args.hpp"
#include "ext/py/borrowed.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace vantor::py {

namespace term_sum_detail {

/// The coefficient type of a TermStore<C>.
template <class S>
using coeff_of = typename std::remove_cvref_t<decltype(std::declval<S&>().coefficients)>::value_type;

/// An interned method name, created once.
inline PyObject* interned(PyObject*& cell, const char* name) {
    // The cell is a function-local static at each caller, so each name is interned on first use
    // and kept for the life of the process.
    if (!cell) cell = check(PyUnicode_InternFromString(name));
    return cell;
}

/// An empty value of the dtype: no rows, width 1, n 0.
template <class Key>
TermSumValue<Key> empty_value(Dtype dtype) {
    using Variant = decltype(DtypedStore::store);
    // Alternative 0 is the f64 store and alternative 1 the f32 store; any dtype other than float32
    // gets the f64 store.
    Variant store = dtype == Dtype::float32 ? Variant(std::in_place_index<1>, TermStore<float>::laid_out(0))
                                            : Variant(std::in_place_index<0>, TermStore<double>::laid_out(0));
    return TermSumValue<Key>{DtypedStore{std::move(store)}, {}};
}

// Method tables store PyCFunction, but these functions take the fastcall-with-keywords signature;
// the METH_FASTCALL | METH_KEYWORDS flag makes Python call them with that real signature. The cast
// goes through void(*)() so that no direct cast between unrelated function pointer types is
// needed.
template <class F>
PyCFunction fastcall(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace term_sum_detail

// Holds no state: every slot and method is a static function that reaches the instance's Value
// through borrow or borrow_mut with T::sum_id, which also rejects objects of any other class.
template <class T>
struct TermSumClass {
    using Key = typename T::Key;
    using Value = TermSumValue<Key>;

    /// o's value, borrowed shared (the cast error naming the class otherwise).
    static Shared<Value> borrow(PyObject* o) { return borrow_shared<Value>(o, T::sum_id); }
    /// o's value, borrowed exclusively.
    static Exclusive<Value> borrow_mut(PyObject* o) { return borrow_exclusive<Value>(o, T::sum_id); }
    /// A new object of the class itself (never a subclass) owning v.
    static Ref new_object(Value&& v) { return new_instance(T::sum_id, std::move(v)); }

    // The method and getset tables are function-local statics because the type object refers to
    // them for as long as it exists.
    static ClassDef define() {
        using term_sum_detail::fastcall;
        constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
        static PyMethodDef methods[] = {
            {"add", fastcall(add), kFast, T::doc_add},
            {"scale", fastcall(scale), kFast, "scale($self, factor)\n--\n\nMultiply every coefficient by *factor* in-place."},
            {"merge", fastcall(merge), kFast,
             "merge($self, other)\n--\n\nAdd all terms from *other* into this sum. Both sums must share the same dtype."},
            {"merge_from_file", fastcall(merge_from_file), kFast, T::doc_merge_from_file},
            {"truncate", fastcall(truncate), kFast, T::doc_truncate},
            {"apply_damping", fastcall(apply_damping), kFast,
             "apply_damping($self, noise, active_modes)\n--\n\nApply noise damping to every coefficient."},
            {"norm_squared", fastcall(norm_squared), kFast,
             "norm_squared($self)\n--\n\nReturn the sum of |coefficient|^2 over all terms."},
            {"items", fastcall(items), kFast, "items($self)\n--\n\nReturn all (monomial, coefficient) pairs."},
            {"copy", fastcall(copy), kFast, "copy($self)\n--\n\nReturn a shallow copy of this term sum."},
            {"from_file", fastcall(from_file), kFast | METH_STATIC, T::doc_from_file},
            {"save", fastcall(save), kFast,
             "save($self, path)\n--\n\nSave this term sum to a gzip-compressed binary file. Coefficients are\n"
             "always widened to f64 on disk regardless of in-memory precision.\n\n"
             "Arguments:\n    path: Destination file path."},
            {nullptr, nullptr, 0, nullptr},
        };
        // Both entries have a null setter, so dtype and sparse_key_bytes are read-only.
        static PyGetSetDef getset[] = {
            {"dtype", get_dtype, nullptr, "Coefficient precision: \"float64\" or \"float32\".", nullptr},
            {"sparse_key_bytes", get_sparse_key_bytes, nullptr,
             "Bytes of resident sparse key storage held by this term sum.\n\n"
             "Keys only: coefficients and merge metadata are excluded.",
             nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
        };
        ClassDef def;
        def.doc = T::doc_class;
        def.basicsize = sizeof(Instance<Value>);
        // The mapping slots provide len(sum), sum[term] and sum[term] = c.
        def.slots = {
            {Py_tp_dealloc, reinterpret_cast<void*>(&instance_dealloc<Value>)},
            {Py_tp_new, reinterpret_cast<void*>(&tp_new)},
            {Py_mp_length, reinterpret_cast<void*>(&mp_length)},
            {Py_mp_subscript, reinterpret_cast<void*>(&mp_subscript)},
            {Py_mp_ass_subscript, reinterpret_cast<void*>(&mp_ass_subscript)},
            {Py_tp_methods, methods},
            {Py_tp_getset, getset},
        };
        return def;
    }

private:
    using Args_ = PyObject* const*;

    // For a traits sum_name of "PauliTermSum" and name "add", this gives "PauliTermSum.add", the
    // function name used in argument error messages.
    static std::string member(const char* name) { return std::string(T::sum_name) + "." + name; }

    static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        return guard([&] {
            // The name and parameter table are statics, built on the first call and reused
            // afterwards.
            static const std::string f = member("__new__");
            static const Param params[] = {opt("terms"), opt("dtype")};
            auto a = parse_new(f.c_str(), params, args, kwargs);
            // None counts as absent for both parameters: terms=None gives an empty sum, and
            // dtype=None gives float64.
            PyObject* terms = a.has(0) && a[0] != Py_None ? a[0] : nullptr;
            if (terms) {
                // Only the dict type is checked here; the lambda's 0 is discarded, and the entries
                // are converted later in fill_from_dict.
                arg("terms", terms, [](PyObject* o) {
                    if (!PyDict_Check(o)) raise_conversion_error(o, "PyDict");
                    return 0;
                });
            }
            Dtype dtype = Dtype::float64;
            if (a.has(1) && a[1] != Py_None) {
                const std::string text = arg("dtype", a[1], to_str);
                const auto d = dtype_from_name(text);
                // Any name that dtype_from_name rejects fails with ValueError "unknown dtype: "
                // followed by that name.
                if (!d) raise(PyExc_ValueError, "unknown dtype: " + text);
                dtype = *d;
            }
            Value v = term_sum_detail::empty_value<Key>(dtype);
            if (terms) fill_from_dict(v, terms);
            // Uses the type that was passed in, so a Python subclass gets an instance of itself,
            // whereas new_object always creates the base class.
            return alloc_instance(type, std::move(v));
        });
    }

    // The dict's entries in iteration order; keys are distinct, so each one
    // becomes a row.  Float conversions may run Python code that changes the
    // dict; a change of size stops the walk.
    static void fill_from_dict(Value& v, PyObject* terms) {
        // The starting size is the reference against which each step checks whether the dict was
        // changed.
        const Py_ssize_t size = PyDict_Size(terms);
        v.lookup.reserve(static_cast<std::size_t>(size));
        v.term_store.visit([&](auto& s) {
            using C = term_sum_detail::coeff_of<decltype(s)>;
            Py_ssize_t pos = 0;
            PyObject *k = nullptr, *val = nullptr;
            while (PyDict_Next(terms, &pos, &k, &val)) {
                // Holding new references keeps the key and value alive even if extract_key or
                // to_f64 runs Python code that removes them from the dict.
                Ref hold_k = Ref::borrow(k), hold_v = Ref::borrow(val);
                Key key = T::extract_key(k);
                const double c = to_f64(val);
                // Checked after both conversions and before the row is added, so a change of size
                // drops that entry. Rows already added stay in v, but v belongs to tp_new and is
                // discarded when the exception unwinds.
                if (PyDict_Size(terms) != size)
                    raise(PyExc_RuntimeError, "dictionary changed size during iteration");
                // The double is narrowed to C, so a float32 sum keeps only float precision.
                add_term(s, v.lookup, std::move(key), static_cast<C>(c));
            }
        });
    }

    static Py_ssize_t mp_length(PyObject* self) {
        // guard_or returns -1 with the error set on failure, as the mp_length slot requires.
        return guard_or<Py_ssize_t>(-1, [&] { return static_cast<Py_ssize_t>(borrow(self)->size()); });
    }

    static PyObject* mp_subscript(PyObject* self, PyObject* term) {
        return guard([&] {
            auto v = borrow(self);
            // borrow_key reads the key without copying it. A key that is not in the sum gives 0.0
            // rather than KeyError.
            auto k = arg("term", term, T::borrow_key);
            const auto it = v->lookup.find(*k);
            double c = 0.0;
            if (it != v->lookup.end()) {
                c = v->term_store.visit([&](const auto& s) {
                    // The lookup maps a key to its row index in coefficients; a row beyond the
                    // store fails this invariant check instead of reading out of range.
                    check_invariant(it->second < s.coefficients.size(), "term lookup row beyond the store");
                    return static_cast<double>(s.coefficients[static_cast<std::size_t>(it->second)]);
                });
            }
            return new_float(c).release();
        });
    }

    static int mp_ass_subscript(PyObject* self, PyObject* term, PyObject* coeff) {
        return guard_or<int>(-1, [&] {
            // A null coeff means `del sum[term]`, which is refused before anything is borrowed.
            if (!coeff) raise(PyExc_NotImplementedError, "can't delete item");
            // The exclusive borrow is taken before the key and coefficient are converted.
            auto v = borrow_mut(self);
            Key k = arg("term", term, T::extract_key);
            const double c = arg("coeff", coeff, to_f64);
            v->term_store.visit([&](auto& s) {
                using C = term_sum_detail::coeff_of<decltype(s)>;
                set_term(s, v->lookup, std::move(k), static_cast<C>(c));
            });
            return 0;
        });
    }

    static PyObject* get_dtype(PyObject* self, void*) {
        return guard([&] { return new_str(dtype_name(borrow(self)->dtype())).release(); });
    }

    static PyObject* get_sparse_key_bytes(PyObject* self, void*) {
        return guard([&] {
            auto v = borrow(self);
            return new_int(v->term_store.visit([](const auto& s) { return s.keys.key_bytes(); })).release();
        });
    }

    // Both parameters are required. The coefficient is converted as a double and narrowed to the
    // store's C inside visit.
    static PyObject* add(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
        return guard([&] {
            static const std::string f = member("add");
            static const Param params[] = {{"term"}, {"coeff"}};
            auto a = parse(f.c_str(), params, args, nargs, kwnames);
            auto v = borrow_mut(self);
            Key k = arg("term", a[0], T::extract_key);
            const double c = arg("coeff", a[1], to_f64);
            v->term_store.visit([&](auto& s) {
                using C = term_sum_detail::coeff_of<decltype(s)>;
                add_term(s, v->lookup, std::move(k), static_cast<C>(c));
            });
            Py_RETURN_NONE;
        });
    }

    static PyObject* scale(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
        return guard([&] {
            static const std::string f = member("scale");
            static const Param params[] = {{"factor"}};
            auto a = parse(f.c_str(), params, args, nargs, kwnames);
            auto v = borrow_mut(self);
            const double factor = arg("factor", a[0], to_f64);
            // factor is passed as a double to both store types.
            v->term_store.visit([&](auto& s) { scale_coefficients(s, factor); });
            Py_RETURN_NONE;
        });
    }

    static PyObject* merge(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
        return guard([&] {
            static const std::string f = member("merge");
            static const Param params[] = {{"other"}};
            auto a = parse(f.c_str(), params, args, nargs, kwnames);
            auto v = borrow_mut(self);
            auto o = arg("other", a[0], borrow);
            // Checking the dtype first guarantees that std::get<S> finds in the other store the
            // same alternative as s; without it std::get would throw bad_variant_access.
            if (v->dtype() != o->dtype())
                raise(PyExc_ValueError, std::string("cannot merge ") + T::sum_name + "s with different dtypes");
            v->term_store.visit([&](auto& s) {
                using S = std::remove_cvref_t<decltype(s)>;
                merge_rows(s, v->lookup, std::get<S>(o->term_store.store));
            });
            Py_RETURN_NONE;
        });
    }

    static PyObject* truncate(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
        return guard([&] {
            static const std::string f = member("truncate");
            static const Param params[] = {{"policy"}};
            auto a = parse(f.c_str(), params, args, nargs, kwnames);
            auto v = borrow_mut(self);
            PyObject* policy = a[0];
            // An engaged result selects the native rule. Otherwise policy may be any object whose
            // should_truncate(weight, magnitude) returns something to_bool accepts.
            const std::optional<TruncationPolicy> native = check_truncation_policy(policy);
            // The new value is complete before it replaces the old one, so a
            // failing policy leaves the sum exactly as it was.
            Value kept = v->term_store.visit([&](const auto& s) {
                using C = term_sum_detail::coeff_of<decltype(s)>;
                using Store = TermStore<C>;
                Store out;
                if (native) {
                    // A policy's record has no native truncator: the key and unit count are never read.
                    const ResolvedTruncation rule = policy_truncation(*native);
                    // The predicate returns true for a row to drop: here any verdict other than
                    // Keep, and below whatever should_truncate answers.
                    out = filter_rows<Key>(s, [&](std::uint32_t w, C c) {
                        return truncation_verdict(rule, kBasisPauli, {}, 0, std::fabs(static_cast<double>(c)),
                                                  [w] { return w; }) != KeepVerdict::Keep;
                    });
                } else {
                    static PyObject* name = nullptr;
                    // A static inside a generic lambda exists once per instantiation, so each
                    // traits type keeps one interned cell for the float64 path and one for the
                    // float32 path.
                    PyObject* method = term_sum_detail::interned(name, "should_truncate");
                    out = filter_rows<Key>(s, [&](std::uint32_t w, C c) {
                        Ref weight = new_int(w);
                        Ref magnitude = new_float(std::fabs(static_cast<double>(c)));
                        // One Python call per row. An exception raised here leaves filter_rows
                        // unfinished and *v untouched.
                        Ref r = checked(
                            PyObject_CallMethodObjArgs(policy, method, weight.get(), magnitude.get(), nullptr));
                        return to_bool(r.get());
                    });
                }
                // The lookup is rebuilt from the surviving rows because dropping rows changes the
                // row indexes.
                return build_term_lookup<Key>(DtypedStore{std::move(out)});
            });
            *v = std::move(kept);
            Py_RETURN_NONE;
        });
    }

    static PyObject* apply_damping(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
        return guard([&] {
            static const std::string f = member("apply_damping");
            static const Param params[] = {{"noise"}, {"active_modes"}};
            auto a = parse(f.c_str(), params, args, nargs, kwnames);
            auto v = borrow_mut(self);
            // active_modes is converted and validated even on the uniform path, where it is not
            // used.
            const std::uint32_t active_modes = arg("active_modes", a[1], to_u32);
            PyObject* noise = a[0];
            const std::optional<double> uniform = check_uniform_noise_model(noise);
            v->term_store.visit([&](auto& s) {
                if (uniform) {
                    const double d = *uniform;
                    // A uniform model has a single parameter d, and the factor depends only on d
                    // and each row's weight.
                    damp_rows<Key>(s, [d](std::uint32_t w) { return uniform_damping_factor(d, w); });
                    return;
                }
                static PyObject* name = nullptr;
                PyObject* method = term_sum_detail::interned(name, "damping_factor");
                // Created once per call and reused for every row's damping_factor(weight,
                // active_modes) call.
                Ref modes = new_int(active_modes);
                damp_rows<Key>(s, [&](std::uint32_t w) {
                    Ref weight = new_int(w);
                    Ref r = checked(PyObject_CallMethodObjArgs(noise, method, weight.get(), modes.get(), nullptr));
                    return to_f64(r.get());
                });
            });
            Py_RETURN_NONE;
        });
    }

    static PyObject* norm_squared(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
        return guard([&] {
            static const std::string f = member("norm_squared");
            // The parameterless overload still raises the standard error for any argument passed.
            parse(f.c_str(), args, nargs, kwnames);
            auto v = borrow(self);
            return new_float(v->term_store.visit([](const auto& s) { return vantor::norm_squared(s); })).release();
        });
    }

    static PyObject* items(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
        return guard([&] {
            static const std::string f = member("items");
            parse(f.c_str(), args, nargs, kwnames);
            auto v = borrow(self);
            // The list is created with size() slots, and PyList_SET_ITEM fills them in order,
            // taking over each new tuple's reference.
            Ref list = checked(PyList_New(static_cast<Py_ssize_t>(v->size())));
            Py_ssize_t i = 0;
            for_each_term(*v, [&](Key&& key, double c) {
                Ref k = T::new_key_object(std::move(key));
                Ref value = new_float(c);
                PyList_SET_ITEM(list.get(), i++, check(PyTuple_Pack(2, k.get(), value.get())));
            });
            return list.release();
        });
    }

    static PyObject* copy(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
        return guard([&] {
            static const std::string f = member("copy");
            parse(f.c_str(), args, nargs, kwnames);
            auto v = borrow(self);
            // The copy goes through new_object, so copying a subclass instance gives an instance
            // of the base class.
            return new_object(copy_term_sum(*v)).release();
        });
    }

    static PyObject* from_file(PyObject*, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
        return guard([&] {
            static const std::string f = member("from_file");
            static const Param params[] = {{"path"}};
            auto a = parse(f.c_str(), params, args, nargs, kwnames);
            const std::string path = arg("path", a[0], to_path);
            // read_term_file yields an f64 store, so a loaded sum is float64 whatever dtype the
            // saved sum had.
            TermStore<double> store = read_term_file(path, T::algebra);
            return new_object(build_term_lookup<Key>(DtypedStore{std::move(store)})).release();
        });
    }

    static PyObject* save(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
        return guard([&] {
            static const std::string f = member("save");
            static const Param params[] = {{"path"}};
            auto a = parse(f.c_str(), params, args, nargs, kwnames);
            auto v = borrow(self);
            const std::string path = arg("path", a[0], to_path);
            // check_savable runs only when the traits type declares it; the requires expression
            // detects whether it exists at compile time.
            if constexpr (requires { T::check_savable(v->term_store); }) T::check_savable(v->term_store);
            write_term_file(path, v->term_store, T::algebra);
            Py_RETURN_NONE;
        });
    }

    static PyObject* merge_from_file(PyObject* self, Args_ args, Py_ssize_t nargs, PyObject* kwnames) {
        return guard([&] {
            static const std::string f = member("merge_from_file");
            static const Param params[] = {{"streamer"}};
            auto a = parse(f.c_str(), params, args, nargs, kwnames);
            auto v = borrow_mut(self);
            // The streamer is borrowed exclusively for the whole merge because each read advances
            // its position.
            auto st = arg("streamer", a[0],
                          [](PyObject* o) { return borrow_exclusive<TermStreamer>(o, T::streamer_id); });
            v->term_store.visit([&](auto& s) {
                using C = term_sum_detail::coeff_of<decltype(s)>;
                // Drains the streamer to its end, adding each term as it is read; if a later read
                // fails, the terms already added stay in the sum.
                while (auto t = next_streamed_term<Key>(*st, T::key_from_bytes))
                    add_term(s, v->lookup, std::move(t->key), static_cast<C>(t->coefficient));
            });
            Py_RETURN_NONE;
        });
    }
};

// Wraps a TermStreamer as its own iterator; from_file is the only way this class creates
// instances.
template <class T>
struct TermStreamerClass {
    using Key = typename T::Key;

    static ClassDef define() {
        static PyMethodDef methods[] = {
            {"from_file", term_sum_detail::fastcall(from_file), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
             T::doc_streamer_from_file},
            {nullptr, nullptr, 0, nullptr},
        };
        ClassDef def;
        def.basicsize = sizeof(Instance<TermStreamer>);
        def.slots = {
            {Py_tp_dealloc, reinterpret_cast<void*>(&instance_dealloc<TermStreamer>)},
            {Py_tp_iter, reinterpret_cast<void*>(&tp_iter)},
            {Py_tp_iternext, reinterpret_cast<void*>(&tp_iternext)},
            {Py_tp_methods, methods},
        };
        return def;
    }

private:
    static PyObject* from_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return guard([&] {
            static const std::string f = std::string(T::streamer_name) + ".from_file";
            static const Param params[] = {{"path"}};
            auto a = parse(f.c_str(), params, args, nargs, kwnames);
            const std::string path = arg("path", a[0], to_path);
            return new_instance(T::streamer_id, TermStreamer(path, T::algebra)).release();
        });
    }

    static PyObject* tp_iter(PyObject* self) {
        return guard([&] {
            // The shared borrow only checks the class and the borrow state; it is released on
            // return, and the iterator is the object itself.
            auto s = borrow_shared<TermStreamer>(self, T::streamer_id);
            return Py_NewRef(self);
        });
    }

    // The end of the stream returns null with no exception set: StopIteration.
    static PyObject* tp_iternext(PyObject* self) {
        return guard([&]() -> PyObject* {
            // Exclusive, because reading the next term advances the stream's position.
            auto s = borrow_exclusive<TermStreamer>(self, T::streamer_id);
            auto t = next_streamed_term<Key>(*s, T::key_from_bytes);
            if (!t) return nullptr;
            Ref key = T::new_key_object(std::move(t->key));
            Ref c = new_float(t->coefficient);
            return checked(PyTuple_Pack(2, key.get(), c.get())).release();
        });
    }
};

}  // namespace vantor::py
