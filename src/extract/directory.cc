// The extraction directory: reached one step at a time on descriptors,
// made as this run's own, locked, entered, and looked at again after tar.
//
// Another local user is the danger. A name that user can change (a link of
// theirs, a directory of theirs on the way) could lead the run, and root's
// script, anywhere; a directory that user could open first could be locked,
// or filled, before the run is in it. So every step is judged on what was
// opened, and a directory this run makes is nobody else's from the start.
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "extract/extract.h"

namespace {

// How often the directory is made or looked for again when it went away
// between being found and being locked (another run had just removed it).
constexpr int ENTER_ATTEMPTS = 5;
// What a refusal tells the user to do instead.
constexpr const char* OWN_DIRECTORY = "use --target with a directory of your own";
// Returned when the name changed while it was looked at: look again.
constexpr int NAME_CHANGED = -2;
// Returned when the name to make is taken already.
constexpr int EXISTS = -3;
// Symbolic links followed in one walk, as many as the kernel follows.
constexpr int LINK_LIMIT = 40;
// How the two kinds of failure on the way are told, as mkdir and chdir
// would have told them.
constexpr const char* CANNOT_MKDIR = "Cannot mkdir %s: %s\n";
constexpr const char* CANNOT_CHDIR = "Cannot chdir to %s: %s\n";

// Directories on the way are only looked through, which needs no read
// permission, as mkdir and chdir need none.
#if defined(O_PATH)
constexpr int LOOK = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int LOOK = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// Where a walk stands: the directory reached, open, and who owned the last
// thing passed (that directory, or the link that led on from it).
struct walk {
  const char* target_dir = nullptr;  // named in every message
  const char* failure = nullptr;     // CANNOT_MKDIR or CANNOT_CHDIR
  int at = -1;
  struct stat at_status {};
  uid_t previous = 0;
  std::string shown;  // the way so far, as the messages name it
  int links = 0;
};

std::string joined(const std::string& shown, const std::string& name) {
  if (shown.empty()) return name;
  return shown.back() == '/' ? shown + name : shown + "/" + name;
}

// Moves the walk to the directory open on fd (taken over).
void stand_at(walk& w, int fd, const struct stat& status, std::string shown) {
  if (w.at >= 0) close(w.at);
  w.at = fd;
  w.at_status = status;
  w.previous = status.st_uid;
  w.shown = std::move(shown);
}

int fail(const walk& w, int error) {
  fprintf(stderr, w.failure, w.target_dir, strerror(error));
  return -1;
}

// Opens start ("/" or ".") as the walk's first directory.
int start_at(walk& w, const char* start) {
  const int fd = open(start, LOOK);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) {
    const int error = errno;
    if (fd >= 0) close(fd);
    return fail(w, error);
  }
  stand_at(w, fd, status, start[0] == '/' ? "/" : "");
  return 0;
}

// One user's entry reached from another user's: whoever owns the first
// could have put the second there, whatever it leads to. Out of root's
// own directories every step is allowed, so root may run in a user's home.
int check_step(const walk& w, uid_t next, const std::string& shown) {
  if (w.previous == 0 || w.previous == next) return 0;
  fprintf(stderr, "Directory `%s' is reached through `%s', where an entry of user %lu follows one of user %lu; %s\n",
          w.target_dir, shown.c_str(), static_cast<unsigned long>(next), static_cast<unsigned long>(w.previous),
          OWN_DIRECTORY);
  return -1;
}

