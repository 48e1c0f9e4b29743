#pragma once
// What the pool's tests share: bounded waits, a watchdog for tests that can
// hang, forked children and fresh processes, CPU masks, a count of the
// process's threads and a look inside a pool.
#include "core/pool/worker_pool_impl.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace vantor {

/// The tests' look inside a pool.
struct WorkerPoolProbe {
    static WorkerPool::Impl& of(WorkerPool& p) { return *p.impl_; }
};

}  // namespace vantor

namespace vantor::pool_testing {

using Clock = std::chrono::steady_clock;
/// How long a test waits for something another thread must do: generous,
/// so that only a broken pool (a lost wake-up, a share nobody runs) hits it.
constexpr auto kPatience = std::chrono::seconds(60);

/// Waits until ready() or `patience` has passed; whether it became true.
template <class Ready>
bool eventually(Ready&& ready, Clock::duration patience = kPatience) {
    const auto deadline = Clock::now() + patience;
    while (!ready()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

/// Sets the soft address-space limit at the process's size now plus `headroom`.
inline bool limit_address_space(std::size_t headroom) {
    std::FILE* f = std::fopen("/proc/self/statm", "re");
    if (!f) return false;
    unsigned long pages = 0;
    const bool read = std::fscanf(f, "%lu", &pages) == 1;
    std::fclose(f);
    if (!read) return false;
    rlimit lim{};
    getrlimit(RLIMIT_AS, &lim);
    lim.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + headroom;
    return setrlimit(RLIMIT_AS, &lim) == 0;
}

/// Waits (up to kPatience) until `flag` is set; whether it was.
inline bool wait_for_flag(const std::atomic<int>& flag) {
    return eventually([&] { return flag.load() != 0; });
}

/// Ends the test program with a message when a test hangs (a broken pool
/// that never finishes a call), instead of leaving it to the CI timeout.
/// The bound is far above the test's worst case on a loaded 2-core machine
/// under ThreadSanitizer.
class Watchdog {
public:
    explicit Watchdog(const char* what, Clock::duration bound = 5 * kPatience)
        : what_(what), bound_(bound), thread_([this] {
              std::unique_lock<std::mutex> lock(m_);
              if (!cv_.wait_for(lock, bound_, [&] { return done_; })) {
                  std::fprintf(stderr, "hung: %s\n", what_);
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            const std::lock_guard<std::mutex> lock(m_);
            done_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    const char* what_;
    Clock::duration bound_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

/// The calling thread's CPU mask.
inline cpu_set_t thread_mask() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    return set;
}

/// The threads of this process.
inline std::size_t process_threads() {
    std::size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

/// Whether the test must not fork: ThreadSanitizer keeps the parent's
/// thread ids in a child and aborts when a new thread gets one of them.  The
/// test is then reported skipped.
inline bool forks_skipped() {
#if defined(__SANITIZE_THREAD__)
    ::testing::internal::AssertHelper(::testing::TestPartResult::kSkip, __FILE__, __LINE__,
                                      "forks: not under ThreadSanitizer") = ::testing::Message();
    return true;
#else
    return false;
#endif
}

/// Runs check() in a forked child (a process with an empty park and no
/// other threads) under an alarm; the child's message when it fails (none
/// when the test may not fork).
template <class Check>
std::string in_child(Check&& check) {
    if (forks_skipped()) return "";
    const pid_t child = fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        alarm(240);
        const std::string error = check();
        if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
        _exit(error.empty() ? 0 : 1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return "waitpid failed";
    if (WIFSIGNALED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
    return WEXITSTATUS(status) == 0 ? "" : "child failed (see its message above)";
}

/// The environment variable that names the test a fresh process runs.
inline constexpr const char* kFreshTest = "VANTOR_POOL_FRESH_TEST";

/// Runs check() at the start of a process of its own: this test program run
/// anew for the calling test alone, so that nothing of the pool has been used
/// there before (the first uses of its process-wide values are check's).
/// check's message, or the process's when it failed (none when the test may
/// not fork).
template <class Check>
std::string in_fresh_process(Check&& check) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    if (const char* fresh = std::getenv(kFreshTest); fresh && name == fresh) return check();
    if (forks_skipped()) return "";
    const pid_t child = fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        setenv(kFreshTest, name.c_str(), 1);
        const std::string filter = "--gtest_filter=" + name;
        execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), "--gtest_brief=1", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return "waitpid failed";
    if (WIFSIGNALED(status)) return "fresh process ended by signal " + std::to_string(WTERMSIG(status));
    return WEXITSTATUS(status) == 0 ? "" : "fresh process failed (see its message above)";
}

}  // namespace vantor::pool_testing
