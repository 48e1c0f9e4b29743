#pragma once
// The gate loop's side of the progress bar.  The bar itself lives in the
// Python layer; the engine sees only this interface.  The bar's own failures
// never stop a run; only what a signal handler raised comes out of a tick.
#include <cstdint>

namespace vantor {

class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    /// Gates between ticks (at least 1).
    virtual std::uint64_t progress_every() const = 0;
    /// Reports `gates` completed gates and the live term count; refreshes the
    /// display at most every 100 ms.  Called on the thread that made the
    /// call, between gates.  Throws only the exception of a signal handler
    /// (run before the refresh, or inside the bar's code); the bar's own
    /// errors are dropped.
    virtual void tick(std::uint64_t gates, std::uint64_t terms) = 0;
    /// The same for symbolic builds, with the total monomial count.
    virtual void tick_symbolic(std::uint64_t gates, std::uint64_t terms, unsigned __int128 monomials) = 0;
};

/// The gate loops' tick rule, called after each completed gate: `done` gates
/// out of `total` are complete.  Ticks with progress_every gates when done is
/// a multiple of it, and with the remainder after the last gate otherwise.
/// terms() is evaluated only when a tick is due.  A null bar does nothing.
template <class TermsFn>
void progress_after_gate(ProgressSink* bar, std::uint64_t done, std::uint64_t total, TermsFn&& terms) {
    if (!bar) return;
    const std::uint64_t every = bar->progress_every();
    if (done % every == 0)
        bar->tick(every, terms());
    else if (done == total)
        bar->tick(done % every, terms());
}

}  // namespace vantor
