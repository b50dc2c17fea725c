/**
 * @file vmZerlin.h
 * @brief Zerlin demodulation library (libvmZerlin): decodes lines coded with the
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

/** @name Version
 * Version of libvmZerlin this header belongs to. The major number is the one
 * in the library's SONAME: it changes only when the ABI breaks.
 * vmZerlin_GetVersion() keeps returning its own fixed number (236), whatever
 * the version. @{ */
#define VMZERLIN_VERSION_MAJOR 1 /**< major number, the SONAME's */
#define VMZERLIN_VERSION_MINOR 0 /**< minor number: grows with additions */
#define VMZERLIN_VERSION_PATCH 0 /**< patch number: fixes */
/** @} */

#include <stdint.h>

#if defined(VMZERLIN_BUILDING)
#define VMZERLIN_API __attribute__((visibility("default")))
#else
/** Marks the functions libvmZerlin exports; empty for programs. */
#define VMZERLIN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** The library's own fixed number.
 * @return always 236 */
VMZERLIN_API int vmZerlin_GetVersion(void);
/** The width a monochrome coded line decodes to: 32 x src[0]; nothing else
 * is read.
 * @param src   the coded line
 * @param width receives the width in pixels
 * @return 0 */
VMZERLIN_API int vmZerlin_GetDeModulatedWidth(unsigned char* src, int* width);
/** The width a colour-coded line decodes to: 32 x src[0]; nothing else is
 * read.
 * @param src   the coded line
 * @param width receives the width in pixels
 * @return 0 */
VMZERLIN_API int vmZerlin_GetDeModulatedWidthColor(unsigned char* src, int* width);
/** Bytes one monochrome coded line of width pixels occupies (even).
 * @param width          pixels of the line
 * @param modulatedWidth receives the coded line's bytes
 * @return 0 */
VMZERLIN_API int vmZerlin_GetModulatedWidth(int width, int* modulatedWidth);
/** Bytes one colour-coded line of width pixels occupies (even).
 * @param width          pixels of the line
 * @param modulatedWidth receives the coded line's bytes
 * @return 0 */
VMZERLIN_API int vmZerlin_GetModulatedWidthColor(int width, int* modulatedWidth);

/** Sets the process-wide worker count of the image calls, clamped to 0..4
 * (0: decode on the calling thread). Initially 4. An image call with n
 * workers starts n threads and joins them before it returns; none is kept
 * between calls.
 * @param nrOfThreads the worker count
 * @return 0 */
VMZERLIN_API int vmZerlin_SetNrOfThreads(int nrOfThreads);

/** @name Images
 * @{ */

/** Decodes height monochrome coded lines lying back to back into lines of
 * width pixels lying back to back.
 * @param dst            receives height x width pixels
 * @param src            height coded lines of modulatedWidth bytes
 * @param width          pixels of a line
 * @param height         lines
 * @param modulatedWidth bytes of a coded line
 * @return 0, or -1 when a line's own width differs from width */
VMZERLIN_API int vmZerlin_DeModulateImage(unsigned char* dst, unsigned char* src, int width,
                                          int height, int modulatedWidth);
/** vmZerlin_DeModulateImage with explicit line pitches; bytes of an output
 * line beyond width are not written.
 * @param dst            receives height lines of width pixels, dstPitch bytes apart
 * @param src            height coded lines of modulatedWidth bytes, srcPitch bytes apart
 * @param width          pixels of a line
 * @param height         lines
 * @param modulatedWidth bytes of a coded line
 * @param dstPitch       bytes from one output line to the next
 * @param srcPitch       bytes from one coded line to the next
 * @return 0, or -1 when a line's own width differs from width */
VMZERLIN_API int vmZerlin_DeModulateImageUnmatchedBufferWidth(unsigned char* dst,
                                                              unsigned char* src, int width,
                                                              int height, int modulatedWidth,
                                                              int dstPitch, int srcPitch);
/** vmZerlin_DeModulateImage for colour-coded lines.
 * @param dst            receives height x width pixels
 * @param src            height coded lines of modulatedWidth bytes
 * @param width          pixels of a line
 * @param height         lines
 * @param modulatedWidth bytes of a coded line
 * @return 0, or -1 when a line's own width differs from width */
VMZERLIN_API int vmZerlin_DeModulateImageColor(unsigned char* dst, unsigned char* src, int width,
                                               int height, int modulatedWidth);
/** vmZerlin_DeModulateImageUnmatchedBufferWidth for colour-coded lines.
 * @param dst            receives height lines of width pixels, dstPitch bytes apart
 * @param src            height coded lines of modulatedWidth bytes, srcPitch bytes apart
 * @param width          pixels of a line
 * @param height         lines
 * @param modulatedWidth bytes of a coded line
 * @param dstPitch       bytes from one output line to the next
 * @param srcPitch       bytes from one coded line to the next
 * @return 0, or -1 when a line's own width differs from width */
VMZERLIN_API int vmZerlin_DeModulateImageUnmatchedBufferWidthColor(unsigned char* dst,
                                                                   unsigned char* src, int width,
                                                                   int height, int modulatedWidth,
                                                                   int dstPitch, int srcPitch);
/** @} */

#ifdef __cplusplus
}

/** @name Lines and workers (C++ linkage)
 * @{ */

/** Decodes one monochrome coded line.
 * @param dst   receives width pixels
 * @param src   the coded line
 * @param width pixels of the line
 * @return 0, or -1 (output untouched) when the line's own width differs
 *         from width */
VMZERLIN_API int vmZerlin_DeModulateLine(unsigned char* dst, unsigned char* src, int width);
/** Decodes one colour-coded line.
 * @param dst   receives width pixels
 * @param src   the coded line
 * @param width pixels of the line
 * @return 0, or -1 (output untouched) when the line's own width differs
 *         from width */
VMZERLIN_API int vmZerlin_DeModulateLineColor(unsigned char* dst, unsigned char* src, int width);

/** Work record of one image worker. */
struct MyData {
    uint8_t* dst;           /**< the output image */
    uint8_t* src;           /**< the coded image */
    int32_t width;          /**< pixels of a line */
    int32_t height;         /**< lines of the whole image */
    int32_t modulatedWidth; /**< bytes of a coded line */
    int32_t dstPitch;       /**< bytes from one output line to the next */
    int32_t srcPitch;       /**< bytes from one coded line to the next */
    uint8_t threadIndex;    /**< this worker's index k, from 0 */
    /** Worker count of the image call (1..4), read once at its start; every
     * worker splits the rows by it: worker k of n decodes rows
     * (height / n) * k up to the next worker's first row, the last worker
     * up to height. */
    int32_t nrOfThreads;
};

/** Worker entry of the monochrome image calls: decodes the row range of a
 * MyData record, stopping at the first refused line.
 * @param data the worker's MyData record
 * @return 0, or all bits set when a line was refused or the record's
 *         threadIndex / nrOfThreads are out of range */
VMZERLIN_API unsigned long ThreadDeModulateImage(void* data);
/** ThreadDeModulateImage for colour-coded images.
 * @param data the worker's MyData record
 * @return 0, or all bits set when a line was refused or the record's
 *         threadIndex / nrOfThreads are out of range */
VMZERLIN_API unsigned long ThreadDeModulateImageColor(void* data);
/** @} */
#endif

#endif
