// CFakeRegistry: the library's hierarchical configuration store. A store is a
// tree of keys; every key (a REG_NODE) holds typed values and subkeys, both
// named without regard to case (the first spelling stored is kept). Programs
// hold handles: all handles of one key share its node, which lives as long as
// its last handle. A node bound to a working file is saved to it when its last
// handle goes and something in it or below it changed. CFakeRegistry::DEFAULT
// is the process-wide default store; a default-constructed handle starts as a
// copy of it and gets a node of its own on its first change.
//
// Saving, and other processes: a save writes the whole tree of the key it
// is called on (the key's image, every subkey nested) in place of the file's
// content; it merges nothing. A change of a key hung into several stores
// (Insert) is written by the save of each of them, whichever saves first.
// When two processes (or two stores of one
// process) load one file, change it and save it, both are told they
// succeeded, and the last saver wins: what the other saved is gone. A caller
// that needs every change kept takes a lock of its own around load, change
// and save (a CProcMutex named after the file, say). A holder killed in the
// middle leaves the file whole (the old content or its new one), and the
// mutex goes to the next holder (told by TakeOwnerDied) once the dead
// process has closed the file, so its load finds it free (procmutex.h: where
// /proc cannot tell whether the dead holder's process is ending, the load
// may still meet its lock, "sharing mode conflict", for the moment that
// process takes to end: try the load again then). A save by name that
// fails (a load or save of the file under way elsewhere fails it at once,
// "sharing mode conflict"; a full disk; a quota) leaves the change pending:
// the node stays marked changed and bound to its working file as before. A
// pending change of a node with a working file is saved later by Flush, by
// Close(true), and by the destruction of the node's last handle, over
// whatever the file holds by then, another process's newer save included. To
// give it up, close the node's handles with Close(false) (the last one drops
// the change unsaved), or unbind the node first (SetWorkingFile with an empty
// name), and load the file again.
//
// The save on release belongs to the process that bound the node to its file
// (Open by name, SetWorkingFile, Save by name at offset 0): a forked child
// holds a copy of its parent's stores, pending changes included, and its
// releases (a handle going, DEFAULT and stores at namespace scope at its
// exit) never write that copy while that process lives (it may still save,
// or give its changes up with Close(false)), nor while a process forked
// between it and the child lives (a daemon's own children leave the saving
// to the daemon). Once all of them have ended (a daemon whose parents
// exited), the child's release saves as theirs would have, but only over the
// file as the child's copy last saw it (the same file, size and time of
// change), or over a save that holds exactly the state the child's copy
// began from (its parent's release at exit saving the change it had
// pending at the fork, a daemon's release before its heir's): both looked
// at under the file's lock. After any other save by any process (the parent
// changed the store after the fork and saved it) the child's release writes
// nothing and logs why (module "util.registry"). Where the child cannot tell
// whether they ended (no /proc and no process descriptor, another PID
// namespace without a descriptor, a /proc that hides them), it writes
// nothing. To tell, a process keeps a descriptor of itself (pidfd, closed on
// exec) from its first bind on, or from its first fork once a forebear
// bound a store, and its children inherit it; and a key's first change in
// a child of such a line first keeps the image its subtree had at the fork
// (compiled then, as a save compiles it). A child that wants its changes
// kept for sure saves them itself:
// Flush, Close(true) and Save write as anywhere, and a save by name binds
// the node to the file in the child from then on.
//
// A key with a working file of its own inside a tree (SetWorkingFile on a
// subkey) is saved when its last reference goes with the tree, whichever
// operation lets the tree go: Close, the destructor, assignment, Reset, a
// load, Clear, ClearSubkeys, Replace, Insert, RemoveSubkey. When that save
// fails, the operation throws its regExp once the whole tree is freed and
// the operation done (the first such failure; a failure of the operation's
// own, or a load's, goes instead; none while another exception propagates
// through a destructor).
//
// A release at exit whose save finds the file locked by another process (a
// load or save of it under way) writes nothing and logs why instead of
// throwing, which would end the process through the terminate handler, and
// the process ends with the status it gave exit(); any other failed save at
// exit still throws. Releases at exit are:
//  - DEFAULT's, and that of any handle of static storage;
//  - every release the thread that calls exit() runs inside it, whichever
//    thread that is and however it came there (main's return, a signal
//    handler): its thread_local objects' destructors (stores of thread
//    storage, and those such objects own), the program's exit functions,
//    the destructors of its statics, the environment manager's store;
//  - a release on any other thread (one an exit function waits for) once
//    exit() is seen.
// exit() is seen, for the releases on every thread from then on: as the
// thread_local objects of the process's initial thread (main's) go, which
// happens inside exit() alone (its pthread_exit() lets go of none), after
// those it made since the library's start-up; as those of another thread
// that bound a store go, after those it made since its first bind, told
// from the thread's end by the C library's own frames; by the exit function
// the process's first bind registered (the program's exit functions
// registered after it run before it); and by a release of the exiting
// thread's own that met the file locked, which finds exit() among its
// callers. None of this needs the program's symbols: a statically linked
// program keeps the status as any. The releases that run before exit() is
// seen otherwise (in the destructor of a thread_local object made after its
// thread's first bind or the start-up; on a thread that calls exit() and
// neither is the initial one nor bound a store, in the program's exit
// functions and statics' destructors registered after the process's first
// bind) find exit() among their callers through the callers' unwind
// information: where a frame of code built without it
// (-fno-asynchronous-unwind-tables -fno-unwind-tables) stands between the
// release and exit(), the process ends with 255; and so does a release on
// another thread that the exiting thread waits for before exit() is seen.
// A thread's end (the main thread's pthread_exit() too) is no exit, nor is
// a child forked during exit() by a thread other than the exiting one.
// quick_exit() is no exit here: the library registers nothing for it, and a
// release a program's quick-exit function runs throws as anywhere.
//
// Key paths name keys below a key: names separated by "\" (leading, doubled
// and trailing separators carry no meaning; no component names the key
// itself; at most REG_MAX_PATH_DEPTH components). Failures throw regExp (string/klexp.h); the code
// tells the case:
//   1 handle without node ("CFakeRegistry::<op> - invalid object")
//   2 index out of range or invalid argument   11 value missing or mistyped
//   3 bad tag or value type in an image        4 loading an image failed
//   5 saving failed                            13 information on a missing key
//   8 removing a key that is not empty without the recursive flag
//   19 subkey missing on a path, type of a missing value   21 circular walk
//   17 a text export failed                  18 a text import failed
//   22 an expansion that would grow a text past its bound (the text is kept)
//
// Thread-safety: every operation takes the handle's lock, then the node's
// lock (recursive CFastLock, spin count RegSpinCount), parent before subkey,
// so handles and nodes may be shared between threads. Two stores in one
// operation (comparison, merge, replacement) are locked as a pair that never
// waits for one while it holds the other, and a comparison or merge of
// subtrees lets each pair go before it goes down to the next, so neither
// two such operations nor one beside a walk of a tree can wait for each
// other for good. An enumeration cursor keeps no lock: hold exclusive access
// across a loop that other threads could disturb.
//
// Fork: a fork waits for the threads that hold a lock of any store when it
// begins (an operation under way, an exclusive access, one that holds a
// handle's lock while it waits for the node's), once each: from then until
// it is made, a thread that would take its first store lock, through any
// handle, waits for the fork to pass, and one the fork waited for does not
// get in again. So a child may use any key of DEFAULT, and any store,
// whatever other threads did with it. The end of an exclusive access takes
// no store lock afresh: a thread the fork waits for ends it without waiting
// for the fork (it may hold a lock of the program's that another thread the
// fork waits for needs), unless the access held its node's last reference
// (the handle was pointed elsewhere meanwhile), whose release comes to the
// fork's gate as any. A fork waits for no work on a file, which may take as
// long as its file system likes: not for a save's writing (which changes
// nothing in the store: the child finds DEFAULT free, and another key saved
// through a handle of its own held for good), nor for a
// load by name through a handle other than DEFAULT (the child finds that
// store held for good), nor for a thread that waits for such a key's lock
// holding no store lock but that of the handle it uses (the child finds that
// handle held for good too; DEFAULT's own it frees). A thread that forks
// while it holds a store's lock (inside an exclusive access, say) is not
// held up either: the child then finds DEFAULT's own handle and node as they
// stood, and other keys held by other threads held for good. A thread that
// holds an exclusive access and waits for a thread the fork keeps out holds
// the fork up until that thread is let in: at once where it waits for a lock
// of the library's that thread holds; where it waits for a lock or condition
// of the program's own, once none of the threads the fork waits for has let
// go for a tenth of a second (one thread a tenth, the longest kept out
// first, however often others come and go; one the fork waited for already
// only after two seconds). One that waits there for a thread that forks
// meanwhile (for a lock that thread holds) holds its fork up for good. A
// child's releases (a handle going, stores at namespace scope at its exit)
// never wait for a lock that a thread it does not have held: such a store is
// let go as it stands.
//
//   CFakeRegistry store;                        // the empty default store
//   store.GainSubkey("net\\proxy").WriteValue("port", uint32_t(8080));
//   uint32_t port;
//   store.ReadSubkeyValue("NET\\Proxy", "Port", port, uint32_t(80));  // 8080
#ifndef KELU_REGISTRY_REGISTRY_H_
#define KELU_REGISTRY_REGISTRY_H_

