// The array parameters of Train and transform: X and regression targets as float32, features
// and class labels as uint64, each converted by NumPy's forced cast in any memory order. What a
// refused conversion raises is python/shared/numpy_arguments.h's; the module makes Train and
// transform keep NumPy's reason (keepConversionReasons).
#pragma once

#include "python/shared/numpy_arguments.h"

#include <cstdint>

namespace py = pybind11;

using FloatArray = ArgumentArray<float>;
using IndexArray = ArgumentArray<std::uint64_t>;
