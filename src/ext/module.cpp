// Module initialisation: PyInit__kiln_core, the registration tables of the
// classes and functions and the once-created type objects of every class.
#include "py/class_defs.hpp"
#include "py/binding.hpp"
#include "core/interrupt.hpp"

#include <array>
#include <atomic>
#include <iterator>
#include <string>

namespace vantor::py {
namespace {

constexpr const char* kModuleName = "vantor._kiln_core";

struct ClassEntry {
    const char* name;
    unsigned int flags;      // the class's own type flags
    ClassDef (*define)();    // the class's definer
};

constexpr std::size_t kClassCount = static_cast<std::size_t>(ClassId::Count);

// Registration order is the order of __all__; an entry's index is its ClassId.
#define VANTOR_CLASS_ENTRY(name, definer, flags) {#name, flags, &definer},
const ClassEntry kClasses[] = {VANTOR_CLASSES(VANTOR_CLASS_ENTRY)};
#undef VANTOR_CLASS_ENTRY
static_assert(std::size(kClasses) == kClassCount);

// The module functions after the classes, in the order of __all__.
#define VANTOR_FUNCTION_ENTRY(definer) &definer,
PyMethodDef* (*const kFunctions[])() = {VANTOR_FUNCTIONS(VANTOR_FUNCTION_ENTRY)};
#undef VANTOR_FUNCTION_ENTRY

std::size_t index_of(ClassId id) { return static_cast<std::size_t>(id); }
const ClassEntry& entry(ClassId id) { return kClasses[index_of(id)]; }

// One cell per class; filled once, never released.
std::array<PyTypeObject*, kClassCount> g_types{};

PyTypeObject* create_type_object(ClassId id) {
    const ClassEntry& e = entry(id);
    ClassDef def = e.define();
    if (def.doc) def.slots.push_back(slot<Py_tp_doc>(def.doc));
    def.slots.push_back({0, nullptr});

    // The PyType_Spec name string must outlive the type: CPython keeps a pointer into
    // it for tp_name.  Written once, so a type created by a racing call keeps it.
    static std::array<std::string, kClassCount> names;
    std::string& qualified = names[index_of(id)];
    if (qualified.empty()) qualified = std::string(kModuleName) + "." + e.name;
    PyType_Spec type_spec{.name = qualified.c_str(),
                          .basicsize = static_cast<int>(def.basicsize),
                          .itemsize = 0,
                          .flags = Py_TPFLAGS_DEFAULT | e.flags | def.flags,
                          .slots = def.slots.data()};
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

PyMethodDef kKilnAvailableDef = {.ml_name = "kiln_available",
                                 .ml_meth = kiln_available,
                                 .ml_flags = METH_NOARGS,
                                 .ml_doc = "kiln_available()\n--\n\n"};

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
    PyTypeObject*& cell = g_types[index_of(id)];
    if (cell) return cell;
    PyTypeObject* type = create_type_object(id);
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
    for (std::size_t i = 0; i < kClassCount; ++i) {
        PyTypeObject* type = type_object_or_error(static_cast<ClassId>(i));
        add_name(module, kClasses[i].name, reinterpret_cast<PyObject*>(type));
    }
    for (PyMethodDef* (*define)() : kFunctions) add_function(module, define());
}

PyModuleDef kModuleDef = module_definition("_kiln_core", "");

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
    Ref module = checked(PyModule_Create(&kModuleDef));
    init_module(module.get());
    record_main_thread();
    register_borrow_fork_handler();
    set_interrupt_hook(&check_signals);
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
