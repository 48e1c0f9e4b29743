#pragma once
// The borrow flag every instance carries: readers take a shared borrow,
// setters and mutating methods an exclusive one, for the whole call.
// Only touched with the interpreter lock held, so a plain counter suffices.
//
// A forked child has only the thread that forked: the borrows the other
// threads held would never end there.  So every live borrow is listed (with
// its thread), and the child's fork handler ends those of the other threads:
// what they read or ran is free again, what they were changing may be half
// changed and refuses every later borrow with kChangedAtForkMessage.
#include "py/error.hpp"

#include <pthread.h>

namespace vantor::py {

/// > 0: that many shared borrows; -1: exclusively borrowed; 0: free;
/// kChangedAtFork: being changed by a thread that did not come along into
/// this forked process.
struct BorrowFlag {
    Py_ssize_t state = 0;
};

inline constexpr Py_ssize_t kChangedAtFork = PY_SSIZE_T_MIN;
inline constexpr const char* kChangedAtForkMessage =
    "this object was being changed by another thread when the process forked";

/// What an exclusive borrow does with its object: changes it (a setter, a
/// mutating method) or runs it (a propagator's run: its settings are read,
/// its working memory is its own and laid out afresh by the next run).
enum class Use { change, run };

namespace borrow_detail {

// A live borrow, linked into the list of all of them (lock held).
struct Live {
    BorrowFlag* flag;
    bool exclusive;
    Use use;
    pthread_t thread;
    Live* prev;
    Live* next;
};

inline Live* g_live = nullptr;

inline void link(Live& b) {
    b.prev = nullptr;
    b.next = g_live;
    if (g_live) g_live->prev = &b;
    g_live = &b;
}

inline void unlink(Live& b) {
    (b.prev ? b.prev->next : g_live) = b.next;
    if (b.next) b.next->prev = b.prev;
}

// Puts o's place in the list into b (o is left out of it).
inline void take_place(Live& b, Live& o) {
    b = o;
    (b.prev ? b.prev->next : g_live) = &b;
    if (b.next) b.next->prev = &b;
    o.flag = nullptr;
}

// The fork child's handler: ends the borrows of the threads that did not come along.
inline void end_vanished_borrows() {
    const pthread_t self = pthread_self();
    for (Live* b = g_live; b;) {
        Live* const next = b->next;
        if (!pthread_equal(b->thread, self)) {
            unlink(*b);
            Py_ssize_t& s = b->flag->state;
            if (!b->exclusive)
                s = s > 0 ? s - 1 : s;
            else if (s == -1)
                s = b->use == Use::run ? 0 : kChangedAtFork;
        }
        b = next;
    }
}

// One borrow of either kind; ended (its flag given back) when destroyed,
// except on a thread being ended by force, which leaves it to the exiting
// process with the other objects it holds.
class Borrow {
protected:
    Borrow(BorrowFlag& f, bool exclusive, Use use) : live_{&f, exclusive, use, pthread_self(), nullptr, nullptr} {
        link(live_);
    }
    Borrow(Borrow&& o) noexcept : live_{} {
        if (o.live_.flag) take_place(live_, o.live_);
    }
    ~Borrow() {
        if (!live_.flag || thread_ending()) return;
        unlink(live_);
        Py_ssize_t& s = live_.flag->state;
        if (live_.exclusive)
            s = 0;
        else
            --s;
    }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;

private:
    Live live_;
};

}  // namespace borrow_detail

/// Ends, in a forked child, the borrows of the threads that did not come
/// along (registered once per process, at module set-up).
inline void register_borrow_fork_handler() {
    pthread_atfork(nullptr, nullptr, &borrow_detail::end_vanished_borrows);
}

/// RAII shared borrow; RuntimeError "Already mutably borrowed" on conflict.
class SharedBorrow : borrow_detail::Borrow {
public:
    explicit SharedBorrow(BorrowFlag& f) : Borrow((check(f), f), false, Use::change) { ++f.state; }
    SharedBorrow(SharedBorrow&&) noexcept = default;

private:
    static void check(const BorrowFlag& f) {
        if (f.state == kChangedAtFork) raise(PyExc_RuntimeError, kChangedAtForkMessage);
        if (f.state < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
    }
};

/// RAII exclusive borrow; RuntimeError "Already borrowed" on conflict.
class ExclusiveBorrow : borrow_detail::Borrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& f, Use use = Use::change) : Borrow((check(f), f), true, use) {
        f.state = -1;
    }
    ExclusiveBorrow(ExclusiveBorrow&&) noexcept = default;

private:
    static void check(const BorrowFlag& f) {
        if (f.state == kChangedAtFork) raise(PyExc_RuntimeError, kChangedAtForkMessage);
        if (f.state != 0) raise(PyExc_RuntimeError, "Already borrowed");
    }
};

}  // namespace vantor::py
