// The file component's links to services of other components: text
// conversion of paths, path resolution and the one debug record. Each is called from here only, so the component has one place
// where it meets them.
#ifndef KELU_FILE_INTERNAL_LINKS_H_
#define KELU_FILE_INTERNAL_LINKS_H_

#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {
namespace file_internal {

// A narrow path in the system encoding (the library's narrow text is already
// in it: the bytes stay the same); the result owns its text.
stringEx NarrowToSys(const stringEx& path) KL_NOTHROW;
// A wide path holding a NUL as a message shows it: each part between the NULs
// escaped (WStrToEscapedStr), the NULs written "\0".
stringEx WideNulShown(const wstringEx& path) KL_NOTHROW;
// A wide path in the system encoding, only when that form is exact
// (ConvWStrToSysStrExact): false, with reason saying why, otherwise.
bool WideToSys(const wstringEx& path, stringEx& sysPath, stringEx& reason) KL_NOTHROW;
// A wide path that has no exact system form, as a message shows it
// (printable ASCII).
stringEx WideShown(const wstringEx& path) KL_NOTHROW;

// Makes path absolute and normal in place. Throws dirExp (an empty path among
// its failures).
void ResolvePath(stringEx& path) KL_THROWS(dirExp);

// The Debug record that an open without direct I/O leaves under "util.sysfile".
void LogOpenedWithoutDirectIo(const stringEx& path) KL_NOTHROW;

}  // namespace file_internal
}  // namespace Kelu

#endif  // KELU_FILE_INTERNAL_LINKS_H_
