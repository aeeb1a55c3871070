/*
 * Builds the argument and environment vectors for a child shell and forks it. script_argv makes
 * "sh ./install.sh ARGS...", and script_environment copies the inherited environment with the
 * overridden variables swapped out. start_shell ties these together and returns the child's pid,
 * or -1 after a message. start_script is the usual entry point for running install.sh.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "extract/extract.h"

extern char** environ;

std::vector<char*> script_argv(const std::vector<std::string>& script_args) {
  std::vector<char*> argv;
  // Three extra slots: "sh", the script path and the terminating null.
  argv.reserve(script_args.size() + 3);
  argv.push_back(const_cast<char*>("sh"));
  argv.push_back(const_cast<char*>("./install.sh"));
  for (const std::string& arg : script_args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

std::vector<std::string> script_environment(char* const* environ_vector, const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char* const* entry = environ_vector; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    bool replaced = false;
    for (const std::string& override : overrides) {
      const std::size_t name_end = override.find('=');
      // Matches the name together with its "=", so an override "A=1" drops "A=old" but keeps
      // "AB=2". An override with no "=" gives npos and replaces nothing.
      if (variable.size() > name_end && variable.compare(0, name_end + 1, override, 0, name_end + 1) == 0) {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.emplace_back(variable);
  }
  // Overrides come last, even those that replaced nothing.
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

pid_t start_shell(const std::vector<char*>& argv, const std::vector<std::string>& overrides, const char* what,
                  const char* shell) {
  std::vector<std::string> env;
  std::vector<char*> envp;
  std::string exec_error;
  try {
    exec_error = std::string("Cannot exec ") + what;
    env = script_environment(environ, overrides);
    // envp points into env's strings, so env must stay unchanged until the execve.
    for (std::string& variable : env) envp.push_back(variable.data());
    envp.push_back(nullptr);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    perror("Script argv allocation");
    return -1;
  }
  // Nothing buffered may be written twice, or after the script's output.
  fflush(stdout);
  fflush(stderr);
  const pid_t child = fork();
  if (child == -1) {
    perror("Cannot fork");
    return -1;
  }
  if (child == 0) {
    // execve returns only on failure. exec_error was built before the fork, so the child only
    // prints it.
    execve(shell, argv.data(), envp.data());
    perror(exec_error.c_str());
    // The child exits with status 255.
    exit(-1);
  }
  return child;
}

pid_t start_script(const std::vector<std::string>& script_args, const std::vector<std::string>& overrides,
                   const char* shell) {
  std::vector<char*> argv;
  try {
    argv = script_argv(script_args);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    perror("Script argv allocation");
    return -1;
  }
  return start_shell(argv, overrides, "install.sh", shell);
}
