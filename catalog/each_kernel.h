// KP_EACH_KERNEL(name) once for every kernel of catalog/kernels.def, in
// catalog order: define it, include this file, and it is undefined after.
// For code outside the catalog that needs the kernels' names at compile
// time (the definitions' table, models/definitions.h); the vocabulary of
// the list's lines stays here and in catalog.cpp.
#ifndef KP_EACH_KERNEL
#error "define KP_EACH_KERNEL(name) before including catalog/each_kernel.h"
#endif
#define IMPORT(symbol, version)
#define KERNEL(name, group, import) KP_EACH_KERNEL(name)
#define SLOT(...)
#define CHOOSE(...)
#define END_KERNEL()
#include "catalog/kernels.def"
#undef IMPORT
#undef KERNEL
#undef SLOT
#undef CHOOSE
#undef END_KERNEL
#undef KP_EACH_KERNEL
