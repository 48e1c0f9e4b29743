#pragma once
// The borrow flag every instance carries: readers take a shared borrow,
// setters and mutating methods an exclusive one, for the whole call.
// Only touched with the interpreter lock held, so a plain counter suffices.
#include "py/error.hpp"

namespace vantor::py {

/// > 0: that many shared borrows; -1: exclusively borrowed; 0: free.
struct BorrowFlag {
    Py_ssize_t state = 0;
};

/// RAII shared borrow; RuntimeError "Already mutably borrowed" on conflict.
class SharedBorrow {
public:
    explicit SharedBorrow(BorrowFlag& f) : f_(&f) {
        if (f.state < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
        ++f.state;
    }
    SharedBorrow(SharedBorrow&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    ~SharedBorrow() {
        if (f_) --f_->state;
    }

private:
    BorrowFlag* f_;
};

/// RAII exclusive borrow; RuntimeError "Already borrowed" on conflict.
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& f) : f_(&f) {
        if (f.state != 0) raise(PyExc_RuntimeError, "Already borrowed");
        f.state = -1;
    }
    ExclusiveBorrow(ExclusiveBorrow&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
    ~ExclusiveBorrow() {
        if (f_) f_->state = 0;
    }

private:
    BorrowFlag* f_;
};

}  // namespace vantor::py
