// Module initialisation: PyInit__kiln_core, the registration table and the
// once-created type objects of every class.
#include "ext/class_defs.hpp"
#include "ext/hybrid_entry.hpp"

#include <array>
#include <atomic>
#include <string>

namespace vantor::py {
namespace {

constexpr const char* kModuleName = "vantor._kiln_core";

struct ClassEntry {
    ClassId id;
    const char* name;
    bool subclassable;
    bool constructible;
    ClassDef (*define)();  // null: not part of this build yet
};

// Registration order is the order of __all__.
const std::array<ClassEntry, static_cast<std::size_t>(ClassId::Count)> kClasses = {{
    {ClassId::MajoranaMonomial, "MajoranaMonomial", false, true, &define_majorana_monomial},
    {ClassId::PauliString, "PauliString", false, true, &define_pauli_string},
    {ClassId::MajoranaTermSum, "MajoranaTermSum", true, true, &define_majorana_term_sum},
    {ClassId::MajoranaTermStreamer, "MajoranaTermStreamer", false, false, &define_majorana_term_streamer},
    {ClassId::PauliTermSum, "PauliTermSum", true, true, &define_pauli_term_sum},
    {ClassId::PauliTermStreamer, "PauliTermStreamer", false, false, &define_pauli_term_streamer},
    {ClassId::TruncationPolicy, "TruncationPolicy", true, true, &define_truncation_policy},
    {ClassId::UniformNoiseModel, "UniformNoiseModel", true, true, &define_uniform_noise_model},
    {ClassId::GateNoiseModel, "GateNoiseModel", true, true, &define_gate_noise_model},
    {ClassId::NativeNoiseModel, "NativeNoiseModel", true, true, &define_native_noise_model},
    {ClassId::MajoranaPropagator, "MajoranaPropagator", false, true, nullptr},
    {ClassId::PauliPropagator, "PauliPropagator", false, true, &define_pauli_propagator},
    {ClassId::PropagationResult, "PropagationResult", false, true, &define_propagation_result},
    {ClassId::Logger, "Logger", false, true, &define_logger},
    {ClassId::FrequencyTruncationPolicy, "FrequencyTruncationPolicy", false, true, nullptr},
    {ClassId::FrequencyTruncator, "FrequencyTruncator", true, true, &define_frequency_truncator},
    {ClassId::CoefficientTruncator, "CoefficientTruncator", true, true, &define_coefficient_truncator},
    {ClassId::WeightTruncator, "WeightTruncator", true, true, &define_weight_truncator},
    {ClassId::TermBudget, "TermBudget", true, true, &define_term_budget},
    {ClassId::NativeTruncator, "NativeTruncator", true, true, &define_native_truncator},
    {ClassId::Simplify, "Simplify", true, true, &define_simplify},
    {ClassId::PauliSurrogateModel, "PauliSurrogateModel", false, false, nullptr},
    {ClassId::MajoranaSurrogateModel, "MajoranaSurrogateModel", false, false, nullptr},
    {ClassId::PauliSurrogatePropagator, "PauliSurrogatePropagator", false, true, nullptr},
    {ClassId::MajoranaSurrogatePropagator, "MajoranaSurrogatePropagator", false, true, nullptr},
}};

const ClassEntry& entry(ClassId id) { return kClasses[static_cast<std::size_t>(id)]; }

// Placeholder instances of classes that this build does not provide yet:
// the type exists (so the module's surface is complete) but cannot be created.
struct Unavailable {};

// One cell per class; filled once, never released.
std::array<PyTypeObject*, static_cast<std::size_t>(ClassId::Count)> g_types{};

PyTypeObject* create_type_object(const ClassEntry& e) {
    ClassDef def;
    if (e.define) {
        def = e.define();
    } else {
        def.basicsize = sizeof(Instance<Unavailable>);
        def.slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&instance_dealloc<Unavailable>)});
    }
    if (def.doc) def.slots.push_back({Py_tp_doc, const_cast<char*>(def.doc)});
    def.slots.push_back({0, nullptr});

    const std::string qualified = std::string(kModuleName) + "." + e.name;
    unsigned int flags = Py_TPFLAGS_DEFAULT;
    if (e.subclassable) flags |= Py_TPFLAGS_BASETYPE;
    if (!e.constructible || !e.define) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Spec type_spec{qualified.c_str(), static_cast<int>(def.basicsize), 0, flags, def.slots.data()};
    // The type spec's name must outlive the type: CPython keeps a pointer into it for tp_name.
    static std::array<std::string, static_cast<std::size_t>(ClassId::Count)> names;
    names[static_cast<std::size_t>(e.id)] = qualified;
    type_spec.name = names[static_cast<std::size_t>(e.id)].c_str();
    PyObject* type = PyType_FromSpec(&type_spec);
    if (!type) throw ErrorAlreadySet{};
    return reinterpret_cast<PyTypeObject*>(type);
}