#include <stdint.h>
#include <string.h>

#include <exception>
#include <map>
#include <utility>
#include <vector>

#include "registry/regpool.h"
#include "string/ascii_case.h"
#include "string/bytex.h"
#include "string/klexp.h"
#include "string/sharedhandle.h"
#include "string/stringex.h"
#include "string/throws.h"
#include "sync/fastlock.h"
#include "time/time.h"

namespace Kelu {

class CForkLockSet;

// ---------------------------------------------------------------------------
// Value types, settings and value encodings
// ---------------------------------------------------------------------------

// The type of a stored value; the numbers are kept in store files. The data
// of each type is the same bytes on every host: what the raw accessors
// (WriteRawValue, ReadRawValue) hand over crosses hosts as it is.
enum RegValueType : int32_t {
  T_NONE = 0,        // no payload
  T_STRING = 1,      // text bytes (UTF-8, whatever the locale), no terminator
  T_EXP_STR = 2,     // as T_STRING; environment references expand on request
  T_BLOB = 3,        // any bytes
  T_DWORD = 4,       // 4 bytes, unsigned, little-endian
  T_QWORD = 5,       // 8 bytes, unsigned, little-endian
  T_STRING_SET = 6,  // the raw list form of RegMakeStringSet
  T_FLOAT8 = 7,      // 8 bytes, IEEE double, little-endian
  T_BOOL = 8,        // 1 byte: 0 false, anything else true
};

// The display name of a type ("dword", "string set", ...); "unknown" outside
// 0 to 8.
const char* RegValueTypeName(RegValueType type) KL_NOTHROW;

// Process-wide settings, given their values by the store's start-up before
// main: the spin count of every store lock (1400), the expansion mode of
// T_EXP_STR texts (0: ExpandEnvVars; 1: the environment manager's expansion,
// see RegExpandString; no operation of the store sets it) and the key
// separator "\" with which searches and exports join key names.
extern uint32_t RegSpinCount;
extern int32_t RegExpandMode;
extern const stringEx RegKeySeparator;

// The '~' escape tables of the INI form, rows {text, code} ended by a row of
// two empty strings, for stringEx::escape_by_table with '~' doubled first:
// value names (":", CR, LF), value texts (CR, LF), list items (CR, LF, "|").
extern const std::pair<stringEx, stringEx> RegIniNameEscapes[4];
extern const std::pair<stringEx, stringEx> RegIniValueEscapes[3];
extern const std::pair<stringEx, stringEx> RegIniItemEscapes[4];

// Splits a key path: on return path holds its first non-empty component and
// rest what follows that component's separator, trailing separators removed.
// False (both empty) when the path holds no component.
//   "\a\b" -> "a", "b";  "a\b\c\" -> "a", "b\c";  "\\\" -> false
bool RegSplitKeyPath(stringEx& path, stringEx& rest) KL_NOTHROW;

// Expands the references of an expandable text in place: with RegExpandMode 1
// by the installed expansion hook (the environment manager's), otherwise, or
// while no hook is installed, by ExpandEnvVars. Passes on whatever the
// expansion throws; an expansion that would grow the text by more than
// ENV_EXPAND_MAX_GROWTH characters (misc/envvar.h) throws regExp 22 and leaves
// it as given, in both modes. The reads call it after letting go of the
// store's locks.
void RegExpandString(stringEx& text);
// The failure of an expansion that would grow a text of length characters
// by more than growth: regExp 22, naming the operation where.
regExp RegExpandBoundExp(const char* where, size_t length, size_t growth);

// The expansion behind RegExpandMode 1. The environment manager sits above the
// store and installs its EnvMgrExpandVars here at start-up, so the mode works
// whenever the manager is linked in. hook is read with one atomic load; null
// removes it.
typedef void (*RegExpandHook)(stringEx& text);
void RegSetExpandHook(RegExpandHook hook) KL_NOTHROW;

// The raw T_STRING_SET form: a 32-bit count, then per item a 32-bit byte
// length and the bytes, little-endian; an empty list is no bytes at all.
byteEx RegMakeStringSet(const std::vector<stringEx>& items);
// Replaces items by the items of a raw form. Never reads past raw: a count or
// length that runs past the end ends the list at the last whole item.
void RegParseStringSet(const byteEx& raw, std::vector<stringEx>& items);
// True when raw is a complete raw form (no count or length running past its
// end, nothing left over).
bool RegIsStringSet(const byteEx& raw) KL_NOTHROW;

// Reads one '~'-escaped INI token of line from pos up to the first unescaped
// stop character; pos ends just past it (or at the end of the line). "~n" and
// "~r" give LF and CR, "~" and any other character that character.
void RegIniUnescape(stringEx& out, const stringEx& line, char stop, size_t& pos);

// One value: its type and its bytes, kept exactly as written. Up to eight
// bytes (the numbers, a flag) are kept in the value itself: Data is then a
// view of that storage, which copies of the value never share; longer data is
// a buffer shared copy-on-write. Read Data under the node's lock and hand it
// out through CopyTo().
struct REG_VALUE {
  int32_t Type;
  byteEx Data;

