// The environment manager: a program's own named variables, held in a
// configuration store on top of the process environment, the expansion of
// references to them in text, and one temporary directory under which
// temporary directories and files are made. One manager may be installed
// process-wide (EnvMgrSetManager); the EnvMgr... functions use it, and work
// with fallback results when none is installed.
//
// Expansion (CEnvMgr::ExpandVars, EnvMgrExpandVars): a reference is the open
// marker, a name and the close marker; it is replaced by the stored variable
// of that name (names compare without regard to case) or else by the process
// environment's variable; replaced values are scanned again in a next pass,
// up to 64 passes. Then the text goes through ExpandEnvVars ("$NAME",
// "${NAME}", "$$"), and last a doubled marker character becomes one. A lone
// marker character at the very end is removed. An open marker that begins
// with its first character twice ("{{", "<<") is taken at the end of a run of
// that character followed by a close marker, the characters before it being
// escapes: "{{{{A}}" is "{" and A's value; such a reference found nowhere
// keeps its markers, and a doubled character where no reference begins
// becomes one ("a {{ b" gives "a { b"). A text of any ordinary size expands
// fully; an expansion that would grow the text by more than
// ENV_EXPAND_MAX_GROWTH characters, over all its passes (values whose
// expansion keeps growing), throws regExp 22 (RegExpandBoundExp) and leaves
// the text as given. Each pass, the final doubled markers included, takes
// time in proportion to its text.
//
//   CSharedHandle<CEnvMgr> mgr(new CEnvMgr("%", "%"));
//   mgr->SetVar("ROOT", "/srv");
//   EnvMgrSetManager(mgr);
//   stringEx path("%ROOT%/data/$USER");
//   EnvMgrExpandVars(path);               // "/srv/data/alice"
//
// Failures pass out unchanged: regExp from the store, dirExp from the
// directory services, sysfileExp from opening a file, syncExp from the locks,
// std::bad_alloc.
//
// Thread-safety: a manager may be used from several threads; its variables
// are serialised by the store, its temporary directory by its own lock. The
// EnvMgr... functions may be called from any thread, also while another
// thread installs or replaces the manager: an operation keeps the manager it
// started with alive until it ends. A fork waits for the threads that hold
// the slot's lock, the installed manager's or its store's, so a forked child
// may use the EnvMgr... functions whatever other threads were doing.
#ifndef KELU_ENVMGR_ENVMGR_H_
#define KELU_ENVMGR_ENVMGR_H_

#include <stdint.h>

#include <atomic>

#include "dir/dir.h"
#include "file/sysfile.h"
#include "misc/envvar.h"
#include "registry/registry.h"
#include "string/sharedhandle.h"
#include "string/stringex.h"
#include "string/strmatchcmd.h"
#include "string/throws.h"
#include "sync/fastlock.h"

namespace Kelu {

class CEnvMgr {
 public:
  // An empty set of variables and the reference markers. An empty marker
  // turns the marker references off (ExpandEnvVars still applies).
  CEnvMgr(const stringEx& openMarker, const stringEx& closeMarker);
  // The variables start as a deep copy of initial (its root key's values).
  CEnvMgr(CFakeRegistry& initial, const stringEx& openMarker, const stringEx& closeMarker);
  ~CEnvMgr();
  CEnvMgr(const CEnvMgr&) = delete;
  CEnvMgr& operator=(const CEnvMgr&) = delete;

  // Stores value as a plain text variable, replacing one of that name.
  void SetVar(const stringEx& name, const stringEx& value);
  // Removes the variable; a missing one is no error.
  void RemoveVar(const stringEx& name);
  // True once a variable was written or removed; never goes back.
  bool IsChanged() const KL_NOTHROW { return changed_.load(std::memory_order_acquire) != 0; }
  // The variables.
  CFakeRegistry& GetStore() KL_NOTHROW { return store_; }
  const stringEx& GetOpenMarker() const KL_NOTHROW { return open_; }
  const stringEx& GetCloseMarker() const KL_NOTHROW { return close_; }
  // The lock of the temporary directory, for the fork rules
  // (platform/forkrules.h).
  CFastLock& __GetLock() KL_NOTHROW { return lock_; }

