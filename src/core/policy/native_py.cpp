// NativeTruncator and NativeNoiseModel: plug-ins loaded at construction and
// callable term by term from Python for testing.
#include "core/policy/noise.hpp"
#include "core/policy/truncators.hpp"
#include "ext/class_defs.hpp"
#include "ext/py/args.hpp"

#include <vector>

namespace vantor::py {
namespace {

// The loaded plug-in of an instance of either class.
template <class Value>
const NativePlugin& plugin_of(PyObject* self) {
    return *as_instance<Value>(self)->value.plugin;
}

template <class Value>
PyObject* native_new(PyTypeObject* type, PyObject* args, PyObject* kwargs, PluginKind kind, const char* func) {
    return guard([&] {
        static const Param params[] = {{"path"}, opt("config")};
        auto a = parse_new(func, params, args, kwargs);
        const std::string path = arg("path", a[0], to_path);
        std::optional<std::string> config;
        if (a.has(1) && a[1] != Py_None) config = arg("config", a[1], to_str);
        // A failed allocation drops the plug-in: destroyed and unloaded.
        return alloc_instance(type, Value{NativePlugin::load(kind, path, config)});
    });
}

PyObject* truncator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return native_new<vantor::NativeTruncator>(type, args, kwargs, PluginKind::Truncator,
                                               "NativeTruncator.__new__");
}
PyObject* noise_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return native_new<vantor::NativeNoiseModel>(type, args, kwargs, PluginKind::Noise,
                                                "NativeNoiseModel.__new__");
}

template <class Value>
PyObject* get_abi_version(PyObject* self, void*) {
    return guard([&] {
        SharedBorrow b(as_instance<Value>(self)->borrow);
        return new_int(kPluginAbiVersion).release();
    });
}

template <class Value>
PyObject* get_depends(PyObject* self, void*) {
    return guard([&] {
        SharedBorrow b(as_instance<Value>(self)->borrow);
        return new_int(plugin_of<Value>(self).depends()).release();
    });
}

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

std::vector<std::uint64_t> to_words(PyObject* o) {
    std::vector<std::uint64_t> words;
    for (const Ref& item : to_sequence(o)) words.push_back(to_u64(item.get()));
    return words;
}

// Optional layer fields default to 0.
std::uint32_t opt_u32(const char* name, PyObject* o) { return o ? arg(name, o, to_u32) : 0; }

PyObject* keep_term(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        static const Param params[] = {{"basis_kind"}, {"words"}, {"n_units"}, {"weight"},
                                       {"coeff_magnitude"}, opt("layer_index"), opt("n_layers")};
        auto a = parse("NativeTruncator.keep_term", params, args, nargs, kwnames);
        SharedBorrow b(as_instance<vantor::NativeTruncator>(self)->borrow);
        const std::uint32_t basis_kind = arg("basis_kind", a[0], to_u32);
        const std::vector<std::uint64_t> words = arg("words", a[1], to_words);
        // The plug-in takes a 32-bit unit count: larger values are refused, not cut.
        const std::uint32_t n_units = arg("n_units", a[2], to_u32);
        const std::uint32_t weight = arg("weight", a[3], to_u32);
        const double magnitude = arg("coeff_magnitude", a[4], to_f64);
        const std::uint32_t layer_index = opt_u32("layer_index", a[5]);
        const std::uint32_t n_layers = opt_u32("n_layers", a[6]);
        check_basis_kind(basis_kind);
        const bool keep = plugin_of<vantor::NativeTruncator>(self).keep(basis_kind, words, n_units, weight,
                                                                        magnitude, layer_index, n_layers);
        return new_bool(keep).release();
    });
}

