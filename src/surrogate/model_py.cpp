// PauliSurrogateModel and MajoranaSurrogateModel: one template over the two
// classes' names and docstrings.  Evaluation converts and checks its
// arguments with the interpreter lock held, then releases it and runs on the
// process-wide pool; save and load release it around the file and its
// compression, so a pipe fed by another Python thread can be read.
#include "surrogate/model_py.hpp"

#include "py/class_defs.hpp"
#include "py/binding.hpp"
#include "py/borrowed.hpp"
#include "py/gil.hpp"
#include "surrogate/evaluate.hpp"
#include "surrogate/model_file.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace vantor::py {
namespace {

// Static traits read by ModelClass<T>. Each method docstring begins with a "name($self,
// args)\n--\n\n" text signature in the CPython convention, so an entry that stops after the "--"
// line gives a signature and no further text.
struct PauliModel {
    static constexpr ClassId id = ClassId::PauliSurrogateModel;
    static constexpr Name name = "PauliSurrogateModel";
    static constexpr const char* doc = "Compiled surrogate model for Pauli observables.";
    static constexpr const char* evaluate_doc = "evaluate($self, params)\n--\n\n";
    static constexpr const char* save_doc = "save($self, path)\n--\n\nSave to a gzip-compressed binary file.";
    static constexpr const char* load_doc = "load(path)\n--\n\nLoad a model from a file produced by `save`.";
    static constexpr const char* n_params_doc = "Number of parameter indices used by this model.";
    static constexpr const char* n_terms_doc = "Number of compiled terms.";
};

// Differs from PauliModel only in its class id, name and docstrings; the two null property docs
// are handed to read_only as they are.
struct MajoranaModel {
    static constexpr ClassId id = ClassId::MajoranaSurrogateModel;
    static constexpr Name name = "MajoranaSurrogateModel";
    static constexpr const char* doc = "Compiled surrogate model for Majorana observables.";
    static constexpr const char* evaluate_doc =
        "evaluate($self, params)\n--\n\n"
        "Evaluate the expectation value. `params[i]` is the angle (radians) for parameter `i`.";
    static constexpr const char* save_doc = "save($self, path)\n--\n\n";
    static constexpr const char* load_doc = "load(path)\n--\n\n";
    static constexpr const char* n_params_doc = nullptr;
    static constexpr const char* n_terms_doc = nullptr;
};

/// A NumPy complex scalar (numpy.complexfloating or a subclass), recognised by
/// type name so that NumPy need not be imported.
bool is_numpy_complex(PyObject* o) {
    // tp_mro is checked before use, since a type's MRO tuple may be null or not a tuple; each
    // base's tp_name is then compared with the qualified NumPy name.
    PyObject* mro = Py_TYPE(o)->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i)
        if (std::strcmp(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_name, "numpy.complexfloating") == 0)
            return true;
    return false;
}

/// One parameter, converted as Python converts a number to a float; a NumPy
/// complex is refused as a Python complex is, not cut to its real part.
double to_param(PyObject* o) {
    // An exact float skips the MRO walk; anything else with numpy.complexfloating among its bases
    // raises TypeError before to_f64 sees it.
    if (!PyFloat_CheckExact(o) && is_numpy_complex(o)) raise(PyExc_TypeError, "must be real number, not complex");
    return to_f64(o);
}

/// A parameter list: a sequence (not a str) of parameters (to_param).
std::vector<double> to_params(PyObject* o) {
    std::vector<double> out;
    for_each_item(o, [&](PyObject* item) { out.push_back(to_param(item)); });
    return out;
}

// Each item must itself be a parameter list, converted by to_params, so the result keeps the outer
// order and each inner order.
std::vector<std::vector<double>> to_param_sets(PyObject* o) {
    std::vector<std::vector<double>> out;
    for_each_item(o, [&](PyObject* item) { out.push_back(to_params(item)); });
    return out;
}

template <class T>
struct ModelClass {
    // Every method reaches the model through this helper, passing T::id so the lookup is tied to
    // this class's id.
    static Shared<SurrogateModel> borrow(PyObject* o) { return borrow_shared<SurrogateModel>(o, T::id); }

    // Parsing, conversion and the parameter-count check all run while the interpreter lock is
    // held, because they touch Python objects; only the C++ evaluation runs with the lock
    // released.
    static PyObject* evaluate(const Call& call) {
        const auto [params_arg] = call.parse({{"params"}});
        auto m = borrow(call.self);
        const std::vector<double> params = arg("params", params_arg, to_params);
        check_param_count(*m, params.size());
        // The lambda reads only the borrowed model and the converted vector, so no Python object
        // is used while the lock is off; the Shared holder m keeps the model alive through the
        // call.
        const double value = without_gil([&] { return evaluate_model(*m, params, shared_worker_pool()); });
        return new_float(value).release();
    }

