// The one header every driver source includes. It hides where the kernel interface comes from:
// the MinGW-w64 DDK headers when building vorlink.sys, the user-mode stand-in otherwise.
#pragma once

#ifdef _WIN32
// In C++ the DDK's wdm.h and intrin.h both declare these two intrinsics; claiming them as
// already defined keeps the wdm.h forms.
#ifndef __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#endif
#ifndef __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#endif
#include <ddk/wdm.h>
// The USB headers declare C routines without a C++ guard of their own.
// usbdlib.h needs the types of usb.h before it.
extern "C" {
#include <usb.h>

#include <usbioctl.h>

#include <ddk/usbdlib.h>
}
#else
#include "KernelUsb.h"
#include "KernelWdm.h"
#endif
