#pragma once
// The console progress bar of a run: a `tqdm.auto.tqdm` instance, refreshed
// at most every 100 ms from the gate loop.  Included by Python-layer files only.
#include "core/run/progress.hpp"
#include "py/ref.hpp"

#include <atomic>
#include <chrono>
#include <memory>

namespace vantor::py {

class ProgressBar final : public ProgressSink {
public:
    ProgressBar(Ref bar, Ref postfix, std::uint64_t progress_every);
    ~ProgressBar() override;
    std::uint64_t progress_every() const override { return every_; }
    void tick(std::uint64_t gates, std::uint64_t terms) noexcept override;
    void tick_symbolic(std::uint64_t gates, std::uint64_t terms, unsigned __int128 monomials) noexcept override;
    /// Passes pending gates to `update` and closes the bar; errors are dropped.
    void finish() noexcept;

private:
    void refresh(std::uint64_t gates, std::uint64_t terms, const unsigned __int128* monomials) noexcept;

    std::chrono::steady_clock::time_point start_;
    Ref bar_;
    Ref postfix_;
    std::uint64_t every_;
    std::uint64_t last_refresh_ms_ = 0;
    std::atomic<std::uint64_t> pending_{0};
    std::atomic<bool> first_{true};
};

/// Opens a bar when enabled: imports tqdm.auto and creates
/// tqdm(total=total, desc="Propagating", unit="gate").  Null when not enabled
/// (nothing is imported).  Throws ErrorAlreadySet when the import or the
/// construction fails.
std::unique_ptr<ProgressBar> progress_start(bool enabled, std::uint64_t total, std::uint64_t progress_every);

/// Closes a bar (null does nothing); never fails.  Call with the lock held or not.
void progress_finish(ProgressBar* bar) noexcept;

}  // namespace vantor::py
