/* vm3dcam.h compiles on its own, first in a translation unit. */
#include "vm3dcam.h"
