// Mount-table lines: the parser agrees with a plain reference over any text
// (runs of blanks and tabs are one separator, lines are trimmed, lines of
// fewer than two fields are skipped, the mount point is in directory form);
// the first byte chooses the mount-point field (1 for table files, 2 for the
// "mount" command's output).
#include <string>
#include <vector>

#include "dir/dir.h"
#include "fuzz_util.h"

namespace {

bool Space(char c) {
  return c == '\0' || c == '\t' || c == '\n' || c == '\v' || c == '\r' || c == ' ';
}

std::string DirForm(std::string p) {
  for (char& c : p)
    if (c == '\\') c = '/';
  while (p.size() > 1 && p[p.size() - 1] == '/' && p[p.size() - 2] == '/') p.erase(p.size() - 1);
  if (!p.empty() && p[p.size() - 1] != '/') p += '/';
  return p;
}

std::vector<std::pair<std::string, std::string>> Reference(const std::string& text, size_t field) {
  std::string normal;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ' || text[i] == '\t') {
      normal += ' ';
      while (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) ++i;
    } else {
      normal += text[i];
    }
  }
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= normal.size()) {
    size_t end = normal.find('\n', start);
    if (end == std::string::npos) end = normal.size();
    std::string line = normal.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && Space(line[line.size() - 1])) line.erase(line.size() - 1);
    while (!line.empty() && Space(line[0])) line.erase(0, 1);
    if (line.empty()) continue;
    std::vector<std::string> fields;
    size_t from = 0;
    for (;;) {
      const size_t blank = line.find(' ', from);
      fields.push_back(line.substr(from, blank == std::string::npos ? std::string::npos : blank - from));
      if (blank == std::string::npos) break;
      from = blank + 1;
    }
    if (fields.size() < 2) continue;
    out.emplace_back(field < fields.size() ? DirForm(fields[field]) : std::string(), fields[0]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelu_fuzz::Input in(data, size);
  const std::string choice = in.Until('\x01');
  const size_t field = !choice.empty() && (choice[0] & 1) ? 2 : 1;
  const std::string text = in.Rest();
  std::vector<Kelu::MOUNT_ENTRY> entries;
  const uint32_t n = Kelu::CDir::__ParseMountTable(entries, Kelu::stringEx(text.data(), text.size()), field);
  const auto expected = Reference(text, field);
  KELU_FUZZ_CHECK(n == entries.size() && n == expected.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    KELU_FUZZ_CHECK(kelu_fuzz::Str(entries[i].mountPoint) == expected[i].first);
    KELU_FUZZ_CHECK(kelu_fuzz::Str(entries[i].device) == expected[i].second);
    KELU_FUZZ_CHECK(entries[i].reserved.empty());
  }
  return 0;
}
