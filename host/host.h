// The host side of the contract: load a kernel library by name
// (host/library.h), lay out its buffers, fill the argument array and call
// (host/frame.h).
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error \
    "kernelpack/host.h needs C++20 (-std=c++20); a host in C or older C++ uses kernelpack/contract.h and kernelpack/slots.h"
#endif

#include "host/frame.h"
#include "host/library.h"
