/* vm3dcal.h compiles on its own, first in a translation unit. */
#include "vm3dcal.h"
