/*
 * Implements the callable object behind every function of the package, along with the code that
 * builds those objects, creates classes and binds them into a module. make_function wraps a
 * FunctionDef in a Function and gives it the attributes and inspect signature of a Python
 * function. Each call goes through Function::call, which binds the arguments into one slot per
 * parameter (plus a kwargs dict) and hands the slots to the body. init_function_type must run
 * before make_function, because the cast to a Python object needs the registered type.
 * ModuleBuilder stores one factory per name and builds each object only when bind_in_order binds
 * it.
 */
#include "function.hpp"

#include <algorithm>

namespace veltranox {

namespace {

// The object behind every function of the package. Its attributes (`__name__`,
// `__signature__`, ...) live in the instance dict, as a Python function's do.
struct Function {
    // Each function object owns its own copy of the definition; the order of its params is the
    // order of the body's slots.
    FunctionDef def;

    // Used only for error wording: the defaults always sit at the end of params, because
    // make_function enforces this.
    std::size_t default_count() const {
        return static_cast<std::size_t>(std::count_if(def.params.begin(), def.params.end(),
                                                      [](const Param& p) { return bool(p.default_value); }));
    }

    [[noreturn]] void too_many_positional(std::size_t given) const {
        const std::size_t n = def.params.size();
        const std::size_t defaults = default_count();
        std::string sig;
        bool plural;
        // For example, with 3 params, 1 of them defaulted, and 4 given, the message reads "takes
        // from 2 to 3 positional arguments but 4 were given".
        if (defaults) {
            sig = "from " + std::to_string(n - defaults) + " to " + std::to_string(n);
            plural = true;
        } else {
            sig = std::to_string(n);
            plural = n != 1;
        }
        throw py::type_error(def.qualname + "() takes " + sig + " positional argument" + (plural ? "s" : "") +
                             " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given");
    }

    [[noreturn]] void missing(const std::vector<std::string>& names) const {
        std::string list;
        const std::size_t k = names.size();
        // For two names the list reads "'a' and 'b'"; for three it reads "'a', 'b', and 'c'".
        for (std::size_t i = 0; i < k; ++i) {
            const std::string quoted = "'" + names[i] + "'";
            if (i == 0) {
                list = quoted;
            } else if (k == 2) {
                list += " and " + quoted;
            } else if (i + 1 == k) {
                list += ", and " + quoted;
            } else {
                list += ", " + quoted;
            }
        }
        throw py::type_error(def.qualname + "() missing " + std::to_string(k) + " required positional argument" +
                             (k == 1 ? "" : "s") + ": " + list);
    }

