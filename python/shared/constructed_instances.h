#pragma once
// Refusal of bound-class instances that Python made without their constructor, as
// `Cls.__new__(Cls)` does: the binding library would hand such an instance to a bound
// function as freshly allocated, never constructed memory. A bound class opts in by deriving
// from `ConstructedInstancesOnly`, or by giving its type caster `ConstructedInstanceCaster` as
// base; either way every translation unit that converts the class must see this header.
//
// Invariant: a bound function only ever receives an instance whose constructor has run; any
// other instance of the class raises TypeError before the function runs.

#include <pybind11/pybind11.h>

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
