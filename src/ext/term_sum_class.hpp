#pragma once
// The Python classes of a term sum and its file streamer, written once for
// both algebras.  An algebra instantiates TermSumClass<Traits> and
// TermStreamerClass<Traits> in its own *_py.cpp with a traits struct:
//
//   struct Traits {
//       using Key = ...;                                   // PauliString, MajoranaMonomial
//       static constexpr ClassId sum_id, streamer_id;
//       static constexpr Name sum_name{"PauliTermSum"};
//       static constexpr Name streamer_name{"PauliTermStreamer"};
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
//       // Optional: the private whole-array methods _planes and _from_planes
//       // (PlaneArrays below), for keys whose two planes are both free.
//       static constexpr bool plane_arrays = true;
//   };
//
// The Key must have a TermKeyOps specialisation (core/storage/term_sum_ops.hpp).
#include "core/policy/noise_py.hpp"
#include "core/policy/truncators_py.hpp"
#include "core/storage/term_file.hpp"
#include "core/storage/term_planes.hpp"
#include "core/storage/term_streamer.hpp"
#include "core/storage/term_sum_ops.hpp"
#include "py/binding.hpp"
#include "py/borrowed.hpp"
#include "py/gil.hpp"
#include "ext/pool_ranges.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vantor::py {

namespace term_sum_detail {

/// The coefficient type of a TermStore<C>.
template <class S>
using coeff_of = typename std::remove_cvref_t<decltype(std::declval<S&>().coefficients)>::value_type;

/// An interned method name, created once.
inline PyObject* interned(PyObject*& cell, const char* name) {
    if (!cell) cell = check(PyUnicode_InternFromString(name));
    return cell;
}

/// An empty value of the dtype: no rows, width 1, n 0.
template <class Key>
TermSumValue<Key> empty_value(Dtype dtype) {
    using Variant = decltype(DtypedStore::store);
    Variant store = dtype == Dtype::float32 ? Variant(std::in_place_index<1>, TermStore<float>::laid_out(0))
                                            : Variant(std::in_place_index<0>, TermStore<double>::laid_out(0));
    return TermSumValue<Key>{.term_store = DtypedStore{std::move(store)}, .lookup = {}};
}

}  // namespace term_sum_detail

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

    static ClassDef define() {
        static PyGetSetDef getset[] = {
            read_only("dtype", get_dtype, "Coefficient precision: \"float64\" or \"float32\"."),
            read_only("sparse_key_bytes", get_sparse_key_bytes,
                      "Bytes of resident sparse key storage held by this term sum.\n\n"
                      "Keys only: coefficients and merge metadata are excluded."),
            {},
        };
        return instance_class<Value>(T::doc_class, {slot<Py_tp_new>(&tp_new),
                                                    slot<Py_mp_length>(&mp_length),
                                                    slot<Py_mp_subscript>(&mp_subscript),
                                                    slot<Py_mp_ass_subscript>(&mp_ass_subscript),
                                                    slot<Py_tp_methods>(methods()),
                                                    slot<Py_tp_getset>(getset)});
    }

