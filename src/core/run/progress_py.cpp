#include "core/run/progress_py.hpp"

#include "core/number_format.hpp"
#include "py/convert.hpp"
#include "py/gil.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

namespace vantor::py {
namespace {

constexpr std::uint64_t kRefreshIntervalMs = 100;

// Keeps a pending Python exception out of the way of the calls made while it
// lives.  Left by the forced unwind of interpreter exit (the lock lost in the
// bar's code), it restores nothing: the thread no longer holds the lock.
class PreserveError {
public:
    PreserveError() { PyErr_Fetch(&type_, &value_, &trace_); }
    ~PreserveError() {
        if (!thread_ending()) PyErr_Restore(type_, value_, trace_);
    }

private:
    PyObject *type_, *value_, *trace_;
};

/// The code object that runs when a signal handler h is called, if any.
Ref handler_code(PyObject* h) {
    if (PyObject_HasAttrString(h, "__code__")) return Ref::steal(PyObject_GetAttrString(h, "__code__"));
    if (PyObject_HasAttrString(h, "__func__")) {
        Ref f = Ref::steal(PyObject_GetAttrString(h, "__func__"));
        if (f && PyObject_HasAttrString(f.get(), "__code__")) return Ref::steal(PyObject_GetAttrString(f.get(), "__code__"));
    }
    return Ref();
}

/// f(), as a noexcept function runs it (any exception ends the process),
/// except for the forced unwind of interpreter exit, which passes: f calls
/// into CPython, which may end the thread there (py/gil.hpp).
template <class F>
auto nothrow_but_exit(F&& f) -> decltype(f()) {
    return catch_unless_thread_end(f, []() -> decltype(f()) { std::terminate(); });
}

/// The result of one call of the bar's Python code (a new reference, null on
/// failure); a forced unwind out of it is noted for the thread.
template <class F>
Ref bar_call(F&& f) {
    return Ref::steal(noting_thread_end(std::forward<F>(f)));
}

/// bar_call(f), throwing ErrorAlreadySet when it fails.
template <class F>
void bar_step(F&& f) {
    if (!bar_call(std::forward<F>(f))) throw ErrorAlreadySet{};
}

/// Whether the pending error's traceback passes through the code of a Python
/// signal handler installed now: the handler ran inside the bar's code and the
/// error is its own, whatever its type.  Read only on the error path, inside
/// keep_handler_error (where an exception ends the process).
bool raised_in_signal_handler() {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    bool found = false;
    if (trace) {
        std::vector<Ref> codes;
        Ref signal = Ref::steal(PyImport_ImportModule("signal"));
        Ref valid = signal ? Ref::steal(PyObject_CallMethod(signal.get(), "valid_signals", nullptr)) : Ref();
        Ref it = valid ? Ref::steal(PyObject_GetIter(valid.get())) : Ref();
        while (it) {
            Ref s = Ref::steal(PyIter_Next(it.get()));
            if (!s) break;
            Ref h = Ref::steal(PyObject_CallMethod(signal.get(), "getsignal", "O", s.get()));
            if (!h) break;
            if (Ref code = handler_code(h.get())) codes.push_back(std::move(code));
        }
        for (Ref tb = Ref::borrow(trace); tb && tb.get() != Py_None && !found;
             tb = Ref::steal(PyObject_GetAttrString(tb.get(), "tb_next"))) {
            Ref frame = Ref::steal(PyObject_GetAttrString(tb.get(), "tb_frame"));
            Ref code = frame ? Ref::steal(PyObject_GetAttrString(frame.get(), "f_code")) : Ref();
            for (const Ref& c : codes) found = found || (code && c.get() == code.get());
        }
        PyErr_Clear();
    }
    PyErr_Restore(type, value, trace);
    return found;
}

/// After a failed call into the bar (lock held): keeps in `kept` what a
/// signal handler raised inside the bar's code (the first such error only)
/// and clears the bar's own errors.  A handler's error is one that is no
/// Exception (KeyboardInterrupt from the default handler) or one raised in
/// the code of an installed Python handler.  Throws nothing (nothrow_but_exit).
void keep_handler_error(std::optional<PythonError>& kept) {
    nothrow_but_exit([&] {
        if (!PyErr_Occurred()) return;
        if (kept || (PyErr_ExceptionMatches(PyExc_Exception) && !raised_in_signal_handler())) {
            PyErr_Clear();
            return;
        }
        kept.emplace(PythonError::fetch());
    });
}

}  // namespace

ProgressBar::ProgressBar(Ref bar, Ref postfix, std::uint64_t progress_every)
    : start_(std::chrono::steady_clock::now()),
      bar_(std::move(bar)),
      postfix_(std::move(postfix)),
      every_(std::max<std::uint64_t>(progress_every, 1)) {}

// finish() released the bar and its postfix, in a plain frame; destroyed by
// the forced unwind of interpreter exit instead, it leaves them to the
// exiting process (Ref).
ProgressBar::~ProgressBar() = default;

void ProgressBar::tick(std::uint64_t gates, std::uint64_t terms) { refresh(gates, terms, nullptr); }

void ProgressBar::tick_symbolic(std::uint64_t gates, std::uint64_t terms, unsigned __int128 monomials) {
    refresh(gates, terms, &monomials);
}

void ProgressBar::refresh(std::uint64_t gates, std::uint64_t terms, const unsigned __int128* monomials) {
    pending_.fetch_add(gates);
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    const std::uint64_t now_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    const bool was_first = first_.exchange(false);
    const std::uint64_t since = now_ms > last_refresh_ms_ ? now_ms - last_refresh_ms_ : 0;
    if (!was_first && since < kRefreshIntervalMs) return;
    last_refresh_ms_ = now_ms;
    const std::uint64_t n = pending_.exchange(0);
    if (n == 0) return;

    GilAcquire gil;
    PreserveError keep;
    // Pending handlers run here, where their exception is known to be theirs.
    check_signals();
    // The first failing step ends the refresh; a broken bar never stops a run.
    // The failure is looked at after its catch block, where the bar's code
    // and the handlers' may end the thread (core/thread_end.hpp).
    std::optional<PythonError> handler;
    bool failed = false;
    catch_unless_thread_end(
        [&] {
            Ref t = new_int(terms);
            check_rc(PyDict_SetItemString(postfix_.get(), "terms", t.get()));
            if (monomials) {
                Ref text = new_str(format_compact_count(*monomials));
                check_rc(PyDict_SetItemString(postfix_.get(), "mono~", text.get()));
            }
            Ref kwargs = checked(PyDict_New());
            check_rc(PyDict_SetItemString(kwargs.get(), "refresh", Py_False));
            Ref set_postfix = bar_call([&] { return PyObject_GetAttrString(bar_.get(), "set_postfix"); });
            if (!set_postfix) throw ErrorAlreadySet{};
            Ref pos = checked(PyTuple_Pack(1, postfix_.get()));
            bar_step([&] { return PyObject_Call(set_postfix.get(), pos.get(), kwargs.get()); });
            Ref count = new_int(n);
            Ref name = new_str("update");
            bar_step([&] { return PyObject_CallMethodOneArg(bar_.get(), name.get(), count.get()); });
        },
        [&] { failed = true; });
    if (failed) keep_handler_error(handler);
    if (handler) throw std::move(*handler);
}

void ProgressBar::finish(bool check_signals_first) {
    GilAcquire gil;
    PreserveError keep;
    std::optional<PythonError> handler;
    bool failed = false;
    if (check_signals_first && noting_thread_end([] { return PyErr_CheckSignals(); }) != 0)
        handler.emplace(PythonError::fetch());
    catch_unless_thread_end(
        [&] {
            const std::uint64_t n = pending_.exchange(0);
            if (n > 0) {
                Ref count = new_int(n);
                Ref name = new_str("update");
                bar_step([&] { return PyObject_CallMethodOneArg(bar_.get(), name.get(), count.get()); });
            }
        },
        [&] { failed = true; });
    if (failed) keep_handler_error(handler);
    if (!bar_call([&] { return PyObject_CallMethod(bar_.get(), "close", nullptr); })) keep_handler_error(handler);
    // Released here, where the bar's finalizer may run (and give up the lock).
    bar_.reset();
    postfix_.reset();
    if (handler) throw std::move(*handler);
}

std::unique_ptr<ProgressBar> progress_start(bool enabled, std::uint64_t total, std::uint64_t progress_every) {
    if (!enabled) return nullptr;
    Ref kwargs = checked(PyDict_New());
    Ref t = new_int(total);
    check_rc(PyDict_SetItemString(kwargs.get(), "total", t.get()));
    Ref desc = new_str("Propagating");
    check_rc(PyDict_SetItemString(kwargs.get(), "desc", desc.get()));
    Ref unit = new_str("gate");
    check_rc(PyDict_SetItemString(kwargs.get(), "unit", unit.get()));
    Ref module = checked(PyImport_ImportModule("tqdm.auto"));
    Ref cls = checked(PyObject_GetAttrString(module.get(), "tqdm"));
    Ref empty = checked(PyTuple_New(0));
    Ref bar = checked(PyObject_Call(cls.get(), empty.get(), kwargs.get()));
    Ref postfix = checked(PyDict_New());
    return std::make_unique<ProgressBar>(std::move(bar), std::move(postfix), progress_every);
}

void progress_finish(ProgressBar* bar, bool check_signals) {
    if (bar) bar->finish(check_signals);
}

}  // namespace vantor::py
