// What a publisher's settings add around the embedded script: the root
// requirement, the check before unpacking and the clean-up after the script.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "extract/extract.h"

namespace {

// The child's wait status, waiting on through interrupts (which the
// handler has forwarded to it). -1 after one message.
int wait_for(pid_t child, int* wait_status) {
  while (waitpid(child, wait_status, 0) == -1) {
    if (errno == EINTR) continue;
    perror("waitpid");
    return -1;
  }
  return 0;
}

}  // namespace

int require_root() {
  if (geteuid() == 0) return 0;
  fprintf(stderr, "%s\n", NEEDS_ROOT_MESSAGE);
  return -1;
}

int run_pre_extract(const std::string& text, const std::vector<std::string>& script_args,
                    const std::vector<std::string>& overrides) {
  // The check is the publisher's code: an interrupt stops it and the run
  // alike, before anything is unpacked.
  catch_interrupts();
  if (interrupt_signal() != 0) return -1;
  std::vector<char*> argv;
  try {
    // sh -c TEXT sh ARGS...: the arguments are $1... as in install.sh, and
    // the text needs no file of its own.
    argv = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(text.c_str()),
            const_cast<char*>("sh")};
    for (const std::string& arg : script_args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    perror("Script argv allocation");
    return -1;
  }
  const pid_t child = start_shell(argv, overrides, "the pre-extraction check");
  if (child < 1) return -1;
  forward_interrupts_to(child);
  int wait_status = 0;
  const int waited = wait_for(child, &wait_status);
  forward_interrupts_to(0);
  if (waited != 0 || interrupt_signal() != 0) return -1;
  if (WIFSIGNALED(wait_status)) {
    fprintf(stderr, "Pre-extraction check was killed by signal %d\n", WTERMSIG(wait_status));
    return -1;
  }
  const int code = WEXITSTATUS(wait_status);
  if (code != 0) fprintf(stderr, "Pre-extraction check failed with status %d\n", code);
  return code;
}

int run_cleanup(const std::string& name, const std::vector<std::string>& script_args,
                const std::vector<std::string>& overrides, int status, int script_signal) {
  const std::string path = "./" + name;
  const int failed = status == 0 ? -1 : status;
  // Only a plain archive is searched for it when the package is built.
  struct stat file {};
  if (stat(path.c_str(), &file) != 0 || S_ISDIR(file.st_mode)) {
    fprintf(stderr, "Clean-up script %s is missing from the package\n", path.c_str());
    return failed;
  }
  int told = status < 0 ? 255 : status;
  if (script_signal != 0) told = 128 + script_signal;
  if (interrupt_signal() != 0) told = 128 + interrupt_signal();
  std::vector<char*> argv;
  std::vector<std::string> env = overrides;
  try {
    env.push_back("QUARNEL_SCRIPT_STATUS=" + std::to_string(told));
    argv = {const_cast<char*>("sh"), const_cast<char*>(path.c_str())};
    for (const std::string& arg : script_args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    perror("Script argv allocation");
    return failed;
  }
  // An interrupt that ended the script must not end its clean-up too.
  const int interrupts_before = interrupt_count();
  const pid_t child = start_shell(argv, env, path.c_str());
  if (child < 1) return failed;
  forward_later_interrupts_to(child, interrupts_before);
  int wait_status = 0;
  const int waited = wait_for(child, &wait_status);
  forward_interrupts_to(0);
  if (waited != 0) return failed;
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) return status;
  if (WIFSIGNALED(wait_status)) {
    // An interrupt that ended it is reported for the whole run.
    if (interrupt_count() == interrupts_before)
      fprintf(stderr, "Clean-up script %s was killed by signal %d\n", path.c_str(), WTERMSIG(wait_status));
  } else {
    fprintf(stderr, "Clean-up script %s failed with status %d\n", path.c_str(), WEXITSTATUS(wait_status));
  }
  return failed;
}
