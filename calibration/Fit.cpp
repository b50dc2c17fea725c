/*
 * Turns sawtooth profiles taken at known heights into a Calibration. Arguments are checked first,
 * then each pose is cut into facets, and its corners are numbered in half pitches, which gives
 * each numbered corner a known place on the target. A projective map without distortion starts the
 * solver. Rounds of solving and re-finding corners then alternate, because better distortion moves
 * the corners and moved corners change the fit. The facets, the numbering and the normalisation
 * are set once before the rounds, so results of different rounds can be compared. Coverage,
 * residuals and noise are gathered last, and a fit that fails their checks throws instead of
 * returning.
 */
#include "Fit.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <numeric>

#include <Eigen/Dense>
#include <unsupported/Eigen/AutoDiff>
#include <unsupported/Eigen/NonLinearOptimization>

#include "Error.hpp"
#include "Features.hpp"

namespace vm3dcal {

namespace {

constexpr int kMinTeeth = 3;
constexpr double kSameHeight = 1e-3;  // mm: closer poses count as one height
constexpr int kParameters = 12;       // centre (2), k1, k2, projective map (8)
constexpr int kMaxRounds = 8;
// Corner residuals far above the noise of the facet points mean the data
// are not the target described (a wrong depth, a wrong height, another
// object). The floor keeps noise-free data from refusing on rounding.
constexpr double kContradiction = 5.0;
constexpr double kContradictionFloorPx = 0.2;

// NaN and infinity fail here as well as zero and below, so callers can use a passing position in
// sums and medians without another test.
bool hasPeak(float p) { return std::isfinite(p) && p > 0.0f; }

// Takes a copy because nth_element reorders it. The values must not be empty. An even count gives
// the upper of the two middle values: 1, 2, 3, 4 gives 3.
double medianOf(std::vector<double> values) {
    const size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
    return values[mid];
}

struct Observation {
    int pose = 0;
    int facet = 0;  // the corner's left facet: names it across rounds
    bool tip = false;
    double u = 0.0, v = 0.0;  // sensor
    double X = 0.0, Z = 0.0;  // target
};

// What a pose keeps from round to round. The facets are not cut again, so a facet's index still
// names the same corner in halfPitch after the corners have moved.
struct PoseState {
    std::vector<Facet> facets;
    std::map<int, int> halfPitch;  // left facet -> global half-pitch index of its corner
    double noiseSquares = 0.0;
    int noisePoints = 0;
};

// Half-pitch indices of the corners of one pose, 0 at the valley nearest
// the middle point; valleys even, tips odd.
struct Indexed {
    // One entry per corner; an entry of q means something only where used is set.
    std::vector<int> q;
    std::vector<char> used;
    double middleQ = 0.0;  // index (fractional) at the middle point
    int teeth = 0;         // tips with both valleys beside them
};

// Numbers corners by spacing: the median tip-to-valley step is the unit, and each walk from the
// starting valley counts steps to the next corner. Each early return leaves teeth at 0, which the
// caller refuses as no usable target.
Indexed indexCorners(const std::vector<Corner>& corners, const std::vector<char>& tip, double middle) {
    Indexed out;
    const size_t n = corners.size();
    out.q.assign(n, 0);
    out.used.assign(n, 0);
    std::vector<double> steps;
    for (size_t i = 0; i + 1 < n; ++i)
        if (tip[i] != tip[i + 1]) steps.push_back(corners[i + 1].u - corners[i].u);
    // Only neighbours of different kind gave a step, so a missed corner between two tips or two
    // valleys does not stretch the unit. The median tolerates a few false corners.
    if (steps.empty()) return out;
    const double step = medianOf(steps);
    if (!(step > 0.0)) return out;
    // n stands for "no valley found yet". The valley chosen gets index 0, so the parity of all
    // other indices follows from it.
    size_t start = n;
    for (size_t i = 0; i < n; ++i)
        if (!tip[i] && (start == n || std::fabs(corners[i].u - middle) < std::fabs(corners[start].u - middle)))
            start = i;
    if (start == n) return out;
    out.used[start] = 1;
    // Walks away from the start; a corner whose spacing or kind does not
    // fit the teeth around it is left out.
    auto walk = [&](int direction) {
        // Distances are measured from the last accepted corner, not the last one seen, so a
        // rejected corner does not disturb the count after it.
        size_t last = start;
        for (size_t i = start;;) {
            if (direction > 0 ? i + 1 >= n : i == 0) break;
            i = direction > 0 ? i + 1 : i - 1;
            // Rounding lets the walk step over missing corners: with a step of 50 and a gap of 148
            // points, 2.96 rounds to 3, so a corner after index 0 gets 3 and must be a tip.
            const long count = std::lround(std::fabs(corners[i].u - corners[last].u) / step);
            if (count < 1) continue;
            const int q = out.q[last] + direction * static_cast<int>(count);
            // The remainder of a negative odd number is -1 in C++, so parity is tested against 0
            // and not against 1.
            if (((q % 2) != 0) != (tip[i] != 0)) continue;
            out.q[i] = q;
            out.used[i] = 1;
            last = i;
        }
    };
    walk(1);
    walk(-1);
    // Sums for a least-squares line of index over profile point. Reading that line at the middle
    // point gives a fractional index that does not hang on one corner's error.
    double su = 0, sq = 0, suu = 0, suq = 0;
    int m = 0;
    std::map<int, size_t> byQ;
    for (size_t i = 0; i < n; ++i) {
        if (!out.used[i]) continue;
        su += corners[i].u;
        sq += out.q[i];
        suu += corners[i].u * corners[i].u;
        suq += corners[i].u * out.q[i];
        ++m;
        byQ[out.q[i]] = i;
    }
    // With fewer than two corners, or all at one point, the line has no slope and middleQ stays 0.
    const double det = m * suu - su * su;
    if (m >= 2 && det > 0.0) {
        const double slope = (m * suq - su * sq) / det;
        out.middleQ = (sq - slope * su) / m + slope * middle;
    }
    // A tooth counts only with both its valleys accepted: indices -2 to 3 hold the tips -1, 1 and
    // 3, but 3 lacks valley 4, so there are two teeth.
    for (const auto& entry : byQ)
        if ((entry.first % 2) != 0 && byQ.count(entry.first - 1) && byQ.count(entry.first + 1)) ++out.teeth;
    return out;
}

// The fit works in normalised coordinates: sensor points about their
// centroid in units of the model's radius, target points about theirs in
// units of their spread, so that every parameter is of order one.
struct Normalisation {
    double u0 = 0, v0 = 0, scale = 1;  // sensor
    double X0 = 0, Z0 = 0, spread = 1;  // target
};

// p: centre (2), k1, k2, then the projective map h0 .. h7 (h8 = 1).
template <typename T>
void residualOf(const T* p, double s, double t, double X, double Z, double spread, T& rx, T& rz) {
    // T is double for plain residuals and a dual number for derivatives, so both come from one
    // formula and cannot drift apart.
    const T ds = s - p[0], dt = t - p[1];
    const T r2 = ds * ds + dt * dt;
    // Radial distortion about the centre: with k1 = 0.1, k2 = 0 and an offset of 0.5 along s, r2
    // is 0.25, g is 1.025 and the offset becomes 0.5125.
    const T g = 1.0 + r2 * (p[2] + r2 * p[3]);
    const T x = p[0] + g * ds, y = p[1] + g * dt;
    const T w = p[10] * x + p[11] * y + 1.0;
    // The difference is in normalised target units; multiplying by the spread turns it into mm,
    // the unit the centre's prior is weighed against.
    rx = ((p[4] * x + p[5] * y + p[6]) / w - X) * spread;
    rz = ((p[7] * x + p[8] * y + p[9]) / w - Z) * spread;
}

// Residuals in mm, two per feature, and two that hold the distortion
// centre near its expected place where the data do not tell it (a lens
// with little distortion).
struct Problem {
    std::vector<double> s, t, X, Z;
    double spread = 1.0;
    double centreS = 0.0, centreT = 0.0;
    // With these values a centre half a unit from its expected place adds a residual of 0.001 mm,
    // and a full unit adds 0.002 mm. Features that do determine the centre easily outweigh that.
    static constexpr double kCentreSigma = 0.5;    // normalised units
    static constexpr double kCentreWeight = 1e-3;  // mm per sigma

