// Logger: the file name and sampling interval of a run's JSON Lines event log.
#include "core/run/logger_py.hpp"

#include "py/class_defs.hpp"
#include "py/binding.hpp"

#include <algorithm>

namespace vantor::py {
namespace {

// filename is required and log_every optional. A given log_every of 0 is raised to 1 by the max,
// keeping the settings' at-least-1 rule, and an omitted one keeps the default of 1.
PyObject* logger_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        const auto [filename, log_every] = parse_new("Logger.__new__", {{"filename"}, opt("log_every")}, args, kwargs);
        LoggerSettings s;
        s.filename = arg("filename", filename, to_path);
        if (log_every) s.log_every = std::max<std::uint64_t>(arg("log_every", log_every, to_u64), 1);
        return alloc_instance(type, std::move(s));
    });
}

// The shared borrow is held only while the new Python string is built; release hands its reference
// to the caller.
PyObject* get_filename(PyObject* self, void*) {
    return guard([&] {
        auto* inst = as_instance<LoggerSettings>(self);
        SharedBorrow b(inst->borrow);
        return new_str(inst->value.filename).release();
    });
}

PyObject* get_log_every(PyObject* self, void*) {
    return guard([&] {
        auto* inst = as_instance<LoggerSettings>(self);
        SharedBorrow b(inst->borrow);
        return new_int(inst->value.log_every).release();
    });
}

// The empty entry is the null sentinel that ends a getset table.
PyGetSetDef kGetset[] = {read_only("filename", &get_filename), read_only("log_every", &get_log_every), {}};

}  // namespace

// cast checks the object against the Logger class first. The returned LoggerRef keeps a reference
// to o and a shared borrow of its flag for its whole life.
LoggerRef extract_logger_ref(PyObject* o) {
    auto* inst = cast<LoggerSettings>(o, ClassId::Logger);
    return LoggerRef(Ref::borrow(o), inst->borrow);
}

// The docstring's first line followed by "--" and a blank line is the form CPython reads as the
// callable's text signature.
ClassDef define_logger() {
    return instance_class<LoggerSettings>(
        "Logger(filename, log_every=1)\n--\n\n"
        "Structured event logger for propagator runs, writing JSON Lines to a file.\n\n"
        "Arguments:\n"
        "    filename: Path to write the JSON Lines event log.\n"
        "    log_every: Emit a gate-event record every N gate applications (default 1).",
        {slot<Py_tp_new>(&logger_new), slot<Py_tp_getset>(kGetset)});
}

}  // namespace vantor::py
