// The C++ names that the library exports beside its C interface.
#ifndef VM3DCAM_EXPORT_HPP
#define VM3DCAM_EXPORT_HPP

#define VM3DCAM_CXX_API __attribute__((visibility("default")))

#endif
