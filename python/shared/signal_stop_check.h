// The stop check that the modules hand to a training run they make with the interpreter lock
// held: it runs the pending signal handlers, and the exception a handler raises
// (KeyboardInterrupt for Ctrl-C) stops the run as py::error_already_set, which leaves the
// library as any failure does and reaches Python as that exception. With the lock held,
// asking is a read of the interpreter's signal flag (off the main thread not even that, as
// Python handles signals there alone), cheaper than the clock a throttle would read, so it is
// asked at every point the training offers.
#pragma once

#include "split/stop_check.h"

#include <pybind11/pybind11.h>

inline StopCheck pendingSignalHandlers() {
  return [] {
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
  };
}
