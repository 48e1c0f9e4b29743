#pragma once
// The gate loop's side of the progress bar.  The bar itself lives in the
// Python layer; the engine sees only this interface and never fails on it.
#include <cstdint>

namespace vantor {

class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    /// Gates between ticks (at least 1).
    virtual std::uint64_t progress_every() const = 0;
    /// Reports `gates` completed gates and the live term count; refreshes the
    /// display at most every 100 ms.  Callable from any worker; never throws.
    virtual void tick(std::uint64_t gates, std::uint64_t terms) noexcept = 0;
    /// The same for symbolic builds, with the total monomial count.
    virtual void tick_symbolic(std::uint64_t gates, std::uint64_t terms,
                               unsigned __int128 monomials) noexcept = 0;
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
