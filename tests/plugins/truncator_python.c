/* A truncation plug-in that calls Python inside a run, taking the interpreter
 * lock itself (PyGILState_Ensure) while the run has released it.  Its first
 * call imports the module named by "module=NAME" in the config and calls its
 * run(); every term is kept.  A failure of the Python code is printed. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

static atomic_int called;

EXPORT uint32_t vantor_truncator_abi_version(void) { return 1; }
EXPORT uint32_t vantor_truncator_depends(void) { return 0; }

EXPORT void* vantor_truncator_create(const char* config) {
    const char* m = config ? strstr(config, "module=") : NULL;
    return strdup(m ? m + 7 : "");
}

EXPORT void vantor_truncator_destroy(void* state) { free(state); }

static void call_python(const char* module_name) {
    PyGILState_STATE g = PyGILState_Ensure();
    PyObject* module = PyImport_ImportModule(module_name);
    PyObject* result = module ? PyObject_CallMethod(module, "run", NULL) : NULL;
    if (!result) PyErr_Print();
    Py_XDECREF(result);
    Py_XDECREF(module);
    PyGILState_Release(g);
}

EXPORT int vantor_truncator_keep(void* state, uint32_t basis_kind, const uint64_t* words, size_t n_words,
                                 uint32_t n_units, uint32_t weight, double coeff_magnitude, uint32_t layer_index,
                                 uint32_t n_layers) {
    (void)basis_kind; (void)words; (void)n_words; (void)n_units; (void)weight; (void)coeff_magnitude;
    (void)layer_index; (void)n_layers;
    if (!atomic_exchange(&called, 1)) call_python(state);
    return 1;
}
