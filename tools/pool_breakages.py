#!/usr/bin/env python3
"""Deliberate breakages of the worker pool and the kept memory, and whether
the tests catch them.

Each breakage is one small replacement in one file (the text it replaces must
occur exactly once).  The script copies the tree (the files git knows, with
their changes in the work tree) to a folder of its own, builds the C++ tests
there once (a release tree of the C++ code alone, and a ThreadSanitizer tree
for the breakages only that one can see), checks that the unbroken tree
passes the named tests, then for each breakage: applies it, rebuilds, runs
the tests named for it RUNS times in a shuffled order (each run bounded by a
timeout), puts the file back, and counts the runs that failed.  A breakage is
caught when every run failed.  It prints a line per breakage and a summary;
its exit status is 1 when one was missed.

    python3 tools/pool_breakages.py [--runs N] [--only NAME,...] [--work DIR] [--jobs N] [--list]

Run it under the CPUs it may use (taskset -c ...); the builds take a few
minutes the first time, and --work DIR keeps them for the next run.
"""
import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent

# name, file, the text replaced, its replacement, the gtest filter, the tree
# ("release" or "tsan"), and what the breakage does.
BREAKAGES = [
    # ---- the ones that once passed every test
    dict(name="one_index_call_on_the_pool", file="src/core/pool/pool_split.hpp",
         old="    if (count == 1) body(std::size_t{0});", new="    if (count == 0) body(std::size_t{0});",
         tests="PoolSplit.*", what="a one-index call goes to the pool instead of running on the caller"),
    dict(name="worker_cap_min", file="src/core/pool/worker_pool.cpp",
         old="std::max<std::size_t>(256, 4 * WorkerPool::default_thread_count())",
         new="std::min<std::size_t>(256, 4 * WorkerPool::default_thread_count())",
         tests="WorkerPool.ThreadCapIsTheLargerOf256And4PerCpu", what="the worker cap becomes min(256, 4 x CPUs)"),
    dict(name="range_threshold_exclusive", file="src/core/pool/pool_split.hpp",
         old="    if (count >= pool_from) pool.for_each_range", new="    if (count > pool_from) pool.for_each_range",
         tests="PoolSplit.*", what="a range of exactly the threshold runs inline"),
    dict(name="loan_read_without_the_lock", file="src/core/pool/pool_park.cpp",
         old="""    bool took_loan(Loan& loan) noexcept {
        const std::lock_guard<std::mutex> lock(park_.mutex);
""", new="""    bool took_loan(Loan& loan) noexcept {
""", tests="PoolPark.*:WorkerPool.*", tree="tsan",
         what="a parked thread reads its loan without the lock (a data race: the ThreadSanitizer tree)"),
    dict(name="lost_cpu_not_crowded", file="src/core/pool/pool_wait.hpp",
         old="                crowded_ |= spun > budget_ + kCrowdedYield;\n", new="",
         tests="PoolWait.ACrowdedCpuWearsTheSpinDown", what="a spin that lost its CPU is not marked crowded"),
    dict(name="placed_loan_unlinks_the_top", file="src/core/pool/pool_park.cpp",
         old="            park.remove(*p);\n", new="            park.remove(*park.idle);\n",
         tests="PoolPark.*", what="the park lends the thread on the loan's CPU but unlinks the top of its idle list"),
    dict(name="slot_table_never_shrunk", file="src/core/storage/operator_index.cpp",
         old="if (slots_.size() < 16 || (slots_.size() > 16 && 4 * (10 * rows + 10) < 7 * slots_.size())) {",
         new="if (slots_.size() < 16) {",
         tests="OperatorIndex.*", what="the slot table an index keeps through a reset is never shrunk"),
    # ---- fork
    dict(name="quota_behind_a_guard", file="src/core/pool/pool_wait.cpp",
         old="""std::size_t process_quota() noexcept {
""", new="""std::size_t process_quota() noexcept {
    static const std::size_t once = [] {
        hold_at_first_use();
        try {
            return cgroup_cpus("/proc/self/cgroup", "/sys/fs/cgroup");
        } catch (...) {
            return std::size_t{0};
        }
    }();
    if (once != kUnread) return once;
""", tests="WorkerPool.AForkDuringAFirstUseLeavesTheChildItsOwn",
         what="the CPU quota a function-local static again (its guard held in the child)"),
    dict(name="shared_pool_behind_a_guard", file="src/core/pool/worker_pool.cpp",
         old="""WorkerPool& shared_worker_pool() {
""", new="""WorkerPool& shared_worker_pool() {
    static WorkerPool* once = (pool::hold_at_first_use(), new WorkerPool(std::nullopt));
    if (once) return *once;
""", tests="WorkerPool.AForkDuringAFirstUseLeavesTheChildItsOwn",
         what="the shared pool a function-local static again (its guard held in the child)"),
    dict(name="error_lock_not_renewed", file="src/core/pool/worker_pool.cpp",
         old="        if (forks != forks_) {", new="        if (false) {",
         tests="WorkerPool.ForkWhileAWorkerKeepsAnError",
         what="a call's error lock is not made new in a forked child"),
    dict(name="growth_kept_through_fork", file="src/core/pool/worker_pool.cpp",
         old="    grown = false;\n    span = 1;", new="    span = 1;",
         tests="WorkerPool.ChildOfAForkDuringAnotherThreadsHoldGrowsAtOnce",
         what="reset_after_fork leaves grown as it was"),
    # ---- kept memory
    dict(name="drop_under_both_locks", file="src/core/kept_memory.cpp",
         old="""                s->parked_->next_dropped_ = std::move(dropped);
                dropped = std::move(s->parked_);
""", new="""                s->parked_.reset();
                dropped = std::make_unique<RunScratch>();
""", tests="KeptMemory.*", what="a give-back destroys each parked scratch under the registry's and its slot's lock"),
    dict(name="drop_under_the_registry_lock", file="src/core/kept_memory.cpp",
         old="""        std::unique_ptr<RunScratch> dropped;
        {
            const std::lock_guard<std::mutex> lock(mutex);
""", new="""        std::unique_ptr<RunScratch> dropped;
        const std::lock_guard<std::mutex> lock(mutex);
        {
""", tests="KeptMemory.*", what="a give-back destroys what it dropped outside the slots' locks but under the registry's"),
    # ---- the end of a pool
    dict(name="end_does_not_wait", file="src/core/pool/worker_pool.cpp",
         old="""    pool::wait_until(
        spin, lent,""", new="""    if (false) pool::wait_until(
        spin, lent,""", tests="WorkerPool.ThreadsComeFromTheParkAndGoBack",
         what="a pool's end returns before its threads are back in the park"),
    dict(name="back_before_the_park", file="src/core/pool/pool_park.cpp",
         old="""    bool next_loan(Loan& loan) noexcept {
        {
            const std::lock_guard<std::mutex> lock(park_.mutex);
            me_.lent = false;
            me_.cpu = loan.cpu;
            park_.push(me_);
        }
        back(loan);
""", new="""    bool next_loan(Loan& loan) noexcept {
        back(loan);
        {
            const std::lock_guard<std::mutex> lock(park_.mutex);
            me_.lent = false;
            me_.cpu = loan.cpu;
            park_.push(me_);
        }
""", tests="PoolPark.AThreadComesBackAndEndsWhenIdleForItsTime",
         what="a thread says it is back before it is on the idle list"),
    dict(name="taken_loan_taken_back", file="src/core/pool/pool_park.cpp",
         old="        if (loan.taker) loan.taker->parked = nullptr;\n", new="",
         tests="PoolPark.ALoanTakenBackBeforeItsThreadTookItNeverRuns",
         what="a loan its thread has taken can still be taken back (the thread pushed while it runs)"),
    # ---- threads ended by a forced unwind
    dict(name="ended_share_left_pending", file="src/core/pool/pool_region.cpp",
         old="""            if (!ran) region.abandoned_.store(true, std::memory_order_relaxed);
            region.finish_share();""", new="""            if (ran) region.finish_share();""",
         tests="WorkerPool.ThreadEndedInsideATaskUnwindsThroughThePool",
         what="a worker ended inside its share leaves the share pending (its holder waits)"),
    dict(name="ended_share_no_error", file="src/core/pool/worker_pool.cpp",
         old="    if (region.abandoned()) std::rethrow_exception(*g_task_abandoned);\n", new="",
         tests="WorkerPool.ThreadEndedInsideATaskUnwindsThroughThePool",
         what="a share whose thread was ended counts as done without an error"),
    dict(name="thread_end_not_recorded", file="src/core/thread_end.hpp",
         old="        thread_end_detail::t_ending = true;\n        throw;", new="        throw;",
         tests="WorkerPool.ThreadEndedInsideATaskUnwindsThroughThePool",
         what="the thread-ending flag is never set"),
    dict(name="thread_end_on_any_error", file="src/core/thread_end.hpp",
         old="    } catch (...) {\n        return on_error();",
         new="    } catch (...) {\n        thread_end_detail::t_ending = true;\n        return on_error();",
         tests="WorkerPool.ErrorsComeBackAfterTheJoin", what="the thread-ending flag is set by every error"),
    # ---- the spin
    dict(name="crowded_keeps_the_budget", file="src/core/pool/pool_wait.hpp",
         old="        if (std::exchange(crowded_, false)) budget_ /= 4;",
         new="        if (std::exchange(crowded_, false)) return;",
         tests="PoolWait.ACrowdedCpuWearsTheSpinDown", what="a wait on a crowded CPU keeps the spin budget"),
]