PyObject* factor_term(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        static const Param params[] = {{"basis_kind"}, {"words"}, {"n_units"}, {"weight"},
                                       opt("layer_index"), opt("n_layers")};
        auto a = parse("NativeNoiseModel.factor_term", params, args, nargs, kwnames);
        SharedBorrow b(as_instance<vantor::NativeNoiseModel>(self)->borrow);
        const std::uint32_t basis_kind = arg("basis_kind", a[0], to_u32);
        const std::vector<std::uint64_t> words = arg("words", a[1], to_words);
        const std::uint32_t n_units = arg("n_units", a[2], to_u32);
        const std::uint32_t weight = arg("weight", a[3], to_u32);
        const std::uint32_t layer_index = opt_u32("layer_index", a[4]);
        const std::uint32_t n_layers = opt_u32("n_layers", a[5]);
        check_basis_kind(basis_kind);
        return new_float(plugin_of<vantor::NativeNoiseModel>(self).factor(basis_kind, words, n_units, weight,
                                                                          layer_index, n_layers))
            .release();
    });
}

PyMethodDef kTruncatorMethods[] = {
    {"keep_term", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(keep_term)),
     METH_FASTCALL | METH_KEYWORDS,
     "keep_term($self, basis_kind, words, n_units, weight, coeff_magnitude, layer_index=0, n_layers=0)\n"
     "--\n\nAsk the plugin whether to keep one term (True keeps it)."},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef kNoiseMethods[] = {
    {"factor_term", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(factor_term)),
     METH_FASTCALL | METH_KEYWORDS,
     "factor_term($self, basis_kind, words, n_units, weight, layer_index=0, n_layers=0)\n"
     "--\n\nAsk the plugin for the damping factor of one term."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef kTruncatorGetset[] = {
    {"abi_version", &get_abi_version<vantor::NativeTruncator>, nullptr,
     "The ABI version the loaded plugin declared.", nullptr},
    {"depends", &get_depends<vantor::NativeTruncator>, nullptr,
     "The dependency bitmask the plugin declared: 1 = reads the term's key,\n"
     "2 = reads the layer index. 0 means weight and magnitude alone.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyGetSetDef kNoiseGetset[] = {
    {"abi_version", &get_abi_version<vantor::NativeNoiseModel>, nullptr,
     "The ABI version the loaded plugin declared.", nullptr},
    {"depends", &get_depends<vantor::NativeNoiseModel>, nullptr,
     "The dependency bitmask the plugin declared: 1 = reads the term's key,\n"
     "2 = reads the layer index. 0 means a function of weight alone.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

template <class Value>
ClassDef define_native(const char* doc, void* new_fn, void* repr_fn, PyMethodDef* methods, PyGetSetDef* getset) {
    ClassDef def;
    def.doc = doc;
    def.basicsize = sizeof(Instance<Value>);
    def.slots = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&instance_dealloc<Value>)},
        {Py_tp_new, new_fn},
        {Py_tp_repr, repr_fn},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
    };
    return def;
}

}  // namespace

ClassDef define_native_truncator() {
    return define_native<vantor::NativeTruncator>(
        "NativeTruncator(path, config=None)\n--\n\n"
        "Truncation policy backed by a dynamically loaded native plugin.\n\n"
        "Arguments:\n"
        "    path: Filesystem path of the plugin's shared library.\n"
        "    config: Optional configuration string (JSON), passed once to the plugin's\n"
        "        vantor_truncator_create when it exports one.",
        reinterpret_cast<void*>(&truncator_new), reinterpret_cast<void*>(&truncator_repr), kTruncatorMethods,
        kTruncatorGetset);
}

ClassDef define_native_noise_model() {
    return define_native<vantor::NativeNoiseModel>(
        "NativeNoiseModel(path, config=None)\n--\n\n"
        "Noise model backed by a dynamically loaded native plugin.\n\n"
        "Arguments:\n"
        "    path: Filesystem path of the plugin's shared library.\n"
        "    config: Optional configuration string (JSON), passed once to the plugin's\n"
        "        vantor_noise_create when it exports one.",
        reinterpret_cast<void*>(&noise_new), reinterpret_cast<void*>(&noise_repr), kNoiseMethods, kNoiseGetset);
}

}  // namespace vantor::py