// Follows the link called name in the walk's directory, whose status was
// link: rest (what came after it) is put behind its words. Returns 0,
// NAME_CHANGED when the link changed while it was read, or -1 after one
// message.
int follow_link(walk& w, const std::string& name, const struct stat& link, std::string* rest) {
  const std::string shown = joined(w.shown, name);
  // As the kernel's protected_symlinks does: in a sticky directory, only
  // the follower's own links and those of the directory's owner.
  if ((w.at_status.st_mode & S_ISVTX) != 0 && link.st_uid != geteuid() && link.st_uid != w.at_status.st_uid) {
    fprintf(stderr, "Directory `%s' is reached through `%s', a symbolic link of user %lu in a sticky directory; %s\n",
            w.target_dir, shown.c_str(), static_cast<unsigned long>(link.st_uid), OWN_DIRECTORY);
    return -1;
  }
  if (check_step(w, link.st_uid, shown) != 0) return -1;
  if (++w.links > LINK_LIMIT) return fail(w, ELOOP);
  // The words, read between two looks that find the same link: one put in
  // its place after its owner was judged is not followed.
  char words[PATH_MAX];
  const ssize_t length = readlinkat(w.at, name.c_str(), words, sizeof words);
  struct stat again {};
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof words ||
      fstatat(w.at, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || again.st_dev != link.st_dev ||
      again.st_ino != link.st_ino)
    return NAME_CHANGED;
  *rest = std::string(words, static_cast<std::size_t>(length)) + (rest->empty() ? "" : "/" + *rest);
  // What the link leads to is judged as the link's owner's step.
  w.previous = link.st_uid;
  if (words[0] != '/') return 0;
  const uid_t owner = link.st_uid;
  if (start_at(w, "/") != 0) return -1;
  w.previous = owner;
  if (check_step(w, w.at_status.st_uid, shown) != 0) return -1;
  w.previous = w.at_status.st_uid;
  return 0;
}

// Walks path from where the walk stands, one component at a time,
// following every link by the rules above. Returns 0 with the walk at
// the last directory, NAME_CHANGED, or -1 after one message.
int walk_path(walk& w, std::string path) {
  while (!path.empty()) {
    const std::size_t start = path.find_first_not_of('/');
    if (start == std::string::npos) break;
    const std::size_t end = path.find('/', start);
    const std::string name = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    path = end == std::string::npos ? "" : path.substr(end + 1);
    if (name == ".") continue;
    struct stat entry {};
    if (fstatat(w.at, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return fail(w, errno);
    if (S_ISLNK(entry.st_mode)) {
      const int result = follow_link(w, name, entry, &path);
      if (result != 0) return result;
      continue;
    }
    // Judged on what was opened, not on the look before.
    const int fd = openat(w.at, name.c_str(), LOOK);
    if (fd < 0 || fstat(fd, &entry) != 0) {
      const int error = errno;
      if (fd >= 0) close(fd);
      return error == ELOOP ? NAME_CHANGED : fail(w, error);
    }
    const std::string shown = joined(w.shown, name);
    if (check_step(w, entry.st_uid, shown) != 0) {
      close(fd);
      return -1;
    }
    stand_at(w, fd, entry, shown);
  }
  return 0;
}

// Whether the directory open on fd is safely the effective user's: owned
// by that user and writable by nobody else. Returns 0, or -1 after one
// message.
int check_owner(int fd, const char* target_dir) {
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    fprintf(stderr, CANNOT_CHDIR, target_dir, strerror(errno));
    return -1;
  }
  if (status.st_uid != geteuid()) {
    fprintf(stderr, "Directory `%s' belongs to another user (%lu); %s\n", target_dir,
            static_cast<unsigned long>(status.st_uid), OWN_DIRECTORY);
    return -1;
  }
  // Sticky or not: a sticky directory still lets others add files.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    fprintf(stderr, "Directory `%s' is writable by its group or by others; use --target with a directory only you can "
            "write to\n", target_dir);
    return -1;
  }
  return 0;
}

// Locks the directory open on fd. Not inherited (close-on-exec): the lock
// is this process's alone, and goes when it ends, however it ends. A file
// system without flock still works, unguarded. Returns 0, or -1 when
// another holds it.
int lock(int fd) { return flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? -1 : 0; }

void say_in_use(const char* target_dir) {
  fprintf(stderr,
          "Directory `%s' is in use by another run; wait until it has ended, or use --target with another "
          "directory\n",
          target_dir);
}