def run(cmd, cwd=None, timeout=None, env=None):
    return subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=timeout, env=env)


def copy_tree(work):
    """The files git knows (tracked, and untracked ones not ignored) as they are in the work tree."""
    listed = run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=ROOT)
    if listed.returncode != 0:
        sys.exit("git ls-files failed: " + listed.stderr)
    src = work / "tree"
    for name in filter(None, listed.stdout.split("\0")):
        at, to = ROOT / name, src / name
        if not at.is_file():
            continue
        to.parent.mkdir(parents=True, exist_ok=True)
        if not to.exists() or to.read_bytes() != at.read_bytes():
            shutil.copy2(at, to)
    return src


# Only the C++ test program is built in either tree.
TREES = {"release": ["-DCMAKE_BUILD_TYPE=Release", f"-DPython3_EXECUTABLE={sys.executable}"],
         "tsan": ["-DCMAKE_BUILD_TYPE=Release", "-DVANTOR_TSAN=ON"]}


def build(src, work, tree, jobs):
    out = work / f"build-{tree}"
    if not (out / "build.ninja").exists():
        conf = run(["cmake", "-S", str(src), "-B", str(out), "-G", "Ninja", *TREES[tree]])
        if conf.returncode != 0:
            sys.exit(f"configure of the {tree} tree failed:\n{conf.stdout[-3000:]}{conf.stderr[-3000:]}")
    made = run(["cmake", "--build", str(out), "--target", "vantor_tests", "--parallel", str(jobs)])
    return out / "vantor_tests", made