    static PyObject* evaluate_batch(const Call& call) {
        const auto [sets_arg] = call.parse({{"param_sets"}});
        auto m = borrow(call.self);
        const std::vector<std::vector<double>> sets = arg("param_sets", sets_arg, to_param_sets);
        check_param_set_counts(*m, sets);
        std::vector<double> values;
        without_gil([&] {
            // An empty param_sets skips the pool entirely, leaving values empty so an empty list
            // is returned.
            if (!sets.empty()) values = evaluate_batch_parallel(*m, sets, shared_worker_pool());
        });
        // The list is built after the lock is reacquired; PyList_SET_ITEM steals the new float's
        // reference, hence release() on each one.
        Ref list = checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
        for (std::size_t j = 0; j < values.size(); ++j)
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(j), new_float(values[j]).release());
        return list.release();
    }

    static PyObject* save(const Call& call) {
        const auto [path_arg] = call.parse({{"path"}});
        auto m = borrow(call.self);
        const std::string path = arg("path", path_arg, to_path);
        WorkerPool& pool = shared_worker_pool();
        // The pool is fetched before the lock is released, and the path is already a std::string,
        // so the unlocked region only writes and compresses.
        without_gil([&] { write_model_file(*m, path, pool); });
        Py_RETURN_NONE;
    }

    static PyObject* load(const Call& call) {
        const auto [path_arg] = call.parse({{"path"}});
        const std::string path = arg("path", path_arg, to_path);
        WorkerPool& pool = shared_worker_pool();
        SurrogateModel model;
        // The model is filled in a local without the lock; if reading throws, no Python object has
        // yet been created.
        without_gil([&] { model = read_model_file(path, pool); });
        // Registered with METH_STATIC, so there is no self: the returned object gets this class's
        // id, and Pauli load yields a Pauli model and Majorana load a Majorana one.
        return new_surrogate_model_object(T::id, std::move(model)).release();
    }

    // One instantiation per property function; getset slots receive no Call, so the body runs
    // inside guard, as repr does.
    template <Ref (*Get)(const SurrogateModel&)>
    static PyObject* getter(PyObject* self, void*) {
        return guard([&] { return Get(*borrow(self)).release(); });
    }
    static Ref n_params(const SurrogateModel& m) { return new_int(m.n_params); }
    static Ref n_terms(const SurrogateModel& m) { return new_int(m.terms.size()); }
    static Ref n_monomials(const SurrogateModel& m) { return new_int_u128(count_model_monomials(m)); }

    // For a model with 2 terms and 3 parameters the result is "PauliSurrogateModel(n_terms=2,
    // n_params=3)".
    static PyObject* repr(PyObject* self) {
        return guard([&] {
            auto m = borrow(self);
            return new_str(std::string(T::name.text) + "(n_terms=" + std::to_string(m->terms.size()) +
                           ", n_params=" + std::to_string(m->n_params) + ")")
                .release();
        });
    }

    static ClassDef define() {
        // The method and getset arrays are function-local statics, so each T gets its own pair
        // that outlives the type, as CPython keeps pointers into them; the trailing {} entry is
        // the required sentinel.
        static PyMethodDef methods[] = {
            method<dotted(T::name, "evaluate"), evaluate>(T::evaluate_doc),
            method<dotted(T::name, "evaluate_batch"), evaluate_batch>("evaluate_batch($self, param_sets)\n--\n\n"),
            method<dotted(T::name, "save"), save>(T::save_doc),
            method<dotted(T::name, "load"), load>(T::load_doc, METH_STATIC),
            {},
        };
        static PyGetSetDef getset[] = {
            read_only("n_params", &getter<n_params>, T::n_params_doc),
            read_only("n_terms", &getter<n_terms>, T::n_terms_doc),
            read_only("n_monomials", &getter<n_monomials>),
            {},
        };
        return instance_class<SurrogateModel>(
            T::doc, {slot<Py_tp_methods>(methods), slot<Py_tp_getset>(getset), slot<Py_tp_repr>(&repr)});
    }
};

}  // namespace

Ref new_surrogate_model_object(ClassId id, SurrogateModel model) {
    // Only the two surrogate classes share this instance layout, so any other id is refused before
    // allocation.
    check_invariant(id == ClassId::PauliSurrogateModel || id == ClassId::MajoranaSurrogateModel,
                    "not a surrogate model class");
    PyTypeObject* type = class_type_object(id);
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) {
        // If tp_alloc fails without setting an exception, a SystemError is raised here, so that
        // ErrorAlreadySet always has a Python error behind it; the by-value model is then
        // destroyed on unwinding.
        if (!PyErr_Occurred()) raise(PyExc_SystemError, "attempted to fetch exception but none was set");
        throw ErrorAlreadySet{};
    }
    auto* inst = as_instance<SurrogateModel>(o);
    // The storage from tp_alloc is raw, so the borrow flag is reset and the model is constructed
    // in place by moving it, with placement new.
    inst->borrow = BorrowFlag{};
    new (&inst->value) SurrogateModel(std::move(model));
    // steal adopts the reference tp_alloc returned, without adding one.
    return Ref::steal(o);
}

ClassDef define_pauli_surrogate_model() { return ModelClass<PauliModel>::define(); }
ClassDef define_majorana_surrogate_model() { return ModelClass<MajoranaModel>::define(); }

}  // namespace vantor::py
