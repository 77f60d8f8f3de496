#pragma once
// The init function of every module of the project, which admits the main interpreter only:
// the binding library and NumPy do not support sub-interpreters, and an import in one would
// hang inside them. After the interpreter's version check, an import anywhere else fails at
// once with ImportError, before either library is touched, so the main interpreter's state is
// left as it was.
//
// Invariant: a module's body runs at most once, in the main interpreter; every later import of
// the module, in any interpreter, calls the init function again (CPython would otherwise hand
// another interpreter a copy of the main interpreter's module), which refuses outside the main
// interpreter and returns the module already made inside it.
//
// Written for pybind11 2.13 (pinned at 2.13.6): initMainInterpreterModule and
// MAIN_INTERPRETER_MODULE repeat that version's expansion of PYBIND11_MODULE
// (pybind11/detail/common.h), with its internal macros PYBIND11_CHECK_PYTHON_VERSION,
// PYBIND11_ENSURE_INTERNALS_READY, PYBIND11_PLUGIN_IMPL and PYBIND11_CATCH_INIT_EXCEPTIONS.
// When the pin moves, compare the new PYBIND11_MODULE with this copy and carry over what
// changed (steps, their order, arguments of create_extension_module), run
// test_main_interpreter_only.py, then widen the version test below.

#include <pybind11/pybind11.h>

static_assert(PYBIND11_VERSION_MAJOR == 2 && PYBIND11_VERSION_MINOR == 13,
              "main_interpreter_module.h copies pybind11 2.13's PYBIND11_MODULE: review it");

// True in the main interpreter; elsewhere sets ImportError naming `module` and returns false.
inline bool inMainInterpreter(const char* module) {
  if (PyInterpreterState_Get() == PyInterpreterState_Main()) return true;
  PyErr_Format(PyExc_ImportError,
               "%s: this module can be imported only in the main interpreter", module);
  return false;
}

// The work of an init function, in order: the version check, the interpreter check, then the
// binding library's module creation and the module body.
inline PyObject* initMainInterpreterModule(const char* name, PyModuleDef& definition,
                                           void (*body)(pybind11::module_&)) {
  PYBIND11_CHECK_PYTHON_VERSION
  if (!inMainInterpreter(name)) return nullptr;
  if (PyObject* made = PyState_FindModule(&definition)) return Py_NewRef(made);
  PYBIND11_ENSURE_INTERNALS_READY
  auto module = pybind11::module_::create_extension_module(name, nullptr, &definition);
  // A module without per-interpreter state: CPython calls the init function for each import
  // instead of copying the module made first.
  definition.m_size = 0;
  try {
    body(module);
    return module.ptr();
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
}

// Stands where the binding library's PYBIND11_MODULE(name, variable) would.
#define MAIN_INTERPRETER_MODULE(name, variable)                                          \
  static ::pybind11::module_::module_def PYBIND11_CONCAT(pybind11_module_def_, name);    \
  static void PYBIND11_CONCAT(pybind11_init_, name)(::pybind11::module_&);               \
  PYBIND11_PLUGIN_IMPL(name) {                                                           \
    return initMainInterpreterModule(PYBIND11_TOSTRING(name),                            \
                                     PYBIND11_CONCAT(pybind11_module_def_, name),        \
                                     &PYBIND11_CONCAT(pybind11_init_, name));            \
  }                                                                                      \
  void PYBIND11_CONCAT(pybind11_init_, name)(::pybind11::module_ & (variable))
