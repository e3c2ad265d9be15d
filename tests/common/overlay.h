// Test helper: an overlay file system over a fresh tmpfs, stacked as
// containers stack an image and its writable layer, made in a private mount
// namespace of a forked child where the check runs, and gone with that
// child. The lower layer is filled before the overlay is mounted; a file of
// it that is opened for writing (or whose mode is set) is then copied up to
// the upper layer, a hard-linked one under a new inode.
//
//   const int status = kelu_test::RunOnOverlay(
//       tmp.path(), [](const std::string& lower) { return WriteText(lower + "/f", "x"); },
//       [](const kelu_test::OverlayDirs& dirs) { ...; return 0; });
//   if (status == kelu_test::kNoOverlay) GTEST_SKIP() << "no overlay can be mounted here";
#ifndef KELU_TESTS_COMMON_OVERLAY_H_
#define KELU_TESTS_COMMON_OVERLAY_H_

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/fresh.h"

namespace kelu_test {

struct OverlayDirs {
  std::string lower;
  std::string upper;
  std::string merged;  // the overlay itself
};

// What RunOnOverlay answers where no namespace, tmpfs or overlay can be
// made here (not root, or a kernel without overlay).
const int kNoOverlay = 77;

// Runs body in a forked child that has a mount namespace of its own, a
// tmpfs mounted on the directory scratch (only there), the directories
// lower, upper and work in it, lower filled by fill (false: status 3), and
// the overlay of the two mounted on merged. With upperBytes, upper and work
// lie on a tmpfs of their own of that size (a writable layer that fills),
// and the overlay is mounted without redirect_dir, as containers mount it
// (a rename of a directory of the lower layer fails with EXDEV). body's
// result, kNoOverlay, or what WaitBounded answers.
inline int RunOnOverlay(const std::string& scratch,
                        const std::function<bool(const std::string& lower)>& fill,
                        const std::function<int(const OverlayDirs& dirs)>& body,
                        double seconds = 20, size_t upperBytes = 0) {
  return RunInForkedChild(
      [&] {
        if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", scratch.c_str(), "tmpfs", 0, "mode=0755") != 0) {
          return kNoOverlay;
        }
        const std::string layer = upperBytes == 0 ? scratch : scratch + "/layer";
        const OverlayDirs dirs{scratch + "/lower", layer + "/upper", scratch + "/merged"};
        const std::string work = layer + "/work";
        if (upperBytes != 0 &&
            (mkdir(layer.c_str(), 0755) != 0 ||
             mount("tmpfs", layer.c_str(), "tmpfs", 0,
                   ("mode=0755,size=" + std::to_string(upperBytes)).c_str()) != 0)) {
          return kNoOverlay;
        }
        for (const std::string* dir : {&dirs.lower, &dirs.upper, &dirs.merged, &work}) {
          if (mkdir(dir->c_str(), 0755) != 0) return 2;
        }
        if (!fill(dirs.lower)) return 3;
        std::string options =
            "lowerdir=" + dirs.lower + ",upperdir=" + dirs.upper + ",workdir=" + work;
        if (upperBytes != 0) options += ",redirect_dir=off";
        if (mount("overlay", dirs.merged.c_str(), "overlay", 0, options.c_str()) != 0) {
          return kNoOverlay;
        }
        return body(dirs);
      },
      seconds);
}

}  // namespace kelu_test

#endif  // KELU_TESTS_COMMON_OVERLAY_H_
