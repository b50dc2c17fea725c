/*
 * Zerlin demodulation library (libvmZerlin): decodes lines coded with the
 * Zerlin line coding (one start value, then one 4-bit difference code per
 * pixel), monochrome and colour, singly or as whole images on up to four
 * worker threads. All functions return 0 on success, -1 when a line's own
 * width (32 x its first byte) differs from the width asked for.
 *
 * Decoding uses the fastest kernel the CPU runs (AVX2, SSSE3, else a plain
 * loop; the results are identical). VMZERLIN_FORCE_REFERENCE=1 in the
 * environment at the first decoding call selects the plain loop, for tests.
 */
#ifndef VMZERLIN_H
#define VMZERLIN_H

/* Version of libvmZerlin this header belongs to. The major number is the one in
 * the library's SONAME: it changes only when the ABI breaks. vmZerlin_GetVersion() keeps
 * returning its own fixed number (236), whatever the version. */
#define VMZERLIN_VERSION_MAJOR 1
#define VMZERLIN_VERSION_MINOR 0
#define VMZERLIN_VERSION_PATCH 0

#include <stdint.h>

#if defined(VMZERLIN_BUILDING)
#define VMZERLIN_API __attribute__((visibility("default")))
#else
#define VMZERLIN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Always 236. */
VMZERLIN_API int vmZerlin_GetVersion(void);
/* *width = 32 x src[0]; nothing else is read. */
VMZERLIN_API int vmZerlin_GetDeModulatedWidth(unsigned char* src, int* width);
VMZERLIN_API int vmZerlin_GetDeModulatedWidthColor(unsigned char* src, int* width);
/* Bytes one coded line of width pixels occupies (even). */
VMZERLIN_API int vmZerlin_GetModulatedWidth(int width, int* modulatedWidth);
VMZERLIN_API int vmZerlin_GetModulatedWidthColor(int width, int* modulatedWidth);

/* Process-wide worker count for image calls, clamped to 0..4 (0: decode on
 * the calling thread). Initially 4. An image call with n workers starts n
 * threads and joins them before it returns; none is kept between calls. */
VMZERLIN_API int vmZerlin_SetNrOfThreads(int nrOfThreads);

/* Decodes height coded lines of modulatedWidth bytes into lines of width
 * pixels lying back to back. */
VMZERLIN_API int vmZerlin_DeModulateImage(unsigned char* dst, unsigned char* src, int width,
                                          int height, int modulatedWidth);
/* The same with explicit line pitches; bytes of an output line beyond width
 * are not written. */
VMZERLIN_API int vmZerlin_DeModulateImageUnmatchedBufferWidth(unsigned char* dst,
                                                              unsigned char* src, int width,
                                                              int height, int modulatedWidth,
                                                              int dstPitch, int srcPitch);
VMZERLIN_API int vmZerlin_DeModulateImageColor(unsigned char* dst, unsigned char* src, int width,
                                               int height, int modulatedWidth);
VMZERLIN_API int vmZerlin_DeModulateImageUnmatchedBufferWidthColor(unsigned char* dst,
                                                                   unsigned char* src, int width,
                                                                   int height, int modulatedWidth,
                                                                   int dstPitch, int srcPitch);

#ifdef __cplusplus
}

/* Line decoders and worker entries have C++ linkage. */

/* Decodes one coded line into width pixels; -1 (output untouched) when the
 * line's width differs from width. */
VMZERLIN_API int vmZerlin_DeModulateLine(unsigned char* dst, unsigned char* src, int width);
VMZERLIN_API int vmZerlin_DeModulateLineColor(unsigned char* dst, unsigned char* src, int width);

/* Work record of one image worker. */
struct MyData {
    uint8_t* dst;
    uint8_t* src;
    int32_t width;
    int32_t height;
    int32_t modulatedWidth;
    int32_t dstPitch;
    int32_t srcPitch;
    uint8_t threadIndex;
    /* Worker count of the image call (1..4), read once at its start; every
     * worker splits the rows by it: worker k of n decodes rows
     * (height / n) * k up to the next worker's first row, the last worker
     * up to height. */
    int32_t nrOfThreads;
};

/* Worker entries: decode the row range of a MyData record, stopping at the
 * first refused line; 0, or all bits set when a line was refused or the
 * record's threadIndex / nrOfThreads are out of range. */
VMZERLIN_API unsigned long ThreadDeModulateImage(void* data);
VMZERLIN_API unsigned long ThreadDeModulateImageColor(void* data);
#endif

#endif
