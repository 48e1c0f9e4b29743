#pragma once
// What the numerical and the surrogate propagator classes have in common,
// written once for both kinds and both algebras:
//   RunOperators<Algebra>    the observable a run reads (its qubit or mode
//                            count, its terms) and the limits of a run's units,
//                            with their ValueErrors;
//   run_on_pool              a job on the propagator's pool with the
//                            interpreter lock released, the bar closed after;
//   PropagatorMembers        access to the configuration and the
//                            `truncators` / `set_truncation` members.
#include "core/engine/run_loop.hpp"
#include "core/policy/truncators_py.hpp"
#include "core/run/progress_py.hpp"
#include "core/run/propagator_config_py.hpp"
#include "core/storage/term_sum_ops.hpp"
#include "py/binding.hpp"
#include "py/borrowed.hpp"
#include "py/gil.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace vantor::py {

/// The operators of Algebra as a run takes them.  The operator's indices
/// (OperatorTraits::kIndices) give the limit, the messages and the run's
/// unit count: n qubits or modes run on n / per_unit units, at most
/// kMaxRunUnits.
template <class Algebra>
struct RunOperators {
    using Traits = OperatorTraits<Algebra>;
    using Operator = typename Traits::Operator;
    using SumValue = TermSumValue<Operator>;
    static constexpr OperatorIndices kIndices = Traits::kIndices;
    static_assert(kIndices.per_unit == 1 || kIndices.per_unit == 2, "one or two indices per unit");

    /// The ValueError text for an observable of n qubits or modes that the
    /// engine cannot run (more than kMaxRunUnits units, or modes that do
    /// not fill their sites), or none.
    static std::optional<std::string> refusal(std::uint64_t n) {
        const std::string count = "vantor: " + std::to_string(n) + " " + kIndices.name + "s";
        if (n > kIndices.per_unit * kMaxRunUnits)
            return count + " exceeds the engine's maximum of " + std::to_string(kIndices.per_unit * kMaxRunUnits);
        if (n % kIndices.per_unit != 0) return count + " is odd; the engine needs an even " + kIndices.name + " count";
        return std::nullopt;
    }

    [[noreturn]] static void raise_refusal(std::uint64_t n) { throw ValueError(*refusal(n)); }

    /// ValueError for an operator acting on a qubit or mode the observable
    /// does not have: its bits could not be told apart from the observable's
    /// in a key and would be lost at export.
    static void refuse_outside(const Operator& op, std::uint64_t units, std::uint64_t n, const char* what) {
        if (const auto i = index_outside<Algebra>(op, units))
            throw ValueError(std::string("vantor: ") + what + " acts on " + kIndices.name + " " + std::to_string(*i) +
                             ", outside the observable's " + std::to_string(n) + " " + kIndices.name + "s");
    }

    /// What a run takes from its observable: a shared borrow of it (held
    /// while this lives), its qubit or mode count and its dtype.
    struct Observable {
        Shared<SumValue> access;
        std::uint64_t n = 0;
        Dtype dtype = Dtype::float64;

        /// The run's units (qubits or sites).
        std::uint64_t units() const { return n / kIndices.per_unit; }
        /// The terms in row order, coefficients widened to float64.
        TermMap<Operator> terms() const {
            return access->term_store.visit([](const auto& s) { return to_map(s, &TermKeyOps<Operator>::from_planes); });
        }
    };

    /// The `observable` argument: an instance of class id (the cast error
    /// prefixed with "argument 'observable': " otherwise), borrowed shared.
    static Observable read_observable(PyObject* o, ClassId id) {
        Shared<SumValue> access =
            arg("observable", o, [id](PyObject* x) { return borrow_shared<SumValue>(x, id); });
        const std::uint64_t n = access->term_store.visit([](const auto& s) { return s.n_units; });
        const Dtype dtype = access->dtype();
        return Observable{.access = std::move(access), .n = n, .dtype = dtype};
    }

    /// A gate's generator object as an operator of class id, copied under a
    /// shared borrow; refused when it acts outside the observable's n
    /// qubits or modes (its `units` units).
    static Operator read_generator(PyObject* generator, ClassId id, std::uint64_t units, std::uint64_t n) {
        Operator g = *borrow_shared<Operator>(generator, id);
        refuse_outside(g, units, n, "gate generator");
        return g;
    }
};

/// Runs job() inside pool with the interpreter lock released, then closes
/// the bar (null: none) with the lock held again, and returns job's result.
/// An exception of the job (a signal handler's among them: the job's loop
/// checks for pending signals on this thread) is rethrown after the bar has
/// been closed (an error of the bar's close then is dropped: drop_error);
/// after a job that ended normally, what a signal handler
/// raised while the bar closed is thrown instead of the result.  The forced
/// unwind that ends the thread at interpreter exit (gil.hpp) passes, the
/// lock not taken back and the bar not closed (its objects are left to the
/// exiting process).
template <class Job>
auto run_on_pool(WorkerPool& pool, ProgressBar* bar, Job&& job) -> decltype(job()) {
    std::optional<decltype(job())> out;
    std::exception_ptr failure;
    without_gil([&] {
        catch_unless_thread_end([&] { pool.execute([&] { out.emplace(job()); }); },
                                [&] { failure = std::current_exception(); });
    });
    if (failure) {
        // The job's own exception is the one reported: one raised while the
        // bar closes is dropped, given back here (not in a destructor).
        std::exception_ptr dropped;
        catch_unless_thread_end([&] { progress_finish(bar, false); }, [&] { dropped = std::current_exception(); });
        drop_error(dropped);
        std::rethrow_exception(failure);
    }
    progress_finish(bar, true);
    return std::move(*out);
}

/// The members every propagator class has, over its configuration type
/// Config (held as the instance value of class Id): access to the
/// configuration, the `truncators` attribute and `set_truncation`, whose
/// argument Checked converts (refusing what the class does not take).
template <class Config, ClassId Id, Name ClassName, TruncatorList (*Checked)(PyObject*)>
struct PropagatorMembers {
    static Config& config_of(PyObject* self) { return cast<Config>(self, Id)->value; }
    static BorrowFlag& flag_of(PyObject* self) { return cast<Config>(self, Id)->borrow; }

    static PyMethodDef set_truncation_method() {
        return method<dotted(ClassName, "set_truncation"), set_truncation>(
            "set_truncation($self, truncation=None)\n--\n\n"
            "Replace the truncation pipeline (accepts the same forms as the\n"
            "constructor's `truncation`).");
    }

    static constexpr PyGetSetDef truncators_attribute() {
        return read_only("truncators", &get_truncators, "The active truncation pipeline as a list of truncator objects.");
    }

    /// The exclusive borrow is taken before the argument is converted; a
    /// refused argument leaves the previous list in place.
    static PyObject* set_truncation(const Call& call) {
        const auto [truncation] = call.parse({opt("truncation")});
        ExclusiveBorrow writer(flag_of(call.self));
        TruncatorList list = Checked(truncation);
        config_of(call.self).truncators = std::move(list);
        Py_RETURN_NONE;
    }

    static PyObject* get_truncators(PyObject* self, void*) {
        return guard([&] {
            SharedBorrow reader(flag_of(self));
            const TruncatorList& list = config_of(self).truncators;
            Ref out = checked(PyList_New(static_cast<Py_ssize_t>(list.size())));
            for (std::size_t i = 0; i < list.size(); ++i)
                PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), truncator_to_py(list[i]).release());
            return out.release();
        });
    }
};

}  // namespace vantor::py
