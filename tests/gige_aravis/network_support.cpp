#include "network_support.hpp"

namespace nettest {

std::string& isolationProblem() {
    static std::string problem;
    return problem;
}

std::string address(int index) { return "127.0.0." + std::to_string(index + 2); }

gvcam::Options options(gvcam::Model model, int index) {
    gvcam::Options o;
    o.address = address(index);
    o.model = model;
    return o;
}

tev3d_frame nextFrame(simtest::Camera& camera, int timeoutMs) { return camera.next(timeoutMs); }

}  // namespace nettest
