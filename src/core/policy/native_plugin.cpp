#include "core/policy/native_plugin.hpp"

#include "core/errors.hpp"

#include <dlfcn.h>

#include <cstring>
#include <utility>

namespace vantor {

SharedLibrary SharedLibrary::open(const std::string& path, std::string& error) {
    SharedLibrary lib;
    dlerror();
    lib.handle_ = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!lib.handle_) {
        const char* text = dlerror();
        error = text ? text : "unknown error";
    }
    return lib;
}

SharedLibrary::SharedLibrary(SharedLibrary&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& o) noexcept {
    if (this != &o) {
        if (handle_) dlclose(handle_);
        handle_ = std::exchange(o.handle_, nullptr);
    }
    return *this;
}

SharedLibrary::~SharedLibrary() {
    if (handle_) dlclose(handle_);
}

void* SharedLibrary::symbol(const char* name, std::string& error) const {
    dlerror();
    void* p = dlsym(handle_, name);
    if (!p) {
        const char* text = dlerror();
        error = text ? text : "symbol is null";
    }
    return p;
}

namespace {

/// Export names and message words of one plug-in kind.
struct KindNames {
    const char* word;
    const char* abi_version;
    const char* depends;
    const char* decision;
    const char* batch;
    const char* create;
    const char* destroy;
};

constexpr KindNames kTruncatorNames{"truncator",
                                    "vantor_truncator_abi_version",
                                    "vantor_truncator_depends",
                                    "vantor_truncator_keep",
                                    "vantor_truncator_keep_batch",
                                    "vantor_truncator_create",
                                    "vantor_truncator_destroy"};
constexpr KindNames kNoiseNames{"noise",
                                "vantor_noise_abi_version",
                                "vantor_noise_depends",
                                "vantor_noise_factor",
                                "vantor_noise_factor_batch",
                                "vantor_noise_create",
                                "vantor_noise_destroy"};

std::string hex(std::uint32_t v) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[v & 0xf]);
        v >>= 4;
    } while (v);
    return "0x" + out;
}

template <class Fn>
Fn as_fn(void* p) {
    return reinterpret_cast<Fn>(p);
}

}  // namespace

std::shared_ptr<const NativePlugin> NativePlugin::load(PluginKind kind, const std::string& path,
                                                       const std::optional<std::string>& config) {
    const KindNames& names = kind == PluginKind::Truncator ? kTruncatorNames : kNoiseNames;
    const std::string prefix = std::string(names.word) + " plugin '" + path + "'";
    std::string error;

    SharedLibrary lib = SharedLibrary::open(path, error);
    if (!lib) throw OSError("failed to load " + prefix + ": " + error);
    // From here on, a throw unloads the library (lib or the plug-in owns it).

    void* abi = lib.symbol(names.abi_version, error);
    if (!abi) throw ValueError(prefix + " does not export " + names.abi_version + ": " + error);
    const std::uint32_t version = as_fn<PluginAbiVersionFn>(abi)();
    if (version != kPluginAbiVersion)
        throw ValueError(prefix + " targets ABI version " + std::to_string(version) + ", expected " +
                         std::to_string(kPluginAbiVersion));

    std::uint32_t depends = 0;
    if (void* dep = lib.symbol(names.depends, error)) {
        depends = as_fn<PluginDependsFn>(dep)();
        if (depends > kPluginKnownDepends)
            throw ValueError(prefix + " declares unknown dependency bits " + hex(depends) +
                             " (this build understands " + hex(kPluginKnownDepends) +
                             "); it was likely built against a newer vantor");
    }

    void* decision = lib.symbol(names.decision, error);
    if (!decision) throw ValueError(prefix + " does not export " + names.decision + ": " + error);
    void* batch = lib.symbol(names.batch, error);
    void* create = lib.symbol(names.create, error);
    void* destroy = lib.symbol(names.destroy, error);
    if ((create == nullptr) != (destroy == nullptr))
        throw ValueError(prefix + " must export both " + names.create + " and " + names.destroy +
                         ", or neither");

    // The config reaches create as a NUL-terminated copy; an inner NUL cannot.
    if (create && config) {
        const std::size_t nul = config->find('\0');
        if (nul != std::string::npos)
            throw ValueError("nul byte found in provided data at position: " + std::to_string(nul));
    }

    std::shared_ptr<NativePlugin> plugin(new NativePlugin(kind));
    plugin->depends_ = depends;
    if (kind == PluginKind::Truncator) {
        plugin->keep_ = as_fn<TruncatorKeepFn>(decision);
        plugin->keep_batch_ = as_fn<TruncatorKeepBatchFn>(batch);
    } else {
        plugin->factor_ = as_fn<NoiseFactorFn>(decision);
        plugin->factor_batch_ = as_fn<NoiseFactorBatchFn>(batch);
    }
    plugin->library_ = std::move(lib);
    if (create) {
        plugin->destroy_ = as_fn<PluginDestroyFn>(destroy);
        plugin->state_ = as_fn<PluginCreateFn>(create)(config ? config->c_str() : nullptr);
        plugin->created_ = true;
    }
    return plugin;
}

NativePlugin::~NativePlugin() {
    if (created_ && destroy_) destroy_(state_);
    // library_ closes itself after the state is gone.
}

