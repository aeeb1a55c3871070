#include "builder/output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <iterator>

namespace {

// Where the directory may be searched but not read (mode 0333, say), a
// descriptor for paths is all that can be had, and all the calls need.
#ifdef O_PATH
constexpr int DIRECTORY_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// A name taken by someone else is tried again with another; after this
// many the directory is not one to write in.
constexpr int NAME_ATTEMPTS = 100;

// The name the interrupt handler removes, in the directory it names; the
// handler reads them only while the interrupts are caught, and both are
// set with the interrupts blocked.
volatile sig_atomic_t cleanup_dir = -1;
char cleanup_name[NAME_MAX + 1];

constexpr int INTERRUPTS[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction before_catch[std::size(INTERRUPTS)];
bool catching[std::size(INTERRUPTS)] = {};

// Removes the new file's name, then lets the signal end the program as it
// would have: SA_RESETHAND has put the default action back, and the signal
// raised here is delivered with it once the handler returns.
void on_interrupt(int signal_number) {
  const int saved_errno = errno;
  if (cleanup_dir >= 0 && cleanup_name[0] != '\0') unlinkat(cleanup_dir, cleanup_name, 0);
  raise(signal_number);
  errno = saved_errno;
}

// nohup and friends start the program with a signal ignored; it stays so.
void catch_interrupts_while_named() {
  for (std::size_t i = 0; i < std::size(INTERRUPTS); ++i) {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (const int other : INTERRUPTS) sigaddset(&action.sa_mask, other);
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    catching[i] = sigaction(INTERRUPTS[i], nullptr, &before_catch[i]) == 0 && before_catch[i].sa_handler != SIG_IGN &&
                  sigaction(INTERRUPTS[i], &action, nullptr) == 0;
  }
}

void release_interrupts() {
  for (std::size_t i = 0; i < std::size(INTERRUPTS); ++i) {
    if (catching[i]) sigaction(INTERRUPTS[i], &before_catch[i], nullptr);
    catching[i] = false;
  }
}

// Between these two the interrupts wait, so that the handler never sees a
// name that is about to be made or has just gone.
void block_interrupts(sigset_t* previous) {
  sigset_t interrupts;
  sigemptyset(&interrupts);
  for (const int signal_number : INTERRUPTS) sigaddset(&interrupts, signal_number);
  sigprocmask(SIG_BLOCK, &interrupts, previous);
}

void unblock_interrupts(const sigset_t* previous) { sigprocmask(SIG_SETMASK, previous, nullptr); }

void set_cleanup(int dir, const std::string& name) {
  std::memcpy(cleanup_name, name.c_str(), name.size() + 1);
  cleanup_dir = dir;
}

void clear_cleanup() {
  cleanup_dir = -1;
  cleanup_name[0] = '\0';
}

// A hidden name beside the output's, different from every other build's:
// the process id and a counter, stirred with the time so that a name
// planted in advance is unlikely to be the one tried.
std::string temporary_name(const std::string& name, int attempt) {
  static unsigned counter = 0;
  const auto stir = static_cast<unsigned long>(time(nullptr)) * 2654435761UL + (counter++ * 40503UL);
  const std::string kept = name.substr(0, NAME_MAX - 32);
  return "." + kept + ".new-" + std::to_string(getpid()) + "-" + std::to_string((stir + attempt) % 1000000);
}

// O_TMPFILE is refused by kernels and file systems that lack it, in
// several ways; an emulator that drops the flag opens the directory itself.
bool lacks_unnamed_files(int error) {
  return error == EOPNOTSUPP || error == ENOTSUP || error == EISDIR || error == EINVAL || error == ENOSYS;
}

// The unnamed file, or -1 with errno set. Linked later through its
// /proc/self/fd entry, which needs no privilege: where that entry cannot
// be reached (no /proc), the file could never get a name, and is refused
// as a file system without O_TMPFILE would refuse it.
int open_unnamed(int dir) {
#ifdef O_TMPFILE
  const int fd = openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat status {}, entry {};
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 0 && stat(self.c_str(), &entry) == 0 &&
      entry.st_ino == status.st_ino && entry.st_dev == status.st_dev)
    return fd;
  close(fd);
  errno = EOPNOTSUPP;
  return -1;
#else
  (void)dir;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

// Gives the new file a unique name in the directory: made by opening it
// (fd < 0) or by linking the unnamed file open on fd. Returns the
// descriptor, or -1 with errno set.
int name_new_file(new_output* out, int fd) {
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    const std::string name = temporary_name(out->name, attempt);
    sigset_t previous;
    block_interrupts(&previous);
    int made = -1;
    if (fd < 0) {
      made = openat(out->dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } else {
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      made = linkat(AT_FDCWD, self.c_str(), out->dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? fd : -1;
    }
    if (made >= 0) {
      out->temporary = name;
      set_cleanup(out->dir, name);
    }
    const int error = errno;
    unblock_interrupts(&previous);
    if (made >= 0) return made;
    errno = error;
    if (error != EEXIST) return -1;
  }
  return -1;
}

int fail(new_output* out, const char* form) {
  fprintf(stderr, form, out->path, strerror(errno));
  discard_new_output(out);
  return -1;
}

}  // namespace

int open_new_output(const char* path, new_output* out) {
  out->path = path;
  const char* slash = std::strrchr(path, '/');
  const std::string dir = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
  out->name = slash == nullptr ? path : slash + 1;
  if (out->name.empty() || out->name == "." || out->name == "..") {
    errno = EISDIR;
    return fail(out, "Cannot open %s: %s\n");
  }
  out->dir = open(dir.c_str(), DIRECTORY_FLAGS);
  if (out->dir < 0) return fail(out, "Cannot open %s: %s\n");
  catch_interrupts_while_named();
  int fd = open_unnamed(out->dir);
  if (fd < 0 && lacks_unnamed_files(errno)) fd = name_new_file(out, -1);
  if (fd < 0) return fail(out, "Cannot open %s: %s\n");
  out->stream = fdopen(fd, "w");
  if (out->stream == nullptr) {
    const int error = errno;
    close(fd);
    errno = error;
    return fail(out, "Cannot open %s: %s\n");
  }
  return 0;
}

int place_new_output(new_output* out) {
  // Everything buffered reaches the file before its mode says it is whole.
  if (fflush(out->stream) != 0) return fail(out, "Cannot write %s: %s\n");
  const int fd = fileno(out->stream);
  if (fchmod(fd, 0755) != 0) return fail(out, "Cannot chmod 0755 %s: %s\n");
  // On the disk before the rename: after a crash the name holds either
  // the old file or the whole new one.
  if (fsync(fd) != 0) return fail(out, "Cannot write %s: %s\n");
  // rename cannot take an unnamed file, and linkat cannot replace: the
  // unnamed one gets a name of its own first.
  if (out->temporary.empty() && name_new_file(out, fd) < 0) return fail(out, "Cannot write %s: %s\n");
  FILE* stream = out->stream;
  out->stream = nullptr;
  if (fclose(stream) != 0) return fail(out, "Cannot write %s: %s\n");
  sigset_t previous;
  block_interrupts(&previous);
  const int renamed = renameat(out->dir, out->temporary.c_str(), out->dir, out->name.c_str());
  const int error = errno;
  if (renamed == 0) {
    out->temporary.clear();
    clear_cleanup();
  }
  unblock_interrupts(&previous);
  errno = error;
  if (renamed != 0) return fail(out, "Cannot write %s: %s\n");
  discard_new_output(out);
  return 0;
}

void discard_new_output(new_output* out) {
  if (out->stream != nullptr) fclose(out->stream);
  out->stream = nullptr;
  if (!out->temporary.empty()) {
    sigset_t previous;
    block_interrupts(&previous);
    unlinkat(out->dir, out->temporary.c_str(), 0);
    out->temporary.clear();
    clear_cleanup();
    unblock_interrupts(&previous);
  }
  release_interrupts();
  if (out->dir >= 0) close(out->dir);
  out->dir = -1;
}
