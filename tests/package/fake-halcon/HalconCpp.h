// What a HALCON installation's HalconCpp.h gives the HALCON package's C++
// header: HalconCpp::HObject (see Halcon.h beside it).
#ifndef FAKE_HALCONCPP_H
#define FAKE_HALCONCPP_H

#include "Halcon.h"

namespace HalconCpp {
class HObject {
public:
    HObject() {}
};
}  // namespace HalconCpp

#endif
