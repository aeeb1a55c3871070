// The builder's own: how a package reaches its path. It is written as a
// new file beside the output and takes the output's name only when it is
// whole, so a build that fails, or is interrupted, leaves whatever was
// there as it was, and nothing beside it.
#pragma once

#include <cstdio>
#include <string>

/// The new package while it is written: an unnamed file (O_TMPFILE) where
/// the system makes one, else a file of a unique name in the output's
/// directory, removed again on failure and on SIGINT, SIGTERM and SIGHUP.
struct new_output {
  FILE* stream = nullptr;  ///< open for reading and writing, mode 0600
  int dir = -1;            ///< the output's directory, where every name below lives
  std::string name;        ///< the output's last component
  std::string temporary;   ///< the new file's name in dir; empty while it has none
  const char* path = "";   ///< the output as given, for messages
};

/// Opens a new, empty file in the directory of path. Returns 0, or -1
/// after "Cannot open PATH: ..." (nothing is left).
int open_new_output(const char* path, new_output* out);

/// Sets the new file's mode to 0755, syncs it to the disk and renames it
/// over the output (a link is replaced, not followed), then closes it.
/// Returns 0, or -1 after one message, the new file gone.
int place_new_output(new_output* out);

/// Closes and removes the new file after a failure, leaving the output as
/// it was. Quiet.
void discard_new_output(new_output* out);