  REG_VALUE() KL_NOTHROW : Type(T_NONE) {}
  // data shared (copied when it is a view).
  REG_VALUE(int32_t type, const byteEx& data) : Type(type) { SetData(data); }
  REG_VALUE(const REG_VALUE& other) : Type(other.Type) { SetData(other.Data); }
  REG_VALUE& operator=(const REG_VALUE& other) {
    Type = other.Type;
    SetData(other.Data);
    return *this;
  }
  // Data := data, shared; a view is copied (into the value when it fits).
  void SetData(const byteEx& data);
  // Data := a copy of size bytes at bytes.
  void SetBytes(const void* bytes, size_t size);
  // out := Data as a buffer that may leave the node: shared, or a copy
  // (into out's own storage when it has room) of bytes kept in the value.
  void CopyTo(byteEx& out) const;

 private:
  unsigned char Inline[8];
};

// What GetKeyInfo and GetSubkeyInfo report about one key; lengths in bytes.
struct REG_KEY_INFO {
  uint32_t SubkeyCount;
  uint32_t MaxSubkeyNameLen;
  uint32_t ValueCount;
  uint32_t MaxValueNameLen;
  uint32_t MaxValueDataLen;
  CTime TimeStamp;
};

// The order of names in a key: bytes compared as signed characters with the
// ASCII letters lowered, then the shorter name first; two names are the same
// name when Compare gives 0. No other byte is folded, whatever the process
// locale, so a store built under one locale is found the same under another
// (and its image keeps the order written under the C and UTF-8 locales).
struct RegNameLess {
  static int Compare(const stringEx& a, const stringEx& b) KL_NOTHROW {
    return AsciiCompareNoCase(a, b);
  }
  bool operator()(const stringEx& a, const stringEx& b) const KL_NOTHROW {
    return Compare(a, b) < 0;
  }
};

struct REG_NODE;
struct REG_FILE_SEEN;
struct REG_ENUM_POS;
namespace reg_internal {
class CompiledKeys;
}
class CByteIO;
class CSysFile;
class TDataSink;
class TDataSource;
class CCsvWriter;
class CCsvParser;
class CJsonWriter;
class CJsonParser;

// ---------------------------------------------------------------------------
// The handle
// ---------------------------------------------------------------------------

class CFakeRegistry {
 public:
  typedef REG_KEY_INFO KEY_INFO;
  // One position of an enumeration; empty before the first call and after
  // the last. Copies share the position.
  typedef CSharedHandle<REG_ENUM_POS> EnumCursor;
  typedef std::vector<std::pair<stringEx, stringEx> > ValueList;

  // The process-wide default store; every default-constructed handle starts as
  // a copy of it. Valid from the first CFakeRegistryInit to the exit handlers.
  static CFakeRegistry& DEFAULT;

  // A copy of DEFAULT (a handle without node once DEFAULT is released at exit).
  CFakeRegistry() KL_THROWS(regExp);
  // Shares other's node (a closed handle copies as closed).
  CFakeRegistry(const CFakeRegistry& other) KL_THROWS(regExp);
  // Drops this handle's reference without saving and shares other's node;
  // throws the failed save of a key below that went with the old node.
  CFakeRegistry& operator=(const CFakeRegistry& other) KL_THROWS(regExp);
  // The last handle of a changed node with a working file saves it first
  // (a change a failed save left pending included, over whatever the file
  // holds by then), in the process that bound the node to the file (in a
  // descendant only once that one and those between have ended, and only
  // over the file as its copy last saw it: see the top of this file); a
  // failed save, or else a failed save of a key below that goes with the
  // node, throws its regExp after the tree is freed (dropped while another
  // exception propagates).
  ~CFakeRegistry() KL_THROWS(regExp);