private:
    static constexpr auto kNewName = dotted(T::sum_name, "__new__");

    /// The method table of the class.
    static PyMethodDef* methods() {
        static PyMethodDef table[] = {
            method<dotted(T::sum_name, "add"), add>(T::doc_add),
            method<dotted(T::sum_name, "scale"), scale>(
                "scale($self, factor)\n--\n\nMultiply every coefficient by *factor* in-place."),
            method<dotted(T::sum_name, "merge"), merge>(
                "merge($self, other)\n--\n\nAdd all terms from *other* into this sum. "
                "Both sums must share the same dtype."),
            method<dotted(T::sum_name, "merge_from_file"), merge_from_file>(T::doc_merge_from_file),
            method<dotted(T::sum_name, "truncate"), truncate>(T::doc_truncate),
            method<dotted(T::sum_name, "apply_damping"), apply_damping>(
                "apply_damping($self, noise, active_modes)\n--\n\nApply noise damping to every coefficient."),
            method<dotted(T::sum_name, "norm_squared"), norm_squared>(
                "norm_squared($self)\n--\n\nReturn the sum of |coefficient|^2 over all terms."),
            method<dotted(T::sum_name, "items"), items>(
                "items($self)\n--\n\nReturn all (monomial, coefficient) pairs."),
            method<dotted(T::sum_name, "copy"), copy>("copy($self)\n--\n\nReturn a shallow copy of this term sum."),
            method<dotted(T::sum_name, "from_file"), from_file>(T::doc_from_file, METH_STATIC),
            method<dotted(T::sum_name, "save"), save>(
                "save($self, path)\n--\n\nSave this term sum to a gzip-compressed binary file. Coefficients are\n"
                "always widened to f64 on disk regardless of in-memory precision.\n\n"
                "Arguments:\n    path: Destination file path."),
            // Last before the end: where the algebra has none, these entries are empty and end the table.
            PlaneArrays::entries()[0],
            PlaneArrays::entries()[1],
            PlaneArrays::entries()[2],
            {},
        };
        return table;
    }

    // ---- the private whole-array exchange ----
    //
    // _planes(allocate) calls allocate(rows, n) for three writable
    // C-contiguous arrays (x, z, coefficients): (rows, n) bool or uint8
    // planes and rows complex128 values; it fills them as export_byte_planes
    // does, in row order (every byte of the planes written, whatever they
    // held), and gives (n, x, z, coefficients); _n_units() gives that n
    // alone.  The caller allocates, so that the arrays are NumPy's own.
    // _from_planes(x, z, coefficients, n, dtype) builds a sum from (rows, n)
    // bool or uint8 planes and rows float64 coefficients (C-contiguous, as
    // NumPy arrays hold them) as the constructor builds it from a dict of the
    // same terms in the same order.  Both refuse, with ValueError, arrays of
    // another element type, shape or layout before touching their elements.
    // Private to the package's Qiskit layer: not part of the class's public
    // surface.
    struct PlaneArrays {
        static constexpr bool kOn = requires { requires T::plane_arrays; };

        static std::array<PyMethodDef, 3> entries() {
            if constexpr (kOn) {
                return {method<dotted(T::sum_name, "_planes"), planes>("_planes($self, allocate)\n--\n\n"),
                        method<dotted(T::sum_name, "_from_planes"), from_planes>(
                            "_from_planes(x, z, coefficients, n, dtype)\n--\n\n", METH_STATIC),
                        method<dotted(T::sum_name, "_n_units"), n_units>("_n_units($self)\n--\n\n")};
            } else {
                return {PyMethodDef{}, PyMethodDef{}, PyMethodDef{}};
            }
        }

        /// The unit count the sum's rows are laid out for: that of every key
        /// of a sum with terms (what _planes gives as n), without reading a row.
        static PyObject* n_units(const Call& call) {
            call.parse();
            auto v = borrow(call.self);
            return new_int(v->term_store.visit([](const auto& s) { return s.n_units; })).release();
        }

        /// The elements an array must hold: a plane's bytes (bool or uint8),
        /// float64 or complex128 values, in the machine's byte order.
        enum class Element { plane_byte, float64, complex128 };

        static constexpr const char* element_name(Element e) {
            switch (e) {
                case Element::plane_byte: return "bool or uint8";
                case Element::float64: return "float64";
                case Element::complex128: return "complex128";
            }
            return "";
        }

        /// Whether a buffer format (struct module syntax) names e's elements.
        static bool format_is(std::string_view format, std::size_t itemsize, Element e) {
            bool native = true;
            if (!format.empty() && std::string_view("@=<>!").find(format.front()) != std::string_view::npos) {
                const char order = format.front();
                format.remove_prefix(1);
                native = order == '@' || order == '=' ||
                         (order == '<' ? std::endian::native == std::endian::little
                                       : std::endian::native == std::endian::big);
            }
            switch (e) {
                case Element::plane_byte: return itemsize == 1 && (format == "?" || format == "B");
                case Element::float64: return native && itemsize == 8 && format == "d";
                case Element::complex128: return native && itemsize == 16 && format == "Zd";
            }
            return false;
        }

        /// The byte count of `count` elements of `size` bytes, refusing (as an
        /// array too large to exist) a product that does not fit.
        static std::size_t byte_count(std::size_t count, std::size_t size) {
            std::size_t bytes = 0;
            if (__builtin_mul_overflow(count, size, &bytes))
                raise(PyExc_ValueError, "the plane arrays would be larger than the address space");
            return bytes;
        }

        /// A view of an array, checked to be a C-contiguous, aligned array of
        /// `element`s (writable if asked) whose shape is what the caller then
        /// checks with expect_shape; released by release() in a plain frame
        /// (or, on an error path, when it goes, unless the thread is being
        /// ended).  `where` names the method and argument in messages.
        class View {
        public:
            View(PyObject* o, std::string where, Element element, bool writable = false) : where_(std::move(where)) {
                if (PyObject_GetBuffer(o, &view_, PyBUF_RECORDS_RO) < 0) throw ErrorAlreadySet{};
                held_ = true;
                try {
                    check(element, writable);
                } catch (...) {  // no destructor runs for a view that is not made
                    release();
                    throw;
                }
            }
            View(const View&) = delete;
            View& operator=(const View&) = delete;
            ~View() {
                if (held_ && !thread_ending()) PyBuffer_Release(&view_);
            }
            void release() {
                if (std::exchange(held_, false)) noting_thread_end([this] { PyBuffer_Release(&view_); });
            }
            /// Refuses a buffer of other elements, not C-contiguous, read-only
            /// where it is to be written or not aligned to its elements.
            void check(Element element, bool writable) const {
                const std::string_view format = view_.format ? view_.format : "B";
                if (!format_is(format, static_cast<std::size_t>(view_.itemsize), element))
                    refuse("must hold " + std::string(element_name(element)) + " elements, not format '" +
                           std::string(format) + "'");
                if (!PyBuffer_IsContiguous(&view_, 'C')) refuse("must be C-contiguous");
                if (writable && view_.readonly) refuse("must be writable");
                const std::size_t align = element == Element::plane_byte ? 1 : alignof(double);
                if (reinterpret_cast<std::uintptr_t>(view_.buf) % align != 0)
                    refuse("must be aligned to " + std::to_string(align) + " bytes");
            }
            /// The extent of a one-dimensional array.
            std::size_t length() const {
                if (view_.ndim != 1) refuse("must be one-dimensional, not of shape " + shape_text());
                return static_cast<std::size_t>(view_.shape[0]);
            }
            /// Refuses an array whose shape is not `shape` (its byte count then
            /// that of the shape, with overflow-safe products).
            void expect_shape(std::initializer_list<std::size_t> shape, const char* names) const {
                bool same = static_cast<std::size_t>(view_.ndim) == shape.size();
                std::size_t count = 1, i = 0;
                for (const std::size_t extent : shape) {
                    same = same && static_cast<std::size_t>(view_.shape[i++]) == extent;
                    count = same ? byte_count(count, extent) : count;
                }
                if (!same) {
                    std::string want = "(";
                    for (const std::size_t extent : shape)
                        want += (want.size() > 1 ? ", " : "") + std::to_string(extent);
                    refuse(std::string("must have shape ") + names + " = " + want +
                           (shape.size() == 1 ? ",)" : ")") + ", not " + shape_text());
                }
                if (size() != byte_count(count, static_cast<std::size_t>(view_.itemsize)))
                    refuse("has a length of " + std::to_string(size()) + " bytes, not that of its shape");
            }
            /// The byte range of the buffer, for overlap tests.
            std::pair<std::uintptr_t, std::uintptr_t> bytes() const {
                const auto begin = reinterpret_cast<std::uintptr_t>(view_.buf);
                return {begin, begin + size()};
            }
            std::size_t size() const { return static_cast<std::size_t>(view_.len); }
            template <class E>
            std::span<const E> as() const {
                return {static_cast<const E*>(view_.buf), size() / sizeof(E)};
            }
            /// The buffer's elements, of a view checked writable.
            template <class E>
            std::span<E> as_mutable() const {
                return {static_cast<E*>(view_.buf), size() / sizeof(E)};
            }
            [[noreturn]] void refuse(const std::string& why) const { raise(PyExc_ValueError, where_ + " " + why); }

        private:
            std::string shape_text() const {
                std::string text = "(";
                for (int i = 0; i < view_.ndim; ++i) text += (i ? ", " : "") + std::to_string(view_.shape[i]);
                return text + (view_.ndim == 1 ? ",)" : ")");
            }

            Py_buffer view_{};
            bool held_ = false;
            std::string where_;
        };

        /// Refuses two non-empty views that share a byte.
        static void expect_apart(const View& a, const View& b, const char* names) {
            const auto [a0, a1] = a.bytes();
            const auto [b0, b1] = b.bytes();
            if (a0 != a1 && b0 != b1 && a0 < b1 && b0 < a1)
                raise(PyExc_ValueError, where("_planes", names) + " must not share memory");
        }

        static std::string where(const char* method, const char* name) {
            return std::string(T::sum_name.last()) + "." + method + ": " + name;
        }

        static PyObject* planes(const Call& call) {
            const auto [allocate] = call.parse({{"allocate"}});
            // The sum stays borrowed through the call of allocate, which so cannot change it.
            auto v = borrow(call.self);
            const std::uint64_t n = v->term_store.visit([](const auto& s) { return s.n_units; });
            const std::size_t rows = v->size();
            byte_count(rows, static_cast<std::size_t>(n));  // planes that could exist, before asking for them
            Ref count = new_int(n);
            Ref row_count = new_int(rows);
            const auto arrays = callback_result(
                [&] { return PyObject_CallFunctionObjArgs(allocate, row_count.get(), count.get(), nullptr); },
                [](PyObject* r) {
                    if (!PyTuple_Check(r) || PyTuple_GET_SIZE(r) != 3)
                        raise(PyExc_TypeError, "allocate must return a tuple (x, z, coefficients)");
                    return std::array<Ref, 3>{Ref::borrow(PyTuple_GET_ITEM(r, 0)), Ref::borrow(PyTuple_GET_ITEM(r, 1)),
                                              Ref::borrow(PyTuple_GET_ITEM(r, 2))};
                });
            View x(arrays[0].get(), where("_planes", "x"), Element::plane_byte, true),
                z(arrays[1].get(), where("_planes", "z"), Element::plane_byte, true),
                c(arrays[2].get(), where("_planes", "coefficients"), Element::complex128, true);
            x.expect_shape({rows, static_cast<std::size_t>(n)}, "(rows, n)");
            z.expect_shape({rows, static_cast<std::size_t>(n)}, "(rows, n)");
            c.expect_shape({rows}, "(rows,)");
            expect_apart(x, z, "x and z");
            expect_apart(x, c, "x and coefficients");
            expect_apart(z, c, "z and coefficients");
            const std::span<std::uint8_t> xs = x.template as_mutable<std::uint8_t>(),
                                           zs = z.template as_mutable<std::uint8_t>();
            without_gil([&] {  // the buffers stay held; no Python object is touched
                // The fresh planes on small pages, each range of rows faulting
                // in its own part in one call before it writes (see
                // advise_small_pages).
                advise_small_pages(xs.data(), xs.size());
                advise_small_pages(zs.data(), zs.size());
                const RangeRunner rows_of = pool_ranges(shared_worker_pool());
                const RangeRunner populated = [&](std::size_t count,
                                                  const std::function<void(std::size_t, std::size_t)>& body) {
                    rows_of(count, [&](std::size_t begin, std::size_t end) {
                        populate_pages(xs.data() + begin * n, (end - begin) * n);
                        populate_pages(zs.data() + begin * n, (end - begin) * n);
                        body(begin, end);
                    });
                };
                v->term_store.visit(
                    [&](const auto& s) { export_byte_planes(s, xs, zs, c.template as_mutable<double>(), populated); });
            });
            c.release();
            z.release();
            x.release();
            return checked(PyTuple_Pack(4, count.get(), arrays[0].get(), arrays[1].get(), arrays[2].get())).release();
        }

        static PyObject* from_planes(const Call& call) {
            const auto [x_arg, z_arg, c_arg, n_arg, dtype_arg] =
                call.parse({{"x"}, {"z"}, {"coefficients"}, {"n"}, {"dtype"}});
            const std::uint64_t n = arg("n", n_arg, to_u64);
            const std::string text = arg("dtype", dtype_arg, to_str);
            const auto dtype = dtype_from_name(text);
            if (!dtype) raise(PyExc_ValueError, "unknown dtype: " + text);
            // n is bounded before any product with it.
            if (n > kMaxLayoutUnits)
                raise(PyExc_ValueError, where("_from_planes", "n") + " is " + std::to_string(n) + ", more than the " +
                                            std::to_string(kMaxLayoutUnits) + " units a term sum holds");
            View c(c_arg, where("_from_planes", "coefficients"), Element::float64);
            const std::size_t rows = c.length();
            View x(x_arg, where("_from_planes", "x"), Element::plane_byte),
                z(z_arg, where("_from_planes", "z"), Element::plane_byte);
            x.expect_shape({rows, static_cast<std::size_t>(n)}, "(rows, n)");
            z.expect_shape({rows, static_cast<std::size_t>(n)}, "(rows, n)");
            std::optional<Value> built;
            if (rows == 0) {
                built = term_sum_detail::empty_value<Key>(*dtype);
            } else {
                WorkerPool& pool = shared_worker_pool();
                const RangeRunner blocks = [&pool](std::size_t count,
                                                   const std::function<void(std::size_t, std::size_t)>& body) {
                    for_each_range_or_inline(pool, count, 2, body);
                };
                without_gil([&] {  // the buffers stay held; no Python object is touched
                    built = term_sum_from_byte_planes<Key>(x.template as<std::uint8_t>(), z.template as<std::uint8_t>(),
                                                           c.template as<double>(), n, *dtype, pool_ranges(pool), blocks);
                });
            }
            c.release();
            z.release();
            x.release();
            return new_object(std::move(*built)).release();
        }
    };

    static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        return guard([&] {
            const auto [terms_arg, dtype_arg] =
                parse_new(kNewName.text, {opt("terms"), opt("dtype")}, args, kwargs);
            PyObject* terms = given(terms_arg) ? terms_arg : nullptr;
            if (terms) {
                arg("terms", terms, [](PyObject* o) {
                    if (!PyDict_Check(o)) raise_conversion_error(o, "PyDict");
                    return 0;
                });
            }
            Dtype dtype = Dtype::float64;
            if (given(dtype_arg)) {
                const std::string text = arg("dtype", dtype_arg, to_str);
                const auto d = dtype_from_name(text);
                if (!d) raise(PyExc_ValueError, "unknown dtype: " + text);
                dtype = *d;
            }
            Value v = term_sum_detail::empty_value<Key>(dtype);
            if (terms) fill_from_dict(v, terms);
            return alloc_instance(type, std::move(v));
        });
    }

    // The dict's entries in iteration order; keys are distinct, so each one
    // becomes a row: the rows are appended without lookups (keys read in
    // place) and indexed at the end, rows that hold one key after all
    // (distinct objects of one key) merged there as add_term merges them.
    // Float conversions may run Python code that changes the dict; a change
    // of size stops the walk.
    static void fill_from_dict(Value& v, PyObject* terms) {
        const Py_ssize_t size = PyDict_Size(terms);
        std::optional<Value> built;
        v.term_store.visit([&](auto& s) {
            using C = term_sum_detail::coeff_of<decltype(s)>;
            std::remove_cvref_t<decltype(s)> rows = std::move(s);
            Py_ssize_t pos = 0;
            PyObject *k = nullptr, *val = nullptr;
            while (PyDict_Next(terms, &pos, &k, &val)) {
                Ref hold_k = Ref::borrow(k), hold_v = Ref::borrow(val);
                auto key = T::borrow_key(k);
                const double c = to_f64(val);
                if (PyDict_Size(terms) != size)
                    raise(PyExc_RuntimeError, "dictionary changed size during iteration");
                append_unindexed(rows, *key, static_cast<C>(c));
            }
            built = index_rows<Key, C>(std::move(rows), OnRepeat::add, pool_ranges(shared_worker_pool()));
        });
        v = std::move(*built);
    }

    static Py_ssize_t mp_length(PyObject* self) {
        return guard_or<Py_ssize_t>(-1, [&] { return static_cast<Py_ssize_t>(borrow(self)->size()); });
    }

    static PyObject* mp_subscript(PyObject* self, PyObject* term) {
        return guard([&] {
            auto v = borrow(self);
            auto k = arg("term", term, T::borrow_key);
            const std::optional<std::uint64_t> row = find_row(*v, *k);
            double c = 0.0;
            if (row) {
                c = v->term_store.visit([&](const auto& s) {
                    check_invariant(*row < s.coefficients.size(), "term lookup row beyond the store");
                    return static_cast<double>(s.coefficients[static_cast<std::size_t>(*row)]);
                });
            }
            return new_float(c).release();
        });
    }

    static int mp_ass_subscript(PyObject* self, PyObject* term, PyObject* coeff) {
        return guard_or<int>(-1, [&] {
            if (!coeff) raise(PyExc_NotImplementedError, "can't delete item");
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

    static PyObject* add(const Call& call) {
        const auto [term, coeff] = call.parse({{"term"}, {"coeff"}});
        auto v = borrow_mut(call.self);
        Key k = arg("term", term, T::extract_key);
        const double c = arg("coeff", coeff, to_f64);
        v->term_store.visit([&](auto& s) {
            using C = term_sum_detail::coeff_of<decltype(s)>;
            add_term(s, v->lookup, std::move(k), static_cast<C>(c));
        });
        Py_RETURN_NONE;
    }

    static PyObject* scale(const Call& call) {
        const auto [factor_arg] = call.parse({{"factor"}});
        auto v = borrow_mut(call.self);
        const double factor = arg("factor", factor_arg, to_f64);
        v->term_store.visit([&](auto& s) { scale_coefficients(s, factor); });
        Py_RETURN_NONE;
    }

    static PyObject* merge(const Call& call) {
        const auto [other] = call.parse({{"other"}});
        auto v = borrow_mut(call.self);
        auto o = arg("other", other, borrow);
        if (v->dtype() != o->dtype())
            raise(PyExc_ValueError, std::string("cannot merge ") + T::sum_name.text + "s with different dtypes");
        v->term_store.visit([&](auto& s) {
            using S = std::remove_cvref_t<decltype(s)>;
            merge_rows<Key>(s, v->lookup, std::get<S>(o->term_store.store));
        });
        Py_RETURN_NONE;
    }

    static PyObject* truncate(const Call& call) {
        const auto [policy] = call.parse({{"policy"}});
        auto v = borrow_mut(call.self);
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
                out = filter_rows<Key>(s, [&](std::uint32_t w, C c) {
                    return truncation_verdict(rule, LayerContext{}, kBasisPauli, {}, 0,
                                              std::fabs(static_cast<double>(c)), [w] { return w; }) != KeepVerdict::Keep;
                });
            } else {
                static PyObject* name = nullptr;
                PyObject* method = term_sum_detail::interned(name, "should_truncate");
                out = filter_rows<Key>(s, [&](std::uint32_t w, C c) {
                    Ref weight = new_int(w);
                    Ref magnitude = new_float(std::fabs(static_cast<double>(c)));
                    return callback_result(
                        [&] {
                            return PyObject_CallMethodObjArgs(policy, method, weight.get(), magnitude.get(), nullptr);
                        },
                        to_bool);
                });
            }
            // The survivors of a sum's distinct keys stay distinct.
            return index_rows<Key, C>(std::move(out), OnRepeat::impossible, pool_ranges(shared_worker_pool()));
        });
        *v = std::move(kept);
        Py_RETURN_NONE;
    }

    static PyObject* apply_damping(const Call& call) {
        const auto [noise, active_modes_arg] = call.parse({{"noise"}, {"active_modes"}});
        auto v = borrow_mut(call.self);
        const std::uint32_t active_modes = arg("active_modes", active_modes_arg, to_u32);
        const std::optional<double> uniform = check_uniform_noise_model(noise);
        v->term_store.visit([&](auto& s) {
            if (uniform) {
                const double d = *uniform;
                damp_rows<Key>(s, [d](std::uint32_t w) { return uniform_damping_factor(d, w); });
                return;
            }
            static PyObject* name = nullptr;
            PyObject* method = term_sum_detail::interned(name, "damping_factor");
            Ref modes = new_int(active_modes);
            damp_rows<Key>(s, [&](std::uint32_t w) {
                Ref weight = new_int(w);
                return callback_result(
                    [&] { return PyObject_CallMethodObjArgs(noise, method, weight.get(), modes.get(), nullptr); },
                    to_f64);
            });
        });
        Py_RETURN_NONE;
    }

    static PyObject* norm_squared(const Call& call) {
        call.parse();
        auto v = borrow(call.self);
        return new_float(v->term_store.visit([](const auto& s) { return vantor::norm_squared(s); })).release();
    }

    static PyObject* items(const Call& call) {
        call.parse();
        auto v = borrow(call.self);
        Ref list = checked(PyList_New(static_cast<Py_ssize_t>(v->size())));
        Py_ssize_t i = 0;
        for_each_term(*v, [&](Key&& key, double c) {
            Ref k = T::new_key_object(std::move(key));
            Ref value = new_float(c);
            PyList_SET_ITEM(list.get(), i++, check(PyTuple_Pack(2, k.get(), value.get())));
        });
        return list.release();
    }

    static PyObject* copy(const Call& call) {
        call.parse();
        auto v = borrow(call.self);
        return new_object(copy_term_sum(*v)).release();
    }

    static PyObject* from_file(const Call& call) {
        const auto [path_arg] = call.parse({{"path"}});
        const std::string path = arg("path", path_arg, to_path);
        // The reader merges repeated keys through the lookup it hands over.
        Value v{};
        without_gil([&] {  // file I/O and decoding touch no Python object
            v.term_store = DtypedStore{read_term_file(path, T::algebra, T::parity_prefix, &v.lookup)};
        });
        return new_object(std::move(v)).release();
    }

    static PyObject* save(const Call& call) {
        const auto [path_arg] = call.parse({{"path"}});
        auto v = borrow(call.self);
        const std::string path = arg("path", path_arg, to_path);
        if constexpr (requires { T::check_savable(v->term_store); }) T::check_savable(v->term_store);
        without_gil([&] { write_term_file(path, v->term_store, T::algebra); });
        Py_RETURN_NONE;
    }

    static PyObject* merge_from_file(const Call& call) {
        const auto [streamer] = call.parse({{"streamer"}});
        auto v = borrow_mut(call.self);
        auto st = arg("streamer", streamer,
                      [](PyObject* o) { return borrow_exclusive<TermStreamer>(o, T::streamer_id); });
        without_gil([&] {  // both values stay borrowed; no Python object is touched
            v->term_store.visit([&](auto& s) {
                using C = term_sum_detail::coeff_of<decltype(s)>;
                while (auto t = next_streamed_term<Key>(*st, T::key_from_bytes))
                    add_term(s, v->lookup, std::move(t->key), static_cast<C>(t->coefficient));
            });
        });
        Py_RETURN_NONE;
    }
};

