#pragma once
// Native truncation and noise plug-ins: shared libraries loaded at run time
// through a C ABI (version 1), and the two handles the engine calls them by.
//
// A loaded plug-in (NativePlugin) owns its library and the state its create
// export returned; it is shared by an atomically counted reference among the
// Python object that loaded it, every truncator list, settings record and
// handle made from it, and is destroyed and unloaded with its last holder.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace vantor {

/// Which of the two plug-in ABIs a library implements.
enum class PluginKind : std::uint8_t { Truncator, Noise };

/// The only ABI version this build loads.
inline constexpr std::uint32_t kPluginAbiVersion = 1;
/// Dependency bits this build understands: 1 = reads the term's key, 2 = reads the layer index.
inline constexpr std::uint32_t kPluginDependsKey = 1;
inline constexpr std::uint32_t kPluginDependsLayer = 2;
inline constexpr std::uint32_t kPluginKnownDepends = 3;

/// Basis kinds handed to plug-ins.
inline constexpr std::uint32_t kBasisPauli = 0;
inline constexpr std::uint32_t kBasisMajorana = 1;

/// C signatures of the exports (ABI version 1).
extern "C" {
using PluginAbiVersionFn = std::uint32_t (*)();
using PluginDependsFn = std::uint32_t (*)();
using PluginCreateFn = void* (*)(const char* config);
using PluginDestroyFn = void (*)(void* state);
using TruncatorKeepFn = int (*)(void* state, std::uint32_t basis_kind, const std::uint64_t* words,
                                std::size_t n_words, std::uint32_t n_units, std::uint32_t weight,
                                double coeff_magnitude, std::uint32_t layer_index,
                                std::uint32_t n_layers);
using TruncatorKeepBatchFn = int (*)(void* state, std::uint32_t basis_kind, const std::uint64_t* words,
                                     std::size_t words_per_term, std::uint32_t n_units,
                                     const std::uint32_t* weights, const double* coeff_magnitudes,
                                     std::uint32_t layer_index, std::uint32_t n_layers,
                                     unsigned char* keep_out, std::size_t count);
using NoiseFactorFn = double (*)(void* state, std::uint32_t basis_kind, const std::uint64_t* words,
                                 std::size_t n_words, std::uint32_t n_units, std::uint32_t weight,
                                 std::uint32_t layer_index, std::uint32_t n_layers);
using NoiseFactorBatchFn = int (*)(void* state, std::uint32_t basis_kind, const std::uint64_t* words,
                                   std::size_t words_per_term, std::uint32_t n_units,
                                   const std::uint32_t* weights, std::uint32_t layer_index,
                                   std::uint32_t n_layers, double* factors_out, std::size_t count);
}

/// An open shared library; closed (dlclose) on destruction.  Move-only.
class SharedLibrary {
public:
    /// Opens path with the loader's default search rules (a path with a slash
    /// through one open file, after the header check); OSError-free: returns
    /// an empty library and sets `error` to the loader's text on failure.
    /// The loader's texts name the library by path, whatever name it was
    /// handed.
    static SharedLibrary open(const std::string& path, std::string& error);
    SharedLibrary() = default;
    SharedLibrary(SharedLibrary&& o) noexcept;
    SharedLibrary& operator=(SharedLibrary&& o) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    ~SharedLibrary();

    explicit operator bool() const { return handle_ != nullptr; }
    /// The address of an export, or null with `error` set to the loader's text.
    void* symbol(const char* name, std::string& error) const;

private:
    void* handle_ = nullptr;
    std::string path_;  ///< as the caller gave it, for the loader's texts
};

/// A loaded plug-in: its entry points, its state and its library.
class NativePlugin {
public:
    /// Loads and checks a plug-in of the given kind (every check of ABI version 1),
    /// creating its state from config when it exports create/destroy.
    /// Throws OSError when the library does not load, ValueError for a contract
    /// violation; the library is never left loaded after a failure.
    static std::shared_ptr<const NativePlugin> load(PluginKind kind, const std::string& path,
                                                    const std::optional<std::string>& config);
    NativePlugin(const NativePlugin&) = delete;
    NativePlugin& operator=(const NativePlugin&) = delete;
    /// Calls destroy(state) when exported, then unloads the library.
    ~NativePlugin();

    PluginKind kind() const { return kind_; }
    /// The declared dependency bitmask (0 ... 3).
    std::uint32_t depends() const { return depends_; }
    /// True when the plug-in reads the term's key (dependency value 1).
    bool reads_key() const { return (depends_ & kPluginDependsKey) != 0; }
    void* state() const { return state_; }

    // Typed entries; only those of the plug-in's kind are set.
    TruncatorKeepFn keep_fn() const { return keep_; }
    TruncatorKeepBatchFn keep_batch_fn() const { return keep_batch_; }
    NoiseFactorFn factor_fn() const { return factor_; }
    NoiseFactorBatchFn factor_batch_fn() const { return factor_batch_; }