    int features() const { return static_cast<int>(s.size()); }
};

// The interface Eigen's Levenberg-Marquardt solver asks for. It holds only a reference, so the
// Problem must outlive it.
struct Functor {
    using Scalar = double;
    const Problem& problem;

    int inputs() const { return kParameters; }
    int values() const { return 2 * problem.features() + 2; }

    // Row order is a contract with df: the X and Z residuals of feature i in rows 2i and 2i + 1,
    // then the two rows of the prior. Returning 0 tells the solver to go on; a negative value
    // would stop it.
    int operator()(const Eigen::VectorXd& p, Eigen::VectorXd& f) const {
        for (int i = 0; i < problem.features(); ++i) {
            residualOf(p.data(), problem.s[i], problem.t[i], problem.X[i], problem.Z[i], problem.spread,
                       f[2 * i], f[2 * i + 1]);
        }
        const int last = 2 * problem.features();
        f[last] = (p[0] - problem.centreS) / Problem::kCentreSigma * Problem::kCentreWeight;
        f[last + 1] = (p[1] - problem.centreT) / Problem::kCentreSigma * Problem::kCentreWeight;
        return 0;
    }

    int df(const Eigen::VectorXd& p, Eigen::MatrixXd& jacobian) const {
        using Dual = Eigen::AutoDiffScalar<Eigen::Matrix<double, kParameters, 1>>;
        Dual q[kParameters];
        // Each parameter is seeded with a unit derivative in its own direction, so one evaluation
        // of residualOf carries all twelve partial derivatives, exact to rounding.
        for (int j = 0; j < kParameters; ++j) q[j] = Dual(p[j], kParameters, j);
        for (int i = 0; i < problem.features(); ++i) {
            Dual rx, rz;
            residualOf(q, problem.s[i], problem.t[i], problem.X[i], problem.Z[i], problem.spread, rx, rz);
            jacobian.row(2 * i) = rx.derivatives().transpose();
            jacobian.row(2 * i + 1) = rz.derivatives().transpose();
        }
        const int last = 2 * problem.features();
        // The prior depends on the centre alone, so the rest of its rows must be cleared; the
        // matrix is not promised to arrive as zeros.
        jacobian.row(last).setZero();
        jacobian.row(last + 1).setZero();
        jacobian(last, 0) = Problem::kCentreWeight / Problem::kCentreSigma;
        jacobian(last + 1, 1) = Problem::kCentreWeight / Problem::kCentreSigma;
        return 0;
    }
};

// The expected centre goes through the same shift and scale as the sensor points. Callers pass the
// same norm each round, which keeps p from the previous round valid as a starting point.
Problem problemOf(const std::vector<Observation>& observations, const Normalisation& norm, double centreU,
                  double centreV) {
    Problem problem;
    for (const Observation& o : observations) {
        problem.s.push_back((o.u - norm.u0) / norm.scale);
        problem.t.push_back((o.v - norm.v0) / norm.scale);
        problem.X.push_back((o.X - norm.X0) / norm.spread);
        problem.Z.push_back((o.Z - norm.Z0) / norm.spread);
    }
    problem.spread = norm.spread;
    problem.centreS = (centreU - norm.u0) / norm.scale;
    problem.centreT = (centreV - norm.v0) / norm.scale;
    return problem;
}

// The projective map from the features alone, distortion left out (DLT).
bool initialMap(const Problem& problem, Eigen::VectorXd& p) {
    const int n = problem.features();
    Eigen::MatrixXd a(2 * n, 9);
    for (int i = 0; i < n; ++i) {
        const double s = problem.s[i], t = problem.t[i], X = problem.X[i], Z = problem.Z[i];
        // Multiplying X = (h0 s + h1 t + h2) / (h6 s + h7 t + h8) by its denominator makes it
        // linear in h; the Z row is built alike. Each feature thus gives two homogeneous
        // equations.
        a.row(2 * i) << s, t, 1, 0, 0, 0, -X * s, -X * t, -X;
        a.row(2 * i + 1) << 0, 0, 0, s, t, 1, -Z * s, -Z * t, -Z;
    }
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeFullV);
    // Singular values come in falling order, so the last column of V is the unit vector that
    // satisfies the equations best. The full V is asked for so that column 8 exists whatever the
    // row count.
    const Eigen::VectorXd h = svd.matrixV().col(8);
    // The solution is known only up to a factor, and the fit fixes h8 at 1, so a vanishing h8
    // cannot be scaled. The negated test also refuses NaN.
    if (!(std::fabs(h[8]) > 1e-9 * h.norm())) return false;
    p.resize(kParameters);
    p[0] = problem.centreS;
    p[1] = problem.centreT;
    p[2] = p[3] = 0.0;
    for (int j = 0; j < 8; ++j) p[4 + j] = h[j] / h[8];
    return p.allFinite();
}

Model modelOf(const Eigen::VectorXd& p, const Normalisation& norm) {
    Model m;
    // The model's radius equals the normalising scale, so k1 and k2 act on the same r2 as in the
    // fit and carry over unchanged.
    m.radius = norm.scale;
    m.cu = norm.u0 + norm.scale * p[0];
    m.cv = norm.v0 + norm.scale * p[1];
    m.k1 = p[2];
    m.k2 = p[3];
    const Eigen::Matrix3d hn = (Eigen::Matrix3d() << p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11], 1.0).finished();
    const Eigen::Matrix3d ts = (Eigen::Matrix3d() << 1.0 / norm.scale, 0, -norm.u0 / norm.scale, 0,
                                1.0 / norm.scale, -norm.v0 / norm.scale, 0, 0, 1)
                                   .finished();
    const Eigen::Matrix3d tw =
        (Eigen::Matrix3d() << norm.spread, 0, norm.X0, 0, norm.spread, norm.Z0, 0, 0, 1).finished();
    // Read from right to left: ideal sensor pixels to normalised ones, the fitted map, then
    // normalised target units back to mm. The order of the factors matters.
    const Eigen::Matrix3d h = tw * hn * ts;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m.h[3 * r + c] = h(r, c);
    return m;
}

