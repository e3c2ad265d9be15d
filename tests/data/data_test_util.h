// Helpers shared by the data tests: files opened in a scratch directory, and
// a record of the read and write calls the file component makes, taken
// through its table of system calls.
#ifndef KELU_TESTS_DATA_DATA_TEST_UTIL_H_
#define KELU_TESTS_DATA_DATA_TEST_UTIL_H_

#include <errno.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/seam.h"
#include "common/text.h"
#include "file/file_test_util.h"
#include "file/posix_file.h"
#include "file/sysfile.h"

namespace kelu_test {

// Opens path for reading and writing, created and emptied.
inline Kelu::CSysFile OpenScratch(const std::string& path) {
  Kelu::CSysFile file;
  file.Open(S(path), Kelu::FILE_ACCESS_READWRITE, Kelu::FILE_CREATE_ALWAYS, Kelu::FILE_SHARE_NONE,
            0600, 0);
  return file;
}

// Counts read(2) and write(2) calls with their lengths while alive. A write
// limit above 0 makes every write take at most that many bytes; failWrites
// makes writes fail with EIO after that many calls succeeded (-1: never).
class IoRecorder {
 public:
  IoRecorder()
      : read_(Kelu::GetFilePosixCalls().read, &Read),
        write_(Kelu::GetFilePosixCalls().write, &Write) {
    Current() = this;
  }
  ~IoRecorder() { Current() = nullptr; }

  std::vector<size_t> reads;
  std::vector<size_t> writes;  // lengths asked
  size_t writeLimit = 0;
  int failWrites = -1;

 private:
  static IoRecorder*& Current() {
    static IoRecorder* current = nullptr;
    return current;
  }
  static ssize_t Read(int fd, void* buffer, size_t length) {
    Current()->reads.push_back(length);
    return ::read(fd, buffer, length);
  }
  static ssize_t Write(int fd, const void* buffer, size_t length) {
    IoRecorder* r = Current();
    r->writes.push_back(length);
    if (r->failWrites >= 0 && static_cast<int>(r->writes.size()) > r->failWrites) {
      errno = EIO;
      return -1;
    }
    if (r->writeLimit != 0 && length > r->writeLimit) length = r->writeLimit;
    return ::write(fd, buffer, length);
  }

  ScopedSeam<ssize_t (*)(int, void*, size_t)> read_;
  ScopedSeam<ssize_t (*)(int, const void*, size_t)> write_;
};

}  // namespace kelu_test

#endif  // KELU_TESTS_DATA_DATA_TEST_UTIL_H_
