// Function objects that behave like Python functions: real signatures for
// inspect, Python's own TypeError wording for bad calls, method binding when
// placed in a class body, and a body written as a plain C++ function.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace veltranox {

namespace py = pybind11;

// One parameter of a function: its name, the text of its annotation (none:
// not annotated) and its default (a null handle: no default).
struct Param {
    std::string name;
    std::optional<std::string> annotation;
    py::object default_value;
};

inline Param arg(const char* name) { return Param{name, std::nullopt, py::object()}; }
inline Param arg(const char* name, const char* annotation) {
    return Param{name, std::string(annotation), py::object()};
}
namespace detail {
template <typename T>
py::object default_object(T&& default_value) {
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>) {
        return py::reinterpret_borrow<py::object>(default_value);
    } else {
        return py::cast(std::forward<T>(default_value));
    }
}
}  // namespace detail

// The default is a Python object (`py::none()`) or a C++ value cast to one.
template <typename T>
Param arg(const char* name, const char* annotation, T&& default_value) {
    return Param{name, std::string(annotation), detail::default_object(std::forward<T>(default_value))};
}
// A parameter with a default but no annotation: `arg("dataloader", std::nullopt, py::none())`.
template <typename T>
Param arg(const char* name, std::nullopt_t, T&& default_value) {
    return Param{name, std::nullopt, detail::default_object(std::forward<T>(default_value))};
}

// The body receives one object per parameter, in order; a function that takes
// arbitrary keywords receives the dict of them as one more, last argument.
using Body = std::function<py::object(std::vector<py::object>&)>;

struct FunctionDef {
    std::string name;
    std::string qualname;
    std::vector<Param> params;
    bool var_keyword = false;             // accepts **kwargs
    std::optional<std::string> returns;   // return annotation text
    std::string doc;
    Body body;
};

namespace detail {
template <typename... A, std::size_t... I>
py::object invoke(py::object (*f)(A...), std::vector<py::object>& slots, std::index_sequence<I...>) {
    return f(slots[I]...);
}
}  // namespace detail

// Wraps a C++ function of N `py::object` parameters as a Body, checking that
// the table gives it as many parameters as it takes.
template <typename... A>
Body make_body(py::object (*f)(A...), std::size_t n_slots) {
    if (sizeof...(A) != n_slots) {
        throw std::logic_error("registration table and C++ body disagree on the number of parameters");
    }
    return [f](std::vector<py::object>& slots) {
        return detail::invoke(f, slots, std::index_sequence_for<A...>{});
    };
}

// A module-level function (qualname = name) built from a plain C++ function.
// With `var_keyword` it also takes **kwargs, passed to `f` as a last dict.
template <typename... A>
FunctionDef def(const char* name, py::object (*f)(A...), std::vector<Param> params,
                std::optional<std::string> returns, const char* doc, bool var_keyword = false) {
    FunctionDef d{name, name, std::move(params), var_keyword, std::move(returns), doc, Body()};
    d.body = make_body(f, d.params.size() + (var_keyword ? 1 : 0));
    return d;
}

// A method: the qualified name carries the class name; `self` is the first parameter.
template <typename... A>
FunctionDef method(const char* cls, const char* name, py::object (*f)(A...), std::vector<Param> params,
                   std::optional<std::string> returns, const char* doc, bool var_keyword = false) {
    FunctionDef d{name, std::string(cls) + "." + name, std::move(params), var_keyword, std::move(returns), doc,
                  Body()};
    d.body = make_body(f, d.params.size() + (var_keyword ? 1 : 0));
    return d;
}

// Registers the function type (module-local, not left as a module attribute).
// Call once from each module's init before any function is made.
void init_function_type(py::module_& m);

// Makes the Python-visible function object for `def` in module `module_name`.
py::object make_function(const FunctionDef& def, const py::module_& module);

// Creates a class at import, as a class statement would: through the metaclass
// of its first base (`type` when there is none), with `__module__`,
// `__qualname__` and `__doc__` first and then `members` in the order given.
py::object make_class(const char* name, py::tuple bases, const py::module_& module, const char* doc,
                      const std::vector<std::pair<std::string, py::object>>& members);

// Collects what a module binds and binds it in the module's fixed order.
class ModuleBuilder {
public:
    explicit ModuleBuilder(py::module_ m) : module_(std::move(m)) {}
    void add(FunctionDef def);
    void add_object(const std::string& name, std::function<py::object(const py::module_&)> factory);
    // Binds every collected entry in `order`; names not built yet are passed over.
    void bind_in_order(const std::vector<const char*>& order);

private:
    py::module_ module_;
    std::map<std::string, std::function<py::object(const py::module_&)>> entries_;
};

}  // namespace veltranox
