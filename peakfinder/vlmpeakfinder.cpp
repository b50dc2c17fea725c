// C interface of the peak finder: checks arguments and handles, calls one
// operation of VlmPeakFinder and turns every exception into a result and an
// error record. No exception leaves these functions.
#include "tev3d_vlmpeakfinder.h"

#include <new>

#include "impl/VlmPeakFinder.hpp"
#include "tev3d/Error.hpp"
#include "tev3d/RefCount.hpp"
#include "tev3d/TypeName.hpp"

using tev3d::Error;
using tev3d::vlmpeakfinder::VlmPeakFinder;

namespace {

// Every handle object of the kit derives from a polymorphic base at offset 0,
// so the exact-type test reads its type information safely; a frame or any
// other object passed as a peak finder fails it.
VlmPeakFinder* toPeakFinder(tev3d_vlm_peak_finder finder) noexcept {
    // The handle holds the address of the RefCount base, as toHandle stored it, so this cast must
    // name that same type and not VlmPeakFinder.
    auto* object = reinterpret_cast<tev3d::RefCount*>(finder);
    if (!tev3d::is_exactly<VlmPeakFinder>(object)) return nullptr;
    // The downcast is valid only because the exact-type test above has passed. The count is left
    // alone, so the pointer is borrowed from the caller's reference.
    return static_cast<VlmPeakFinder*>(object);
}

// Counterpart of toPeakFinder. The conversion to the base comes first, so both directions agree on
// the address even if the base moved within the class.
tev3d_vlm_peak_finder toHandle(VlmPeakFinder* finder) noexcept {
    return reinterpret_cast<tev3d_vlm_peak_finder>(static_cast<tev3d::RefCount*>(finder));
}

// Successful calls run this so that a record reused by the caller does not keep the error of an
// earlier call. A null record is allowed.
void clearError(tev3d_error* err) noexcept {
    if (err) {
        err->code = 0;
        err->message[0] = '\0';
    }
}

int notAPeakFinder(tev3d_error* err) noexcept {
    return Error::set_error_msg(err, TEV3D_VLM_ERR_NOT_A_PEAK_FINDER, "Not a Peak Finder");
}

// Call only from a catch block: translates the exception in flight.
int translateException(tev3d_error* err) noexcept {
    // A bare throw rethrows the exception being handled, and the handlers below sort it by type.
    // With no exception in flight it would end the program through std::terminate.
    try {
        throw;
    } catch (const Error& e) {
        if (err) {
            // The message of a copied record need not hold a NUL.
            err->code = e.code;
            // At most 511 characters are copied, so the closing NUL lands at index 511 at the
            // latest. A three-letter message gets it at index 3.
            int i = 0;
            for (; i < 511 && e.message[i] != '\0'; ++i) err->message[i] = e.message[i];
            err->message[i] = '\0';
        }
        // The code is returned even without an error record, so callers passing null still learn
        // what failed.
        return e.code;
    } catch (const std::bad_alloc& e) {
        return Error::set_error_msg(err, TEV3D_VLM_ERR_NO_MEMORY,
                                    "Cannot allocate enough memory: %s", e.what());
    } catch (...) {
        // Catches whatever is left. The function is noexcept, so an exception passing this point
        // would terminate the process.
        return Error::set_unknown_error(err);
    }
}

// Steps shared by the decoding calls once the output pointer is checked.
template <typename Operation>
int decode(tev3d_vlm_peak_finder finder, tev3d_frame frame, tev3d_error* err,
           Operation operation) noexcept {
    try {
        // The peak finder is checked before the frame, so a call with both handles wrong reports
        // the peak finder.
        const VlmPeakFinder* peakFinder = toPeakFinder(finder);
        if (!peakFinder) return notAPeakFinder(err);
        // The frame check gets no error record, because the caller should see this interface's own
        // code and text, not those of the frame functions.
        if (tev3d_frame_check_validity(frame, nullptr) != 0) {
            return Error::set_error_msg(err, TEV3D_VLM_ERR_NOT_A_FRAME, "Not a Frame");
        }
        // Runs before decode returns, so the lambdas may capture the caller's arguments by
        // reference. The plane, length and peak arguments arrive there unchecked, and an exception
        // thrown over them becomes the result of the call.
        operation(*peakFinder);
        clearError(err);
        return 0;
    } catch (...) {
        return translateException(err);
    }
}

}  // namespace

