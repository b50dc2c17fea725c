// Descriptions that attack the kit's reading of a camera's description.
#include <zlib.h>

#include <cstdint>
#include <string>

#include "hostile_gv.hpp"

namespace hostile {

namespace {

// Builds camera descriptions that strain a reader in different ways: nodes that refer to each
// other in a circle or a long chain, entities that multiply, deep nesting and sheer size, plus a
// ZIP archive to wrap a description in. The circular, chained and padded ones start from the test
// camera's own XML, so the rest of the camera stays as usual; the other two are written from this
// header. The functions share no state and return their result as a string.
const char* const kHeader =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<RegisterDescription ModelName=\"RX73\" VendorName=\"Test\" StandardNameSpace=\"None\" "
    "SchemaMajorVersion=\"1\" SchemaMinorVersion=\"0\" SchemaSubMinorVersion=\"1\" MajorVersion=\"1\" "
    "MinorVersion=\"0\" SubMinorVersion=\"0\" ToolTip=\"t\" ProductGuid=\"0\" VersionGuid=\"0\" "
    "xmlns=\"http://www.genicam.org/GenApi/Version_1_0\">\n";

// A node whose formula hands on the value of the node it reads, so that knives can be linked one
// behind the other.
std::string knife(const std::string& name, const std::string& reads) {
    return "<IntSwissKnife Name=\"" + name + "\">\n    <pVariable Name=\"V\">" + reads +
           "</pVariable>\n    <Formula>V</Formula>\n  </IntSwissKnife>\n  ";
}

// The test camera's description with the node behind Window.W's maximum
// replaced by `nodes`, whose first is named WindowWMax.
std::string replacingWidthMaximum(gvcam::Model model, const std::string& nodes) {
    std::string xml = gvcam::genicamXml(model);
    const std::string start = "<IntSwissKnife Name=\"WindowWMax\">";
    const std::string end = "</IntSwissKnife>\n";
    const size_t at = xml.find(start);
    // When the start is missing, a search from npos finds nothing either, and the XML goes back
    // unchanged.
    const size_t stop = xml.find(end, at);
    if (at == std::string::npos || stop == std::string::npos) return xml;
    return xml.replace(at, stop + end.size() - at, nodes);
}

// Low byte first, as ZIP wants it: 0x04034b50 comes out as 50 4b 03 04.
void put16(std::string& out, uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}
void put32(std::string& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v & 0xFFFF));
    put16(out, static_cast<uint16_t>(v >> 16));
}

}  // namespace

std::string cyclicDescription(gvcam::Model model) {
    return replacingWidthMaximum(model, knife("WindowWMax", "LoopBack") + knife("LoopBack", "WindowWMax"));
}

std::string chainedDescription(gvcam::Model model, int links) {
    // With links = 3 the maximum reads Chain0, Chain1, Chain2 and then SensorWidth. WindowWMax
    // refers to Chain0 in any case, so links has to be at least 1.
    std::string nodes = knife("WindowWMax", "Chain0");
    for (int i = 0; i < links; ++i)
        nodes += knife("Chain" + std::to_string(i), i + 1 < links ? "Chain" + std::to_string(i + 1) : "SensorWidth");
    return replacingWidthMaximum(model, nodes);
}

std::string entityExpansionDescription(int levels) {
    std::string doctype = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE RegisterDescription [\n"
                          "  <!ENTITY e0 \"lollollollollollollollollollol\">\n";
    // Each level names the one below ten times, so the last entity expands to 10^(levels - 1)
    // copies of e0: 100 for three levels.
    for (int i = 1; i < levels; ++i) {
        std::string ten;
        for (int k = 0; k < 10; ++k) ten += "&e" + std::to_string(i - 1) + ";";
        doctype += "  <!ENTITY e" + std::to_string(i) + " \"" + ten + "\">\n";
    }
    doctype += "]>\n";
    // The XML declaration may stand only once, ahead of the DOCTYPE, so the header's own is cut
    // off.
    std::string body = kHeader;
    body = body.substr(body.find("<RegisterDescription"));
    return doctype + body + "  <Integer Name=\"Bomb\"><ToolTip>&e" + std::to_string(levels - 1) +
           ";</ToolTip><Value>1</Value></Integer>\n</RegisterDescription>\n";
}

std::string deeplyNestedDescription(int depth) {
    std::string xml = kHeader;
    xml.reserve(xml.size() + static_cast<size_t>(depth) * 8 + 32);
    for (int i = 0; i < depth; ++i) xml += "<a>";
    for (int i = 0; i < depth; ++i) xml += "</a>";
    return xml + "\n</RegisterDescription>\n";
}

std::string paddedDescription(gvcam::Model model, size_t bytes) {
    std::string xml = gvcam::genicamXml(model);
    const size_t at = xml.rfind("</RegisterDescription>");
    if (bytes <= xml.size() + 8) return xml;
    // The 7 are the comment's delimiters, which makes the result exactly `bytes` long: 1000 bytes
    // padded to 1500 take 493 x's.
    const std::string comment = "<!--" + std::string(bytes - xml.size() - 7, 'x') + "-->";
    return xml.insert(at, comment);
}

std::string zipArchive(const std::string& name, const std::string& content) {
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
    const uint32_t size = static_cast<uint32_t>(content.size());
    // The run of fields that the local header and the central directory entry have in common. Both
    // sizes are equal because the content is stored uncompressed.
    auto common = [&](std::string& out) {
        put16(out, 20);  // version needed
        put16(out, 0);   // flags
        put16(out, 0);   // stored
        put16(out, 0);   // time
        put16(out, 0);   // date
        put32(out, crc);
        put32(out, size);
        put32(out, size);
        put16(out, static_cast<uint16_t>(name.size()));
        put16(out, 0);  // extra
    };
    std::string zip;
    put32(zip, 0x04034b50);
    common(zip);
    zip += name + content;
    // Offset and size of the directory come from the archive's length so far, so the parts must be
    // appended in this order.
    const uint32_t directory = static_cast<uint32_t>(zip.size());
    put32(zip, 0x02014b50);
    put16(zip, 20);  // version made by
    common(zip);
    put16(zip, 0);  // comment
    put16(zip, 0);  // disk
    put16(zip, 0);  // internal attributes
    put32(zip, 0);  // external attributes
    put32(zip, 0);  // local header offset
    zip += name;
    const uint32_t directorySize = static_cast<uint32_t>(zip.size()) - directory;
    put32(zip, 0x06054b50);
    put16(zip, 0);
    put16(zip, 0);
    // Entries on this disk, then entries in total.
    put16(zip, 1);
    put16(zip, 1);
    put32(zip, directorySize);
    put32(zip, directory);
    put16(zip, 0);
    return zip;
}

}  // namespace hostile
