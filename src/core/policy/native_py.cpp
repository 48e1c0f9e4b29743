// NativeTruncator and NativeNoiseModel: plug-ins loaded at construction and
// callable term by term from Python for testing.
#include "core/policy/noise.hpp"
#include "core/policy/truncators.hpp"
#include "py/class_defs.hpp"
#include "py/binding.hpp"

#include <vector>

namespace vantor::py {
namespace {

// The loaded plug-in of an instance of either class.
template <class Value>
const NativePlugin& plugin_of(PyObject* self) {
    // The plug-in pointer is dereferenced with no null check. Every caller in this file takes a
    // SharedBorrow on the instance before calling this.
    return *as_instance<Value>(self)->value.plugin;
}

// Shared constructor body. It reads a required path and an optional config, loads a plug-in of the
// given kind, and stores the plug-in in a new instance of type.
template <class Value>
PyObject* native_new(PyTypeObject* type, PyObject* args, PyObject* kwargs, PluginKind kind, const char* func) {
    return guard([&] {
        // func names the constructor being parsed. Only path is required.
        const auto [path_arg, config_arg] = parse_new(func, {{"path"}, opt("config")}, args, kwargs);
        const std::string path = arg("path", path_arg, to_path);
        std::optional<std::string> config;
        // When config is not given it stays nullopt, which is different from passing an empty
        // string.
        if (given(config_arg)) config = arg("config", config_arg, to_str);
        // A failed allocation drops the plug-in: destroyed and unloaded.
        return alloc_instance(type, Value{NativePlugin::load(kind, path, config)});
    });
}

// The two constructors differ only in the stored value type, the plug-in kind passed to load, and
// the name given to the argument parser.
PyObject* truncator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return native_new<vantor::NativeTruncator>(type, args, kwargs, PluginKind::Truncator,
                                               "NativeTruncator.__new__");
}
PyObject* noise_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return native_new<vantor::NativeNoiseModel>(type, args, kwargs, PluginKind::Noise,
                                                "NativeNoiseModel.__new__");
}

// Returns the compiled-in kPluginAbiVersion and does not read the instance's plug-in. Every
// instance therefore reports the same number.
template <class Value>
PyObject* get_abi_version(PyObject* self, void*) {
    return guard([&] {
        SharedBorrow b(as_instance<Value>(self)->borrow);
        return new_int(kPluginAbiVersion).release();
    });
}

// Reports the bitmask the loaded plug-in declared. The getset docs below give its bits.
template <class Value>
PyObject* get_depends(PyObject* self, void*) {
    return guard([&] {
        SharedBorrow b(as_instance<Value>(self)->borrow);
        return new_int(plugin_of<Value>(self).depends()).release();
    });
}

// For a truncator with depends 3, this yields "NativeTruncator(<native plugin, depends=3>)".
template <class Value>
PyObject* native_repr(PyObject* self, const char* cls) {
    return guard([&] {
        SharedBorrow b(as_instance<Value>(self)->borrow);
        return new_str(std::string(cls) + "(<native plugin, depends=" +
                       std::to_string(plugin_of<Value>(self).depends()) + ">)")
            .release();
    });
}
PyObject* truncator_repr(PyObject* self) { return native_repr<vantor::NativeTruncator>(self, "NativeTruncator"); }
PyObject* noise_repr(PyObject* self) { return native_repr<vantor::NativeNoiseModel>(self, "NativeNoiseModel"); }

// Converts each item with to_u64 and keeps iteration order. An empty iterable gives an empty key,
// and a failed conversion propagates out of this function.
std::vector<std::uint64_t> to_words(PyObject* o) {
    std::vector<std::uint64_t> words;
    for_each_item(o, [&](PyObject* item) { words.push_back(to_u64(item)); });
    return words;
}

// Optional layer fields default to 0.
std::uint32_t opt_u32(const char* name, PyObject* o) { return o ? arg(name, o, to_u32) : 0; }

// Testing entry point: converts one term's fields and asks the truncator plug-in for its keep
// verdict. The layer fields default to 0, the values the run uses before the first layer.
PyObject* keep_term(const Call& call) {
    const auto [basis_kind_arg, words_arg, n_units_arg, weight_arg, magnitude_arg, layer_index_arg, n_layers_arg] =
        call.parse({{"basis_kind"}, {"words"}, {"n_units"}, {"weight"}, {"coeff_magnitude"}, opt("layer_index"),
                    opt("n_layers")});
    // The borrow spans both the argument conversions and the plug-in call below.
    SharedBorrow b(as_instance<vantor::NativeTruncator>(call.self)->borrow);
    const std::uint32_t basis_kind = arg("basis_kind", basis_kind_arg, to_u32);
    const std::vector<std::uint64_t> words = arg("words", words_arg, to_words);
    // The plug-in takes a 32-bit unit count: larger values are refused, not cut.
    const std::uint32_t n_units = arg("n_units", n_units_arg, to_u32);
    const std::uint32_t weight = arg("weight", weight_arg, to_u32);
    const double magnitude = arg("coeff_magnitude", magnitude_arg, to_f64);
    const std::uint32_t layer_index = opt_u32("layer_index", layer_index_arg);
    const std::uint32_t n_layers = opt_u32("n_layers", n_layers_arg);
    // The basis kind is checked only after every argument has converted, so a conversion error is
    // reported before an invalid kind.
    check_basis_kind(basis_kind);
    const bool keep = plugin_of<vantor::NativeTruncator>(call.self).keep(basis_kind, words, n_units, weight,
                                                                         magnitude, layer_index, n_layers);
    return new_bool(keep).release();
}