extern "C" {

int tev3d_vlm_peak_finder_new_with_parameters(const tev3d_vlm_camera_config* config,
                                              tev3d_vlm_peak_finder* finder, tev3d_error* err) {
    // Tested before the allocation, since without a place for the handle nobody could release the
    // new object.
    if (!finder) {
        return Error::set_error_msg(err, TEV3D_VLM_ERR_GENERAL,
                                    "Tried to create a peak finder in a NULL pointer.");
    }
    if (!config) {
        return Error::set_error_msg(err, TEV3D_VLM_ERR_GENERAL,
                                    "Tried to create a peak finder from a NULL configuration.");
    }
    // If the constructor throws, new frees the memory and the assignment does not happen, so the
    // caller's handle variable keeps its former value. On success the caller owns the object and
    // gives it up through tev3d_vlm_peak_finder_release.
    try {
        *finder = toHandle(new VlmPeakFinder(*config));
        clearError(err);
        return 0;
    } catch (...) {
        return translateException(err);
    }
}

// Fails on each call and leaves the handle variable untouched; only the error record is passed on
// for writing.
int tev3d_vlm_peak_finder_new_with_port(int, tev3d_vlm_peak_finder*, tev3d_error* err) {
    return Error::set_error_msg(err, TEV3D_VLM_ERR_NOT_AVAILABLE,
                                "Function not supported out of WIN32");
}

// Like the port constructor, this fails on each call. The configuration is not filled in, so
// callers must test the result before reading it.
int tev3d_vlm_peak_finder_set_up_from_port(int, tev3d_vlm_camera_config*, tev3d_error* err) {
    return Error::set_error_msg(err, TEV3D_VLM_ERR_NOT_AVAILABLE,
                                "Function not supported out of WIN32");
}

int tev3d_vlm_peak_finder_check_validity(tev3d_vlm_peak_finder finder, tev3d_error* err) {
    if (!toPeakFinder(finder)) return notAPeakFinder(err);
    clearError(err);
    return 0;
}

// On success the result is the value of share(), not 0, so callers cannot test for success by
// comparing with 0 as they do for the decoding calls.
int tev3d_vlm_peak_finder_share(tev3d_vlm_peak_finder finder, tev3d_error* err) {
    VlmPeakFinder* peakFinder = toPeakFinder(finder);
    if (!peakFinder) return notAPeakFinder(err);
    clearError(err);
    return peakFinder->share();
}

// There is no error record here, so a wrong handle shows only in the returned code.
int tev3d_vlm_peak_finder_release(tev3d_vlm_peak_finder finder) {
    VlmPeakFinder* peakFinder = toPeakFinder(finder);
    if (!peakFinder) return TEV3D_VLM_ERR_NOT_A_PEAK_FINDER;
    // drop() gives the count from before the decrement. With two references the first release sees
    // 2 and returns 1; the second sees 1, deletes the object and returns 0.
    const int32_t before = peakFinder->drop();
    if (before == 1) delete peakFinder;
    // Computed from the local copy, because the object may already be gone.
    return before - 1;
}

int tev3d_vlm_peak_finder_get_config(tev3d_vlm_peak_finder finder,
                                     tev3d_vlm_camera_config* config, tev3d_error* err) {
    const VlmPeakFinder* peakFinder = toPeakFinder(finder);
    if (!peakFinder) return notAPeakFinder(err);
    if (!config) {
        return Error::set_error_msg(err, TEV3D_VLM_ERR_GENERAL, "The pointer to config is NULL.");
    }
    *config = peakFinder->getConfig();
    clearError(err);
    return 0;
}

int tev3d_vlm_peak_finder_get_profile_length(tev3d_vlm_peak_finder finder, int* length,
                                             tev3d_error* err) {
    const VlmPeakFinder* peakFinder = toPeakFinder(finder);
    if (!peakFinder) return notAPeakFinder(err);
    if (!length) {
        return Error::set_error_msg(err, TEV3D_VLM_ERR_GENERAL, "The pointer to length is NULL.");
    }
    // The length is taken from the configuration alone, so no frame is needed and a buffer can be
    // sized before the first decoding call.
    const tev3d_vlm_camera_config config = peakFinder->getConfig();
    // The model decides which side of the region of interest the profile runs along. For a region
    // 1024 wide and 400 high, kRX71 gives 400, while kRX72 and kRX73 give 1024.
    switch (config.camera_model) {
        case tev3d::vlmpeakfinder::kRX71:
            *length = config.roi_height;
            break;
        case tev3d::vlmpeakfinder::kRX72:
        case tev3d::vlmpeakfinder::kRX73:
            *length = config.roi_width;
            break;
        default:
            // An unknown model leaves *length unwritten.
            return Error::set_error_msg(err, TEV3D_VLM_ERR_GENERAL,
                                        "Unknown camera model in config: %i ",
                                        config.camera_model);
    }
    clearError(err);
    return 0;
}

int tev3d_vlm_peak_finder_get_profile(tev3d_vlm_peak_finder finder, tev3d_frame frame, int plane,
                                      float* profile, int length, int peak, tev3d_error* err) {
    // The output pointer is tested before decode looks at the handles, so a null buffer is
    // reported even when the peak finder or frame is wrong too.
    if (!profile) {
        return Error::set_error_msg(err, TEV3D_VLM_ERR_GENERAL,
                                    "Tried to create a profile in a NULL pointer.");
    }
    return decode(finder, frame, err, [&](const VlmPeakFinder& pf) {
        pf.getProfile(frame, plane, profile, length, peak);
    });
}

int tev3d_vlm_peak_finder_get_width(tev3d_vlm_peak_finder finder, tev3d_frame frame, int plane,
                                    float* width, int length, int peak, tev3d_error* err) {
    if (!width) {
        return Error::set_error_msg(err, TEV3D_VLM_ERR_GENERAL, "The pointer to width is NULL.");
    }
    return decode(finder, frame, err, [&](const VlmPeakFinder& pf) {
        pf.getWidth(frame, plane, width, length, peak);
    });
}

int tev3d_vlm_peak_finder_get_quality(tev3d_vlm_peak_finder finder, tev3d_frame frame, int plane,
                                      float* quality, int length, int peak, tev3d_error* err) {
    if (!quality) {
        return Error::set_error_msg(err, TEV3D_VLM_ERR_GENERAL,
                                    "The pointer to quality is NULL.");
    }
    // As with profile and width, length is handed on as given and is not compared here with
    // tev3d_vlm_peak_finder_get_profile_length.
    return decode(finder, frame, err, [&](const VlmPeakFinder& pf) {
        pf.getQuality(frame, plane, quality, length, peak);
    });
}

int tev3d_vlm_peak_finder_get_linescan(tev3d_vlm_peak_finder finder, tev3d_frame frame, int plane,
                                       short* gray, int length, int peak, tev3d_error* err) {
    if (!gray) {
        return Error::set_error_msg(err, TEV3D_VLM_ERR_GENERAL, "The pointer to gray is NULL.");
    }
    return decode(finder, frame, err, [&](const VlmPeakFinder& pf) {
        pf.getLinescan(frame, plane, gray, length, peak);
    });
}

int tev3d_vlm_peak_finder_get_subframe(tev3d_vlm_peak_finder finder, tev3d_frame frame, int plane,
                                       tev3d_frame* subframe, tev3d_error* err) {
    if (!subframe) {
        return Error::set_error_msg(err, TEV3D_VLM_ERR_GENERAL,
                                    "Tried to create a frame in a NULL pointer.");
    }
    // The address of the caller's handle variable is passed on, so getSubframe itself stores the
    // new frame there.
    return decode(finder, frame, err, [&](const VlmPeakFinder& pf) {
        pf.getSubframe(frame, plane, subframe);
    });
}

}  // extern "C"
