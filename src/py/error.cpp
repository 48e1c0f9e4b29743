#include "py/error.hpp"

#include "py/gil.hpp"

#include <sys/resource.h>

#include <atomic>
#include <cstdio>

namespace vantor::py {

PythonError PythonError::fetch() {
    PythonError e;
    PyErr_Fetch(&e.type_, &e.value_, &e.trace_);
    if (!e.type_) {
        e.type_ = Py_NewRef(PyExc_SystemError);
        e.value_ = PyUnicode_FromString("error return without exception set");
    }
    return e;
}

PythonError::PythonError(const PythonError& o) {
    GilAcquire gil;
    type_ = Py_XNewRef(o.type_);
    value_ = Py_XNewRef(o.value_);
    trace_ = Py_XNewRef(o.trace_);
}

PythonError::~PythonError() = default;

void PythonError::give_back() {
    PyObject* const held[] = {std::exchange(type_, nullptr), std::exchange(value_, nullptr),
                              std::exchange(trace_, nullptr)};
    if (!held[0] && !held[1] && !held[2]) return;
    // On a thread being ended (the forced unwind of interpreter exit), the
    // references are left to the exiting process.
    if (thread_ending()) return;
    GilAcquire gil;
    noting_thread_end([&] {
        for (PyObject* o : held) Py_XDECREF(o);
    });
}

void PythonError::restore() {
    PyErr_Restore(type_, value_, trace_);
    type_ = value_ = trace_ = nullptr;
}

namespace {
// Signal handlers run only on the interpreter's main thread: elsewhere the
// check would take the lock for nothing.  0 until the module records it.
std::atomic<unsigned long> g_main_thread{0};
}  // namespace

void record_main_thread() {
    Ref threading = checked(PyImport_ImportModule("threading"));
    Ref main = checked(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    Ref ident = checked(PyObject_GetAttrString(main.get(), "ident"));
    const unsigned long id = PyLong_AsUnsignedLong(ident.get());
    if (PyErr_Occurred()) throw ErrorAlreadySet{};
    g_main_thread.store(id, std::memory_order_relaxed);
}

void check_signals() {
    const unsigned long main = g_main_thread.load(std::memory_order_relaxed);
    if (main != 0 && PyThread_get_thread_ident() != main) return;
    GilAcquire gil;
    if (noting_thread_end([] { return PyErr_CheckSignals(); }) != 0) throw PythonError::fetch();
}

void raise(PyObject* exc, const std::string& message) {
    PyErr_SetString(exc, message.c_str());
    throw ErrorAlreadySet{};
}

void set_memory_error(const char* what) {
    // Formatted on the stack: the heap may be what ran out.
    char text[256];
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        std::snprintf(text, sizeof text,
                      "out of memory: no room for %s within the process's address-space limit (%llu MiB)", what,
                      static_cast<unsigned long long>(limit.rlim_cur >> 20));
    } else {
        std::snprintf(text, sizeof text, "out of memory: the system has no memory left for %s", what);
    }
    PyErr_SetString(PyExc_MemoryError, text);
}

PyObject* fatal_error_type() {
    static PyObject* type = nullptr;
    if (!type) {
        type = PyErr_NewExceptionWithDoc(
            "vantor._kiln_core.FatalError",
            "A broken internal invariant of the engine (never raised by valid input).",
            PyExc_BaseException, nullptr);
    }
    return type;
}

namespace {

// An IOError with an error number becomes the OSError subclass that number
// selects (FileNotFoundError, PermissionError, ...) with errno set.  The
// message stays the exception's only argument and its str(): strerror is
// cleared (it reads None), since OSError would otherwise print "[Errno N] ...".
// Throws nothing; not noexcept, as the calls into CPython may end the thread
// at interpreter exit (gil.hpp).
void set_io_error(const IOError& e) {
    if (e.errnum == 0) {
        PyErr_SetString(PyExc_OSError, e.what());
        return;
    }
    Ref exc = Ref::steal(PyObject_CallFunction(PyExc_OSError, "is", e.errnum, e.what()));
    Ref args = Ref::steal(Py_BuildValue("(s)", e.what()));
    if (!exc || !args || PyObject_SetAttrString(exc.get(), "args", args.get()) < 0 ||
        PyObject_DelAttrString(exc.get(), "strerror") < 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_OSError, e.what());
        return;
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
}

}  // namespace

namespace {

// The Python exception of the in-flight C++ exception, by its type.
void set_python_exception() {
    try {
        throw;
    } catch (const ErrorAlreadySet&) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (PythonError& e) {
        e.restore();
    } catch (const ValueError& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const RuntimeError& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const IOError& e) {
        set_io_error(e);
    } catch (const OSError& e) {
        PyErr_SetString(PyExc_OSError, e.what());
    } catch (const OverflowError& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const FatalError& e) {
        PyObject* t = fatal_error_type();
        PyErr_SetString(t ? t : PyExc_SystemError, e.what());
    } catch (const std::bad_alloc&) {
        set_memory_error("the call's working memory");
    } catch (const std::length_error&) {
        PyErr_SetString(PyExc_MemoryError, "out of memory: an array would exceed the largest size the system allows");
    } catch (const std::exception& e) {
        PyObject* t = fatal_error_type();
        PyErr_SetString(t ? t : PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

}  // namespace

void translate_current_exception() {
    catch_unless_thread_end([] { throw; }, [] { set_python_exception(); });
}

}  // namespace vantor::py
