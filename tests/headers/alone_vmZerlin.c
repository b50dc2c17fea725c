/* vmZerlin.h compiles on its own, first in a translation unit. */
#include "vmZerlin.h"
