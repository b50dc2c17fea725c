// What a calibration's fit read from its poses, for a person to judge at a
// glance: each pose's profile with the valleys and tips found and their
// residuals magnified, and the features as a table.
#ifndef VM3D_CALIBRATION_REPORT_HPP
#define VM3D_CALIBRATION_REPORT_HPP

#include <string>
#include <vector>

#include "image/image.hpp"
#include "vm3dcal.h"

namespace vm3d {

struct PoseView {
    double height = 0.0;          // mm
    std::string source;           // where the profile came from, for the label
    std::vector<float> profile;   // positions, 0 = no peak
};

// One panel per pose: the profile (position growing downwards, as the line
// lies on the sensor), valleys in blue and tips in red where found, and
// from each a line to where the calibration expects it, magnified by one
// factor for all poses (printed in the title). Without features (a fit
// that was refused) the profiles alone, under `note`.
Image calibrationPicture(const std::vector<PoseView>& poses, const std::vector<vm3dcal_feature>& features,
                         const std::string& note);

// pose,height,kind,point,position,expected_point,expected_position,residual_px,
// x,z,mapped_x,mapped_z,residual_mm: one line per feature.
std::string featuresCsv(const std::vector<PoseView>& poses, const std::vector<vm3dcal_feature>& features);

// The factor that shows the largest residual as about 24 pixels, rounded to
// 1, 2 or 5 times a power of ten.
double residualMagnification(const std::vector<vm3dcal_feature>& features);

}  // namespace vm3d

#endif
