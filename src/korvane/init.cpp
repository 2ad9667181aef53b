// korvane.init: the package's entry module, with nothing of its own.
#include <nanobind/nanobind.h>

NB_MODULE(init, m) { m.doc() = "\nExpose as a single library for user to use\n\n"; }