// Opens the existing entry base in the directory open on parent (walk
// w0's last directory): a link is followed by the walk's rules, and also
// only when the effective user or root owns it. Returns the directory
// open for reading, NAME_CHANGED, or -1 after one message.
int open_existing(const walk& at_parent, const std::string& base) {
  struct stat link {};
  if (fstatat(at_parent.at, base.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? NAME_CHANGED : fail(at_parent, errno);
  if (S_ISLNK(link.st_mode) && link.st_uid != geteuid() && link.st_uid != 0) {
    fprintf(stderr, "Directory `%s' is a symbolic link owned by another user (%lu); %s\n", at_parent.target_dir,
            static_cast<unsigned long>(link.st_uid), OWN_DIRECTORY);
    return -1;
  }
  walk w = at_parent;
  w.at = fcntl(at_parent.at, F_DUPFD_CLOEXEC, 0);
  if (w.at < 0) return fail(w, errno);
  int result = walk_path(w, base);
  if (result == 0) {
    result = openat(w.at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (result < 0) result = fail(w, errno);
  }
  close(w.at);
  return result;
}

// A name for a directory being made, unlike any other run's.
std::string private_name(int attempt) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char name[64];
  snprintf(name, sizeof name, ".quarnel-%ld-%lx-%d", static_cast<long>(getpid()),
           static_cast<unsigned long>(now.tv_nsec) ^ static_cast<unsigned long>(now.tv_sec), attempt);
  return name;
}

// Opens, checks and locks the directory name just made in parent, mode
// 0700 whatever the umask. Returns the descriptor, NAME_CHANGED when
// another run of the user holds it already, or -1 after one message; the
// directory made goes on a failure (it is empty), and the message names
// it when it cannot.
int take_made(int parent, const char* name, const char* target_dir) {
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat status {};
  if (fd >= 0 && fstat(fd, &status) == 0 && status.st_uid == geteuid() && fchmod(fd, S_IRWXU) == 0) {
    if (lock(fd) == 0) return fd;
    close(fd);
    return NAME_CHANGED;
  }
  const int error = fd < 0 || status.st_uid == geteuid() ? errno : EPERM;
  if (fd >= 0) close(fd);
  fprintf(stderr, CANNOT_MKDIR, target_dir, strerror(error));
  if (unlinkat(parent, name, AT_REMOVEDIR) != 0 && strcmp(name, target_dir) == 0)
    fprintf(stderr, "Directory `%s' has not been removed\n", target_dir);
  return -1;
}

// Whether renameat2 with RENAME_NOREPLACE has been refused (an older
// kernel, a file system without it): then directories are made in place.
bool no_rename_noreplace = false;

// Makes base in parent as this run's own: nobody else can open it, and it
// is locked before its name leads to it. Returns the locked descriptor,
// NAME_CHANGED to look again, -1 after one message, or EXISTS.
int make_own(int parent, const std::string& base, const char* target_dir, target_state* target) {
#if defined(RENAME_NOREPLACE)
  // Made under a private name, locked, then renamed into place without
  // replacing anything: what the name leads to is locked from the start.
  if (!no_rename_noreplace) {
    std::string made;
    for (int attempt = 0; made.empty(); ++attempt) {
      const std::string name = private_name(attempt);
      if (mkdirat(parent, name.c_str(), S_IRWXU) == 0) {
        made = name;
      } else if (errno != EEXIST || attempt >= 100) {
        fprintf(stderr, CANNOT_MKDIR, target_dir, strerror(errno));
        return -1;
      }
    }
    const int fd = take_made(parent, made.c_str(), target_dir);
    if (fd < 0) return fd;
    if (renameat2(parent, made.c_str(), parent, base.c_str(), RENAME_NOREPLACE) == 0) {
      target->created = true;
      return fd;
    }
    const int error = errno;
    // Still empty, and under its private name: gone before anything else.
    (void)unlinkat(parent, made.c_str(), AT_REMOVEDIR);
    close(fd);
    if (error == EEXIST) return EXISTS;
    if (error != ENOSYS && error != EINVAL) {
      fprintf(stderr, CANNOT_MKDIR, target_dir, strerror(error));
      return -1;
    }
    no_rename_noreplace = true;
  }
#endif
  // Made in place: mode 0700 keeps out every other user, who can neither
  // open nor lock it; only another run of the same user could lock it
  // between the mkdir and the flock below.
  if (mkdirat(parent, base.c_str(), S_IRWXU) != 0) {
    if (errno == EEXIST) return EXISTS;
    fprintf(stderr, CANNOT_MKDIR, target_dir, strerror(errno));
    return -1;
  }
  const int fd = take_made(parent, base.c_str(), target_dir);
  if (fd == NAME_CHANGED) {
    say_in_use(target_dir);
    return -1;
  }
  if (fd >= 0) target->created = true;
  return fd;
}

// One attempt at making or finding, checking, locking and entering the
// directory. Returns 0, NAME_CHANGED to try again, or -1 after one message.
int try_entering(const walk& at_parent, const std::string& base, const char* target_dir, target_state* target) {
  const int parent = at_parent.at;
  int fd = EXISTS;
  // "." and ".." are there already, and no rename may lead to them.
  if (base != "." && base != "..") fd = make_own(parent, base, target_dir, target);
  if (fd == EXISTS) {
    fd = open_existing(at_parent, base);
    if (fd < 0) return fd;
    int result = check_owner(fd, target_dir);
    if (result == 0 && lock(fd) != 0) {
      say_in_use(target_dir);
      result = -1;
    }
    // Locked, but maybe only after the run that held the lock removed it:
    // then the name leads elsewhere or nowhere, and is looked for again.
    struct stat named {}, opened {};
    if (result == 0 && (fstatat(parent, base.c_str(), &named, 0) != 0 || fstat(fd, &opened) != 0 ||
                        named.st_dev != opened.st_dev || named.st_ino != opened.st_ino))
      result = NAME_CHANGED;
    if (result != 0) {
      close(fd);
      return result;
    }
  }
  if (fd < 0) return fd;
  struct stat status {};
  if (fstat(fd, &status) != 0 || fchdir(fd) != 0) {
    fprintf(stderr, CANNOT_CHDIR, target_dir, strerror(errno));
    // What this run made goes with the failure; what it found stays.
    if (target->created) remove_directory(target_dir, parent, base.c_str(), fd);
    close(fd);
    target->created = false;
    return -1;
  }
  target->fd = fd;
  target->owner = status.st_uid;
  target->mode = status.st_mode & 07777;
  target->entered = true;
  return 0;
}

}  // namespace

int enter_directory(const char* target_dir, target_state* target) {
  std::string path = target_dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  std::string holder, base = path;
  if (slash != std::string::npos) {
    holder = slash == 0 ? "/" : path.substr(0, slash);
    base = slash + 1 < path.size() ? path.substr(slash + 1) : ".";
  }
  walk w;
  w.target_dir = target_dir;
  w.failure = CANNOT_MKDIR;
  if (base.empty()) return fail(w, ENOENT);
  // A relative name starts at the working directory, whoever owns it.
  int result = NAME_CHANGED;
  for (int attempt = 0; attempt < ENTER_ATTEMPTS && result == NAME_CHANGED; ++attempt) {
    result = start_at(w, holder.empty() || holder[0] != '/' ? "." : "/");
    if (result == 0) result = walk_path(w, holder);
  }
  w.failure = CANNOT_CHDIR;
  if (result == 0) {
    result = NAME_CHANGED;
    for (int attempt = 0; attempt < ENTER_ATTEMPTS && result == NAME_CHANGED; ++attempt)
      result = try_entering(w, base, target_dir, target);
  }
  if (result == NAME_CHANGED) {
    fprintf(stderr, "Directory `%s' kept changing while it was entered; %s\n", target_dir, OWN_DIRECTORY);
    result = -1;
  }
  if (result == 0) {
    // Held since entry: the directory is removed from this one, by name,
    // wherever that name may lead by then.
    target->parent = w.at;
    target->name = base;
  } else if (w.at >= 0) {
    close(w.at);
  }
  return result;
}

int check_directory_kept(const target_state& target, const char* target_dir) {
  struct stat status {};
  if (fstat(target.fd, &status) != 0) {
    fprintf(stderr, CANNOT_CHDIR, target_dir, strerror(errno));
    return -1;
  }
  if (status.st_uid == target.owner && (status.st_mode & 07777) == target.mode) return 0;
  fprintf(stderr, "Directory `%s' was given another owner or mode by tar; the script does not run in it\n",
          target_dir);
  return -1;
}
