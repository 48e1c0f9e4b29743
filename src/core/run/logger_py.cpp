// Logger: the file name and sampling interval of a run's JSON Lines event log.
#include "core/run/logger_py.hpp"

#include "ext/class_defs.hpp"
#include "ext/py/args.hpp"

#include <algorithm>

namespace vantor::py {
namespace {

PyObject* logger_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static const Param params[] = {{"filename"}, opt("log_every")};
        auto a = parse_new("Logger.__new__", params, args, kwargs);
        LoggerSettings s;
        s.filename = arg("filename", a[0], to_path);
        if (a.has(1)) s.log_every = std::max<std::uint64_t>(arg("log_every", a[1], to_u64), 1);
        return alloc_instance(type, std::move(s));
    });
}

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

PyGetSetDef kGetset[] = {{"filename", &get_filename, nullptr, nullptr, nullptr},
                         {"log_every", &get_log_every, nullptr, nullptr, nullptr},
                         {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

LoggerRef extract_logger_ref(PyObject* o) {
    auto* inst = cast<LoggerSettings>(o, ClassId::Logger);
    SharedBorrow borrow(inst->borrow);
    return LoggerRef(Ref::borrow(o), std::move(borrow));
}

ClassDef define_logger() {
    ClassDef def;
    def.doc =
        "Logger(filename, log_every=1)\n--\n\n"
        "Structured event logger for propagator runs, writing JSON Lines to a file.\n\n"
        "Arguments:\n"
        "    filename: Path to write the JSON Lines event log.\n"
        "    log_every: Emit a gate-event record every N gate applications (default 1).";
    def.basicsize = sizeof(Instance<LoggerSettings>);
    def.slots = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&instance_dealloc<LoggerSettings>)},
        {Py_tp_new, reinterpret_cast<void*>(&logger_new)},
        {Py_tp_getset, kGetset},
    };
    return def;
}

}  // namespace vantor::py
