/*
 * HALCON stand-in runtime (libhalconstandin): the part of the HALCON runtime
 * that the Velmora package and its C interface call, written for this kit so
 * that the package can be loaded, registered and run without HALCON.
 *
 * Two sides live in the one library:
 * - the extension-package side, called by a package's HXPkgInit and by its
 *   operator supply functions (registration, tracing, error reporting,
 *   iconic objects and images of the running operator call);
 * - the C language-interface side (HcPreCall ... HcPostCall), called by the
 *   package's C and C++ interface libraries.
 *
 * Results are HALCON results: HS_MSG_TRUE (2) for success, any value above
 * 2 an error number. No function throws.
 */
#ifndef HALCON_STANDIN_H
#define HALCON_STANDIN_H

#include <stddef.h>

#if defined(HALCON_STANDIN_BUILDING)
#define HALCON_STANDIN_API __attribute__((visibility("default")))
#else
#define HALCON_STANDIN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int hs_error;
/* Key of an iconic object or of an image channel within one operator call;
 * 0 is no key. */
typedef long hs_key;
/* Key of an object tuple (zero or more iconic objects) held by the runtime
 * for the application; 0 is the empty tuple. */
typedef long hs_object;
/* One running operator call. */
typedef struct hs_proc* hs_proc_handle;
/* Operator supply function, registered under item 50. */
typedef hs_error (*hs_supply_function)(hs_proc_handle proc_handle);

#define HS_MSG_TRUE 2

/* Pixel types of an image record; only these two exist in the stand-in. */
#define HS_BYTE_IMAGE (1 << 0)
#define HS_UINT2_IMAGE (1 << 3)

/* Image record: one channel of an iconic object. pixel points to
 * width x height pixels, row by row, owned by the runtime. */
typedef struct hs_image {
    int kind;
    union {
        unsigned char* b;
        unsigned short* u2;
        void* p;
    } pixel;
    int width;
    int height;
} hs_image;

/* Error numbers of the stand-in itself. */
#define HS_ERR_UNKNOWN_OPERATOR 8801 /* operator number not registered */
#define HS_ERR_BAD_HANDLE 8802       /* not a running operator call */
#define HS_ERR_BAD_OBJECT 8803       /* unknown object, channel or image key */
#define HS_ERR_BAD_PARAMETER 8804    /* parameter, channel, item or value out of range */
#define HS_ERR_IMAGE_SIZE 8805       /* image size not positive or too large */
#define HS_ERR_NO_MEMORY 8806
#define HS_ERR_UNKNOWN_PACKAGE 8807  /* package id not being initialised */
#define HS_ERR_UNKNOWN_VARIABLE 8808 /* global variable or access mode not supported */

/* Global variable read through HAccessGlVar: the result of an operator call
 * without input objects. Initially HS_MSG_TRUE. */
#define HS_GV_NO_OBJECT_RESULT 44
#define HS_GV_GET 1

/* ---- Extension-package side ------------------------------------------- */

/* Opens package xpkg_id (the id passed to its HXPkgInit) for num_operators
 * operators and stores the operator-number offset of its operator 0 in
 * *osid. version and flags are recorded, not interpreted. */
HALCON_STANDIN_API hs_error HXPkgOpenId(int xpkg_id, int version, int flags, int num_operators,
                                        int* osid);
/* Registers one item of operator `op` (0-based within the package). The
 * values that follow depend on the item: int for 0..3, 8, 9 and 25; a string
 * for 4 and 5; the supply function for 50; unsigned long for 51; two ints
 * for 10, 11 and 12. Any other item is refused (HS_ERR_BAD_PARAMETER). */
HALCON_STANDIN_API hs_error HXPkgSetOpInfo(int xid, int op, int item, ...);

/* Non-zero while call tracing is on. */
HALCON_STANDIN_API int IOGetSpyProcCallSwitch(void);
/* Records one traced call. */
HALCON_STANDIN_API void IOSpyProcCall(const char* text, int line, const char* file);
/* Records a failed call and returns the error (or the replacement set with
 * hstandin_set_process_err_result). */