// The smallest singular value of the scaled Jacobian, relative to the
// largest, over the parameters the data alone must decide (the centre has
// its prior).
double conditioning(const Functor& functor, const Eigen::VectorXd& p) {
    Eigen::MatrixXd jacobian(functor.values(), kParameters);
    functor.df(p, jacobian);
    // Drops the two prior rows and the two centre columns. Left in, the prior could hide or
    // distort what the features themselves determine.
    Eigen::MatrixXd data = jacobian.topRows(2 * functor.problem.features()).rightCols(kParameters - 2);
    for (int c = 0; c < data.cols(); ++c) {
        // Scaling the columns to length one takes the parameters' units out of the ratio. A column
        // of zeros means a parameter with no effect on any feature, which is reported as fully
        // degenerate.
        const double norm = data.col(c).norm();
        if (!(norm > 0.0)) return 0.0;
        data.col(c) /= norm;
    }
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(data);
    const Eigen::VectorXd sv = svd.singularValues();
    return sv[sv.size() - 1] / sv[0];
}

// Levenberg-Marquardt from p; false when the solver gives up or diverges.
bool solve(const Functor& functor, Eigen::VectorXd& p) {
    // The solver wants a non-const functor, hence the copy; p is both the start and the result.
    Functor copy = functor;
    Eigen::LevenbergMarquardt<Functor> solver(copy);
    solver.parameters.maxfev = 4000;
    solver.parameters.xtol = 1e-12;
    solver.parameters.ftol = 1e-14;
    const auto status = solver.minimize(p);
    // Improper input includes having fewer residuals than parameters. Stopping at the evaluation
    // limit still passes here, so the caller's later checks on conditioning and residuals decide
    // whether the result is good enough.
    return status != Eigen::LevenbergMarquardtSpace::ImproperInputParameters && p.allFinite();
}

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    char text[32] = "";
    // If the conversion fails, the text stays empty and no error is raised.
    if (gmtime_r(&now, &utc)) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

