// Kelu: the general-purpose library behind kestrum. Including this header
// brings in every public header of the library. Thread-safety: each header
// states the contract of what it declares.
#ifndef KELU_KELU_H_
#define KELU_KELU_H_

// string
#include "string/ascii_case.h"
#include "string/buffer.h"
#include "string/bytex.h"
#include "string/errmsg.h"
#include "string/klexp.h"
#include "string/numbers.h"
#include "string/rangelist.h"
#include "string/sharedhandle.h"
#include "string/stream.h"
#include "string/stringex.h"
#include "string/strmatchcmd.h"
#include "string/throws.h"
#include "string/unicode.h"
#include "string/wformat.h"

// platform
#include "platform/ctype_case.h"
#include "platform/errhnd.h"
#include "platform/loghook.h"
#include "platform/platforminfo.h"
#include "platform/platformreport.h"
#include "platform/posix_platform.h"
#include "platform/procfs.h"
#include "platform/procident.h"
#include "platform/procinit.h"
#include "platform/procmaps.h"
#include "platform/threading.h"
#include "platform/tickcount.h"

// time
#include "time/posix_time.h"
#include "time/time.h"

// sync
#include "sync/event.h"
#include "sync/fastlock.h"
#include "sync/mutex.h"
#include "sync/posix_named.h"
#include "sync/posix_sync.h"
#include "sync/procevent.h"
#include "sync/procmutex.h"
#include "sync/procsem.h"
#include "sync/rwlock.h"
#include "sync/sem.h"
#include "sync/shmem.h"

// thread
#include "thread/cpumask.h"
#include "thread/posix_thread.h"
#include "thread/thread.h"
#include "thread/threadutil.h"
#include "thread/tlsslot.h"

// TextConv
#include "TextConv/convfuncs.h"
#include "TextConv/dllloader.h"
#include "TextConv/libiconv.h"
#include "TextConv/libicu.h"
#include "TextConv/posix_textconv.h"
#include "TextConv/sysconv.h"
#include "TextConv/textconv.h"

// file
#include "file/cfile.h"
#include "file/mapping.h"
#include "file/pipe.h"
#include "file/posix_file.h"
#include "file/sysfile.h"

// log
#include "log/defaultlog.h"
#include "log/log.h"
#include "log/logger.h"
#include "log/modulelog.h"
#include "log/periodfile.h"

// dir
#include "dir/dir.h"
#include "dir/dircookie.h"
#include "dir/posix_dir.h"

// misc
#include "misc/envvar.h"
#include "misc/sysutil.h"

// process
#include "process/child.h"
#include "process/exittbl.h"
#include "process/posix_process.h"
#include "process/process.h"
#include "process/procread.h"
#include "process/progpath.h"

// cmdline
#include "cmdline/cmdline.h"

// crypto
#include "crypto/randomgen.h"
#include "crypto/randompool.h"

// data
#include "data/buffered.h"
#include "data/byteio.h"
#include "data/dataobject.h"
#include "data/genericobj.h"
#include "data/memobj.h"

// isxf
#include "isxf/isxfbasic.h"
#include "isxf/isxfreader.h"
#include "isxf/isxfwriter.h"

// registry
#include "registry/registry.h"
#include "registry/regimage.h"
#include "registry/rowcodec.h"

// envMgr
#include "envMgr/envmgr.h"

// regex
#include "regex/regex.h"
#include "regex/strregex.h"

#endif  // KELU_KELU_H_
