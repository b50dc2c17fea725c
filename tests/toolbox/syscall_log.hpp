// The toolbox's calls that make files durable and put them in place, seen
// from inside the test program: it defines fsync, renameat and umask itself
// (the toolbox is linked in statically, so its calls land here), notes each
// call while logging is on, and can make a chosen rename fail.
#ifndef VM3D_TESTS_TOOLBOX_SYSCALL_LOG_HPP
#define VM3D_TESTS_TOOLBOX_SYSCALL_LOG_HPP

#include <string>
#include <vector>

namespace syscall_log {

// Starts a fresh log: "fsync NAME" (the file's or folder's last path
// component), "rename FROM TO" (names as given), "umask".
void start();
std::vector<std::string> stop();
// The next `skip` renames succeed, the one after fails with `error`.
void failRename(int skip, int error);
// The same, but the process ends there at once (_exit), as if killed.
void exitAtRename(int skip);

}  // namespace syscall_log

#endif
