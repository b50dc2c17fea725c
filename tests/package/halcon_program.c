/* A program on the HALCON package's C interface, built where the packages
 * are installed without the HALCON stand-in: its headers must need no more
 * than a HALCON installation provides. Built, never run. */
#include <HCVelmoraPackage.h>

int main(void) {
    Hobject image = 0;
    Hobject decoded = 0;
    return vm_zl_demod(image, &decoded) == H_MSG_TRUE ? 0 : 1;
}
