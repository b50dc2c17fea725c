/* tev3d_vlmpeakfinder.h compiles on its own, first in a translation unit. */
#include "tev3d_vlmpeakfinder.h"
