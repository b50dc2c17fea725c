/*
 * Test support of the HALCON stand-in runtime: objects from memory, reading
 * results back, package loading, registration and trace records, and
 * failure injection. Not part of the kit's interface; tests, fuzz targets,
 * tools and examples use it to drive the package without HALCON.
 *
 * Package loading. The runtime starts at the first HcPreCall (or at
 * hstandin_start) and then loads every library listed, ':'-separated, in
 * the environment variable HSTANDIN_PACKAGES (or set with
 * hstandin_set_packages): it dlopens the library, looks up HXPkgInit and
 * calls it with the package id 1, 2, ... in list order. HXPkgOpenId gives
 * the first package the operator offset from HSTANDIN_OPERATOR_OFFSET (or
 * hstandin_set_operator_offset; default 2000), each further package the
 * next free numbers. A package whose HXPkgInit fails keeps no operators.
 *
 * A typical C program:
 *     hstandin_set_packages("/path/libVelmoraPackagexl.so");   (or the env var)
 *     const unsigned char* rows = coded;                      (width x height bytes)
 *     hs_object in = hstandin_object_create(HS_BYTE_IMAGE, width, height, 1,
 *                                           (const void* const*)&rows);
 *     hs_object out = 0;
 *     hs_error r = vm_zl_demod(in, &out);                      (2 on success)
 *     hstandin_image_info info;
 *     hstandin_object_image(out, 1, 1, &info);                 (decoded pixels)
 *     hstandin_object_release(out); hstandin_object_release(in);
 *
 * All functions are thread-safe except hstandin_reset, which must not run
 * while an operator call is in progress.
 */
#ifndef HALCON_STANDIN_TESTING_H
#define HALCON_STANDIN_TESTING_H

#include "halcon_standin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Runtime life cycle ------------------------------------------------ */

/* Library list to load at start (overrides HSTANDIN_PACKAGES until reset). */
HALCON_STANDIN_API void hstandin_set_packages(const char* list);
/* Operator offset of the first package (overrides HSTANDIN_OPERATOR_OFFSET
 * until reset); takes effect at the next start. */
HALCON_STANDIN_API void hstandin_set_operator_offset(int offset);
/* Starts the runtime (loads the packages) unless it runs already; returns
 * the number of packages whose HXPkgInit returned 2. */
HALCON_STANDIN_API int hstandin_start(void);
/* Non-zero once the runtime has started. */
HALCON_STANDIN_API int hstandin_started(void);
/* Unloads the packages and drops every object, record, setting and pending
 * failure: the next operator call starts the runtime afresh. */
HALCON_STANDIN_API void hstandin_reset(void);

/* One loaded (or failed) package, index 0.. in load order. */
typedef struct hstandin_package_info {
    int id;          /* id passed to HXPkgInit */
    int loaded;      /* dlopen and the HXPkgInit lookup succeeded */
    int init_result; /* result of HXPkgInit (0 when not called) */
    int offset;      /* operator offset assigned by HXPkgOpenId, -1 none */
    int version;     /* version and flags passed to HXPkgOpenId */
    int flags;
    int num_operators;
} hstandin_package_info;
HALCON_STANDIN_API int hstandin_package_count(void);
HALCON_STANDIN_API int hstandin_package(int index, hstandin_package_info* info);

/* ---- Objects ------------------------------------------------------------ */

/* A tuple of one new iconic object with `channels` channels of width x
 * height pixels of kind (HS_BYTE_IMAGE or HS_UINT2_IMAGE), channel c copied
 * from pixels[c] (width x height pixels, row by row; 1 or 2 bytes each).
 * Sizes may be 0; pixels are held in allocations of exactly their size, so
 * a read outside them is caught by the sanitizers. The object's domain is
 * the full image. Returns the tuple key, or 0 on bad arguments. */
HALCON_STANDIN_API hs_object hstandin_object_create(int kind, int width, int height,
                                                    int channels, const void* const* pixels);
/* A new tuple holding the objects of tuples[0..count-1] in order. */
HALCON_STANDIN_API hs_object hstandin_object_concat(const hs_object* tuples, int count);
/* Drops a tuple key; unknown keys are ignored. */
HALCON_STANDIN_API void hstandin_object_release(hs_object tuple);
/* Tuple keys alive, for leak checks. */
HALCON_STANDIN_API int hstandin_object_live(void);

/* Number of objects in a tuple; -1 for an unknown key (0 is empty). */
HALCON_STANDIN_API int hstandin_object_count(hs_object tuple);
/* Number of channels of object index (1-based); -1 when there is none. */
HALCON_STANDIN_API int hstandin_object_channels(hs_object tuple, int index);

