#include "platform/staticstorage.h"

#include <link.h>
#include <stdint.h>

#include "platform/forkfence.h"

namespace Kelu {

namespace {

struct Search {
  uintptr_t address;
  bool found;
};

int SearchModule(struct dl_phdr_info* info, size_t, void* data) {
  Search* search = static_cast<Search*>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) == 0) continue;
    const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (search->address >= start && search->address - start < segment.p_memsz) {
      search->found = true;
      return 1;
    }
  }
  return 0;
}

}  // namespace

bool InStaticStorage(const void* address) KL_NOTHROW {
  Search search = {reinterpret_cast<uintptr_t>(address), false};
  // The walk holds the loader's lock, which a child's walk or load takes:
  // inside the fork fence.
  CForkFenceGuard fence;
  dl_iterate_phdr(SearchModule, &search);
  return search.found;
}

}  // namespace Kelu
