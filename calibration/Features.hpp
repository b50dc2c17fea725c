// Features of a sawtooth profile: the facets (straight in the laser plane)
// and the corners where neighbouring facets meet, to sub-pixel accuracy.
//
// A profile is first cut into facets by the sign of its local slope. Each
// facet's points are then carried into ideal sensor coordinates with the
// distortion known so far, where a straight facet of the target is a
// straight line, and fitted with a line; two neighbouring lines meet at a
// corner, which goes back to sensor coordinates. Refitting with a better
// distortion moves the corners by what the lens bent the facets.
#ifndef VM3DCAL_FEATURES_HPP
#define VM3DCAL_FEATURES_HPP

#include <vector>

#include "Model.hpp"

namespace vm3dcal {

// Points first .. last of a profile whose slope has one sign.
struct Facet {
    int first = 0, last = 0;
    int sign = 0;  // of d position / d point
};

struct Corner {
    double u = 0.0, v = 0.0;  // sensor: profile point, position
    bool extremumLow = false; // a minimum of the position along the profile
    int left = 0, right = 0;  // facets (indices) that meet here
};

struct ProfileFeatures {
    std::vector<Facet> facets;
    std::vector<Corner> corners;  // along the profile
    double noise = 0.0;           // RMS distance of facet points from their lines, pixels
    int noisePoints = 0;
};

// Facets of a profile (positions <= 0 or not finite: no peak), at least
// minPoints long, in order along it.
std::vector<Facet> findFacets(const float* positions, int count, int minPoints = 8);

// Corners between neighbouring facets, with the lines fitted in the ideal
// coordinates of `distortion` (only its centre, radius and coefficients are
// used).
ProfileFeatures findCorners(const float* positions, int count, const std::vector<Facet>& facets,
                            const Model& distortion);

}  // namespace vm3dcal

#endif