typedef struct hstandin_image_info {
    int kind;
    int width;
    int height;
    const void* pixels; /* valid while the tuple lives */
} hstandin_image_info;
/* Channel (1-based) of object index (1-based); 2, or HS_ERR_BAD_OBJECT. */
HALCON_STANDIN_API hs_error hstandin_object_image(hs_object tuple, int index, int channel,
                                                  hstandin_image_info* info);

/* Domain of an object: a rectangle from row1/column1 to row2/column2
 * (inclusive); defined is 0 for an object that never got a domain. */
typedef struct hstandin_domain {
    int defined;
    int row1, column1, row2, column2;
} hstandin_domain;
HALCON_STANDIN_API hs_error hstandin_object_domain(hs_object tuple, int index,
                                                   hstandin_domain* domain);

/* ---- Global variable 44, error texts ------------------------------------ */

/* Value HAccessGlVar reads for variable 44 (initially 2). */
HALCON_STANDIN_API void hstandin_set_no_object_result(hs_error value);
/* Message set with HSetErrText by the last operator call of this thread
 * that failed; "" when it set none or the last call succeeded. */
HALCON_STANDIN_API const char* hstandin_last_error_text(void);
/* What HProcessErr returns: 0 (default) returns the error it is given,
 * any other value is returned instead. */
HALCON_STANDIN_API void hstandin_set_process_err_result(hs_error value);

/* ---- Records ------------------------------------------------------------ */

/* Call log: one text per runtime call, in order, e.g. "HcPreCall(1001)",
 * "HcStoreIO(1)", "HcCall()", "HcStoreOO(1,2)", "HcPostCall(2)",
 * "HXPkgInit(1)", "HNewImage(1,640,3)", "HPPutDImage(1,640,3)",
 * "HPPutRect(640,3)", "HAccessGlVar(44,1)", "HSetErrText(...)". */
HALCON_STANDIN_API int hstandin_log_size(void);
/* Entry i, copied into buffer (cut to size-1); 0, or -1 out of range. */
HALCON_STANDIN_API int hstandin_log_entry(int i, char* buffer, size_t size);
/* Entries that begin with prefix. */
HALCON_STANDIN_API int hstandin_log_count(const char* prefix);
HALCON_STANDIN_API void hstandin_log_clear(void);
/* Adds an entry (used by the C++ side for calls that have no C call). */
HALCON_STANDIN_API void hstandin_log_append(const char* text);

/* Operator number of a running operator call; -1 for an unknown handle. */
HALCON_STANDIN_API int hstandin_proc_operator(hs_proc_handle proc_handle);

/* One HXPkgSetOpInfo call, in call order. */
typedef struct hstandin_opinfo {
    int xid;
    int op;
    int item;
    int value_count;         /* 1 or 2 (for strings and the function: 1) */
    long values[2];          /* integer values */
    const char* text;        /* items 4 and 5, else null; valid until reset */
    hs_supply_function function; /* item 50, else null */
    hs_error result;
} hstandin_opinfo;
HALCON_STANDIN_API int hstandin_opinfo_count(void);
HALCON_STANDIN_API int hstandin_opinfo_get(int i, hstandin_opinfo* info);

/* Tracing: switches IOGetSpyProcCallSwitch. */
HALCON_STANDIN_API void hstandin_set_tracing(int on);
/* One IOSpyProcCall record (kind 0) or HProcessErr record (kind 1). */
typedef struct hstandin_trace {
    const char* text; /* valid until reset */
    int line;
    const char* file; /* valid until reset */
    hs_error error;   /* HProcessErr records only */
} hstandin_trace;
HALCON_STANDIN_API int hstandin_trace_count(void);
HALCON_STANDIN_API int hstandin_trace_get(int i, hstandin_trace* entry);
HALCON_STANDIN_API int hstandin_error_report_count(void);
HALCON_STANDIN_API int hstandin_error_report_get(int i, hstandin_trace* entry);
/* Clears the trace and error-report records (not the call log). */
HALCON_STANDIN_API void hstandin_trace_clear(void);

/* ---- Failure injection -------------------------------------------------- */

/* The nth call (1-based, counted from now) of the runtime function named
 * (for example "HXPkgSetOpInfo", "HPCrObj", "HcStoreIO") returns error
 * without doing its work; for HCheckObjNum it returns 0, for HNoInpObj it
 * fails with error. Several injections may be pending; reset drops them. */
HALCON_STANDIN_API void hstandin_fail_call(const char* function, int nth, hs_error error);

#ifdef __cplusplus
}
#endif

#endif
