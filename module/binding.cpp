#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "pipeline/driver.hpp"

namespace py = pybind11;

// Multi-phase initialisation; the module keeps no state but is not prepared
// for sub-interpreters, so importing it in one fails.
PYBIND11_MODULE(_ondra_core, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Native DSP core for Ondra.";
    m.def("process_pipeline", &ondra::process_pipeline, py::arg("input"), py::arg("sample_rate"),
          py::arg("specs"), py::arg("block_size") = 2048, py::arg("workers") = 1);
}
