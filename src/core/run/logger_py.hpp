#pragma once
// Python face of the event-log settings.  Included by Python-layer files only.
#include "core/run/logger.hpp"
#include "py/classes.hpp"

namespace vantor::py {

/// A shared borrow of a `Logger` object, held as long as this lives.
class LoggerRef {
public:
    const LoggerSettings& settings() const { return as_instance<LoggerSettings>(object_.get())->value; }
    PyObject* object() const { return object_.get(); }

private:
    friend LoggerRef extract_logger_ref(PyObject* o);
    // The borrow is taken in place: a live borrow is linked into the list of
    // all of them by its address, so it is never passed around by value.
    LoggerRef(Ref object, BorrowFlag& flag) : object_(std::move(object)), borrow_(flag) {}
    Ref object_;
    SharedBorrow borrow_;
};

/// o as a Logger under a shared borrow; TypeError "'T' object cannot be cast as 'Logger'" otherwise.
LoggerRef extract_logger_ref(PyObject* o);

}  // namespace vantor::py
