// The names of HALCON's C++ interface that the Velmora package's headers
// use, from the stand-in (see Halcon.h beside it).
#ifndef HALCON_STANDIN_HALCONCPP_H
#define HALCON_STANDIN_HALCONCPP_H

#include "Halcon.h"
#include "halcon_standin_cpp.h"

#endif
