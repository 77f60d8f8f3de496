// NumPy's C array interface for every source file of the Discretizers module. The module
// holds one table of NumPy's functions: module.cpp fills it at import (it defines
// DISCRETIZERS_IMPORT_NUMPY before including this), every other file only refers to it.
#pragma once

#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL Discretizers_ARRAY_API
#ifndef DISCRETIZERS_IMPORT_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