    /// Calls the per-term decision entry directly (the Python test methods).
    bool keep(std::uint32_t basis_kind, std::span<const std::uint64_t> words, std::uint32_t n_units,
              std::uint32_t weight, double coeff_magnitude, std::uint32_t layer_index,
              std::uint32_t n_layers) const;
    double factor(std::uint32_t basis_kind, std::span<const std::uint64_t> words, std::uint32_t n_units,
                  std::uint32_t weight, std::uint32_t layer_index, std::uint32_t n_layers) const;

private:
    explicit NativePlugin(PluginKind kind) : kind_(kind) {}

    PluginKind kind_;
    std::uint32_t depends_ = 0;
    void* state_ = nullptr;
    TruncatorKeepFn keep_ = nullptr;
    TruncatorKeepBatchFn keep_batch_ = nullptr;
    NoiseFactorFn factor_ = nullptr;
    NoiseFactorBatchFn factor_batch_ = nullptr;
    PluginDestroyFn destroy_ = nullptr;
    bool created_ = false;
    SharedLibrary library_;
};

/// Raises ValueError "basis_kind must be 0 (Pauli) or 1 (Majorana), got N" for other values.
void check_basis_kind(std::uint32_t basis_kind);

/// One term as a plug-in sees it; built by the engine for every call.
/// words/n_words hold the term's packed key (W words); the handles pass null
/// and 0 instead whenever the plug-in did not declare dependency value 1.
struct PluginTerm {
    const std::uint64_t* words = nullptr;
    std::size_t n_words = 0;
    std::uint64_t n_units = 0;  ///< handed to the plug-in as its low 32 bits
    std::uint32_t layer_index = 0;
    std::uint32_t n_layers = 0;
    std::uint32_t weight = 0;
    std::uint32_t basis_kind = 0;
};

/// The view of one term handed to a plug-in: its packed key words, unit
/// count, weight and basis kind, and the run's layer fields.
inline PluginTerm plugin_term(std::uint32_t basis_kind, std::span<const std::uint64_t> key, std::uint64_t n_units,
                              std::uint32_t weight, std::uint32_t layer_index, std::uint32_t n_layers) {
    return PluginTerm{key.data(), key.size(), n_units, layer_index, n_layers, weight, basis_kind};
}

/// The engine's handle on a native truncator.  Holds one reference on the
/// plug-in; entered from several workers at once without any lock.
class NativeTruncatorOps {
public:
    explicit NativeTruncatorOps(std::shared_ptr<const NativePlugin> plugin);
    /// The declared dependency bitmask.
    std::uint32_t depends() const { return plugin_->depends(); }
    /// The plug-in's keep decision for one term (true = keep).
    bool keep(const PluginTerm& term, double coeff_magnitude) const;
    /// Decisions for weights.size() terms into keep_out (nonzero = keep):
    /// through the batch entry when exported and it returns 0, else term by
    /// term with keep() (term j takes words [j*words_per_term,
    /// (j+1)*words_per_term)).  Arrays shorter than the count are a broken
    /// invariant (FatalError).
    void keep_batch(std::uint32_t basis_kind, std::span<const std::uint64_t> words,
                    std::size_t words_per_term, std::span<const std::uint32_t> weights,
                    std::uint32_t n_units, std::span<const double> coeff_magnitudes,
                    std::uint32_t layer_index, std::uint32_t n_layers,
                    std::span<unsigned char> keep_out) const;
    const std::shared_ptr<const NativePlugin>& plugin() const { return plugin_; }

private:
    std::shared_ptr<const NativePlugin> plugin_;
};

/// The engine's handle on a native noise model.  Holds one reference on the
/// plug-in, so a run keeps every plug-in it calls loaded for its whole length.
class NativeNoiseOps {
public:
    explicit NativeNoiseOps(std::shared_ptr<const NativePlugin> plugin);
    std::uint32_t depends() const { return plugin_->depends(); }
    /// The plug-in's factor for one term, unchanged.
    double factor(const PluginTerm& term) const;
    /// Factors of weights.size() terms into factors_out: through the batch
    /// entry when exported and it returns 0, else term by term (term j takes
    /// words [j*words_per_term, (j+1)*words_per_term)).  Arrays shorter than
    /// the count are a broken invariant (FatalError).
    void factor_batch(std::uint32_t basis_kind, std::span<const std::uint64_t> words,
                      std::size_t words_per_term, std::span<const std::uint32_t> weights,
                      std::uint32_t n_units, std::uint32_t layer_index, std::uint32_t n_layers,
                      std::span<double> factors_out) const;
    const std::shared_ptr<const NativePlugin>& plugin() const { return plugin_; }

private:
    std::shared_ptr<const NativePlugin> plugin_;
};

}  // namespace vantor