// "Adding a name": append to __all__ (created on first use), then set the attribute.
void add_name(PyObject* module, const char* name, PyObject* value) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw ErrorAlreadySet{};
        PyErr_Clear();
        all = checked(PyList_New(0));
        check_rc(PyObject_SetAttrString(module, "__all__", all.get()));
    }
    if (!PyList_Check(all.get())) raise(PyExc_TypeError, "__all__ must be a list");
    Ref pyname = new_str(name);
    // Reported as the module's fatal error (an exception), never by aborting.
    if (PyList_Append(all.get(), pyname.get()) < 0) throw FatalError("could not append __name__ to __all__");
    check_rc(PyObject_SetAttrString(module, name, value));
}

PyObject* kiln_available(PyObject*, PyObject*) { Py_RETURN_TRUE; }

PyMethodDef kKilnAvailableDef = {"kiln_available", kiln_available, METH_NOARGS,
                                 "kiln_available()\n--\n\n"};

PyMethodDef kHybridDef = {"hybrid_expectation",
                          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(hybrid_expectation)),
                          METH_FASTCALL | METH_KEYWORDS, kHybridExpectationDoc};

void add_function(PyObject* module, PyMethodDef* def) {
    Ref modname = new_str(kModuleName);
    Ref fn = checked(PyCFunction_NewEx(def, module, modname.get()));
    Ref name = checked(PyObject_GetAttrString(fn.get(), "__name__"));
    if (!PyUnicode_Check(name.get())) raise(PyExc_TypeError, "__name__ must be a string");
    add_name(module, PyUnicode_AsUTF8(name.get()), fn.get());
}

// The class's type object, created on the first call; a creation error is
// left set and reported by throwing ErrorAlreadySet.
PyTypeObject* type_object_or_error(ClassId id) {
    PyTypeObject*& cell = g_types[static_cast<std::size_t>(id)];
    if (cell) return cell;
    PyTypeObject* type = create_type_object(entry(id));
    // Type creation may run Python code; another thread may have won the race.
    if (cell) {
        Py_DECREF(type);
        return cell;
    }
    cell = type;
    return cell;
}

void init_module(PyObject* module) {
    add_function(module, &kKilnAvailableDef);
    // Registration is normally the first use: a creation error fails the import as it stands.
    for (const ClassEntry& e : kClasses)
        add_name(module, e.name, reinterpret_cast<PyObject*>(type_object_or_error(e.id)));
    add_function(module, &kHybridDef);
}

PyModuleDef kModuleDef = {PyModuleDef_HEAD_INIT, "_kiln_core", "", 0, nullptr,
                          nullptr,               nullptr,      nullptr, nullptr};

std::atomic<std::int64_t> g_owner_interpreter{-1};
PyObject* g_module = nullptr;

PyObject* module_init() {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return nullptr;
    std::int64_t expected = -1;
    if (!g_owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "vantor._kiln_core does not support subinterpreters: it can only be "
                        "imported once per process, by its first interpreter");
        return nullptr;
    }
    if (g_module) return Py_NewRef(g_module);
    Ref module = checked(PyModule_Create2(&kModuleDef, 1013));
    init_module(module.get());
    g_module = module.release();
    return Py_NewRef(g_module);
}

}  // namespace

const char* class_name(ClassId id) { return entry(id).name; }

PyTypeObject* class_type_object(ClassId id) {
    try {
        return type_object_or_error(id);
    } catch (const ErrorAlreadySet&) {
        // Outside registration a class must exist: the creation error goes to
        // the unraisable hook and the call ends with the module's fatal error.
        PyErr_WriteUnraisable(nullptr);
        throw FatalError(std::string("failed to create type object for `") + entry(id).name + "`");
    }
}

bool is_instance(PyObject* o, ClassId id) {
    return PyObject_TypeCheck(o, class_type_object(id)) != 0;
}

void raise_cannot_delete() { raise(PyExc_AttributeError, "can't delete attribute"); }

}  // namespace vantor::py

PyMODINIT_FUNC PyInit__kiln_core() {
    return vantor::py::guard([] { return vantor::py::module_init(); });
}
