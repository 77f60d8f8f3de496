// A plain extension that uses the matrix library with its own default allocation, as another
// package beside ours would: it must work in one process with our modules, whichever is
// loaded first and with RTLD_GLOBAL.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <armadillo>

// The sum of an n x n matrix of ones, sized, filled and released here through the matrix
// library's out-of-line members (set_size, reset), as any user of the library calls them.
static PyObject* ones_total(PyObject*, PyObject* args) {
  Py_ssize_t n = 0;
  if (!PyArg_ParseTuple(args, "n", &n)) return nullptr;
  double total = 0.0;
  {
    arma::Mat<float> ones;
    ones.set_size(static_cast<arma::uword>(n), static_cast<arma::uword>(n));
    ones.fill(1.0f);
    arma::Mat<unsigned int> counts;
    counts.set_size(static_cast<arma::uword>(n), 1);
    counts.fill(1u);
    total = static_cast<double>(arma::accu(ones)) * static_cast<double>(arma::accu(counts)) /
            static_cast<double>(n);
    ones.reset();
  }
  return PyFloat_FromDouble(total);
}

static PyMethodDef methods[] = {{"ones_total", ones_total, METH_VARARGS, nullptr},
                                {nullptr, nullptr, 0, nullptr}};

static PyModuleDef module = {PyModuleDef_HEAD_INIT, "plain_matrix", nullptr, -1, methods,
                             nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_plain_matrix() { return PyModule_Create(&module); }
