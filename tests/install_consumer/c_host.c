/* A host in C: it needs nothing of the pack but the contract header and
 * the plug-in folder (pkg-config --cflags --variable=plugindir kernelpack).
 * Calls rowshift_1x40 once: 1.5 + 0.25 = 1.75 in every element. */
#include <kernelpack/contract.h>

#include <dlfcn.h>
#include <stdalign.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  const char* file = KERNELPACK_PLUGINDIR "/rowshift_1x40.so";
  void* lib = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    printf("cannot load %s: %s\n", file, dlerror());
    return 1;
  }
  kernel_entry entry;
  void* symbol = dlsym(lib, "rowshift_1x40_kernel");
  memcpy(&entry, &symbol, sizeof entry);
  if (entry == NULL) return 1;
  alignas(16) float rows[40], bias[40], shifted[40];
  for (int i = 0; i < 40; ++i) {
    rows[i] = 1.5f;
    bias[i] = 0.25f;
  }
  void* const args[4] = {NULL, rows, bias, shifted};
  const kernel_status status = entry(args);
  for (int i = 0; i < 40; ++i) {
    if (shifted[i] != 1.75f) {
      printf("shifted[%d] = %g, expected 1.75\n", i, shifted[i]);
      return 1;
    }
  }
  printf("c host: %s returned %d, shifted = 1.75\n", file, status);
  dlclose(lib);
  return status;
}