  // ------------------------------------------------------------- lifetime ---
  // Drops the reference (saving first when save) and leaves the handle closed.
  // A failed save throws with the reference still held, so the change stays
  // pending. Close(false) on the node's last handle drops its pending change
  // unsaved; on any other handle the node, change and all, stays with them.
  // A failed save of a key below that goes with the node throws once the
  // tree is freed (the handle is closed then).
  void Close(bool save) KL_THROWS(regExp);
  // Saves the node's whole image to its working file when it has one and it or
  // a node below it changed (Save (file, 0): the file is replaced whole);
  // nothing else is written.
  void Flush() KL_THROWS(regExp);
  // Gives this handle a new empty node; the old reference is dropped unsaved
  // (a failed save of a key below that goes with it throws afterwards).
  void Reset() KL_THROWS(regExp);
  // True when the handle has a node.
  bool IsOpen() const KL_NOTHROW;
  // Writes the node's complete binary image (registry/regimage.h) into file
  // (made with its missing folders, each forced to the device with the
  // folder holding it, from the outermost) after the file's first offset bytes
  // (kept; zeros past the old end), replacing the rest. The file is never
  // written in place: the new content goes into a new file in the same folder
  // (made 0600, then given the old one's owner, or else its group when the
  // process is a member, and its permission bits, less the group's when the
  // group could not be kept, and its access ACL and extended attributes,
  // before anything is written into it, so no one opens it whom the old file
  // kept out; where no file was, made as a file made at the name would be:
  // 0666 less the umask, or the folder's default ACL), which is forced
  // to the device, renamed over the name (the last one of a symbolic link),
  // and the folder forced too; so whether the process is killed, the disk fills or the
  // machine stops, the name holds the whole old content or the whole new one,
  // and a name that held no file holds none or the whole new one.
  // The whole image replaces what the file held: a change another process
  // saved since this store was loaded is gone (see the top of this file).
  // A failed save (type, quota, a lock held by a reader, a negative offset,
  // no space, no descriptor, no memory for the image) leaves the file as it was (one that was not
  // there is not made, and the folders made for it are gone again) and every key of the
  // tree, the keys below this one too, marked changed and bound as before:
  // the next save, or the release of a key with a working file, writes them.
  // Everything the save needs is taken before the rename, its last step that
  // changes the file; only the forcing of the folder after it can still
  // fail, and that failure is told with the name already holding the new
  // content (whether the rename outlives a stop of the machine is not known)
  // and the keys still marked, so that the next save writes them again. A key
  // changed through another handle while the save runs stays marked too.
  // The lock: the old file is locked exclusively without waiting, and the new
  // one from its creation, both until the rename is done; every load or save
  // that locks the file checks afterwards that the name still names the file
  // it locked and opens it again otherwise. So the lock follows the file
  // across the rename: a load or save meeting a save fails at once as before,
  // and no one reads a file a save is replacing. To a name that holds no
  // file, the new file (locked) is renamed only while the name is still
  // free; a file put there meanwhile (another save's, say) is then locked
  // and replaced as any file there, or its lock refuses this save. A child forked while a load
  // or save runs on another thread keeps none of these locks, and the fork
  // never waits for it (nor for its file system): a fork that copies a
  // descriptor the load or save has just opened costs it another open, and
  // it fails after 16 such opens in a row. A killed save
  // may leave its new file ("kl" + hexadecimal digits + ".tmp") in the folder.
  // Offset 0 binds the node to the file; any other unbinds it. Throws
  // regExp 5 (3 for a bad value type); a name holding a NUL, which the system
  // would take cut there, is refused with 5 before anything is made or written.
  void Save(const stringEx& file, int32_t offset) KL_THROWS(regExp);

  // ---------------------------------------------------------- binary image ---
  // Saves write this key's image (subkeys nested); once the whole save has
  // succeeded, they clear the changed flags of the key and every subkey and
  // unbind them from their working files (a failed save changes none).
  // At the sink's position, then the sink's Flush. Throws regExp 5.
  void Save(TDataSink& sink) KL_THROWS(regExp);
  // image becomes the image (the work buffer takes each subkey's image).
  void Save(byteEx& image) KL_THROWS(regExp);
  void Save(byteEx& image, byteEx& work) KL_THROWS(regExp);
  // At the cursor's position, which moves past the image.
  void Save(CByteIO& cursor) KL_THROWS(regExp);
  // At the open file's position, forced to the device; nothing after the
  // image is cut off. Throws regExp 5.
  void Save(CSysFile& file) KL_THROWS(regExp);

  // Loads give the handle a new node (the old one is dropped unsaved, other
  // handles keep it) and read one image into it; whatever fails, the handle
  // ends on the new node with what was read completely. Throw regExp 3 or 4;
  // memory that runs out in a load, a store past RegLoadLimit too, is regExp
  // 4 and the process goes on (registry/regimage.h says how).
  // image in memory (read in place); empty: an empty store.
  void Open(const byteEx& image) KL_THROWS(regExp);
  // The named file (made empty, with its folders, when missing) under a shared
  // lock: offset 0 the whole file, which then becomes the working file once
  // the image was read completely; > 0 from that byte to the end; < 0 the last
  // -offset bytes. A name holding a NUL is refused with regExp 4 before
  // anything is made or read.
  void Open(const stringEx& file, int64_t offset) KL_THROWS(regExp);
  // (A literal name goes to the file form; bytes held as char need a cast
  // to const void* to go to the memory form below.)
  void Open(const char* file, int64_t offset) KL_THROWS(regExp) { Open(stringEx(file), offset); }
  // From the open file's position to its end; the position ends after the image.
  void Open(CSysFile& file) KL_THROWS(regExp);
  // At most size bytes from the source (MIN_INT64: no limit; <= 0: nothing).
  void Open(TDataSource& source, const int64_t& size) KL_THROWS(regExp);
  // The bytes left in a seekable source; up to 2^30 bytes of any other.
  void Open(TDataSource& source) KL_THROWS(regExp);
  // size bytes of caller memory, read in place and never written.
  void Open(const void* data, size_t size) KL_THROWS(regExp);
  // From the cursor's position; the cursor ends after the image.
  void Open(CByteIO& io) KL_THROWS(regExp);
  // Open (CDir::GetHomeDir() + name, 0), Open (CDir::GetSysConfigDir() + name, 0).
  void OpenHomeConfig(const stringEx& name) KL_THROWS(regExp);
  void OpenSysConfig(const stringEx& name) KL_THROWS(regExp);

  // --------------------------------------------------- removal and merge ---
  // Removes the key at path from its parent (marking the parent); a missing
  // key is no failure. A key with values or subkeys needs recursive, else
  // regExp 8 and nothing changes. No component: this store is emptied (its
  // only handle) or this handle gets a new empty node (others keep the old).
  void RemoveSubkey(const stringEx& path, bool recursive) KL_THROWS(regExp);
  // Removes the key at path and returns a handle on it, content intact; a
  // new empty store of its own when it is missing.
  CFakeRegistry DetachSubkey(const stringEx& path) KL_THROWS(regExp);
  // Removes every value of this key (marks it only when there were any).
  void ClearValues() KL_THROWS(regExp);
  // Copies other's values into this key (overwrite: other's win on a name
  // both hold) and, with recursive, every subkey of other into a subkey of
  // the same name, made when missing. Values are shared, never nodes. A key
  // is marked when it gets a value or a new subkey.
  // Throws regExp 1 (this closed), 2 (other closed), 21 (this key lies in
  // other's subtree, or other's subtree contains itself; nothing changed).
  void Import(const CFakeRegistry& other, bool recursive, bool overwrite) KL_THROWS(regExp);

  // ------------------------------------------------------- exclusive access ---
  // Holds this handle's and its node's locks until EndExclusiveAccess; nests.
  // Throws regExp 1 for a handle without node.
  void BeginExclusiveAccess() KL_THROWS(regExp);
  // The same within about ms milliseconds for each lock (0: one attempt);
  // false, holding nothing, when the time ran out.
  bool BeginExclusiveAccess(uint32_t ms) KL_THROWS(regExp);
  // Ends the calling thread's last exclusive access on this handle. Throws
  // regExp 2 when the thread holds none on it.
  void EndExclusiveAccess() KL_THROWS(regExp);

