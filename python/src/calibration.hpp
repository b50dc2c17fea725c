// vm3dkit._Calibration: a calibration of libvm3dcal behind its own lock, so
// that threads share one (and cameras of different windows do) while each
// call maps with the window it names.
#ifndef VM3DKIT_PY_CALIBRATION_HPP
#define VM3DKIT_PY_CALIBRATION_HPP

#include <shared_mutex>
#include <string>
#include <vector>

#include "common.hpp"
#include "vm3dcal.h"

namespace vm3dkit_py {

// A failure of libvm3dcal: vm3dkit.Error with the library's code.
[[noreturn]] inline void fail(const vm3dcal_error& err) {
    throw KitFailure{err.code, 0, recordText(err.message, sizeof err.message)};
}

class CalibrationObject {
public:
    // Made empty and filled by load() or fit(), as a camera is opened by
    // open(): a Python object whose making failed is still whole.
    CalibrationObject();
    ~CalibrationObject();
    CalibrationObject(const CalibrationObject&) = delete;
    CalibrationObject& operator=(const CalibrationObject&) = delete;

    void load(const std::string& path);
    // positions: `heights.size()` 1-D float32 arrays of one length.
    void fit(double pitch, double depth, const std::vector<double>& heights, const py::list& positions,
             const py::object& window);
    void save(const std::string& path);
    py::dict report();
    py::bytes features();
    // (x, z) of points (column, position) of `window` (None: the calibrated one).
    py::tuple map(const py::handle& columns, const py::handle& positions, const py::object& window);

    // Maps n positions of a profile of `window` (points 0 .. n-1) to x and z,
    // which may be the positions themselves. Takes the lock: call it without
    // the GIL.
    void mapProfile(const vm3dcal_window& window, size_t n, const float* positions, float* x, float* z);
    vm3dcal_calibration handle() const;
    const vm3dcal_window& calibrated() const { return calibrated_; }

    // fork() copies a lock another thread holds, held for ever in the
    // child: every calibration's lock is taken before a fork, let go after
    // it in the parent and made anew in the child (whose thread has another
    // id, by which the lock would not know its writer).
    static void lockAllBeforeFork();
    static void unlockAllInParent();
    static void renewAllInChild();

private:
    // Runs f() with `window` applied, under the lock.
    template <typename F>
    void withWindow(const vm3dcal_window& window, F&& f);
    void take(vm3dcal_calibration made);

    vm3dcal_calibration handle_ = nullptr;
    vm3dcal_window calibrated_{};
    std::shared_mutex lock_;  // shared to map, exclusive to apply another window
    vm3dcal_window applied_{};  // under lock_
};

// A Window (x, y, width, sensor_width, model) as the library records it.
vm3dcal_window windowOf(const py::handle& window);
py::tuple windowTuple(const vm3dcal_window& window);

}  // namespace vm3dkit_py

#endif
