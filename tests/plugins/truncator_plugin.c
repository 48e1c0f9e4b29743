/* A truncation plug-in for the tests.  It keeps a term when its magnitude is
 * at least a threshold ("threshold=X" in the config, default 0.5) and records
 * the arguments of its calls, which the tests read through the probe_
 * exports.  With "wait_fd=N" in the config, its first call waits for one byte
 * on file descriptor N (the run held, its lock released, until the test lets
 * it go on).  Compile-time switches build the broken variants. */
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef ABI_VERSION
#define ABI_VERSION 1
#endif
/* Its dependency value from vt_helper, a library beside it. */
#ifdef HELPER_DEPENDS
uint32_t vt_helper_depends(void);
#define DEPENDS vt_helper_depends()
#endif
#ifndef DEPENDS
#define DEPENDS 1
#endif

#define EXPORT __attribute__((visibility("default")))

struct state {
    double threshold;
    int wait_fd;  /* -1: none */
    atomic_int waited;
};

static struct {
    uint32_t basis_kind, n_units, weight, layer_index, n_layers;
    int words_null;
    size_t n_words;
    uint64_t last_word;
    double magnitude;
} last;
/* The engine calls a plug-in from several pool threads at once: the counters
 * are atomic and the record of the last call is written and read whole
 * under a small lock. */
static _Atomic long keep_calls, batch_calls, creates, destroys;
static atomic_flag last_lock = ATOMIC_FLAG_INIT;
static void lock_last(void) {
    while (atomic_flag_test_and_set_explicit(&last_lock, memory_order_acquire)) {
    }
}
static void unlock_last(void) { atomic_flag_clear_explicit(&last_lock, memory_order_release); }
static int config_null = -1;
static char config_seen[256];

#ifndef NO_ABI
EXPORT uint32_t vantor_truncator_abi_version(void) { return ABI_VERSION; }
#endif

#ifndef NO_DEPENDS
EXPORT uint32_t vantor_truncator_depends(void) { return DEPENDS; }
#endif

static double threshold_of(void* state) { return state ? ((struct state*)state)->threshold : 0.5; }

static void wait_once(void* state) {
    struct state* s = state;
    if (!s || s->wait_fd < 0 || atomic_exchange(&s->waited, 1)) return;
    char byte;
    while (read(s->wait_fd, &byte, 1) < 0) {
    }
}

#ifndef NO_KEEP
EXPORT int vantor_truncator_keep(void* state, uint32_t basis_kind, const uint64_t* words, size_t n_words,
                                 uint32_t n_units, uint32_t weight, double coeff_magnitude,
                                 uint32_t layer_index, uint32_t n_layers) {
    wait_once(state);
    ++keep_calls;
    lock_last();
    last.basis_kind = basis_kind;
    last.words_null = words == NULL;
    last.n_words = n_words;
    last.last_word = (words && n_words) ? words[n_words - 1] : 0;
    last.n_units = n_units;
    last.weight = weight;
    last.magnitude = coeff_magnitude;
    last.layer_index = layer_index;
    last.n_layers = n_layers;
    unlock_last();
    return coeff_magnitude >= threshold_of(state) ? 7 : 0;
}
#endif

#ifndef NO_BATCH
EXPORT int vantor_truncator_keep_batch(void* state, uint32_t basis_kind, const uint64_t* words,
                                       size_t words_per_term, uint32_t n_units, const uint32_t* weights,
                                       const double* coeff_magnitudes, uint32_t layer_index,
                                       uint32_t n_layers, unsigned char* keep_out, size_t count) {
    (void)basis_kind; (void)n_units; (void)weights; (void)layer_index; (void)n_layers;
    wait_once(state);
    ++batch_calls;
    lock_last();
    last.words_null = words == NULL;
    last.n_words = words_per_term;
    unlock_last();
#ifdef BATCH_FAILS
    (void)state; (void)coeff_magnitudes; (void)keep_out; (void)count;
    return 1;
#else
    for (size_t i = 0; i < count; ++i) keep_out[i] = coeff_magnitudes[i] >= threshold_of(state);
    return 0;
#endif
}
#endif

#ifndef NO_CREATE
EXPORT void* vantor_truncator_create(const char* config) {
    ++creates;
    config_null = config == NULL;
    config_seen[0] = 0;
    struct state* s = malloc(sizeof *s);
    s->threshold = 0.5;
    s->wait_fd = -1;
    atomic_init(&s->waited, 0);
    if (config) {
        strncpy(config_seen, config, sizeof config_seen - 1);
        const char* t = strstr(config, "threshold=");
        if (t) s->threshold = strtod(t + 10, NULL);
        const char* w = strstr(config, "wait_fd=");
        if (w) s->wait_fd = (int)strtol(w + 8, NULL, 10);
    }
    return s;
}
#endif

#ifndef NO_DESTROY
EXPORT void vantor_truncator_destroy(void* state) {
    ++destroys;
    free(state);
}
#endif

/* What the tests read back. */
EXPORT long probe_keep_calls(void) { return keep_calls; }
EXPORT long probe_batch_calls(void) { return batch_calls; }
EXPORT long probe_creates(void) { return creates; }
EXPORT long probe_destroys(void) { return destroys; }
EXPORT int probe_config_null(void) { return config_null; }
EXPORT const char* probe_config(void) { return config_seen; }
/* probe_NAME(): the field NAME of the last call's record, read under its lock. */
#define LAST_PROBE(type, name)          \
    EXPORT type probe_##name(void) {    \
        lock_last();                    \
        const type v = last.name;       \
        unlock_last();                  \
        return v;                       \
    }
LAST_PROBE(int, words_null)
LAST_PROBE(size_t, n_words)
LAST_PROBE(uint64_t, last_word)
LAST_PROBE(uint32_t, basis_kind)
LAST_PROBE(uint32_t, n_units)
LAST_PROBE(uint32_t, weight)
LAST_PROBE(double, magnitude)
LAST_PROBE(uint32_t, layer_index)
LAST_PROBE(uint32_t, n_layers)
