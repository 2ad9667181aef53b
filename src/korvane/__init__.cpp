// The package root: the package version, which the facade (korvane.korvane)
// reads from here.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(korvane, m) { m.attr("__version__") = "0.1.0"; }