def failed_runs(binary, tests, tree, runs, timeout):
    """How many of `runs` shuffled runs of the tests failed (a failure, a crash or the timeout)."""
    env = dict(os.environ)
    if tree == "tsan":
        env["TSAN_OPTIONS"] = "halt_on_error=1"
    failed, notes = 0, []
    for k in range(runs):
        try:
            r = run([str(binary), f"--gtest_filter={tests}", "--gtest_shuffle", f"--gtest_random_seed={k + 1}"],
                    timeout=timeout, env=env)
            if r.returncode != 0:
                failed += 1
                lines = [ln for ln in (r.stdout + r.stderr).splitlines()
                         if "FAILED  ]" in ln or "WARNING: ThreadSanitizer" in ln or "hung:" in ln]
                notes.append(lines[0].strip() if lines else f"exit {r.returncode}")
        except subprocess.TimeoutExpired:
            failed += 1
            notes.append(f"timed out after {timeout} s")
    return failed, notes


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=3, help="runs of each breakage's tests (default 3)")
    ap.add_argument("--only", help="comma-separated breakage names")
    ap.add_argument("--work", help="folder for the copy and its builds (kept); default a temporary one")
    ap.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)), help="build jobs")
    ap.add_argument("--timeout", type=int, default=600, help="seconds a run may take")
    ap.add_argument("--list", action="store_true", help="list the breakages and stop")
    args = ap.parse_args()
    chosen = BREAKAGES
    if args.only:
        names = args.only.split(",")
        unknown = set(names) - {b["name"] for b in BREAKAGES}
        if unknown:
            sys.exit("unknown breakages: " + ", ".join(sorted(unknown)))
        chosen = [b for b in BREAKAGES if b["name"] in names]
    if args.list:
        for b in chosen:
            print(f"{b['name']:32} {b.get('tree', 'release'):8} {b['what']}")
        return 0
    work = pathlib.Path(args.work) if args.work else pathlib.Path(tempfile.mkdtemp(prefix="pool_breakages_"))
    work.mkdir(parents=True, exist_ok=True)
    src = copy_tree(work)
    for b in chosen:
        text = (src / b["file"]).read_text()
        if text.count(b["old"]) != 1:
            sys.exit(f"{b['name']}: the text to replace occurs {text.count(b['old'])} times in {b['file']}")

    # The unbroken tree must pass what each breakage is judged by.
    for tree in sorted({b.get("tree", "release") for b in chosen}):
        binary, made = build(src, work, tree, args.jobs)
        if made.returncode != 0:
            sys.exit(f"the unbroken {tree} tree does not build:\n{made.stdout[-3000:]}")
        tests = ":".join(sorted({b["tests"] for b in chosen if b.get("tree", "release") == tree}))
        failed, notes = failed_runs(binary, tests, tree, 1, args.timeout)
        if failed:
            sys.exit(f"the unbroken {tree} tree fails {tests}: {notes}")
        print(f"unbroken {tree} tree passes: {tests}", flush=True)

    missed = []
    print(f"{'breakage':32} {'tree':8} {'failed runs':>11}  verdict  first failure", flush=True)
    for b in chosen:
        path = src / b["file"]
        original = path.read_text()
        tree = b.get("tree", "release")
        start = time.monotonic()
        try:
            path.write_text(original.replace(b["old"], b["new"]))
            binary, made = build(src, work, tree, args.jobs)
            if made.returncode != 0:
                print(f"{b['name']:32} {tree:8} {'-':>11}  no build: {made.stdout[-500:]}", flush=True)
                missed.append(b["name"])
                continue
            failed, notes = failed_runs(binary, b["tests"], tree, args.runs, args.timeout)
        finally:
            path.write_text(original)
        caught = failed == args.runs
        if not caught:
            missed.append(b["name"])
        print(f"{b['name']:32} {tree:8} {f'{failed}/{args.runs}':>11}  {'caught ' if caught else 'MISSED '}  "
              f"{notes[0] if notes else ''}  ({time.monotonic() - start:.0f} s)", flush=True)
    print(f"{len(chosen) - len(missed)} caught, {len(missed)} missed" + (": " + ", ".join(missed) if missed else ""))
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
