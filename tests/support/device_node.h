// A device of the tests' own: a character device node like /dev/zero (it
// reads endless zero bytes), made inside a test's folder, so that a fault
// that renames or replaces what a link points at can only ever touch this
// node, never the system's /dev. Needs the right to make device nodes
// (root, as the tests and CI run).
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

namespace test_device {

// Makes the node at `path`; false when the system does not allow it.
inline bool make_zero(const std::string& path) { return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0; }

}  // namespace test_device
