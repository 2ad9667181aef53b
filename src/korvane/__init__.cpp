// The package root: the package version.  The client facade joins it later.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(korvane, m) {
    m.attr("__version__") = "0.1.0";
}
