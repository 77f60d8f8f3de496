#pragma once
// Refusal of bound-class instances that Python made without their constructor, as
// `Cls.__new__(Cls)` does, and of instances of the binding library's base type, which pickling
// protocols 0 and 1 would make: the binding library would hand such an instance to a bound
// function as freshly allocated, never constructed memory. A bound class opts in by deriving
// from `ConstructedInstancesOnly`, or by giving its type caster `ConstructedInstanceCaster` as
// base; either way every translation unit that converts the class must see this header.
//
// Invariant: a bound function only ever receives an instance whose constructor has run; any
// other instance of the class raises TypeError before the function runs.

#include <pybind11/pybind11.h>

#include <exception>
#include <string>
#include <type_traits>
#include <typeinfo>

// Empty base of the bound classes whose instances must have been built by their constructor.
struct ConstructedInstancesOnly {};

// Raises TypeError when `source` is an instance of the class bound for `type` whose
// constructor never ran; anything else is left to the ordinary conversion.
inline void requireConstructedInstance(pybind11::handle source, const std::type_info& type) {
  const pybind11::detail::type_info* info = pybind11::detail::get_type_info(type);
  if (info == nullptr || !PyObject_TypeCheck(source.ptr(), info->type)) return;
  auto* instance = reinterpret_cast<pybind11::detail::instance*>(source.ptr());
  const pybind11::detail::value_and_holder held = instance->get_value_and_holder(info, false);
  if (held.inst == nullptr || !held.holder_constructed()) {
    throw pybind11::type_error(std::string(info->type->tp_name) +
                               " object is not initialized; create it by calling the class");
  }
}

// Makes the instances of bound class `cls` keep that class: CPython would otherwise allow
// `__class__` to be assigned between bound classes of one layout, and the instance's C++
// object would then be read as the other class's (a tree marked as being refined would also
// no longer look marked). Call once every member is bound: the class itself becomes
// read-only, like a built-in type.
inline void keepInstanceClass(pybind11::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  type->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
  PyType_Modified(type);
}

// Refuses pickling with the TypeError CPython gives for protocols 2 to 5, for every protocol:
// protocols 0 and 1 would otherwise build an instance of the classes' common base type.
inline void refusePickling(pybind11::handle cls) {
  pybind11::cpp_function refusal(
      [](pybind11::handle self, pybind11::handle) -> pybind11::object {
        throw pybind11::type_error(std::string("cannot pickle '") + Py_TYPE(self.ptr())->tp_name +
                                   "' object");
      },
      pybind11::name("__reduce_ex__"), pybind11::is_method(cls), pybind11::sibling(pybind11::none()),
      pybind11::arg("protocol"));
  pybind11::setattr(cls, "__reduce_ex__", refusal);
}

namespace constructed_instances_detail {

inline newfunc baseTypeNew = nullptr;

// The binding library's base type, and Python classes derived only from it, have no C++ object
// to build: the library would abort the process for them.
inline PyObject* refuseUnboundNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  try {
    if (pybind11::detail::all_type_info(type).empty()) {
      PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
      return nullptr;
    }
  } catch (const std::exception& failure) {
    PyErr_SetString(PyExc_RuntimeError, failure.what());
    return nullptr;
  }
  return baseTypeNew(type, args, kwargs);
}

}  // namespace constructed_instances_detail

// Makes creating an instance of the binding library's base type from Python, as
// `type(obj).__mro__[1]()` does, raise TypeError. Call at module import before any class is
// bound: classes inherit the base type's constructor slot when they are made, and CPython
// refuses `Cls.__new__(Cls)` when a class's slot differs from its base's. The base type is
// shared by every module of this binding library, so the first module to load installs the
// check for all of them.
inline void refuseBaseTypeInstances() {
  const char* const installed = "constructed_instances.refuses_unbound_new";
  if (pybind11::get_shared_data(installed) != nullptr) return;
  auto* base = reinterpret_cast<PyTypeObject*>(pybind11::detail::get_internals().instance_base);
  constructed_instances_detail::baseTypeNew = base->tp_new;
  base->tp_new = &constructed_instances_detail::refuseUnboundNew;
  pybind11::set_shared_data(installed, base);
}

template <typename Bound>
class ConstructedInstanceCaster : public pybind11::detail::type_caster_base<Bound> {
 public:
  bool load(pybind11::handle source, bool convert) {
    requireConstructedInstance(source, typeid(Bound));
    return pybind11::detail::type_caster_base<Bound>::load(source, convert);
  }
};

namespace pybind11::detail {

template <typename Bound>
class type_caster<Bound, enable_if_t<std::is_base_of<ConstructedInstancesOnly, Bound>::value>>
    : public ConstructedInstanceCaster<Bound> {};

}  // namespace pybind11::detail
