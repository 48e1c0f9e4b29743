// PropagationResult: what expectation_value returns.
#include "core/run/propagation_result_py.hpp"

#include "ext/class_defs.hpp"
#include "ext/py/args.hpp"

namespace vantor::py {
namespace {

std::vector<std::uint64_t> to_counts(PyObject* o) {
    std::vector<std::uint64_t> out;
    for (const Ref& item : to_sequence(o)) out.push_back(to_u64(item.get()));
    return out;
}

PyObject* result_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static const Param params[] = {
            {"expectation_value"}, {"n_terms"}, opt("sparse_key_bytes"), opt("terms_below_cutoff")};
        auto a = parse_new("PropagationResult.__new__", params, args, kwargs);
        PropagationResult v;
        v.expectation_value = arg("expectation_value", a[0], to_f64);
        v.n_terms = arg("n_terms", a[1], to_counts);
        if (a.has(2)) v.sparse_key_bytes = arg("sparse_key_bytes", a[2], to_u64);
        if (a.has(3)) v.terms_below_cutoff = arg("terms_below_cutoff", a[3], to_u64);
        return alloc_instance(type, std::move(v));
    });
}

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
PyObject* result_repr(PyObject* self) {
    return read(self, [](const PropagationResult& v) { return new_str(v.repr()); });
}

PyGetSetDef kGetset[] = {
    {"expectation_value", &get_expectation_value, nullptr, nullptr, nullptr},
    {"n_terms", &get_n_terms, nullptr, nullptr, nullptr},
    {"sparse_key_bytes", &get_sparse_key_bytes, nullptr,
     "Bytes of resident sparse term keys held by the evolved term sum at the\nend of the run.", nullptr},
    {"terms_below_cutoff", &get_terms_below_cutoff, nullptr,
     "Live terms whose magnitude is below the coefficient cutoff.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

Ref make_propagation_result(PropagationResult value) {
    return new_instance(ClassId::PropagationResult, std::move(value));
}

ClassDef define_propagation_result() {
    ClassDef def;
    def.doc = "PropagationResult(expectation_value, n_terms, sparse_key_bytes=0, terms_below_cutoff=0)\n--\n\n";
    def.basicsize = sizeof(Instance<PropagationResult>);
    def.slots = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&instance_dealloc<PropagationResult>)},
        {Py_tp_new, reinterpret_cast<void*>(&result_new)},
        {Py_tp_getset, kGetset},
        {Py_tp_repr, reinterpret_cast<void*>(&result_repr)},
    };
    return def;
}

}  // namespace vantor::py
