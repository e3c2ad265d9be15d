// Lines of the system's lock table (/proc/locks), as the wiping tool reads
// them: the reader agrees with a plain reference over any text (lines parted
// by line feeds, words by blanks and tabs; a line lists a lock held on the
// file when its first word is a decimal number and ":", its second FLOCK,
// POSIX or OFDLCK, and its first later word holding a colon is
// "<hex major>:<hex minor>:<decimal inode>" naming the file, each number
// within 64 bits), and a line the system writes for a lock held on the file
// is found after any text, one for a lock waited for is not. The first
// bytes choose the file: major, minor, and the inode's bytes.
#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include "fuzz_util.h"
#include "locktable.h"

namespace {

std::vector<std::string> Split(const std::string& text, const std::string& seps) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (seps.find(c) == std::string::npos) {
      part += c;
    } else {
      parts.push_back(part);
      part.clear();
    }
  }
  parts.push_back(part);
  return parts;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  for (const std::string& w : Split(line, " \t"))
    if (!w.empty()) words.push_back(w);
  return words;
}

// The number text holds in base, when it is all digits of that base and
// within 64 bits.
bool Number(const std::string& text, unsigned base, unsigned long long* value) {
  if (text.empty()) return false;
  unsigned __int128 n = 0;
  for (char c : text) {
    const std::string digits = base == 16 ? "0123456789abcdef" : "0123456789";
    const size_t d = digits.find(c);
    if (d == std::string::npos) return false;
    n = n * base + d;
    if (n > ~0ULL) return false;
  }
  *value = static_cast<unsigned long long>(n);
  return true;
}

bool ReferenceLine(const std::string& line, const Kelu::FileId& id) {
  const std::vector<std::string> words = Words(line);
  unsigned long long n = 0;
  if (words.size() < 2 || words[0].back() != ':' ||
      !Number(words[0].substr(0, words[0].size() - 1), 10, &n)) {
    return false;
  }
  if (words[1] != "FLOCK" && words[1] != "POSIX" && words[1] != "OFDLCK") return false;
  for (size_t i = 2; i < words.size(); ++i) {
    if (words[i].find(':') == std::string::npos) continue;
    const std::vector<std::string> parts = Split(words[i], ":");
    unsigned long long major = 0, minor = 0, ino = 0;
    return parts.size() == 3 && Number(parts[0], 16, &major) && Number(parts[1], 16, &minor) &&
           Number(parts[2], 10, &ino) && major == gnu_dev_major(id.dev) &&
           minor == gnu_dev_minor(id.dev) && ino == static_cast<unsigned long long>(id.ino);
  }
  return false;
}

bool Reference(const std::string& text, const Kelu::FileId& id) {
  for (const std::string& line : Split(text, "\n"))
    if (ReferenceLine(line, id)) return true;
  return false;
}

bool Lists(const std::string& text, const Kelu::FileId& id) {
  const kelu_fuzz::Exact<char> exact(text);
  return Kelu::LockTableLists(exact.data(), text.size(), id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelu_fuzz::Input in(data, size);
  const unsigned major = in.Byte();
  const unsigned minor = in.Byte() | (in.Byte() << 8);
  unsigned long long ino = 0;
  for (int i = 0; i < 8; ++i) ino = ino << 8 | in.Byte();
  const Kelu::FileId id{makedev(major, minor), static_cast<ino_t>(ino)};
  const std::string text = in.Rest();
  KELU_FUZZ_CHECK(Lists(text, id) == Reference(text, id));
  char file[64];
  snprintf(file, sizeof(file), "%02x:%02x:%llu", major, minor, ino);
  const std::string waited = "1: -> FLOCK  ADVISORY  WRITE 7 " + std::string(file) + " 0 EOF\n";
  KELU_FUZZ_CHECK(Lists(waited, id) == false);
  const std::string held = "\n2: POSIX  ADVISORY  WRITE 7 " + std::string(file) + " 0 EOF\n";
  KELU_FUZZ_CHECK(Lists(text + held, id));
  return 0;
}