  // ------------------------------------------------------------ key paths ---
  // A handle of the existing key at path (this key for no component). Throws
  // regExp 19 naming the first missing component, regExp 2 for a path of
  // more than REG_MAX_PATH_DEPTH components (as GainSubkey, Insert and
  // WriteSubkeyValue do; the tests and reads below answer as for a missing
  // key).
  CFakeRegistry ObtainSubkey(const stringEx& path) KL_THROWS(regExp);
  // The same, creating every missing key; each creation marks its parent.
  CFakeRegistry GainSubkey(const stringEx& path) KL_THROWS(regExp);
  // The information of the key at path. Throws regExp 13 when it is missing.
  void GetSubkeyInfo(const stringEx& path, REG_KEY_INFO& info) KL_THROWS(regExp);
  // IsEqual of the key at path with other; a missing key equals only a handle
  // without node.
  bool IsSubkeyEqual(const stringEx& path, const CFakeRegistry& other, bool recursive);
  // True when the key at path exists and holds the value. Never throws.
  bool IsSubkeyValueExist(const stringEx& path, const stringEx& name) KL_NOTHROW;
  // The value at (path, name), or the default when the key or the value is
  // missing; a value of another type throws regExp 11.
  void ReadSubkeyValue(const stringEx& path, const stringEx& name, bool& value,
                       const bool& defaultValue) KL_THROWS(regExp);
  void ReadSubkeyValue(const stringEx& path, const stringEx& name, double& value,
                       const double& defaultValue) KL_THROWS(regExp);
  void ReadSubkeyValue(const stringEx& path, const stringEx& name, std::vector<stringEx>& value,
                       const std::vector<stringEx>& defaultValue) KL_THROWS(regExp);
  void ReadSubkeyValue(const stringEx& path, const stringEx& name, uint64_t& value,
                       const uint64_t& defaultValue) KL_THROWS(regExp);
  void ReadSubkeyValue(const stringEx& path, const stringEx& name, uint32_t& value,
                       const uint32_t& defaultValue) KL_THROWS(regExp);
  void ReadSubkeyValue(const stringEx& path, const stringEx& name, byteEx& value,
                       const byteEx& defaultValue) KL_THROWS(regExp);
  // The text form: a missing value gives the default, expanded when both flags.
  void ReadSubkeyValue(const stringEx& path, const stringEx& name, stringEx& value,
                       const stringEx& defaultValue, bool defaultExpandable, bool expand)
      KL_THROWS(regExp);
  // Stores a text value at (path, name), creating missing keys.
  void WriteSubkeyValue(const stringEx& path, const stringEx& name, const stringEx& text,
                        bool expandable) KL_THROWS(regExp);

  // --------------------------------------------------------------- writes ---
  // Stores a copy of size bytes (or data itself, shared) under name with any
  // type code; an existing value of that name keeps its spelling.
  void WriteRawValue(const stringEx& name, const void* data, uint64_t size, RegValueType type)
      KL_THROWS(regExp);
  void WriteRawValue(const stringEx& name, const byteEx& data, RegValueType type) KL_THROWS(regExp);
  void WriteValue(const stringEx& name, bool value) KL_THROWS(regExp);       // T_BOOL
  void WriteValue(const stringEx& name, double value) KL_THROWS(regExp);     // T_FLOAT8
  void WriteValue(const stringEx& name, uint64_t value) KL_THROWS(regExp);   // T_QWORD
  void WriteValue(const stringEx& name, uint32_t value) KL_THROWS(regExp);   // T_DWORD
  void WriteValue(const stringEx& name, const std::vector<stringEx>& items)  // T_STRING_SET
      KL_THROWS(regExp);
  void WriteValue(const stringEx& name, const byteEx& data) KL_THROWS(regExp);  // T_BLOB
  // T_EXP_STR when expandable, else T_STRING.
  void WriteValue(const stringEx& name, const stringEx& text, bool expandable) KL_THROWS(regExp);
  // A literal text would otherwise be stored as a bool: say stringEx(...).
  void WriteValue(const stringEx& name, const char* text) = delete;

  // Removes every value and subkey (a subkey node whose last reference goes
  // is saved by the rule of the destructor, the keys below it too; the first
  // failure of those saves is thrown once all are released).
  void Clear() KL_THROWS(regExp);
  void ClearSubkeys() KL_THROWS(regExp);
  // A negative quota is ignored.
  void SetQuota(const int64_t& quota) KL_THROWS(regExp);
  // Binds the node to path, made absolute when it can be; empty unbinds.
  void SetWorkingFile(const stringEx& path) KL_THROWS(regExp);
  // A detached deep (recursive) or values-only copy, marked changed.
  CFakeRegistry Export(bool recursive) KL_THROWS(regExp);
  // Makes other's node the key at path (shared, not copied; a closed handle
  // or a copy of DEFAULT gives a new empty key), marking the key that holds
  // the entry when it made the entry or gave it another node. The key's
  // former node goes as a removed key's does (saved when that was its last
  // reference, see the top of this file). An empty path makes this handle
  // denote other's store (its own node goes unsaved, as by assignment).
  void Insert(const stringEx& path, const CFakeRegistry& other) KL_THROWS(regExp);
  // This key's values (and subkey entries, shared) become copies of other's.
  // Throws regExp 2 when other has no node.
  void Replace(const CFakeRegistry& other, bool withSubkeys) KL_THROWS(regExp);

