// PropagationResult: what expectation_value returns.
#include "core/run/propagation_result_py.hpp"

#include "py/class_defs.hpp"
#include "py/binding.hpp"

namespace vantor::py {
namespace {

// Each item goes through to_u64 in iteration order, so the per-gate counts keep the order given.
std::vector<std::uint64_t> to_counts(PyObject* o) {
    std::vector<std::uint64_t> out;
    for_each_item(o, [&](PyObject* item) { out.push_back(to_u64(item)); });
    return out;
}

// expectation_value and n_terms are required; sparse_key_bytes and terms_below_cutoff stay 0 when
// omitted, as the signature text says.
PyObject* result_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        const auto [expectation_value, n_terms, sparse_key_bytes, terms_below_cutoff] =
            parse_new("PropagationResult.__new__",
                      {{"expectation_value"}, {"n_terms"}, opt("sparse_key_bytes"), opt("terms_below_cutoff")},
                      args, kwargs);
        PropagationResult v;
        v.expectation_value = arg("expectation_value", expectation_value, to_f64);
        v.n_terms = arg("n_terms", n_terms, to_counts);
        if (sparse_key_bytes) v.sparse_key_bytes = arg("sparse_key_bytes", sparse_key_bytes, to_u64);
        if (terms_below_cutoff) v.terms_below_cutoff = arg("terms_below_cutoff", terms_below_cutoff, to_u64);
        return alloc_instance(type, std::move(v));
    });
}

// The shared getter body: a shared borrow of the instance is held while f builds a new Python
// object from the value, and release passes that reference to CPython. guard turns a C++ exception
// into a Python error.
template <class F>
PyObject* read(PyObject* self, F&& f) {
    return guard([&] {
        auto* inst = as_instance<PropagationResult>(self);
        SharedBorrow b(inst->borrow);
        return f(inst->value).release();
    });
}

PyObject* get_expectation_value(PyObject* self, void*) {
    return read(self, [](const PropagationResult& v) { return new_float(v.expectation_value); });
}
PyObject* get_n_terms(PyObject* self, void*) {
    return read(self, [](const PropagationResult& v) {
        // The list is created at full length and each slot is then filled. PyList_SET_ITEM takes
        // over the item's reference, which is why each new int is released into it.
        Ref list = checked(PyList_New(static_cast<Py_ssize_t>(v.n_terms.size())));
        for (std::size_t i = 0; i < v.n_terms.size(); ++i)
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_int(v.n_terms[i]).release());
        return list;
    });
}
PyObject* get_sparse_key_bytes(PyObject* self, void*) {
    return read(self, [](const PropagationResult& v) { return new_int(v.sparse_key_bytes); });
}
PyObject* get_terms_below_cutoff(PyObject* self, void*) {
    return read(self, [](const PropagationResult& v) { return new_int(v.terms_below_cutoff); });
}
// repr goes through the same borrowed read as the getters and returns the text of
// PropagationResult::repr.
PyObject* result_repr(PyObject* self) {
    return read(self, [](const PropagationResult& v) { return new_str(v.repr()); });
}

// Only the last two fields carry docstrings. The empty entry ends the table.
PyGetSetDef kGetset[] = {
    read_only("expectation_value", &get_expectation_value),
    read_only("n_terms", &get_n_terms),
    read_only("sparse_key_bytes", &get_sparse_key_bytes,
              "Bytes of resident sparse term keys held by the evolved term sum at the\nend of the run."),
    read_only("terms_below_cutoff", &get_terms_below_cutoff,
              "Live terms whose magnitude is below the coefficient cutoff."),
    {}};

}  // namespace

// Builds an instance directly from a C++ value, without going through __new__'s argument parsing.
Ref make_propagation_result(PropagationResult value) {
    return new_instance(ClassId::PropagationResult, std::move(value));
}

// The signature line shows the two optional arguments with their defaults of 0, matching
// result_new.
ClassDef define_propagation_result() {
    return instance_class<PropagationResult>(
        "PropagationResult(expectation_value, n_terms, sparse_key_bytes=0, terms_below_cutoff=0)\n--\n\n",
        {slot<Py_tp_new>(&result_new), slot<Py_tp_getset>(kGetset), slot<Py_tp_repr>(&result_repr)});
}

}  // namespace vantor::py
