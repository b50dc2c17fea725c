// JSON for the page as text. Its strings may hold bytes from outside (a
// camera's string features, file names, messages quoting them) that are not
// UTF-8; those become U+FFFD instead of failing the whole message, and the
// page still gets valid UTF-8, which a WebSocket text frame must be.
#ifndef VM3D_VIEW_JSON_TEXT_HPP
#define VM3D_VIEW_JSON_TEXT_HPP

#include <nlohmann/json.hpp>
#include <string>

namespace vm3d::view {

inline std::string jsonText(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vm3d::view

#endif