  // ---------------------------------------------------------------- reads ---
  // Typed reads; a missing value throws regExp 11, a value of another type
  // (or whose bytes do not fit its type) regExp 11 with the mismatch text.
  void ReadValue(const stringEx& name, stringEx& out, bool expand) KL_THROWS(regExp);
  void ReadValue(const stringEx& name, uint32_t& out) KL_THROWS(regExp);
  void ReadValue(const stringEx& name, uint64_t& out) KL_THROWS(regExp);
  void ReadValue(const stringEx& name, double& out) KL_THROWS(regExp);
  void ReadValue(const stringEx& name, bool& out) KL_THROWS(regExp);
  void ReadValue(const stringEx& name, std::vector<stringEx>& out) KL_THROWS(regExp);
  void ReadValue(const stringEx& name, byteEx& out) KL_THROWS(regExp);
  // Reads with a default: the default when the value (or the node) is
  // missing; a value of another type fails as the typed read does.
  void ReadValue(const stringEx& name, std::vector<stringEx>& out,
                 const std::vector<stringEx>& defaultValue) KL_THROWS(regExp);
  void ReadValue(const stringEx& name, bool& out, const bool& defaultValue) KL_THROWS(regExp);
  void ReadValue(const stringEx& name, double& out, const double& defaultValue) KL_THROWS(regExp);
  void ReadValue(const stringEx& name, uint64_t& out, const uint64_t& defaultValue)
      KL_THROWS(regExp);
  void ReadValue(const stringEx& name, uint32_t& out, uint32_t defaultValue) KL_THROWS(regExp);
  void ReadValue(const stringEx& name, byteEx& out, const byteEx& defaultValue) KL_THROWS(regExp);
  void ReadValue(const stringEx& name, stringEx& out, const stringEx& defaultValue,
                 bool defaultExpandable, bool expand) KL_THROWS(regExp);
  // The stored bytes and type, whatever the type.
  void ReadRawValue(const stringEx& name, byteEx& data, RegValueType& type) KL_THROWS(regExp);
  // The stored type; a missing value throws regExp 19.
  RegValueType GetValueType(const stringEx& name) KL_THROWS(regExp);

  // -------------------------------------------------- enumeration, search ---
  // Searches append key paths (prefix + names joined by "\") in depth-first
  // pre-order, each level in name order, and return true. With nocase names
  // and patterns fold as the names compare (RegNameLess: ASCII letters only),
  // whatever the locale: a search finds what the lookup finds.
  bool GetAllSubkeys(std::vector<stringEx>& out, bool recursive,
                     const stringEx& prefix = stringEx()) KL_THROWS(regExp);
  // Whole-name or substring match, case-sensitive or not.
  bool FindSubkeys(std::vector<stringEx>& out, const stringEx& pattern, bool recursive, bool nocase,
                   bool wholeName, const stringEx& prefix = stringEx()) KL_THROWS(regExp);
  // '?' one character, '*' any run; the whole name must match.
  bool FindSubkeysWildCard(std::vector<stringEx>& out, const stringEx& pattern, bool recursive,
                           bool nocase, const stringEx& prefix = stringEx()) KL_THROWS(regExp);
  // A match of the regular expression anywhere in the name (stringEx::regex_find
  // through the thread's pattern cache, newline-sensitive, with the compile
  // flags cflags, RX_EXTENDED for the extended syntax, and the backslash
  // shorthands expanded when expand). The engine runs under the C locale, so
  // its case and classes are ASCII's in every locale; the thread's cached
  // pattern is dropped before and after the walk. An empty name, an empty
  // pattern and a pattern that does not compile match nothing.
  bool FindSubkeysRegEx(std::vector<stringEx>& out, const stringEx& pattern, bool recursive,
                        bool nocase, uint8_t cflags, bool expand,
                        const stringEx& prefix = stringEx()) KL_THROWS(regExp);
  // Next subkey name with a non-empty name; false (cursor and name empty) at
  // the end. An empty cursor starts at the first subkey.
  bool EnumSubkey(EnumCursor& cursor, stringEx& name) KL_THROWS(regExp);
  // The name at index in name order (empty names count). Throws regExp 2.
  void EnumSubkey(uint32_t index, stringEx& name) KL_THROWS(regExp);
  uint32_t GetSubkeyCount() KL_THROWS(regExp);
  // True for an existing key at path or a path without component.
  bool IsSubkeyExist(const stringEx& path);

  // Value searches append (key path, value name); a key path below this key
  // ends with "\". typeFilter -1 passes every type.
  bool GetAllValues(ValueList& out, bool recursive, const stringEx& prefix = stringEx())
      KL_THROWS(regExp);
  bool FindValues(ValueList& out, const stringEx& pattern, int32_t typeFilter, bool recursive,
                  bool nocase, bool wholeName, const stringEx& prefix = stringEx())
      KL_THROWS(regExp);
  bool FindValuesWildCard(ValueList& out, const stringEx& pattern, int32_t typeFilter,
                          bool recursive, bool nocase, const stringEx& prefix = stringEx())
      KL_THROWS(regExp);
  // Regular-expression matches in value names, as FindSubkeysRegEx.
  bool FindValuesRegEx(ValueList& out, const stringEx& pattern, int32_t typeFilter, bool recursive,
                       bool nocase, uint8_t cflags, bool expand,
                       const stringEx& prefix = stringEx()) KL_THROWS(regExp);
  // Next value name (an empty name too); false (cursor and name empty) at the end.
  bool EnumValue(EnumCursor& cursor, stringEx& name) KL_THROWS(regExp);
  // The value name at index in name order. Throws regExp 2.
  void stValueName(uint32_t index, stringEx& name) KL_THROWS(regExp);
  uint32_t GetValueCount() KL_THROWS(regExp);
  // True when the key holds a value of that name. False without node.
  bool IsValueExist(const stringEx& name);

  // ---------------------------------------------------------------- state ---
  // Same values (names without regard to case, types, bytes) and, when
  // recursive, equal subkeys; two handles without node are equal.
  bool IsEqual(const CFakeRegistry& other, bool recursive);
  void GetKeyInfo(REG_KEY_INFO& info) KL_THROWS(regExp);
  // Removes the value if present (marks the key only then).
  void RemoveValue(const stringEx& name) KL_THROWS(regExp);
  // Marks this key (and, when recursive, every key below it) changed, a
  // change every store holding it has to write, or unchanged, nothing for
  // any store to write.
  void ResetChangeFlag(bool value, bool recursive) KL_THROWS(regExp);
  // True when this key (and, when recursive, a key below it) holds a change
  // that a save of this key's tree has yet to write. A key shared with other
  // stores (Insert) that another store saved since this tree was written is
  // a change here still: each tree that holds it writes it.
  bool HasChanged(bool recursive) KL_THROWS(regExp);
  // No values and no subkeys; false without node.
  bool IsEmpty() KL_NOTHROW;
  stringEx GetWorkingFile() KL_THROWS(regExp);
  bool HasWorkingFile();
  int64_t GetQuota() KL_THROWS(regExp);

