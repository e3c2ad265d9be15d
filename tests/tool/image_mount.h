// A small file-system image made and mounted for one test, in a mount
// namespace of the test process's own (each test runs in a process of its
// own): exFAT through FUSE (exfat-fuse, which numbers each spelling of a
// name apart), the kernel's vfat, NTFS through FUSE (ntfs-3g, which keeps
// a small file's bytes inside the file's record), or the kernel's ext4 with
// 64 KiB clusters of 4 KiB blocks (bigalloc: a file holds whole clusters,
// while the file system reports its block size). Everything it sets up ends
// with the object, and with the process at the latest: the FUSE daemon runs
// in the foreground as a child that dies with the test, and the loop device
// is released when its last user closes it.
#ifndef KELU_TESTS_TOOL_IMAGE_MOUNT_H_
#define KELU_TESTS_TOOL_IMAGE_MOUNT_H_

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/sanitizer.h"

namespace kelu_test {

class MountedImage {
 public:
  enum Kind { kExfatFuse, kVfat, kNtfs, kExt4Bigalloc };

  // Makes an image in the directory scratch and mounts it on scratch/mnt,
  // NTFS with the mount options ntfsOptions (as "permissions") besides its
  // own; mounted() tells, why() says what was missing when it is not.
  MountedImage(Kind kind, const std::string& scratch, const std::string& ntfsOptions = "")
      : kind_(kind), dir_(scratch + "/mnt"), image_(scratch + "/fs.img") {
    if (geteuid() != 0) {
      why_ = "mounting an image takes root";
      return;
    }
    const int fd = open(image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool made = fd >= 0 && ftruncate(fd, kImageBytes) == 0;
    if (fd >= 0) close(fd);
    if (!made || mkdir(dir_.c_str(), 0755) != 0) {
      why_ = "no image could be made in " + scratch;
      return;
    }
    std::vector<std::string> mkfs = {"mkfs.vfat"};
    if (kind == kExfatFuse) mkfs = {"mkfs.exfat"};
    if (kind == kNtfs) mkfs = {"mkntfs", "-q", "-F", "-Q", "-c", "4096"};
    if (kind == kExt4Bigalloc) {
      mkfs = {"mkfs.ext4", "-q", "-F", "-b", "4096", "-O", "bigalloc", "-C", "65536"};
    }
    mkfs.push_back(image_);
    if (Run(mkfs) != 0) {
      why_ = mkfs[0] + " is missing or failed";
      return;
    }
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_ = "no private mount namespace can be made here";
      return;
    }
    if (kind == kVfat || kind == kExt4Bigalloc) {
      // mount sets the loop device up to be released with the mount.
      const std::string type = kind == kVfat ? "vfat" : "ext4";
      if (Run({"mount", "-t", type, "-o", "loop", image_, dir_}) != 0) {
        why_ = "the kernel cannot mount " + type + " from a loop device here";
        return;
      }
      mounted_ = true;
      return;
    }
    if (kind == kNtfs) {
      const std::string extra = ntfsOptions.empty() ? "" : "," + ntfsOptions;
      MountFuse({"ntfs-3g", "-o", "no_detach" + extra}, "ntfs-3g");
    } else {
      MountFuse({"mount.exfat-fuse", "-d"}, "exfat-fuse");
    }
  }

  ~MountedImage() { Unmount(); }
  MountedImage(const MountedImage&) = delete;
  MountedImage& operator=(const MountedImage&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  // The mount point, without a final "/".
  const std::string& dir() const { return dir_; }
  const char* name() const {
    switch (kind_) {
      case kExfatFuse:
        return "exFAT through FUSE";
      case kNtfs:
        return "NTFS through FUSE";
      case kExt4Bigalloc:
        return "ext4 with 64 KiB clusters";
      case kVfat:
        break;
    }
    return "vfat";
  }
  // The image file.
  const std::string& image() const { return image_; }

  // Unmounts the image and waits for the FUSE daemon to end, which lets the
  // loop device go: everything written is then in the image file. False
  // when the mount was busy or the daemon had to be killed.
  bool Unmount() {
    bool clean = true;
    if (mounted_ && umount2(dir_.c_str(), 0) != 0) {
      umount2(dir_.c_str(), MNT_DETACH);
      clean = false;
    }
    mounted_ = false;
    if (daemon_ > 0) {
      const Stopwatch clock;
      while (waitpid(daemon_, nullptr, WNOHANG) == 0) {
        if (clock.Seconds() > HangBound(10)) {
          kill(daemon_, SIGKILL);
          waitpid(daemon_, nullptr, 0);
          clean = false;
          break;
        }
        usleep(10000);
      }
      daemon_ = -1;
    }
    return clean;
  }

 private:
  static constexpr off_t kImageBytes = 8 << 20;

  // Runs argv with its output thrown away (and, with out, its standard
  // output kept there); the exit status, 127 when it cannot be run.
  static int Run(const std::vector<std::string>& argv, std::string* out = nullptr) {
    int fds[2] = {-1, -1};
    if (out != nullptr && pipe(fds) != 0) return 127;
    fflush(nullptr);  // the child must not write out what was buffered here
    const pid_t child = fork();
    if (child == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(out != nullptr ? fds[1] : null, 1);
      dup2(null, 2);
      close_range(3, ~0U, 0);
      Exec(argv);
    }
    if (out != nullptr) {
      close(fds[1]);
      char block[256];
      ssize_t n;
      while ((n = read(fds[0], block, sizeof(block))) > 0) out->append(block, n);
      close(fds[0]);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return 127;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
  }

  // Runs argv[0] found in PATH or in the system directories; ends the
  // process when it cannot.
  [[noreturn]] static void Exec(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    for (const char* dir : {"/usr/sbin/", "/sbin/"}) {
      const std::string path = dir + argv[0];
      execv(path.c_str(), args.data());
    }
    _exit(127);
  }

  // The image on a loop device of its own, mounted by the FUSE daemon
  // (argv, the device and the mount point appended, named name) in the
  // foreground; the loop device is let go at once, to be released when the
  // daemon closes it.
  void MountFuse(std::vector<std::string> argv, const char* name) {
    std::string loop;
    for (int attempt = 0; attempt < 5 && loop.empty(); ++attempt) {
      if (Run({"losetup", "-f", "--show", image_}, &loop) != 0) loop.clear();
      while (!loop.empty() && (loop.back() == '\n' || loop.back() == ' ')) loop.pop_back();
    }
    if (loop.empty()) {
      why_ = "no loop device could be set up";
      return;
    }
    struct stat before;
    stat(dir_.c_str(), &before);
    fflush(nullptr);  // the child must not write out what was buffered here
    daemon_ = fork();
    if (daemon_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      close_range(3, ~0U, 0);
      argv.push_back(loop);
      argv.push_back(dir_);
      Exec(argv);
    }
    const Stopwatch clock;
    struct stat now;
    while (stat(dir_.c_str(), &now) == 0 && now.st_dev == before.st_dev &&
           waitpid(daemon_, nullptr, WNOHANG) == 0 && clock.Seconds() < HangBound(10)) {
      usleep(10000);
    }
    Run({"losetup", "-d", loop});
    mounted_ = stat(dir_.c_str(), &now) == 0 && now.st_dev != before.st_dev;
    if (!mounted_) why_ = std::string(name) + " is missing or cannot mount here (no /dev/fuse?)";
  }

  Kind kind_;
  std::string dir_;
  std::string image_;
  std::string why_;
  bool mounted_ = false;
  pid_t daemon_ = -1;
};

}  // namespace kelu_test

#endif  // KELU_TESTS_TOOL_IMAGE_MOUNT_H_
