#pragma once
// Descriptor-driven classes of plain fields: one implementation of the
// constructor, the read-write attributes and the "Name(field=value)" repr,
// shared by every class whose Python face is just a few converted values.
//
// A descriptor D supplies:
//   using Value = ...;                       the instance value (a plain struct)
//   static constexpr const char* name;       the class name used in messages
//   static constexpr std::size_t required;   leading constructor parameters that are required
//   static constexpr auto fields = std::tuple{Field<&Value::a>{"a"}, ...};
//   static constexpr bool convert_before_borrow = true;   optional: setters convert
//                                            first and borrow only to store (by
//                                            default the borrow covers the conversion)
// Fields are converted by their C++ type: std::optional<T> takes None as absent;
// uint64_t/uint32_t as unsigned integers, double as float, bool as True/False.
#include "core/number_format.hpp"
#include "py/binding.hpp"
#include "py/classes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace vantor::py {

/// One field of a descriptor: the member, its Python name and its attribute docstring.
template <auto Member>
struct Field {
    const char* name;
    const char* doc = nullptr;
};

namespace fields_detail {

inline void from_py(PyObject* o, std::uint64_t& out) { out = to_u64(o); }
inline void from_py(PyObject* o, std::uint32_t& out) { out = to_u32(o); }
inline void from_py(PyObject* o, double& out) { out = to_f64(o); }
inline void from_py(PyObject* o, bool& out) { out = to_bool(o); }
template <class T>
void from_py(PyObject* o, std::optional<T>& out) {
    if (o == Py_None) {
        out.reset();
        return;
    }
    T v{};
    from_py(o, v);
    out = v;
}

inline Ref to_py(std::uint64_t v) { return new_int(v); }
inline Ref to_py(std::uint32_t v) { return new_int(v); }
inline Ref to_py(double v) { return new_float(v); }
inline Ref to_py(bool v) { return new_bool(v); }
template <class T>
Ref to_py(const std::optional<T>& v) {
    return v ? to_py(*v) : Ref::borrow(Py_None);
}

// Repr forms: None, decimal integers, true/false, shortest positional floats.
inline std::string repr_text(std::uint64_t v) { return std::to_string(v); }
inline std::string repr_text(std::uint32_t v) { return std::to_string(v); }
inline std::string repr_text(double v) { return format_positional(v); }
inline std::string repr_text(bool v) { return v ? "true" : "false"; }
template <class T>
std::string repr_text(const std::optional<T>& v) {
    return v ? repr_text(*v) : "None";
}

template <auto Member, class Value>
auto& member(Value& v) {
    return v.*Member;
}

template <class D, std::size_t I>
constexpr auto field_desc() {
    return std::get<I>(D::fields);
}

template <class D, auto Member>
auto convert_field(const Field<Member>& f, PyObject* o) {
    std::remove_cvref_t<decltype(std::declval<typename D::Value&>().*Member)> converted{};
    arg(f.name, o, [&](PyObject* x) {
        from_py(x, converted);
        return 0;
    });
    return converted;
}

template <class D, std::size_t I, auto Member>
void convert_into(const Field<Member>& f, PyObject* o, typename D::Value& value) {
    value.*Member = convert_field<D>(f, o);
}

template <class D, std::size_t I>
PyObject* get(PyObject* self, void*) {
    return guard([&] {
        auto* inst = as_instance<typename D::Value>(self);
        SharedBorrow b(inst->borrow);
        constexpr auto f = field_desc<D, I>();
        return [&]<auto M>(const Field<M>&) { return to_py(inst->value.*M).release(); }(f);
    });
}

template <class D, std::size_t I>
int set(PyObject* self, PyObject* value, void*) {
    return guard_or(-1, [&] {
        if (!value) raise_cannot_delete();
        auto* inst = as_instance<typename D::Value>(self);
        if constexpr (requires { requires D::convert_before_borrow; }) {
            return [&]<auto M>(const Field<M>& f) {
                auto converted = convert_field<D>(f, value);
                ExclusiveBorrow b(inst->borrow);
                inst->value.*M = std::move(converted);
                return 0;
            }(field_desc<D, I>());
        } else {
            ExclusiveBorrow b(inst->borrow);
            convert_into<D, I>(field_desc<D, I>(), value, inst->value);
            return 0;
        }
    });
}

template <class D, std::size_t... I>
PyGetSetDef* getset_table(std::index_sequence<I...>) {
    static PyGetSetDef defs[] = {
        read_write(field_desc<D, I>().name, &get<D, I>, &set<D, I>, field_desc<D, I>().doc)..., {}};
    return defs;
}

template <class D, std::size_t... I>
PyObject* new_(PyTypeObject* type, PyObject* args, PyObject* kwargs, std::index_sequence<I...>) {
    static const Param params[] = {Param{.name = field_desc<D, I>().name, .required = I < D::required}...};
    static const std::string func = std::string(D::name) + ".__new__";
    auto a = parse_new(func.c_str(), params, args, kwargs);
    typename D::Value value{};
    ((a[I] ? convert_into<D, I>(field_desc<D, I>(), a[I], value) : void()), ...);
    return alloc_instance(type, std::move(value));
}

template <class D, std::size_t... I>
std::string repr(const typename D::Value& v, std::index_sequence<I...>) {
    std::string out = std::string(D::name) + "(";
    std::size_t k = 0;
    auto one = [&]<auto M>(const Field<M>& f) {
        if (k++) out += ", ";
        out += f.name;
        out += "=";
        out += repr_text(v.*M);
    };
    (one(field_desc<D, I>()), ...);
    return out + ")";
}

template <class D>
using Indices = std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(D::fields)>>>;

}  // namespace fields_detail

/// tp_new of a field class: parses "D::name.__new__", converts the given
/// parameters in order into a default Value, allocates an instance of type.
template <class D>
PyObject* field_class_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] { return fields_detail::new_<D>(type, args, kwargs, fields_detail::Indices<D>{}); });
}

/// "Name(field=value, ...)" of a value.
template <class D>
std::string field_class_repr_text(const typename D::Value& v) {
    return fields_detail::repr<D>(v, fields_detail::Indices<D>{});
}

/// tp_repr of a field class (takes a shared borrow).
template <class D>
PyObject* field_class_repr(PyObject* self) {
    return guard([&] {
        auto* inst = as_instance<typename D::Value>(self);
        SharedBorrow b(inst->borrow);
        return new_str(field_class_repr_text<D>(inst->value)).release();
    });
}

/// The read-write attribute table (static, null-terminated) of a field class.
template <class D>
PyGetSetDef* field_class_getset() {
    return fields_detail::getset_table<D>(fields_detail::Indices<D>{});
}

/// A ClassDef with dealloc, tp_new and the attributes of D; the caller adds
/// tp_repr and tp_methods as the class has them.
template <class D>
ClassDef define_field_class(const char* doc) {
    return instance_class<typename D::Value>(
        doc, {slot<Py_tp_new>(&field_class_new<D>), slot<Py_tp_getset>(field_class_getset<D>())});
}

}  // namespace vantor::py
