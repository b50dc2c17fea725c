// A camera's GenICam description as the kit accepts it: where the camera
// says it lies, checked before Aravis reads it, and the graph of its nodes,
// checked before any feature is read.
#ifndef ACQUIRE_GIGE_DESCRIPTION_HPP
#define ACQUIRE_GIGE_DESCRIPTION_HPP

#include <arv.h>

#include <cstdint>
#include <string>

namespace acquire::gige {

// Real descriptions are well below a few MiB, zipped or not.
constexpr uint64_t kMaxDescriptionBytes = 32u << 20;
// Evaluating a node evaluates those it depends on, recursively; real
// descriptions chain a handful.
constexpr int kMaxNodeDepth = 256;

struct DescriptionLocation {
    std::string name;
    uint64_t address = 0;
    uint64_t size = 0;
};

// The first URL register's text ("Local:NAME;ADDRESS;SIZE", hexadecimal,
// possibly followed by "?SchemaVersion=..."). Throws Failure saying what is
// wrong with it: another scheme, an absurd size, a malformed text.
DescriptionLocation locateDescription(const std::string& url, const std::string& cameraAddress);

// Throws Failure for a description without features, with nodes that
// depend on each other in a cycle, or with a chain of dependencies deeper
// than kMaxNodeDepth.
void checkNodeGraph(ArvGc* genicam, const std::string& cameraAddress);

}  // namespace acquire::gige

#endif