template <class T>
struct TermStreamerClass {
    using Key = typename T::Key;

    static ClassDef define() {
        static PyMethodDef methods[] = {
            method<dotted(T::streamer_name, "from_file"), from_file>(T::doc_streamer_from_file, METH_STATIC),
            {},
        };
        return instance_class<TermStreamer>(
            nullptr, {slot<Py_tp_iter>(&tp_iter), slot<Py_tp_iternext>(&tp_iternext), slot<Py_tp_methods>(methods)});
    }

private:
    static PyObject* from_file(const Call& call) {
        const auto [path_arg] = call.parse({{"path"}});
        const std::string path = arg("path", path_arg, to_path);
        std::optional<TermStreamer> streamer;
        without_gil([&] { streamer.emplace(path, T::algebra); });
        return new_instance(T::streamer_id, std::move(*streamer)).release();
    }

    static PyObject* tp_iter(PyObject* self) {
        return guard([&] {
            auto s = borrow_shared<TermStreamer>(self, T::streamer_id);
            return Py_NewRef(self);
        });
    }

    // The end of the stream returns null with no exception set: StopIteration.
    static PyObject* tp_iternext(PyObject* self) {
        return guard([&]() -> PyObject* {
            auto s = borrow_exclusive<TermStreamer>(self, T::streamer_id);
            std::optional<KeyedTerm<Key, double>> t;
            without_gil([&] { t = next_streamed_term<Key>(*s, T::key_from_bytes); });
            if (!t) return nullptr;
            Ref key = T::new_key_object(std::move(t->key));
            Ref c = new_float(t->coefficient);
            return checked(PyTuple_Pack(2, key.get(), c.get())).release();
        });
    }
};

}  // namespace vantor::py
