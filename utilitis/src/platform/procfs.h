// The process file system and the system-wide figures of the process
// component, on Linux. The component reads its process files in one layout:
// the paths and texts here put the host's files into that layout, so that its
// parsers stay the same everywhere.
//
//   - Paths: ProcPidPath(pid, PROC_EXE) is "<root>/<pid>/exe", the executable
//     link; ProcSelfPath names the calling process ("<root>/self/...").
//   - Memory map: AdaptProcMaps rewrites the lines of "<root>/<pid>/maps" into
//     the map layout "0x<start> 0x<end> 0x<offset> <dev> <inode> <rwx> <path>":
//     field 5 is the protection, the last field the backing file, "-" for a
//     region without one. A path that holds a blank would split wrongly at its
//     blank and is written as "-" too; a " (deleted)" suffix is dropped.
//   - Process status: SynthesizeProcStatus builds the one-line status
//     "<comm> <pid> <ppid> <pgid> <sid> <maj,min> - <start> <user> <system> -"
//     (times as "<seconds>,<microseconds>") from the stat file, the boot time
//     and the clock tick.
//   - System figures (ReadSysCpuTicks, ReadSysMemFigures) come from the "cpu"
//     line of "<root>/stat", sysinfo and "<root>/meminfo". They are
//     approximations of the figures the component reports: idle time counts
//     I/O wait, interrupt time counts soft interrupts, and the "virtual memory"
//     is physical memory plus swap.
//
// The root is "/proc" unless a test points GetProcFsConfig().root elsewhere
// (a directory without process files stands for a system without /proc).
//
// Thread-safety: every function may be called from any thread; the root is
// read without a lock and is changed only while no other thread uses it.
#ifndef KELU_PLATFORM_PROCFS_H_
#define KELU_PLATFORM_PROCFS_H_

#include <stddef.h>
#include <stdint.h>

#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

struct ProcFsConfig {
  // Mount point of the process file system, without a final "/".
  const char* root;
};

// The configuration the process component reads; tests swap root.
ProcFsConfig& GetProcFsConfig() KL_NOTHROW;

// The most that a whole-file read takes from a file whose reported size is
// not its content (a process file can be as long as it likes, and may never
// end): the largest buffer ReadProcFile grows to, and the most that
// CDir::ReadFile reads beyond a file's reported size.
constexpr size_t PROC_FILE_MAX_SIZE = size_t(1) << 27;

// Names of process files.
extern const char PROC_EXE[];      // executable link
extern const char PROC_MAP[];      // memory map (adapt with AdaptProcMaps)
extern const char PROC_STATUS[];   // labelled status lines (VmPeak:, VmSize:)
extern const char PROC_STAT[];     // one-line figures (SynthesizeProcStatus)
extern const char PROC_CMDLINE[];  // arguments, each followed by a NUL
extern const char PROC_PID_NS[];   // the PID namespace's file (procident.h)

// "<root>/<pid>/<name>" (a negative pid keeps its sign), "<root>/self/<name>"
// and "<root>/<name>". Throw std::bad_alloc.
stringEx ProcPidPath(int pid, const char* name);
stringEx ProcSelfPath(const char* name);
stringEx ProcRootPath(const char* name);

// "<root>/self/fd/<fd>" into out (of size bytes): the name that leads to what
// the descriptor holds, whatever its names hold by now (also a file held as
// a path alone, O_PATH, for the calls that take a name only). False where out
// is too small.
bool ProcSelfFdName(int fd, char* out, size_t size) KL_NOTHROW;

// Removes the " (deleted)" that the system puts after the target of a link to
// a file that was removed.
void StripDeletedSuffix(stringEx& target);

// The map layout of a maps text (see above), line for line; a final line feed
// is kept. Lines that do not fit the maps format are copied unchanged.
// Throws std::bad_alloc.
stringEx AdaptProcMaps(const stringEx& maps);

// The one-line status of the process whose stat text is given; bootTime is
// the system's boot time in seconds since 1970, clockTicks the ticks per
// second. False when the stat text does not have the fields. Throws
// std::bad_alloc.
bool SynthesizeProcStatus(const stringEx& stat, int64_t bootTime, long clockTicks, stringEx& out);

// The "btime" value of a "<root>/stat" text; false when it has none.
bool ParseBootTime(const stringEx& sysStat, int64_t& bootTime) KL_NOTHROW;

// Ticks per second of the process and CPU time figures (sysconf _SC_CLK_TCK;
// 100 when it does not answer).
long GetClockTicks() KL_NOTHROW;

// The system's cumulative CPU ticks in the order user, nice, system,
// interrupt, idle, and the microseconds of one tick. False when they cannot
// be read.
bool ReadSysCpuTicks(int64_t ticks[5], int64_t& tickMicros) KL_NOTHROW;

// System memory figures in bytes; -1 for one that cannot be read.
struct SYS_MEM_FIGURES {
  int64_t physical;       // installed physical memory
  int64_t activeReal;     // physical memory in active use
  int64_t virtualTotal;   // swap space (added to physical memory by the caller)
  int64_t virtualActive;  // swap space in use
};
void ReadSysMemFigures(SYS_MEM_FIGURES& figures) KL_NOTHROW;

// Reads a whole file of the process file system with plain reads until its
// end; false when it cannot be opened or read, or is larger than maxBytes.
bool ReadProcText(const char* path, stringEx& out, size_t maxBytes) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_PLATFORM_PROCFS_H_
