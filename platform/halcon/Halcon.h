/*
 * The names of HALCON's C interface that the Velmora package's headers use,
 * on the stand-in's types. A HALCON installation provides its own Halcon.h;
 * this one lives in the stand-in's include folder, so that a program built
 * against the stand-in includes the package's headers unchanged.
 */
#ifndef HALCON_STANDIN_HALCON_H
#define HALCON_STANDIN_HALCON_H

#include "halcon_standin.h"

typedef hs_error Herror;
typedef hs_object Hobject;
typedef hs_proc_handle Hproc_handle;

#define H_MSG_TRUE HS_MSG_TRUE

#endif