  // ----------------------------------------------------------- text forms ---
  // A key (and, when recursive, its subtree) as text, names and texts byte
  // for byte as stored (UTF-8, whatever the locale), and merged back from
  // text into any key: rows of four fields (key path relative to this key,
  // value name, type keyword, value
  // text) through a caller's CSV or JSON writer and reader; one XML document;
  // INI lines with '~' escapes and the caller's line break. Imports create the
  // keys they name, keep existing values unless overwrite, skip what they
  // cannot use and with recursive clear take this key's own values only;
  // keys more than REG_MAX_IMAGE_DEPTH levels below this key are skipped.
  // T_NONE values, and values whose bytes do not fit their type (as the
  // typed reads refuse them), are not written; FLOAT keeps six significant
  // digits, written as the C locale does whatever the locale and read as
  // strtod reads them in the C locale (stringEx::to_double); an
  // INI text loses trailing blanks. A tree that contains itself throws regExp
  // 21, one deeper than REG_MAX_PATH_DEPTH below this key regExp 2 (as does
  // CheckCircularReferernce); the CSV and JSON exports refuse a row longer
  // than the row readers take by default (CSV_DEFAULT_ROW_QUOTA, as the
  // writer writes it), and the INI export a line that would hold the line
  // break, with regExp 17. An export finds all of these before it writes
  // anything. The CSV import has the reader drop a byte-order mark before
  // the first row. The XML import reads its text as an XML document (UTF-8 or
  // US-ASCII; empty elements, CDATA, comments, either quote) and refuses one
  // it cannot take, or whose values it would lose or store as markup, with
  // regExp 18 before it changes anything. The XML and INI exports hand every
  // byte to the sink, again after a short count (WriteAll), as the row
  // writers do; a sink that takes nothing more fails the export. An import
  // is one load: what it builds counts against RegLoadLimit
  // (registry/regimage.h), and a store past it, or memory that runs out
  // (wherever: the process goes on, as in an image load), fails with regExp
  // 4, the keys and values made before it staying. Other
  // library failures, a regExp of another code too, and memory that runs out
  // in an export, become regExp 17 (export) or 18 (import).
  void ExportCsv(CCsvWriter& writer, bool recursive) KL_THROWS(regExp);
  void ImportCsv(CCsvParser& reader, bool recursive, bool overwrite) KL_THROWS(regExp);
  void ExportJson(CJsonWriter& writer, bool recursive) KL_THROWS(regExp);
  void ImportJson(CJsonParser& reader, bool recursive, bool overwrite) KL_THROWS(regExp);
  void ExportXml(TDataSink& sink, bool recursive) KL_THROWS(regExp);
  void ImportXml(const stringEx& text, bool recursive, bool overwrite) KL_THROWS(regExp);
  // An empty lineBreak writes nothing at all and returns normally (no
  // default line break stands in for it): pass the one the text is to have.
  void ExportIni(TDataSink& sink, bool recursive, const stringEx& lineBreak) KL_THROWS(regExp);
  // An empty lineBreak reads nothing and changes nothing, and returns
  // normally.
  void ImportIni(TDataSource& source, bool recursive, bool overwrite, const stringEx& lineBreak)
      KL_THROWS(regExp);
  // Throws regExp 21 naming the subkey entry when a key below this one is this
  // key again, or is one of its own ancestors below this key.
  void CheckCircularReferernce() KL_THROWS(regExp);

  // For the store's own units: the node and the shared count.
  REG_NODE* __GetNode() const KL_NOTHROW { return Node; }
  // The node as it is now, read without the handle's lock: a hint only (for
  // prefetching), never followed.
  const REG_NODE* __PeekNode() const KL_NOTHROW { return __atomic_load_n(&Node, __ATOMIC_RELAXED); }
  std::atomic<int64_t>* __GetRefCount() const KL_NOTHROW { return RefCount; }
  CFastLock& __GetHandleLock() KL_NOTHROW { return HandleLock; }

  // A handle without node; usable in static storage before any initialiser.
  struct closed_t {};
  constexpr explicit CFakeRegistry(closed_t) KL_NOTHROW : Node(nullptr),
                                                          RefCount(nullptr),
                                                          HandleLock() {}
  // Denotes node with no count of its own (DEFAULT's static node).
  CFakeRegistry(closed_t, REG_NODE* node) KL_NOTHROW;

  // Builds the node's whole image into image (empty for a handle without
  // node) under the handle's and the node's locks, noting each key put into
  // it in compiled; marks nothing (registry/internal/regsaved.h).
  void __CompileImage(byteEx& image, reg_internal::CompiledKeys& compiled) KL_THROWS(regExp);

  // Internal: the node after materialising; drops the reference; one walk.
  void __Materialise() KL_THROWS(regExp);
  // Drop and release report in failure a failed save of a key freed with the
  // node (the release: the node's own first); Reset does the same for the
  // node it lets go.
  bool __Drop(regExp& failure) KL_NOTHROW;
  bool __Release(regExp& failure) KL_NOTHROW;
  // Flush; with release, as the save on release: in the process that bound
  // the node to its working file, or in a descendant once that process and
  // those between have ended, and then only over the file as last seen.
  void __Flush(bool release) KL_THROWS(regExp);
  // Save by name; with expected, only when the file at the name (looked at
  // under its lock) is still as expected says, or, with orBegan, holds
  // exactly the image this process's copy of the tree began from
  // (reg_internal::BeganImageOf): false otherwise, nothing written (logged),
  // and nothing either when the image to write is that one itself. With
  // release, as the save on release: a file locked by another process where
  // no caller can catch the failure (reg_internal::ReleaseUncaught) is
  // logged, not thrown.
  bool __SaveByName(const stringEx& file, int32_t offset, const REG_FILE_SEEN* expected,
                    bool orBegan, bool release) KL_THROWS(regExp);
  bool __Reset(regExp& failure) KL_THROWS(regExp);
  // Exchanges this handle's node and count with held's, under this handle's
  // lock. Requires: held is private to the calling thread.
  void __Exchange(CFakeRegistry& held) KL_NOTHROW;
  bool __DropShared() KL_NOTHROW;
  bool __FindKey(const stringEx& path, CFakeRegistry& out, bool throwMissing, const char* op);
  // IsSubkeyValueExist that throws where it could not look (an import must
  // not take that for a missing value and overwrite it).
  bool __HasValueAt(const stringEx& path, const stringEx& name);
  template <class Use>
  void __ReadInternalValue(const stringEx& name, Use use);
  // Hands the named value to use under both locks; false when it (or the
  // node) is missing.
  template <class Use>
  bool __FindValue(const stringEx& name, Use use);
  // Walks path holding each key's locks and runs use(key) on the key reached,
  // under its handle lock; false (or regExp 1/19 when throwMissing) as
  // __FindKey.
  template <class Use>
  bool __WalkTo(const stringEx& path, bool throwMissing, const char* op, Use use);
  // Runs use(node) under the handle's and the node's locks; a handle without
  // node throws regExp 1 with op's text.
  template <class Use>
  auto __WithNode(const char* op, Use use) -> decltype(use(*static_cast<REG_NODE*>(nullptr)));
  void __Adopt(const CFakeRegistry& source) KL_NOTHROW;
  // For the fork rules (platform/forkrules.h): adds this handle's lock, then
  // its node's, to set; false as CForkLockSet::Add.
  bool __AddForkLocks(CForkLockSet& set) const KL_NOTHROW;
  // Whether the calling thread is inside an exclusive access of any store,
  // whose locks another thread's operation may be waiting for.
  static bool __InExclusiveAccess() KL_NOTHROW;

