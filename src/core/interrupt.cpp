/*
 * Rate-limits an installed interrupt hook: one atomic pointer holds it for the process, each
 * thread stamps when it last ran it, and check_interrupt skips the hook within 50 ms of that
 * stamp.
 */
#include "core/interrupt.hpp"

#include <atomic>
#include <chrono>

namespace vantor {
namespace {

std::atomic<InterruptHook> g_hook{nullptr};
constexpr auto kCheckInterval = std::chrono::milliseconds(50);
thread_local std::chrono::steady_clock::time_point t_last_check{};

}  // namespace

void set_interrupt_hook(InterruptHook hook) noexcept { g_hook.store(hook, std::memory_order_release); }

void check_interrupt_now() {
    // Stamped before the hook runs, so a hook that throws still counts as a check.
    t_last_check = std::chrono::steady_clock::now();
    if (InterruptHook hook = g_hook.load(std::memory_order_acquire)) hook();
}

void check_interrupt() {
    // Relaxed suffices here: this only tests for null, and check_interrupt_now reloads with
    // acquire before calling.
    if (!g_hook.load(std::memory_order_relaxed)) return;
    if (std::chrono::steady_clock::now() - t_last_check < kCheckInterval) return;
    check_interrupt_now();
}

}  // namespace vantor
