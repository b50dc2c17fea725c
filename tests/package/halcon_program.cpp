// The same on the package's C++ interface.
#include <HCPPVelmoraPackage.h>

int main() {
    HalconCpp::HObject image;
    HalconCpp::HObject decoded;
    HalconCpp::VmZlDemod(image, &decoded);
    return 0;
}