void checkArguments(double pitch, double depth, const std::vector<Pose>& poses, int points) {
    // The comparisons are written positively and then negated, so NaN is refused too.
    if (!(std::isfinite(pitch) && pitch > 0.0))
        fail(VM3DCAL_ERR_ARGUMENT, "The target's pitch must be a finite number of mm above 0 (it is %g)", pitch);
    if (!(std::isfinite(depth) && depth > 0.0))
        fail(VM3DCAL_ERR_ARGUMENT, "The target's depth must be a finite number of mm above 0 (it is %g)", depth);
    if (points < 1 || points > kMaxPoints)
        fail(VM3DCAL_ERR_ARGUMENT, "A pose needs 1 to %d profile points (%d given)", kMaxPoints, points);
    for (size_t k = 0; k < poses.size(); ++k) {
        // Heights are measured up from the stage's base, so none lies below it.
        if (!(std::isfinite(poses[k].height) && poses[k].height >= 0.0))
            fail(VM3DCAL_ERR_ARGUMENT, "The height of pose %zu must be a finite number of mm, 0 or above (it is %g)",
                 k, poses[k].height);
        if (!poses[k].positions) fail(VM3DCAL_ERR_ARGUMENT, "Pose %zu has no positions (a null array)", k);
    }
    // Comes after the loop above, so a malformed pose is reported as a bad argument before the set
    // of poses is judged for fitting.
    if (poses.size() < 2)
        fail(VM3DCAL_ERR_FIT, "A calibration needs poses at two heights at least (%zu given)", poses.size());
    // Compares all pairs, since the poses may come in any order. Distinct heights also keep the
    // division by a height difference in the matching of poses away from zero.
    for (size_t a = 0; a < poses.size(); ++a)
        for (size_t b = a + 1; b < poses.size(); ++b)
            if (std::fabs(poses[a].height - poses[b].height) < kSameHeight)
                fail(VM3DCAL_ERR_FIT, "Poses %zu and %zu are both at height %g mm: each pose needs a height of its own",
                     a, b, poses[a].height);
}

}  // namespace

