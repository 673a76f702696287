// A shared library that is itself a host (a language extension, a plug-in
// of some other program): it links the host library.
#include "run_kernel.h"

extern "C" __attribute__((visibility("default"))) int consumer_plugin_run() { return run_kernel("plugin"); }
