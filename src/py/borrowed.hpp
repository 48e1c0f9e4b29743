#pragma once
// A class instance's value together with the borrow that guards it, for entry
// points that hand a borrowed value to their caller.
#include "py/classes.hpp"

namespace vantor::py {

/// Shared access to an instance's value while the object is borrowed shared.
template <class Value>
struct Shared {
    SharedBorrow borrow;
    const Value& value;
    const Value* operator->() const { return &value; }
    const Value& operator*() const { return value; }
};

/// Exclusive access to an instance's value while the object is borrowed exclusively.
template <class Value>
struct Exclusive {
    ExclusiveBorrow borrow;
    Value& value;
    Value* operator->() const { return &value; }
    Value& operator*() const { return value; }
};

/// o as class id, borrowed shared: the cast error for another type,
/// "Already mutably borrowed" while it is borrowed exclusively.
template <class Value>
Shared<Value> borrow_shared(PyObject* o, ClassId id) {
    Instance<Value>* inst = cast<Value>(o, id);
    return Shared<Value>{.borrow = SharedBorrow(inst->borrow), .value = inst->value};
}

/// o as class id, borrowed exclusively: the cast error for another type,
/// "Already borrowed" while any other borrow is held.
template <class Value>
Exclusive<Value> borrow_exclusive(PyObject* o, ClassId id) {
    Instance<Value>* inst = cast<Value>(o, id);
    return Exclusive<Value>{.borrow = ExclusiveBorrow(inst->borrow), .value = inst->value};
}

}  // namespace vantor::py
