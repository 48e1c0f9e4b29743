#include "core/pool/pool_wait.hpp"

#include "core/pool/pool_park.hpp"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vantor::pool {

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

bool futex_wait_for(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                    std::chrono::nanoseconds timeout) noexcept {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    timespec ts{static_cast<time_t>(s.count()), static_cast<long>((timeout - s).count())};
    const long rc = syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &ts,
                            nullptr, 0);
    return !(rc != 0 && errno == ETIMEDOUT);
}

void futex_wake_all(std::atomic<std::uint32_t>& word) noexcept { futex_wake(word, INT_MAX); }

void futex_wake(std::atomic<std::uint32_t>& word, int n) noexcept {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

namespace {

/// The first line of a file, or "" when it cannot be read.
std::string first_line(const std::string& path) {
    std::string line;
    if (std::FILE* f = std::fopen(path.c_str(), "re")) {
        char buf[256];
        if (std::fgets(buf, sizeof buf, f)) line = buf;
        std::fclose(f);
    }
    return line;
}

/// CPUs in a quota of `quota` per `period` (rounded up), 0 for none.
std::size_t quota_cpus(long long quota, long long period) noexcept {
    if (quota <= 0 || period <= 0) return 0;
    return static_cast<std::size_t>((quota + period - 1) / period);
}

/// The tightest CPU quota on the control group at `dir` and its ancestors up
/// to `root`, 0 for none: cgroup v2 has "cpu.max" ("max" or "quota period"),
/// v1 "cpu.cfs_quota_us" (-1 for none) over "cpu.cfs_period_us".
std::size_t group_cpus(const std::string& root, std::string dir, bool v2) {
    std::size_t tightest = 0;
    for (;;) {
        const std::string at = root + dir;
        long long quota = 0, period = 0;
        if (v2) {
            if (std::sscanf(first_line(at + "/cpu.max").c_str(), "%lld %lld", &quota, &period) != 2) quota = 0;
        } else {
            quota = std::atoll(first_line(at + "/cpu.cfs_quota_us").c_str());
            period = std::atoll(first_line(at + "/cpu.cfs_period_us").c_str());
        }
        if (const std::size_t n = quota_cpus(quota, period)) tightest = tightest ? std::min(tightest, n) : n;
        if (dir.empty() || dir == "/") return tightest;
        dir.erase(dir.rfind('/'));
    }
}

}  // namespace

std::size_t cgroup_cpus(const char* cgroups, const std::string& root) {
    std::FILE* f = std::fopen(cgroups, "re");
    if (!f) return 0;
    std::size_t n = 0;
    char buf[1024];
    while (std::fgets(buf, sizeof buf, f)) {
        std::string line(buf);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        const std::size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1), dir = line.substr(b + 1);
        std::size_t here = 0;
        if (controllers.empty()) {
            here = group_cpus(root, dir, true);
        } else {
            // v1: the cpu controller, alone or with others ("cpu,cpuacct").
            const std::string list = "," + controllers + ",";
            if (list.find(",cpu,") == std::string::npos) continue;
            here = group_cpus(root + "/" + controllers, dir, false);
            if (!here && controllers != "cpu") here = group_cpus(root + "/cpu", dir, false);
        }
        if (here) n = n ? std::min(n, here) : here;
    }
    std::fclose(f);
    return n;
}

namespace {

/// The process's CPU quota in CPUs (0 for none), or kUnread.  Read at its
/// first use, without a guard: threads that find it unread read it each and
/// the first to finish sets it, so a fork while one reads leaves the child
/// to read it again (a guard would stay held there by a thread that did not
/// come along).
constexpr std::size_t kUnread = static_cast<std::size_t>(-1);
std::atomic<std::size_t> g_quota{kUnread};

std::size_t process_quota() noexcept {
    std::size_t quota = g_quota.load(std::memory_order_acquire);
    if (quota != kUnread) return quota;
    hold_at_first_use();
    try {
        quota = cgroup_cpus("/proc/self/cgroup", "/sys/fs/cgroup");
    } catch (...) {
        quota = 0;  // no memory for a path: as if no quota
    }
    std::size_t unread = kUnread;
    return g_quota.compare_exchange_strong(unread, quota, std::memory_order_acq_rel) ? quota : unread;
}

}  // namespace

std::size_t usable_cpus(std::size_t affinity) noexcept {
    const std::size_t quota = process_quota();
    return std::max<std::size_t>(1, quota ? std::min(affinity, quota) : affinity);
}

bool Spin::yield_was_long() noexcept {
    const auto start = std::chrono::steady_clock::now();
    sched_yield();
    return std::chrono::steady_clock::now() - start > kCrowdedYield;
}

}  // namespace vantor::pool
