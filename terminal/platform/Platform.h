// All platform seams: message box, sleep, clock, sound commands, shell open,
// single instance and the reader library.
#pragma once

#include "Clock.h"
#include "MediaControl.h"
#include "MessageBox.h"
#include "NamedMutex.h"
#include "ReaderLibrary.h"
#include "Seam.h"
#include "Shell.h"
#include "Sleep.h"