// Same flow as keep_term, but without a coefficient magnitude. It returns the noise plug-in's
// factor as a Python float.
PyObject* factor_term(const Call& call) {
    const auto [basis_kind_arg, words_arg, n_units_arg, weight_arg, layer_index_arg, n_layers_arg] =
        call.parse({{"basis_kind"}, {"words"}, {"n_units"}, {"weight"}, opt("layer_index"), opt("n_layers")});
    SharedBorrow b(as_instance<vantor::NativeNoiseModel>(call.self)->borrow);
    const std::uint32_t basis_kind = arg("basis_kind", basis_kind_arg, to_u32);
    const std::vector<std::uint64_t> words = arg("words", words_arg, to_words);
    const std::uint32_t n_units = arg("n_units", n_units_arg, to_u32);
    const std::uint32_t weight = arg("weight", weight_arg, to_u32);
    const std::uint32_t layer_index = opt_u32("layer_index", layer_index_arg);
    const std::uint32_t n_layers = opt_u32("n_layers", n_layers_arg);
    check_basis_kind(basis_kind);
    return new_float(plugin_of<vantor::NativeNoiseModel>(call.self).factor(basis_kind, words, n_units, weight,
                                                                           layer_index, n_layers))
        .release();
}

// Method tables end with an empty entry, the sentinel CPython requires.
PyMethodDef kTruncatorMethods[] = {
    method<"NativeTruncator.keep_term", keep_term>(
        "keep_term($self, basis_kind, words, n_units, weight, coeff_magnitude, layer_index=0, n_layers=0)\n"
        "--\n\nAsk the plugin whether to keep one term (True keeps it)."),
    {}};

PyMethodDef kNoiseMethods[] = {
    method<"NativeNoiseModel.factor_term", factor_term>(
        "factor_term($self, basis_kind, words, n_units, weight, layer_index=0, n_layers=0)\n"
        "--\n\nAsk the plugin for the damping factor of one term."),
    {}};

constexpr const char* kAbiVersionDoc = "The ABI version the loaded plugin declared.";

// depends bit 1 means the plug-in reads the key, and bit 2 means it reads the layer. Resolution in
// noise_py.cpp tests these same bits.
PyGetSetDef kTruncatorGetset[] = {
    read_only("abi_version", &get_abi_version<vantor::NativeTruncator>, kAbiVersionDoc),
    read_only("depends", &get_depends<vantor::NativeTruncator>,
              "The dependency bitmask the plugin declared: 1 = reads the term's key,\n"
              "2 = reads the layer index. 0 means weight and magnitude alone."),
    {}};

PyGetSetDef kNoiseGetset[] = {
    read_only("abi_version", &get_abi_version<vantor::NativeNoiseModel>, kAbiVersionDoc),
    read_only("depends", &get_depends<vantor::NativeNoiseModel>,
              "The dependency bitmask the plugin declared: 1 = reads the term's key,\n"
              "2 = reads the layer index. 0 means a function of weight alone."),
    {}};

// Both native classes are built from the same four slots: constructor, repr, methods and read-only
// attributes.
template <class Value>
ClassDef define_native(const char* doc, newfunc new_fn, reprfunc repr_fn, PyMethodDef* methods,
                       PyGetSetDef* getset) {
    return instance_class<Value>(doc, {slot<Py_tp_new>(new_fn), slot<Py_tp_repr>(repr_fn),
                                       slot<Py_tp_methods>(methods), slot<Py_tp_getset>(getset)});
}

}  // namespace

// The docstring's first line is the signature Python shows for the constructor.
ClassDef define_native_truncator() {
    return define_native<vantor::NativeTruncator>(
        "NativeTruncator(path, config=None)\n--\n\n"
        "Truncation policy backed by a dynamically loaded native plugin.\n\n"
        "Arguments:\n"
        "    path: Filesystem path of the plugin's shared library.\n"
        "    config: Optional configuration string (JSON), passed once to the plugin's\n"
        "        vantor_truncator_create when it exports one.",
        &truncator_new, &truncator_repr, kTruncatorMethods, kTruncatorGetset);
}

ClassDef define_native_noise_model() {
    return define_native<vantor::NativeNoiseModel>(
        "NativeNoiseModel(path, config=None)\n--\n\n"
        "Noise model backed by a dynamically loaded native plugin.\n\n"
        "Arguments:\n"
        "    path: Filesystem path of the plugin's shared library.\n"
        "    config: Optional configuration string (JSON), passed once to the plugin's\n"
        "        vantor_noise_create when it exports one.",
        &noise_new, &noise_repr, kNoiseMethods, kNoiseGetset);
}

}  // namespace vantor::py