 private:
  REG_NODE* Node;
  std::atomic<int64_t>* RefCount;
  mutable CFastLock HandleLock;
};

// A store file as a node last saw it (loaded from it, saved to it, bound to
// it): a save replaces the file by another, so a newer save by any process
// shows as another file, size or time of change at the name.
struct REG_FILE_SEEN {
  bool Known;    // false: never looked at, or the look failed
  bool Present;  // a file was at the name
  uint64_t Dev;
  uint64_t Ino;
  int64_t Size;
  int64_t ModifiedNs;
};

// One key.
struct REG_NODE {
  typedef std::map<stringEx, REG_VALUE, RegNameLess,
                   RegPoolAllocator<std::pair<const stringEx, REG_VALUE> > >
      ValueMap;
  typedef std::map<stringEx, CFakeRegistry, RegNameLess,
                   RegPoolAllocator<std::pair<const stringEx, CFakeRegistry> > >
      SubkeyMap;

  // Empty maps, TimeStamp now, no working file, unchanged, quota 2^30.
  REG_NODE() KL_NOTHROW;
  // Releases every subkey entry (each may save its own node), then the values.
  ~REG_NODE();

  ValueMap Values;
  SubkeyMap Subkeys;
  CTime TimeStamp;
  stringEx WorkingFile;
  bool Changed;
  int64_t Quota;
  CFastLock Lock;
  // For enumeration cursors and lookup hints: a stamp no other node ever
  // had, drawn anew at every erasure from either map (erasures invalidate
  // positions).
  uint64_t Erasures;
  // For saves (registry/internal/regsaved.h). A node may hang in several
  // trees (Insert), each saved to a file of its own, so a change is told per
  // tree: Edit is the change clock's reading at the node's last change (0
  // when it holds none to write: loaded, or its flag cleared), SavedAt the
  // reading at the start of the last save that wrote this node's tree whole.
  // A tree whose top is t has a change to write when a node of it is Changed
  // (no save wrote it yet) or has an Edit above t's SavedAt (a save of
  // another tree wrote it, this one did not). SavedBy is the save that last
  // put the node into its image and SavedEdit its Edit then, so that a node
  // changed while that save runs stays marked (kEditedDuringSave: do not
  // mark it saved).
  uint64_t Edit;
  uint64_t SavedAt;
  uint64_t SavedBy;
  uint64_t SavedEdit;
  // The process that bound the node to WorkingFile (reg_internal::ThisProcess),
  // whose release of the node saves it there (a descendant's only once it
  // and those between have ended), and the file as the node last saw it.
  uint64_t BoundIn;
  REG_FILE_SEEN FileSeen;
  // The image this key's subtree had when this process's copy of the tree
  // began (its fork), kept by the key's first change in the process, for a
  // release that finds a save of that state (registry/internal/regsaved.h).
  // BeganIn is ForksDownTheLine() of the process that made the key or kept
  // its image; Began that image, null when the key was made in that process
  // or its image could not be taken.
  uint64_t BeganIn;
  byteEx* Began;
};

// One position of an enumeration in one map of one node. The iterator is used
// only while the node is the one it was taken from and nothing was erased
// since; otherwise the position is found again by the name of the entry it
// stood before, so removing entries never leaves a cursor dangling.
struct REG_ENUM_POS {
  uint64_t erasures;
  REG_NODE::SubkeyMap::iterator subkey;
  REG_NODE::ValueMap::iterator value;
  bool atEnd;
  // The name of the entry to return next: in nextShort when it fits, else in
  // nextLong.
  uint32_t nextLength;
  char nextShort[36];
  stringEx nextLong;
};

// The default quota of a node: 2^30 bytes.
constexpr int64_t REG_DEFAULT_QUOTA = 0x40000000;

// The most components a key path may have, and the most levels a recursive
// walk goes below the key it starts from: no deeper key could be saved in an
// image (REG_MAX_IMAGE_DEPTH, registry/regimage.h). The path operations refuse
// a longer path with regExp 2 (the tests and reads answer as for a missing
// key), the text imports skip deeper keys, and the walks (comparison, copies,
// searches, the changed flags, merging) throw regExp 2 below that level.
constexpr size_t REG_MAX_PATH_DEPTH = 256;

// Start-up object: each unit that uses the store holds one static instance
// (after CErrHndInit, CNumLimitsInit and CTimeInit); the first construction in
// the process builds DEFAULT.
class CFakeRegistryInit {
 public:
  CFakeRegistryInit() KL_NOTHROW;
  // The process-wide construction counter.
  static int32_t* GetInitCounter() KL_NOTHROW;
};

// Holds a store's exclusive access for a scope.
class CFakeRegistryLockGuard {
 public:
  explicit CFakeRegistryLockGuard(CFakeRegistry* store) KL_THROWS(regExp)
      : store_(store), locked_(true) {
    store_->BeginExclusiveAccess();
  }
  // The timed form: IsLocked tells whether the access was gained.
  CFakeRegistryLockGuard(CFakeRegistry* store, uint32_t ms) KL_THROWS(regExp)
      : store_(store), locked_(false) {
    locked_ = store_->BeginExclusiveAccess(ms);
  }
  ~CFakeRegistryLockGuard() KL_THROWS(regExp) {
    if (!locked_) return;
    try {
      store_->EndExclusiveAccess();
    } catch (regExp&) {
      if (!std::uncaught_exception()) throw;
    }
  }
  CFakeRegistryLockGuard(const CFakeRegistryLockGuard&) = delete;
  CFakeRegistryLockGuard& operator=(const CFakeRegistryLockGuard&) = delete;

  bool IsLocked() const KL_NOTHROW { return locked_; }
  // Ends the access now; later calls and the destructor do nothing more.
  void Unlock() KL_THROWS(regExp) {
    if (!locked_) return;
    locked_ = false;
    store_->EndExclusiveAccess();
  }

 private:
  CFakeRegistry* store_;
  bool locked_;
};

}  // namespace Kelu

#endif  // KELU_REGISTRY_REGISTRY_H_
