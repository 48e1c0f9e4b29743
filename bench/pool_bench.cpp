// Worker-pool timings at the C++ level (bench/run.py runs it; built as the
// CMake target vantor_pool_bench).  Prints JSON lines: one per pool or per
// thread count, then one summary line per figure set ("summary": true).
//
//   vantor_pool_bench --mode first-call [--threads 8] [--tasks 8] [--task-ms 20]
//                     [--work cpu|wall|sleep] [--pools 7] [--later 3] [--pin]
//     Per fresh WorkerPool(threads): the wall time of its first
//     for_each_partition(tasks, task) and of `later` further calls on the
//     same pool, each task working task-ms milliseconds.  Work "cpu" (the
//     default) busy-waits on the thread's CPU clock, so a task is a fixed
//     amount of computation and a call is only fast when its tasks really ran
//     on distinct CPUs at once; "wall" busy-waits on the steady clock (a task
//     that is descheduled still ends on time); "sleep" sleeps (tasks overlap
//     even on one CPU, so the figure shows the pool's hand-off alone).
//
//   vantor_pool_bench --mode cycle [--threads 1,8] [--cycles 200] [--warmup 5] [--pin]
//     Create WorkerPool(n), one for_each_partition(n, trivial task), destroy;
//     the thread counts in alternation (the order flipped every cycle).  Per
//     count: the median wall time of a cycle and its CPU time (getrusage of
//     the process, user + system, before and after each cycle).
#include "core/pool/worker_pool.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + 1e-9 * t.tv_nsec;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))];
}

std::string json_list(const std::vector<double>& v, double scale) {
    std::string out = "[";
    char buf[64];
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%s%.4f", i ? ", " : "", v[i] * scale);
        out += buf;
    }
    return out + "]";
}

struct Options {
    std::string mode = "first-call";
    std::vector<std::size_t> threads;
    std::size_t tasks = 0;  // 0: as many as threads
    double task_ms = 20.0;
    std::string work = "cpu";
    int pools = 7;
    int later = 3;
    int cycles = 200;
    int warmup = 5;
    bool pin = false;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "vantor_pool_bench: %s\n", why);
    std::fprintf(stderr,
                 "usage: vantor_pool_bench --mode first-call|cycle [--threads N[,N...]] [--tasks N] [--task-ms MS]\n"
                 "       [--work cpu|wall|sleep] [--pools N] [--later N] [--cycles N] [--warmup N] [--pin]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value of " + a).c_str());
            return argv[++i];
        };
        if (a == "--mode") {
            o.mode = value();
        } else if (a == "--threads") {
            const std::string v = value();
            std::size_t pos = 0;
            while (pos <= v.size()) {
                const std::size_t comma = std::min(v.find(',', pos), v.size());
                const long n = std::strtol(v.substr(pos, comma - pos).c_str(), nullptr, 10);
                if (n < 1) usage("thread counts are positive");
                o.threads.push_back(static_cast<std::size_t>(n));
                pos = comma + 1;
            }
        } else if (a == "--tasks") {
            o.tasks = std::strtoul(value().c_str(), nullptr, 10);
        } else if (a == "--task-ms") {
            o.task_ms = std::strtod(value().c_str(), nullptr);
        } else if (a == "--work") {
            o.work = value();
            if (o.work != "cpu" && o.work != "wall" && o.work != "sleep") usage("--work is cpu, wall or sleep");
        } else if (a == "--pools") {
            o.pools = std::atoi(value().c_str());
        } else if (a == "--later") {
            o.later = std::atoi(value().c_str());
        } else if (a == "--cycles") {
            o.cycles = std::atoi(value().c_str());
        } else if (a == "--warmup") {
            o.warmup = std::atoi(value().c_str());
        } else if (a == "--pin") {
            o.pin = true;
        } else {
            usage(("unknown argument " + a).c_str());
        }
    }
    if (o.mode != "first-call" && o.mode != "cycle") usage("--mode is first-call or cycle");
    if (o.threads.empty()) o.threads = o.mode == "cycle" ? std::vector<std::size_t>{1, 8} : std::vector<std::size_t>{8};
    if (o.pools < 1 || o.later < 1 || o.cycles < 1 || o.warmup < 0) usage("counts are positive");
    return o;
}

/// Works `seconds` the way `work` says.
void work_for(const std::string& work, double seconds) {
    if (work == "sleep") {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    } else if (work == "wall") {
        const auto start = Clock::now();
        while (seconds_since(start) < seconds) {
        }
    } else {
        const double start = thread_cpu_seconds();
        while (thread_cpu_seconds() - start < seconds) {
        }
    }
}

/// One for_each_partition call's figures.
struct Call {
    double wall = 0, cpu = 0;
    std::size_t threads_used = 0;  // distinct threads that ran tasks
    std::size_t caller_tasks = 0;  // tasks the calling thread ran
    double last_start = 0;         // when the last task started, from the call's start
};

Call timed_call(vantor::WorkerPool& pool, std::size_t tasks, const std::string& work, double task_s) {
    std::vector<long> tid(tasks);
    std::vector<double> started(tasks);
    const long caller = syscall(SYS_gettid);
    Call c;
    const double cpu0 = cpu_seconds();
    const auto start = Clock::now();
    pool.for_each_partition(tasks, [&](std::size_t i) {
        started[i] = seconds_since(start);
        tid[i] = syscall(SYS_gettid);
        work_for(work, task_s);
    });
    c.wall = seconds_since(start);
    c.cpu = cpu_seconds() - cpu0;
    c.threads_used = std::set<long>(tid.begin(), tid.end()).size();
    c.caller_tasks = static_cast<std::size_t>(std::count(tid.begin(), tid.end(), caller));
    c.last_start = tasks ? *std::max_element(started.begin(), started.end()) : 0.0;
    return c;
}

