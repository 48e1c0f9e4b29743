#include "core/thread_storage.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <cstddef>
#include <cstdlib>

namespace vantor {
namespace {

/// Marks the threads whose storage is secured.  Thread-specific values of the
/// first keys live in the thread's descriptor, and a key's value is read
/// without allocating, unlike a thread-local variable of this library.
pthread_key_t g_secured_key;
bool g_secured_key_made = false;
pthread_once_t g_secured_once = PTHREAD_ONCE_INIT;
void make_secured_key() noexcept { g_secured_key_made = pthread_key_create(&g_secured_key, nullptr) == 0; }

/// Touched to allocate this library's thread-local block (one for the whole
/// library: touching any of its variables allocates all of them).
thread_local int t_touch = 0;

thread_local ThreadScratch t_scratch;

/// Heap room taken and given back just before the thread-local blocks are
/// first touched, so that their allocations find it free in the thread's heap.
constexpr std::size_t kProbeBytes = std::size_t{64} << 10;

}  // namespace

ThreadScratch& thread_scratch() noexcept { return t_scratch; }

bool secure_thread_storage() noexcept {
    pthread_once(&g_secured_once, &make_secured_key);
    if (g_secured_key_made && pthread_getspecific(g_secured_key)) return true;
    void* probe = std::malloc(kProbeBytes);
    if (!probe) return false;
    std::free(probe);
    abi::__cxa_eh_globals* volatile globals = abi::__cxa_get_globals();
    volatile int touched = t_touch;
    ThreadScratch* volatile scratch = &thread_scratch();
    (void)globals;
    (void)touched;
    (void)scratch;
    if (!g_secured_key_made) return true;  // no key left: secure again at every call
    static int marker = 0;
    return pthread_setspecific(g_secured_key, &marker) == 0;
}

bool thread_storage_secured() noexcept {
    pthread_once(&g_secured_once, &make_secured_key);
    return g_secured_key_made && pthread_getspecific(g_secured_key) != nullptr;
}

}  // namespace vantor