// Poses may be given in any order of height; the first one given defines X = 0. The position
// arrays are read again in each round, so they must stay valid until the call returns.
std::unique_ptr<Calibration> fit(double pitch, double depth, const std::vector<Pose>& poses, int points,
                                 const Window& window) {
    checkArguments(pitch, depth, poses, points);
    window.check();
    const int count = static_cast<int>(poses.size());

    // Which way the positions run with height, from the lowest and the
    // highest pose.
    std::vector<double> medians(static_cast<size_t>(count), std::nan(""));
    for (int k = 0; k < count; ++k) {
        std::vector<double> valid;
        for (int i = 0; i < points; ++i)
            if (hasPeak(poses[k].positions[i])) valid.push_back(poses[k].positions[i]);
        if (valid.empty())
            fail(VM3DCAL_ERR_TARGET, "Pose %d (height %g mm) has no peak at all: no target found", k, poses[k].height);
        medians[static_cast<size_t>(k)] = medianOf(valid);
    }
    std::vector<int> byHeight(static_cast<size_t>(count));
    std::iota(byHeight.begin(), byHeight.end(), 0);
    std::sort(byHeight.begin(), byHeight.end(), [&](int a, int b) { return poses[a].height < poses[b].height; });
    const int lowest = byHeight.front(), highest = byHeight.back();
    const double travel = medians[static_cast<size_t>(highest)] - medians[static_cast<size_t>(lowest)];
    // Less than one pixel of travel gives no reliable direction, and the direction decides below
    // which corners are tips.
    if (!(std::fabs(travel) >= 1.0))
        fail(VM3DCAL_ERR_FIT,
             "The profiles hardly move between the lowest pose (%g mm) and the highest (%g mm): %.2f px; "
             "the heights cannot be told apart",
             poses[lowest].height, poses[highest].height, travel);
    // With medians of 800 at the lowest pose and 500 at the highest, travel is -300, so raising
    // the target lowers the positions and tips are minima.
    const bool upIsLow = travel < 0.0;  // higher target, smaller positions

    // Facets, first corners and their places on the target.
    const Model straight;
    std::vector<PoseState> states(static_cast<size_t>(count));
    std::vector<Indexed> indexed(static_cast<size_t>(count));
    std::vector<ProfileFeatures> firstCorners(static_cast<size_t>(count));
    const double middle = (points - 1) / 2.0;
    for (int k = 0; k < count; ++k) {
        PoseState& state = states[static_cast<size_t>(k)];
        state.facets = findFacets(poses[k].positions, points);
        ProfileFeatures& features = firstCorners[static_cast<size_t>(k)];
        features = findCorners(poses[k].positions, points, state.facets, straight);
        if (features.corners.size() < 2)
            fail(VM3DCAL_ERR_TARGET, "Pose %d (height %g mm): no sawtooth target found in the profile", k,
                 poses[k].height);
        std::vector<char> tip;
        // Equality covers both directions: tips are minima when positions fall with height and
        // maxima when they rise.
        for (const Corner& c : features.corners) tip.push_back(c.extremumLow == upIsLow ? 1 : 0);
        indexed[static_cast<size_t>(k)] = indexCorners(features.corners, tip, middle);
        const int teeth = indexed[static_cast<size_t>(k)].teeth;
        if (teeth < kMinTeeth)
            fail(VM3DCAL_ERR_TARGET, "Pose %d (height %g mm): the target shows %d whole teeth; at least %d are needed",
                 k, poses[k].height, teeth, kMinTeeth);
    }

    // The same valley across poses: the target stays where it is while the
    // stage moves, so the index at the middle point changes smoothly with
    // height. The first pose fixes X = 0.
    std::vector<int> offset(static_cast<size_t>(count), 0);
    std::vector<double> globalMiddle(static_cast<size_t>(count), 0.0);
    const int firstRank = static_cast<int>(std::find(byHeight.begin(), byHeight.end(), 0) - byHeight.begin());
    globalMiddle[0] = indexed[0].middleQ;
    for (int direction : {1, -1}) {
        for (int rank = firstRank + direction; rank >= 0 && rank < count; rank += direction) {
            const int k = byHeight[static_cast<size_t>(rank)];
            const int previous = byHeight[static_cast<size_t>(rank - direction)];
            double predicted = globalMiddle[static_cast<size_t>(previous)];
            const int before = rank - 2 * direction;
            if (before >= 0 && before < count) {
                const int earlier = byHeight[static_cast<size_t>(before)];
                const double dh = poses[previous].height - poses[earlier].height;
                predicted += (globalMiddle[static_cast<size_t>(previous)] - globalMiddle[static_cast<size_t>(earlier)]) *
                             (poses[k].height - poses[previous].height) / dh;
            }
            const double local = indexed[static_cast<size_t>(k)].middleQ;
            // Poses may differ in numbering by whole teeth only, so the shift is a multiple of two
            // and keeps valleys even. Predicted 5.2 and local 1.1 differ by 4.1; half of that
            // rounds to 2, and the global index becomes 5.1.
            offset[static_cast<size_t>(k)] = static_cast<int>(std::lround((predicted - local) / 2.0));
            globalMiddle[static_cast<size_t>(k)] = local + 2.0 * offset[static_cast<size_t>(k)];
        }
    }
    for (int k = 0; k < count; ++k) {
        // Only corners accepted by indexCorners are recorded. One left out here has no place on
        // the target and gives no observation in later rounds either.
        const Indexed& ix = indexed[static_cast<size_t>(k)];
        const auto& corners = firstCorners[static_cast<size_t>(k)].corners;
        for (size_t i = 0; i < corners.size(); ++i)
            if (ix.used[i]) states[static_cast<size_t>(k)].halfPitch[corners[i].left] = ix.q[i] + 2 * offset[static_cast<size_t>(k)];
    }

    // Observations from the corners of one round.
    auto observe = [&](const std::vector<ProfileFeatures>& all) {
        // The output runs by pose and then along the profile, so two rounds with the same corners
        // can be compared entry by entry.
        std::vector<Observation> out;
        for (int k = 0; k < count; ++k) {
            for (const Corner& c : all[static_cast<size_t>(k)].corners) {
                const auto found = states[static_cast<size_t>(k)].halfPitch.find(c.left);
                if (found == states[static_cast<size_t>(k)].halfPitch.end()) continue;
                Observation o;
                o.pose = k;
                o.facet = c.left;
                o.tip = (found->second % 2) != 0;
                o.u = c.u;
                o.v = c.v;
                // With pitch 4 mm, depth 3 mm and a pose at 10 mm, index 5 is a tip at X = 10 and
                // Z = 13; valleys lie at the pose's own height.
                o.X = found->second * pitch / 2.0;
                o.Z = poses[k].height + (o.tip ? depth : 0.0);
                out.push_back(o);
            }
        }
        return out;
    };

    std::vector<Observation> observations = observe(firstCorners);
    // Computed once from the first corners and then frozen, because p has a meaning only relative
    // to this normalisation.
    Normalisation norm;
    {
        double su = 0, sv = 0, sX = 0, sZ = 0;
        for (const Observation& o : observations) {
            su += o.u;
            sv += o.v;
            sX += o.X;
            sZ += o.Z;
        }
        const double n = static_cast<double>(observations.size());
        norm.u0 = su / n;
        norm.v0 = sv / n;
        // Half the profile length also becomes the model's radius. The lower bounds here and on
        // the spread keep later divisions away from zero.
        norm.scale = std::max(1.0, points / 2.0);
        norm.X0 = sX / n;
        norm.Z0 = sZ / n;
        double spread = 0;
        for (const Observation& o : observations) spread += std::hypot(o.X - norm.X0, o.Z - norm.Z0);
        norm.spread = std::max(1e-6, spread / n);
    }
    // Where the lens's centre is expected: the sensor's middle column where
    // the profile runs along the columns, else the window's middle; the
    // middle of the positions seen.
    const bool alongColumns = window.camera.compare(0, 4, "RX71") != 0;
    // Profile points count from the window's edge, so its offset is subtracted: a sensor 1280 wide
    // with the window at 200 gives 440.
    const double centreU =
        alongColumns && window.sensorWidth > window.x ? window.sensorWidth / 2.0 - window.x : middle;
    double vMin = std::numeric_limits<double>::infinity(), vMax = -vMin;
    for (const Observation& o : observations) {
        vMin = std::min(vMin, o.v);
        vMax = std::max(vMax, o.v);
    }
    const double centreV = (vMin + vMax) / 2.0;

    Eigen::VectorXd p;
    {
        const Problem problem = problemOf(observations, norm, centreU, centreV);
        if (!initialMap(problem, p))
            fail(VM3DCAL_ERR_FIT, "Degenerate fit: the features of the poses do not determine a projective map");
    }
    std::vector<ProfileFeatures> current = firstCorners;
    Model model;
    // Each round starts the solver from the previous p, so later rounds have little left to
    // correct. Reaching the last round without settling is no error; the work goes on with the
    // latest corners.
    for (int round = 0; round < kMaxRounds; ++round) {
        const Problem problem = problemOf(observations, norm, centreU, centreV);
        if (!solve(Functor{problem}, p))
            fail(VM3DCAL_ERR_FIT, "Degenerate fit: the solver found no model for these features");
        model = modelOf(p, norm);
        // Corners again, with the facets straightened by this distortion.
        std::vector<ProfileFeatures> next(static_cast<size_t>(count));
        for (int k = 0; k < count; ++k)
            next[static_cast<size_t>(k)] = findCorners(poses[k].positions, points, states[static_cast<size_t>(k)].facets, model);
        std::vector<Observation> moved = observe(next);
        double largest = 0.0;
        // With a different number of corners the entries no longer pair up, so the movement counts
        // as infinite and the loop cannot stop on this round.
        if (moved.size() != observations.size()) {
            largest = std::numeric_limits<double>::infinity();
        } else {
            for (size_t i = 0; i < moved.size(); ++i)
                largest = std::max(largest, std::hypot(moved[i].u - observations[i].u, moved[i].v - observations[i].v));
        }
        observations = std::move(moved);
        current = std::move(next);
        // Tested after the new corners are taken over, so observations and current describe the
        // same round when the loop ends.
        if (largest < 1e-5) break;
    }
    {
        // The last corners, fitted once more.
        const Problem problem = problemOf(observations, norm, centreU, centreV);
        // The loop re-finds corners after solving, which leaves the model one step behind them;
        // this solve brings the two together before anything is judged.
        const Functor functor{problem};
        if (!solve(functor, p))
            fail(VM3DCAL_ERR_FIT, "Degenerate fit: the solver found no model for these features");
        model = modelOf(p, norm);
        if (conditioning(functor, p) < 1e-10)
            fail(VM3DCAL_ERR_FIT,
                 "Degenerate fit: the poses do not determine the model (the features lie too close to a "
                 "line or the heights too close together)");
    }

    auto calibration = std::make_unique<Calibration>();
    calibration->model = model;
    calibration->window = window;
    calibration->points = points;
    calibration->time = utcNow();
    calibration->target.pitch = pitch;
    calibration->target.depth = depth;
    for (const Pose& pose : poses) calibration->target.heights.push_back(pose.height);

    // Coverage: the facets that gave features, and the heights of the poses.
    Coverage& coverage = calibration->coverage;
    // Starts inverted, with first at the end and last at the beginning, so that the first
    // observation sets both.
    coverage.pointFirst = points - 1;
    coverage.pointLast = 0;
    coverage.xMin = std::numeric_limits<double>::infinity();
    coverage.xMax = -coverage.xMin;
    for (const Observation& o : observations) {
        const auto& facets = states[static_cast<size_t>(o.pose)].facets;
        coverage.pointFirst = std::min(coverage.pointFirst, facets[static_cast<size_t>(o.facet)].first);
        // A corner is stored under its left facet, and the next index is the facet on its right,
        // whose end closes the covered range.
        coverage.pointLast = std::max(coverage.pointLast, facets[static_cast<size_t>(o.facet) + 1].last);
        coverage.xMin = std::min(coverage.xMin, o.X);
        coverage.xMax = std::max(coverage.xMax, o.X);
    }
    // The lowest valley and the highest tip bound the heights, since tips stand one depth above
    // their pose.
    coverage.zMin = poses[static_cast<size_t>(lowest)].height;
    coverage.zMax = poses[static_cast<size_t>(highest)].height + depth;

    // The positions the covered heights reach, for the fold check.
    vMin = std::numeric_limits<double>::infinity();
    vMax = -vMin;
    // Takes in the peaks between the covered points in all poses, not only the corners, so the
    // range includes what lies along the facets.
    for (int k = 0; k < count; ++k)
        for (int i = coverage.pointFirst; i <= coverage.pointLast; ++i)
            if (hasPeak(poses[k].positions[i])) {
                vMin = std::min(vMin, static_cast<double>(poses[k].positions[i]));
                vMax = std::max(vMax, static_cast<double>(poses[k].positions[i]));
            }
    coverage.vMin = vMin;
    coverage.vMax = vMax;
    if (!calibration->oneToOne())
        fail(VM3DCAL_ERR_FIT, "Degenerate fit: the model folds over inside the range the poses cover");

    // Residuals of every feature in the plane and on the sensor.
    double squaresMm = 0, squaresPx = 0, noiseSquares = 0;
    int noisePoints = 0;
    Residuals& residuals = calibration->residuals;
    for (const Observation& o : observations) {
        vm3dcal_feature f{};
        f.pose = o.pose;
        f.kind = o.tip ? VM3DCAL_TIP : VM3DCAL_VALLEY;
        f.point = o.u;
        f.position = o.v;
        f.x = o.X;
        f.z = o.Z;
        // Each feature is mapped both ways, giving an error in mm on the target and one in pixels
        // on the sensor. A failure in either direction ends the fit.
        if (!model.toWorld(o.u, o.v, f.mapped_x, f.mapped_z) ||
            !model.toSensor(o.X, o.Z, f.expected_point, f.expected_position))
            fail(VM3DCAL_ERR_FIT, "Degenerate fit: a feature of pose %d maps to no point", o.pose);
        const double mm = std::hypot(f.mapped_x - o.X, f.mapped_z - o.Z);
        const double px = std::hypot(f.expected_point - o.u, f.expected_position - o.v);
        squaresMm += mm * mm;
        squaresPx += px * px;
        residuals.maxMm = std::max(residuals.maxMm, mm);
        residuals.maxPx = std::max(residuals.maxPx, px);
        calibration->features.push_back(f);
    }
    for (const ProfileFeatures& pf : current) {
        // Squaring the RMS and multiplying by its count restores the sum of squares, so poses
        // weigh by their points: 0.1 px over 300 points and 0.2 px over 100 pool to about 0.13 px.
        noiseSquares += pf.noise * pf.noise * pf.noisePoints;
        noisePoints += pf.noisePoints;
    }
    residuals.features = static_cast<int>(observations.size());
    residuals.rmsMm = std::sqrt(squaresMm / residuals.features);
    residuals.rmsPx = std::sqrt(squaresPx / residuals.features);
    const double noise = noisePoints > 0 ? std::sqrt(noiseSquares / noisePoints) : 0.0;
    // With noise of 0.1 px the limit is 0.5 px; with 0.03 px, five times the noise is only 0.15
    // px, so the floor of 0.2 px applies.
    if (residuals.rmsPx > std::max(kContradictionFloorPx, kContradiction * noise))
        fail(VM3DCAL_ERR_FIT,
             "The profiles contradict a sawtooth of pitch %g mm and depth %g mm at the heights given: the "
             "features' residuals are %.3g px RMS (%.3g mm), far above the profiles' noise of %.3g px; check "
             "the target's description and the heights",
             pitch, depth, residuals.rmsPx, residuals.rmsMm, noise);
    // Called last, when the model, window, coverage and residuals are all filled in.
    calibration->prepare();
    return calibration;
}

}  // namespace vm3dcal