  // The temporary directory, a full path ending in "/": on first need the
  // system's (CDir::GetSysTempDir), or "./tmp" made full when that fails.
  stringEx GetTempDir();
  // Sets the temporary directory: an empty path restores the default; any
  // other is expanded (ExpandVars), made full and given a final "/". With
  // remove, the directory is deleted with everything in it (the next
  // operation that needs it makes it again).
  void SetTempDir(const stringEx& path, bool remove);
  // The temporary directory is usually shared by all users, so what the
  // three calls below make there is the caller's alone, whatever the subpath
  // (an empty one included): directories are made with mode 0700 and files
  // with 0600 (less the umask).
  //
  // A new uniquely named directory below the temporary directory (and
  // subPath under it, made when missing); its path. Each level of subPath
  // is a directory private to the caller: one made here gets mode 0700, and
  // an existing one must be a real directory (not a link) of the caller's
  // effective user that no one else may write to, else dirExp 8 as a failed
  // CDir::MakeDir. A subPath holding a NUL is refused the same way before
  // any level is made. dirExp.
  stringEx GenTempSubDir(const stringEx& subPath);
  // A new uniquely named empty file there (subPath as above), created
  // exclusively; its path.
  stringEx GenTempFileName(const stringEx& subPath);
  // Closes file, makes a file as GenTempFileName and keeps it open in file
  // with access and options under an exclusive whole-file lock (the
  // descriptor of the exclusive creation); true.
  bool CreateTempFile(CSysFile& file, const stringEx& subPath, int access, int options);

  // Expands the references in text, in place.
  void ExpandVars(stringEx& text);
  // The same with growth in place of ENV_EXPAND_MAX_GROWTH: regExp 22 when
  // the text would grow by more than growth characters.
  void ExpandVars(stringEx& text, size_t growth);
  // The worker: pass number pass of the expansion of text with mgr's store
  // and the given markers and escape strings, within growth; callers start
  // with pass 0.
  static void __ExpandVars(stringEx& text, CEnvMgr* mgr, const stringEx& openMarker,
                           const stringEx& closeMarker, const stringEx& escReplacement,
                           const stringEx& escSequence, uint32_t pass,
                           size_t growth = ENV_EXPAND_MAX_GROWTH);

 private:
  // GetTempDir step 1: the default temporary directory.
  static stringEx DefaultTempDir();
  // A CDir on the temporary directory (made when missing) and subPath in it,
  // each level of subPath the caller's private directory.
  CDir OpenTempDir(const stringEx& subPath);

  CFakeRegistry store_;
  stringEx open_;
  stringEx close_;
  stringEx escReplacement_;
  stringEx escSequence_;
  std::atomic<int32_t> changed_{0};
  stringEx tempDir_;
  CFastLock lock_;
};

// The match command of one pass: a name found in the manager's store gives
// its text (not expanded), else a non-empty process environment variable.
class CEnvStrMatchCmd : public IStrMatchCmd<stringEx> {
 public:
  explicit CEnvStrMatchCmd(CEnvMgr* mgr) KL_NOTHROW : mgr_(mgr) {}
  // 1 with replacement set, or 0. regExp when a stored value is no text.
  int Match(const stringEx& name, stringEx& replacement) override;

  bool replaced = false;

 private:
  CEnvMgr* mgr_;
};

// The process-wide slot of the installed manager.
struct CEnvMgrHolder {
  CSharedHandle<CEnvMgr> Manager;
  CFastLock Lock;
};

// The holder, made on first use and destroyed at process exit.
CEnvMgrHolder* EnvMgrGetHolder();
// Installs mgr (an empty handle uninstalls); the previous one is released.
void EnvMgrSetManager(const CSharedHandle<CEnvMgr>& mgr);
// A copy of the installed handle; empty when none.
CSharedHandle<CEnvMgr> EnvMgrGetManager();
// The installed manager's IsChanged; false without one.
bool EnvMgrIsChanged();
// CEnvMgr::SetVar; nothing without a manager.
void EnvMgrSetVar(const stringEx& name, const stringEx& value);
// Writes the variable only when none of that name (any case) is stored;
// true when written. False without a manager.
bool EnvMgrAddVar(const stringEx& name, const stringEx& value);
// CEnvMgr::RemoveVar; nothing without a manager.
void EnvMgrRemoveVar(const stringEx& name);
// The stored variable (an expandable one expanded), or an empty string; the
// process environment is not consulted. Empty without a manager.
stringEx EnvMgrGetVar(const stringEx& name);
// CEnvMgr::GetTempDir; "./tmp/" without a manager.
stringEx EnvMgrGetTempDir();
// CEnvMgr::GenTempSubDir; empty without a manager.
stringEx EnvMgrGenTempSubDir(const stringEx& subPath);
// CEnvMgr::GenTempFileName; empty without a manager.
stringEx EnvMgrGenTempFileName(const stringEx& subPath);
// CEnvMgr::CreateTempFile; false (file untouched) without a manager.
bool EnvMgrCreateTempFile(CSysFile& file, const stringEx& subPath, int access, int options);
// Expands text in place with the installed manager, or with ExpandEnvVars
// alone when none is installed; either way an expansion that would grow the
// text by more than ENV_EXPAND_MAX_GROWTH characters throws regExp 22 and
// leaves it as given.
void EnvMgrExpandVars(stringEx& text);
// The same with growth in place of ENV_EXPAND_MAX_GROWTH.
void EnvMgrExpandVars(stringEx& text, size_t growth);

}  // namespace Kelu

#endif  // KELU_ENVMGR_ENVMGR_H_
