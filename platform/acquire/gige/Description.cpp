/*
 * Vets where a camera places its description and how the nodes inside it depend on each other.
 * locateDescription takes the URL text apart and returns the name, address and size it declares;
 * checkNodeGraph works on the parsed document, first walking its elements to gather which node's
 * value rests on which, then following those links for cycles and long chains. Both fail through
 * unusable, which throws, so a caller that gets control back may go on. No state is kept between
 * calls.
 */
#include "Description.hpp"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ConfigFile.hpp"

namespace acquire::gige {

namespace {

[[noreturn]] void unusable(const std::string& cameraAddress, const std::string& why) {
    refuse("The GigE Vision camera at %s answers, but its description cannot be used: %s", cameraAddress.c_str(),
           why.c_str());
}

// Stricter than strtoull, which takes signs, blanks and trailing text: only hexadecimal digits
// pass, at most 16 of them because those fill 64 bits. "1F" and "0x1F" both give 31; a bare "0x"
// keeps its x and fails.
bool parseHex(const std::string& text, uint64_t& out) {
    std::string t = text;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
    if (t.empty() || t.size() > 16 || t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    errno = 0;
    out = std::strtoull(t.c_str(), nullptr, 16);
    return errno == 0;
}

// Used for messages only. An element without a Name attribute is shown by its tag.
std::string nameOf(ArvDomNode* node) {
    if (ARV_IS_DOM_ELEMENT(node)) {
        const char* name = arv_dom_element_get_attribute(ARV_DOM_ELEMENT(node), "Name");
        if (name && *name) return name;
    }
    const char* tag = arv_dom_node_get_node_name(node);
    return tag ? tag : "?";
}

// The dependencies that make a node's value: what its pValue, pAddress,
// pVariable, pIndex, pLength... point to. A range, an access condition, a
// category, a selection or an invalidator is evaluated on its own, never
// while another value is, so cycles through them (a window offset bounded
// by the width and the width by the offset) are no loop.
bool makesValue(ArvGcPropertyNodeType type) {
    switch (type) {
        case ARV_GC_PROPERTY_NODE_TYPE_P_FEATURE:
        case ARV_GC_PROPERTY_NODE_TYPE_P_SELECTED:
        case ARV_GC_PROPERTY_NODE_TYPE_P_INVALIDATOR:
        case ARV_GC_PROPERTY_NODE_TYPE_P_MINIMUM:
        case ARV_GC_PROPERTY_NODE_TYPE_P_MAXIMUM:
        case ARV_GC_PROPERTY_NODE_TYPE_P_INCREMENT:
        case ARV_GC_PROPERTY_NODE_TYPE_P_IS_IMPLEMENTED:
        case ARV_GC_PROPERTY_NODE_TYPE_P_IS_AVAILABLE:
        case ARV_GC_PROPERTY_NODE_TYPE_P_IS_LOCKED: return false;
        // Relies on the order of Aravis's enumeration, where the pointer types come after
        // P_UNKNONW. A pointer type not listed above counts as a dependency, so a new one is
        // checked rather than skipped.
        default: return type > ARV_GC_PROPERTY_NODE_TYPE_P_UNKNONW;
    }
}

}  // namespace

DescriptionLocation locateDescription(const std::string& url, const std::string& cameraAddress) {
    // Cut to 200 characters, since the text is the camera's and ends up in every message below.
    const std::string shown = "\"" + url.substr(0, 200) + (url.size() > 200 ? "..." : "") + "\"";
    const size_t colon = url.find(':');
    if (colon == std::string::npos) unusable(cameraAddress, "its description URL " + shown + " names no scheme");
    const std::string scheme = url.substr(0, colon);
    if (strcasecmp(scheme.c_str(), "local") != 0)
        unusable(cameraAddress, "its description URL " + shown +
                                    " is not in the camera's own memory (\"Local:\"), the only place the kit "
                                    "reads a description from");
    std::string rest = url.substr(colon + 1);
    // Without a '?' find gives npos, and substr then keeps the whole text.
    rest = rest.substr(0, rest.find('?'));
    while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    const size_t first = rest.find(';');
    const size_t second = first == std::string::npos ? first : rest.find(';', first + 1);
    DescriptionLocation where;
    // The test of second comes first because the substr calls after it need both separators.
    // "Local:cam.zip;10000;2A00" gives the name cam.zip, address 0x10000 and size 10752; an empty
    // name or a third ';' is refused.
    if (second == std::string::npos || !parseHex(rest.substr(first + 1, second - first - 1), where.address) ||
        !parseHex(rest.substr(second + 1), where.size) || first == 0)
        unusable(cameraAddress, "its description URL " + shown + " is not \"Local:NAME;ADDRESS;SIZE\"");
    where.name = rest.substr(0, first);
    if (where.size == 0) unusable(cameraAddress, "its description URL " + shown + " declares an empty description");
    if (where.size > kMaxDescriptionBytes)
        unusable(cameraAddress, "its description URL " + shown + " declares " + std::to_string(where.size) +
                                    " bytes, more than the " + std::to_string(kMaxDescriptionBytes >> 20) +
                                    " MiB the kit reads");
    if (where.address + where.size > (uint64_t{1} << 32))
        unusable(cameraAddress, "its description URL " + shown + " places it beyond the 32-bit address space");
    return where;
}

void checkNodeGraph(ArvGc* genicam, const std::string& cameraAddress) {
    ArvDomElement* root = genicam ? arv_dom_document_get_document_element(ARV_DOM_DOCUMENT(genicam)) : nullptr;
    const char* tag = root ? arv_dom_element_get_tag_name(root) : nullptr;
    if (!tag || std::string(tag) != "RegisterDescription")
        unusable(cameraAddress, "it is not a GenICam description (no RegisterDescription element)");

    // Every element once, without recursion: the element tree itself may be
    // as deep as the XML parser allows.
    std::unordered_map<ArvDomNode*, std::vector<ArvDomNode*>> edges;
    std::vector<ArvDomNode*> pending{ARV_DOM_NODE(root)};
    size_t features = 0;
    while (!pending.empty()) {
        ArvDomNode* node = pending.back();
        pending.pop_back();
        for (ArvDomNode* child = arv_dom_node_get_first_child(node); child;
             child = arv_dom_node_get_next_sibling(child)) {
            if (!ARV_IS_DOM_ELEMENT(child)) continue;
            pending.push_back(child);
            if (ARV_IS_GC_FEATURE_NODE(child)) ++features;
            if (ARV_IS_GC_PROPERTY_NODE(child)) {
                ArvGcPropertyNode* property = ARV_GC_PROPERTY_NODE(child);
                if (!makesValue(arv_gc_property_node_get_node_type(property))) continue;
                ArvGcNode* linked = arv_gc_property_node_get_linked_node(property);
                // A property belongs to the element that holds it, so the link starts at that
                // element, not at the property.
                if (linked) edges[node].push_back(ARV_DOM_NODE(linked));
            }
        }
    }
    if (features == 0)
        unusable(cameraAddress, "it holds no features (the XML is malformed, or beyond what the parser accepts)");

    // Depth first from every node, without recursion: a node on the path
    // met again is a cycle, and each node's depth is 1 + its deepest
    // dependency's.
    enum : char { Unvisited = 0, OnPath, Done };
    std::unordered_map<ArvDomNode*, char> state;
    std::unordered_map<ArvDomNode*, int> depth;
    for (const auto& start : edges) {
        if (state[start.first] != Unvisited) continue;
        std::vector<std::pair<ArvDomNode*, size_t>> path{{start.first, 0}};
        state[start.first] = OnPath;
        while (!path.empty()) {
            ArvDomNode* node = path.back().first;
            // Looked up with find because the outer loop iterates over edges: operator[] would
            // insert a missing node and could invalidate that iteration.
            const auto found = edges.find(node);
            const std::vector<ArvDomNode*>* next = found == edges.end() ? nullptr : &found->second;
            size_t& at = path.back().second;
            if (next && at < next->size()) {
                // at refers into path, so it is advanced before emplace_back below, which may move
                // the elements.
                ArvDomNode* child = (*next)[at++];
                const char s = state[child];
                if (s == OnPath)
                    unusable(cameraAddress, "its nodes \"" + nameOf(node) + "\" and \"" + nameOf(child) +
                                                "\" depend on each other in a cycle");
                if (s == Unvisited) {
                    state[child] = OnPath;
                    path.emplace_back(child, 0);
                    if (path.size() > static_cast<size_t>(kMaxNodeDepth))
                        unusable(cameraAddress, "node \"" + nameOf(path.front().first) +
                                                    "\" depends on a chain of more than " +
                                                    std::to_string(kMaxNodeDepth) + " nodes");
                }
                continue;
            }
            int deepest = 0;
            if (next)
                for (ArvDomNode* child : *next) deepest = std::max(deepest, depth[child]);
            depth[node] = deepest + 1;
            // The check on path.size() sees only nodes on the present path. One of 200 nodes that
            // meets a finished node of depth 100 stays under the limit there, yet its start would
            // have depth 300; this check catches it on the way back.
            if (depth[node] > kMaxNodeDepth)
                unusable(cameraAddress, "node \"" + nameOf(node) + "\" depends on a chain of more than " +
                                            std::to_string(kMaxNodeDepth) + " nodes");
            state[node] = Done;
            path.pop_back();
        }
    }
}

}  // namespace acquire::gige
