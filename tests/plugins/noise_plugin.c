/* A noise plug-in for the tests.  Its factor is
 *   scale * (1 / (1 + weight) + layer_index + 1000 * (last key word & 0xff))
 * ("scale=X" in the config, default 1; the key term only when words are
 * passed), and it records the arguments of its calls for the probe_ exports.
 * Compile-time switches build the broken variants. */
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifndef ABI_VERSION
#define ABI_VERSION 1
#endif
#ifndef DEPENDS
#define DEPENDS 1
#endif

#define EXPORT __attribute__((visibility("default")))

struct state {
    double scale;
};

static struct {
    uint32_t basis_kind, n_units, weight, layer_index, n_layers;
    int words_null;
    size_t n_words;
} last;
/* The engine calls a plug-in from several pool threads at once: the counters
 * are atomic and the record of the last call is written and read whole
 * under a small lock. */
static _Atomic long factor_calls, batch_calls, creates, destroys;
static atomic_flag last_lock = ATOMIC_FLAG_INIT;
static void lock_last(void) {
    while (atomic_flag_test_and_set_explicit(&last_lock, memory_order_acquire)) {
    }
}
static void unlock_last(void) { atomic_flag_clear_explicit(&last_lock, memory_order_release); }

#ifndef NO_ABI
EXPORT uint32_t vantor_noise_abi_version(void) { return ABI_VERSION; }
#endif

#ifndef NO_DEPENDS
EXPORT uint32_t vantor_noise_depends(void) { return DEPENDS; }
#endif

static double compute(void* state, const uint64_t* words, size_t n_words, uint32_t weight,
                      uint32_t layer_index) {
    double f = 1.0 / (1.0 + weight) + layer_index;
    if (words && n_words) f += 1000.0 * (double)(words[n_words - 1] & 0xff);
    return state ? ((struct state*)state)->scale * f : f;
}

#ifndef NO_FACTOR
EXPORT double vantor_noise_factor(void* state, uint32_t basis_kind, const uint64_t* words, size_t n_words,
                                  uint32_t n_units, uint32_t weight, uint32_t layer_index, uint32_t n_layers) {
    ++factor_calls;
    lock_last();
    last.basis_kind = basis_kind;
    last.words_null = words == NULL;
    last.n_words = n_words;
    last.n_units = n_units;
    last.weight = weight;
    last.layer_index = layer_index;
    last.n_layers = n_layers;
    unlock_last();
    return compute(state, words, n_words, weight, layer_index);
}
#endif

#ifndef NO_BATCH
EXPORT int vantor_noise_factor_batch(void* state, uint32_t basis_kind, const uint64_t* words,
                                     size_t words_per_term, uint32_t n_units, const uint32_t* weights,
                                     uint32_t layer_index, uint32_t n_layers, double* factors_out,
                                     size_t count) {
    (void)basis_kind; (void)n_units; (void)n_layers;
    ++batch_calls;
    lock_last();
    last.words_null = words == NULL;
    last.n_words = words_per_term;
    unlock_last();
    for (size_t i = 0; i < count; ++i) {
#ifdef BATCH_FAILS
        factors_out[i] = -1.0; /* garbage the per-term fallback must overwrite */
#else
        factors_out[i] = compute(state, words ? words + i * words_per_term : NULL, words_per_term, weights[i],
                                 layer_index);
#endif
    }
#ifdef BATCH_FAILS
    return 2;
#else
    return 0;
#endif
}
#endif

#ifndef NO_CREATE
EXPORT void* vantor_noise_create(const char* config) {
    ++creates;
    struct state* s = malloc(sizeof *s);
    s->scale = 1.0;
    if (config) {
        const char* t = strstr(config, "scale=");
        if (t) s->scale = strtod(t + 6, NULL);
    }
    return s;
}
#endif

#ifndef NO_DESTROY
EXPORT void vantor_noise_destroy(void* state) {
    ++destroys;
    free(state);
}
#endif

EXPORT long probe_factor_calls(void) { return factor_calls; }
EXPORT long probe_batch_calls(void) { return batch_calls; }
EXPORT long probe_creates(void) { return creates; }
EXPORT long probe_destroys(void) { return destroys; }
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
LAST_PROBE(uint32_t, basis_kind)
LAST_PROBE(uint32_t, n_units)
LAST_PROBE(uint32_t, weight)
LAST_PROBE(uint32_t, layer_index)
LAST_PROBE(uint32_t, n_layers)