HALCON_STANDIN_API hs_error HProcessErr(const char* text, hs_error error, int line,
                                        const char* file);
/* Message that accompanies the error the running operator returns next. */
HALCON_STANDIN_API void HSetErrText(const char* message);

/* *flag = non-zero when input parameter 1 holds no objects. */
HALCON_STANDIN_API hs_error HNoInpObj(hs_proc_handle proc_handle, int* flag);
/* Global variable access; only variable 44 with access HS_GV_GET. */
HALCON_STANDIN_API hs_error HAccessGlVar(hs_proc_handle proc_handle, int variable, int access,
                                         hs_error* value, double real_value,
                                         const char* string_value, void* tuple_value,
                                         long index);
/* 1 when input parameter par holds an object number i (1-based), else 0. */
HALCON_STANDIN_API int HCheckObjNum(hs_proc_handle proc_handle, int par, long i);
/* Key of input object i of parameter par; 0 when there is none. */
HALCON_STANDIN_API hs_error HPGetObj(hs_proc_handle proc_handle, int par, long i,
                                     hs_key* obj_key);
/* A new, empty output object appended to output parameter par. */
HALCON_STANDIN_API hs_error HPCrObj(hs_proc_handle proc_handle, int par, hs_key* obj_key);
/* Key of channel j (1-based) of an object; 0 when the object has fewer. */
HALCON_STANDIN_API hs_error HPGetComp(hs_proc_handle proc_handle, hs_key obj_key, long j,
                                      hs_key* comp_key);
/* The image record of a channel; the pixels stay valid for the call. */
HALCON_STANDIN_API hs_error HPGetImage(hs_proc_handle proc_handle, hs_key comp_key,
                                       hs_image* image);
/* A new image of kind, width and height (each 1..32767), zero-filled,
 * owned by the call until it is stored. */
HALCON_STANDIN_API hs_error HNewImage(hs_proc_handle proc_handle, hs_image* image, int kind,
                                      int width, int height);
/* Stores an image made by HNewImage in this call as channel comp of an
 * output object: comp up to the channel count replaces that channel, one
 * more appends. copy non-zero stores a copy. */
HALCON_STANDIN_API hs_error HPPutDImage(hs_proc_handle proc_handle, hs_key obj_key, int comp,
                                        const hs_image* image, int copy, hs_key* image_key);
/* Gives an output object the rectangular domain of width x height pixels
 * from the origin. */
HALCON_STANDIN_API hs_error HPPutRect(hs_proc_handle proc_handle, hs_key obj_key, int width,
                                      int height);

/* ---- C language-interface side ---------------------------------------- */

/* Begins a call of operator number op. The first call of any operator starts
 * the runtime, which loads the packages (see halcon_standin_testing.h).
 * Operator 0 is the runtime's own empty operator. */
HALCON_STANDIN_API hs_error HcPreCall(int op, hs_proc_handle* proc_handle);
/* Hands the object tuple `object` to input parameter par. */
HALCON_STANDIN_API hs_error HcStoreIO(hs_proc_handle proc_handle, int par, hs_object object);
/* Runs the operator; its supply function's result. */
HALCON_STANDIN_API hs_error HcCall(hs_proc_handle proc_handle);
/* When result is 2, *object receives a new tuple of the objects of output
 * parameter par (the caller releases it with hstandin_object_release);
 * otherwise *object = 0 and result is returned. Accepts a null handle. */
HALCON_STANDIN_API hs_error HcStoreOO(hs_proc_handle proc_handle, int par, hs_object* object,
                                      hs_error result);
/* Ends the call (a null handle is accepted) and returns result. */
HALCON_STANDIN_API hs_error HcPostCall(hs_proc_handle proc_handle, hs_error result);

#ifdef __cplusplus
}
#endif

#endif
