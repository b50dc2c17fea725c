// Exact run-time type check by type name, so that it holds when every library
// carries its own copy of the type information.
#ifndef TEV3D_COMMON_TYPENAME_HPP
#define TEV3D_COMMON_TYPENAME_HPP

#include <cstring>
#include <typeinfo>

namespace tev3d {

// True when p is not null and the dynamic type of *p is exactly T. Base must
// be a polymorphic base of T that every handle object of this kind derives from.
template <typename T, typename Base>
bool is_exactly(const Base* p) noexcept {
    if (!p) return false;
    const std::type_info& type = typeid(*p);
    // An object made by this library carries this library's own type
    // information: equal without comparing names, which is the common case.
    if (&type == &typeid(T)) return true;
    const char* have = type.name();
    const char* want = typeid(T).name();
    // Itanium ABI names may carry a leading '*' for local-only types.
    if (*have == '*') ++have;
    if (*want == '*') ++want;
    return std::strcmp(have, want) == 0;
}

}  // namespace tev3d

#endif