namespace {
// Words reach a plug-in only when it declared that it reads the key.
inline const std::uint64_t* key_words(const NativePlugin& p, const std::uint64_t* words) {
    return p.reads_key() ? words : nullptr;
}
inline std::size_t key_count(const NativePlugin& p, std::size_t n) { return p.reads_key() ? n : 0; }
// Term j's key in a batch of words_per_term words a term; no words when the
// plug-in does not read keys.
inline std::span<const std::uint64_t> batch_key(const NativePlugin& p, std::span<const std::uint64_t> words,
                                                std::size_t words_per_term, std::size_t j) {
    if (!p.reads_key()) return {};
    return words.subspan(j * words_per_term, words_per_term);
}
}  // namespace

bool NativePlugin::keep(std::uint32_t basis_kind, std::span<const std::uint64_t> words,
                        std::uint32_t n_units, std::uint32_t weight, double coeff_magnitude,
                        std::uint32_t layer_index, std::uint32_t n_layers) const {
    return keep_(state_, basis_kind, key_words(*this, words.data()), key_count(*this, words.size()),
                 n_units, weight, coeff_magnitude, layer_index, n_layers) != 0;
}

double NativePlugin::factor(std::uint32_t basis_kind, std::span<const std::uint64_t> words,
                            std::uint32_t n_units, std::uint32_t weight, std::uint32_t layer_index,
                            std::uint32_t n_layers) const {
    return factor_(state_, basis_kind, key_words(*this, words.data()), key_count(*this, words.size()),
                   n_units, weight, layer_index, n_layers);
}

void check_basis_kind(std::uint32_t basis_kind) {
    if (basis_kind != kBasisPauli && basis_kind != kBasisMajorana)
        throw ValueError("basis_kind must be 0 (Pauli) or 1 (Majorana), got " +
                         std::to_string(basis_kind));
}

NativeTruncatorOps::NativeTruncatorOps(std::shared_ptr<const NativePlugin> plugin)
    : plugin_(std::move(plugin)) {
    check_invariant(plugin_ && plugin_->kind() == PluginKind::Truncator,
                    "truncator handle over a plug-in that is not a truncator");
}

bool NativeTruncatorOps::keep(const PluginTerm& t, double coeff_magnitude) const {
    const NativePlugin& p = *plugin_;
    return p.keep_fn()(p.state(), t.basis_kind, key_words(p, t.words), key_count(p, t.n_words),
                       static_cast<std::uint32_t>(t.n_units), t.weight, coeff_magnitude, t.layer_index,
                       t.n_layers) != 0;
}

void NativeTruncatorOps::keep_batch(std::uint32_t basis_kind, std::span<const std::uint64_t> words,
                                    std::size_t words_per_term, std::span<const std::uint32_t> weights,
                                    std::uint32_t n_units, std::span<const double> coeff_magnitudes,
                                    std::uint32_t layer_index, std::uint32_t n_layers,
                                    std::span<unsigned char> keep_out) const {
    const NativePlugin& p = *plugin_;
    const std::size_t count = weights.size();
    check_invariant(coeff_magnitudes.size() >= count && keep_out.size() >= count,
                    "truncator batch arrays shorter than the term count");
    check_invariant(!p.reads_key() || words.size() >= count * words_per_term,
                    "truncator batch words shorter than the term count");
    if (p.keep_batch_fn() &&
        p.keep_batch_fn()(p.state(), basis_kind, key_words(p, words.data()), key_count(p, words_per_term),
                          n_units, weights.data(), coeff_magnitudes.data(), layer_index, n_layers,
                          keep_out.data(), count) == 0)
        return;
    for (std::size_t j = 0; j < count; ++j) {
        const PluginTerm t = plugin_term(basis_kind, batch_key(p, words, words_per_term, j), n_units, weights[j],
                                         layer_index, n_layers);
        keep_out[j] = keep(t, coeff_magnitudes[j]) ? 1 : 0;
    }
}

NativeNoiseOps::NativeNoiseOps(std::shared_ptr<const NativePlugin> plugin) : plugin_(std::move(plugin)) {
    check_invariant(plugin_ && plugin_->kind() == PluginKind::Noise,
                    "noise handle over a plug-in that is not a noise model");
}

double NativeNoiseOps::factor(const PluginTerm& t) const {
    const NativePlugin& p = *plugin_;
    return p.factor_fn()(p.state(), t.basis_kind, key_words(p, t.words), key_count(p, t.n_words),
                         static_cast<std::uint32_t>(t.n_units), t.weight, t.layer_index, t.n_layers);
}

void NativeNoiseOps::factor_batch(std::uint32_t basis_kind, std::span<const std::uint64_t> words,
                                  std::size_t words_per_term, std::span<const std::uint32_t> weights,
                                  std::uint32_t n_units, std::uint32_t layer_index,
                                  std::uint32_t n_layers, std::span<double> factors_out) const {
    const NativePlugin& p = *plugin_;
    const std::size_t count = weights.size();
    check_invariant(factors_out.size() >= count, "noise batch factors shorter than the term count");
    check_invariant(!p.reads_key() || words.size() >= count * words_per_term,
                    "noise batch words shorter than the term count");
    if (p.factor_batch_fn() &&
        p.factor_batch_fn()(p.state(), basis_kind, key_words(p, words.data()),
                            key_count(p, words_per_term), n_units, weights.data(), layer_index,
                            n_layers, factors_out.data(), count) == 0)
        return;
    for (std::size_t j = 0; j < count; ++j)
        factors_out[j] = factor(plugin_term(basis_kind, batch_key(p, words, words_per_term, j), n_units, weights[j],
                                            layer_index, n_layers));
}

}  // namespace vantor