int first_call(const Options& o) {
    const std::size_t threads = o.threads.front();
    const std::size_t tasks = o.tasks ? o.tasks : threads;
    const double task_s = o.task_ms * 1e-3;
    std::vector<double> first, later, ratios, first_cpu, later_cpu;
    std::vector<double> first_used, first_last_start;
    for (int p = 0; p < o.pools; ++p) {
        vantor::WorkerPool pool(threads, o.pin);
        const Call f = timed_call(pool, tasks, o.work, task_s);
        std::vector<double> walls, cpus;
        Call last;
        for (int k = 0; k < o.later; ++k) {
            last = timed_call(pool, tasks, o.work, task_s);
            walls.push_back(last.wall);
            cpus.push_back(last.cpu);
        }
        const double l = median(walls);
        first.push_back(f.wall);
        later.push_back(l);
        ratios.push_back(f.wall / l);
        first_cpu.push_back(f.cpu);
        later_cpu.push_back(median(cpus));
        first_used.push_back(static_cast<double>(f.threads_used));
        first_last_start.push_back(f.last_start);
        std::printf("{\"mode\": \"first-call\", \"pool\": %d, \"threads\": %zu, \"tasks\": %zu, \"first_ms\": %.4f, "
                    "\"later_ms\": %s, \"ratio\": %.4f, \"first_cpu_ms\": %.4f, \"later_cpu_ms\": %.4f, "
                    "\"first_threads_used\": %zu, \"first_caller_tasks\": %zu, \"first_last_start_ms\": %.4f, "
                    "\"later_threads_used\": %zu, \"later_last_start_ms\": %.4f}\n",
                    p, threads, tasks, f.wall * 1e3, json_list(walls, 1e3).c_str(), f.wall / l, f.cpu * 1e3,
                    median(cpus) * 1e3, f.threads_used, f.caller_tasks, f.last_start * 1e3, last.threads_used,
                    last.last_start * 1e3);
        std::fflush(stdout);
    }
    std::printf("{\"mode\": \"first-call\", \"summary\": true, \"threads\": %zu, \"tasks\": %zu, \"task_ms\": %g, "
                "\"work\": \"%s\", \"pin\": %s, \"pools\": %d, \"later_calls\": %d, \"first_ms_median\": %.4f, "
                "\"later_ms_median\": %.4f, \"ratio_median\": %.4f, \"ratio_max\": %.4f, \"ratios\": %s, "
                "\"first_cpu_ms_median\": %.4f, \"later_cpu_ms_median\": %.4f, \"first_threads_used_median\": %g, "
                "\"first_last_start_ms_median\": %.4f}\n",
                threads, tasks, o.task_ms, o.work.c_str(), o.pin ? "true" : "false", o.pools, o.later,
                median(first) * 1e3, median(later) * 1e3, median(ratios),
                *std::max_element(ratios.begin(), ratios.end()), json_list(ratios, 1.0).c_str(),
                median(first_cpu) * 1e3, median(later_cpu) * 1e3, median(first_used),
                median(first_last_start) * 1e3);
    return 0;
}

int cycle(const Options& o) {
    std::atomic<std::size_t> sink{0};
    const std::size_t counts = o.threads.size();
    std::vector<std::vector<double>> walls(counts), cpus(counts);
    auto one = [&](std::size_t n, bool keep, std::size_t at) {
        const double cpu0 = cpu_seconds();
        const auto start = Clock::now();
        {
            vantor::WorkerPool pool(n, o.pin);
            pool.for_each_partition(n, [&](std::size_t i) { sink.fetch_add(i + 1, std::memory_order_relaxed); });
        }
        const double wall = seconds_since(start);
        const double cpu = cpu_seconds() - cpu0;
        if (keep) {
            walls[at].push_back(wall);
            cpus[at].push_back(cpu);
        }
    };
    for (int c = -o.warmup; c < o.cycles; ++c) {
        for (std::size_t k = 0; k < counts; ++k) {
            const std::size_t at = (c & 1) ? counts - 1 - k : k;
            one(o.threads[at], c >= 0, at);
        }
    }
    for (std::size_t at = 0; at < counts; ++at) {
        double cpu_total = 0;
        for (double v : cpus[at]) cpu_total += v;
        std::printf("{\"mode\": \"cycle\", \"summary\": true, \"threads\": %zu, \"pin\": %s, \"cycles\": %d, "
                    "\"wall_us_median\": %.3f, \"wall_us_p10\": %.3f, \"wall_us_p90\": %.3f, "
                    "\"cpu_us_per_cycle\": %.3f, \"cpu_us_median\": %.3f}\n",
                    o.threads[at], o.pin ? "true" : "false", o.cycles, median(walls[at]) * 1e6,
                    quantile(walls[at], 0.1) * 1e6, quantile(walls[at], 0.9) * 1e6,
                    cpu_total / cpus[at].size() * 1e6, median(cpus[at]) * 1e6);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    return o.mode == "cycle" ? cycle(o) : first_call(o);
}
