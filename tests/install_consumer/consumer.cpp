// A program on the installed host library, and the same through a shared
// library that links it.
#include "run_kernel.h"

extern "C" int consumer_plugin_run();

int main() {
  const int program = run_kernel("program");
  const int plugin = consumer_plugin_run();
  return program != 0 ? program : plugin;
}
