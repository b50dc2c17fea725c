/* What a HALCON installation's Halcon.h gives the HALCON package's C header:
 * its result, object and procedure types. Just enough to build a program
 * against the package where no HALCON (and no stand-in) is installed. */
#ifndef FAKE_HALCON_H
#define FAKE_HALCON_H

typedef int Herror;
typedef long Hobject;
typedef struct fake_proc* Hproc_handle;

#define H_MSG_TRUE 2

#endif