    // Binds arguments the way the interpreter binds them for a Python function
    // whose parameters are all positional-or-keyword (plus **kwargs where
    // declared), raising the interpreter's own TypeErrors in its own order.
    py::object call(const py::args& args, const py::kwargs& kwargs) const {
        const std::size_t n = def.params.size();
        // The extra last slot holds the **kwargs dict, and only when var_keyword is set.
        std::vector<py::object> slots(n + (def.var_keyword ? 1 : 0));
        const std::size_t given = args.size();
        // Positionals beyond n are not stored; they are reported only after the keywords have been
        // checked.
        for (std::size_t i = 0; i < std::min(given, n); ++i) {
            slots[i] = args[i];
        }
        py::dict extra;
        for (auto item : kwargs) {
            const std::string key = py::str(item.first).cast<std::string>();
            auto it = std::find_if(def.params.begin(), def.params.end(),
                                   [&](const Param& p) { return p.name == key; });
            if (it == def.params.end()) {
                if (!def.var_keyword) {
                    throw py::type_error(def.qualname + "() got an unexpected keyword argument '" + key + "'");
                }
                extra[item.first] = item.second;
                continue;
            }
            py::object& slot = slots[static_cast<std::size_t>(it - def.params.begin())];
            // A slot that a positional already filled means the argument was given twice.
            if (slot) {
                throw py::type_error(def.qualname + "() got multiple values for argument '" + key + "'");
            }
            slot = py::reinterpret_borrow<py::object>(item.second);
        }
        // This comes after the keyword pass, so an unknown or duplicate keyword is reported before
        // too many positionals.
        if (given > n) {
            too_many_positional(given);
        }
        std::vector<std::string> absent;
        for (std::size_t i = 0; i < n; ++i) {
            if (slots[i]) continue;
            if (def.params[i].default_value) {
                // The slot gets the same default object on every call, not a fresh one, just as
                // Python defaults behave.
                slots[i] = def.params[i].default_value;
            } else {
                absent.push_back(def.params[i].name);
            }
        }
        // Every missing name is collected first so that a single error lists them all.
        if (!absent.empty()) {
            missing(absent);
        }
        if (def.var_keyword) {
            slots[n] = std::move(extra);
        }
        return def.body(slots);
    }
};

}  // namespace

void init_function_type(py::module_& m) {
    // A start-up that failed after this point and is run again finds the type registered already.
    if (py::detail::get_local_type_info(typeid(Function)) != nullptr) return;
    // dynamic_attr gives each instance the dict that make_function fills; module_local keeps the
    // type out of other modules' registries.
    py::class_<Function>(m, "function", py::dynamic_attr(), py::module_local())
        .def("__call__", &Function::call)
        .def(
            "__get__",
            [](py::object self, py::object obj, py::object /*type*/) -> py::object {
                // Looked up on the class, the function comes back as itself; looked up on an
                // instance, it becomes a bound method with the instance as its first argument.
                if (obj.is_none()) return self;
                return py::module_::import("types").attr("MethodType")(self, obj);
            },
            py::arg("obj"), py::arg("type") = py::none())
        .def("__repr__",
             [](py::object self) {
                 const auto& f = self.cast<const Function&>();
                 return py::str("<function {} at {}>")
                     .format(f.def.qualname, py::module_::import("builtins").attr("hex")(
                                                 py::module_::import("builtins").attr("id")(self)));
             })
        // Pickled and copied by reference, as Python functions are.
        .def("__reduce__", [](const Function& f) { return f.def.qualname; });
    // The type is an implementation detail: it is not left among the module's globals.
    py::delattr(m, "function");
}

py::object make_function(const FunctionDef& def, const py::module_& module) {
    // Defaults must trail, so that __defaults__ lines up with the last parameters as it does in
    // Python.
    bool seen_default = false;
    for (const auto& p : def.params) {
        if (p.default_value) {
            seen_default = true;
        } else if (seen_default) {
            throw std::logic_error(def.qualname + ": a parameter without default follows one with a default");
        }
    }

    // This cast throws unless init_function_type has registered Function first.
    py::object fn = py::cast(Function{def});
    auto inspect = py::module_::import("inspect");
    auto Parameter = inspect.attr("Parameter");

    py::list params;
    py::list defaults;
    py::dict annotations;
    for (const auto& p : def.params) {
        py::dict kw;
        kw["kind"] = Parameter.attr("POSITIONAL_OR_KEYWORD");
        if (p.default_value) {
            kw["default"] = p.default_value;
            defaults.append(p.default_value);
        }
        if (p.annotation) {
            kw["annotation"] = py::str(*p.annotation);
            annotations[py::str(p.name)] = py::str(*p.annotation);
        }
        // Every parameter is positional-or-keyword, matching how call binds arguments.
        params.append(Parameter(py::str(p.name), **kw));
    }
    if (def.var_keyword) {
        params.append(Parameter("kwargs", Parameter.attr("VAR_KEYWORD")));
    }
    py::dict sig_kw;
    if (def.returns) {
        annotations["return"] = py::str(*def.returns);
        sig_kw["return_annotation"] = py::str(*def.returns);
    }

    fn.attr("__name__") = py::str(def.name);
    fn.attr("__qualname__") = py::str(def.qualname);
    fn.attr("__module__") = module.attr("__name__");
    fn.attr("__doc__") = def.doc.empty() ? py::object(py::none()) : py::object(py::str(def.doc));
    // __defaults__ is None when no parameter has a default, and a tuple in parameter order
    // otherwise.
    fn.attr("__defaults__") = defaults.empty() ? py::object(py::none()) : py::object(py::tuple(defaults));
    fn.attr("__kwdefaults__") = py::none();
    fn.attr("__annotations__") = annotations;
    fn.attr("__globals__") = module.attr("__dict__");
    fn.attr("__signature__") = inspect.attr("Signature")(params, **sig_kw);
    return fn;
}

py::object make_class(const char* name, py::tuple bases, const py::module_& module, const char* doc,
                      const std::vector<std::pair<std::string, py::object>>& members) {
    auto builtins = py::module_::import("builtins");
    // type(bases[0]) yields the first base's metaclass, so the class is built by the same
    // metaclass a class statement would use.
    py::object metaclass = bases.empty() ? builtins.attr("type") : builtins.attr("type")(bases[0]);
    py::dict ns;
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = py::str(name);
    ns["__doc__"] = py::str(doc);
    for (const auto& [key, value] : members) {
        // Members are inserted after the three dunders and in the order given, so the class dict
        // keeps that order.
        ns[py::str(key)] = value;
    }
    return metaclass(py::str(name), bases, ns);
}

void ModuleBuilder::add(FunctionDef def) {
    std::string name = def.name;
    add_object(name, [def = std::move(def)](const py::module_& m) { return make_function(def, m); });
}

void ModuleBuilder::add_object(const std::string& name, std::function<py::object(const py::module_&)> factory) {
    // emplace returns false when the name already exists, and the first factory is kept.
    if (!entries_.emplace(name, std::move(factory)).second) {
        throw std::logic_error("registered twice: " + name);
    }
}

void ModuleBuilder::bind_in_order(const std::vector<const char*>& order) {
    for (const char* name : order) {
        auto it = entries_.find(name);
        // A name in the order that nothing registered is skipped, so the order list may name more
        // entries than were added.
        if (it == entries_.end()) continue;
        // Erasing each entry once it is bound leaves only the names that the order never
        // mentioned.
        module_.attr(name) = it->second(module_);
        entries_.erase(it);
    }
    // Only the first leftover is named, and it is the alphabetically first one, because entries_
    // is a std::map.
    if (!entries_.empty()) {
        throw std::logic_error("registered but missing from the binding order: " + entries_.begin()->first);
    }
}

}  // namespace veltranox
