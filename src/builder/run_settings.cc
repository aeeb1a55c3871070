#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "builder/builder.h"

namespace {

constexpr std::size_t TAR_BLOCK = 512;
// Longer names than this in a GNU or pax record are not names a
// publisher's clean-up script has.
constexpr uint64_t TAR_NAME_RECORD_MAX = 64 * 1024;

int read_at(int fd, void* buffer, std::size_t size, uint64_t offset) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = pread(fd, static_cast<char*>(buffer) + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

// A numeric header field: octal digits (spaces and NULs around them), or
// GNU's base-256 form for sizes of 8 GiB and more. -1 when it is neither.
int64_t tar_number(const unsigned char* field, std::size_t size) {
  if (field[0] & 0x80) {
    uint64_t value = field[0] & 0x3F;
    for (std::size_t i = 1; i < size; ++i) {
      if (value >> 55) return -1;
      value = value << 8 | field[i];
    }
    return static_cast<int64_t>(value);
  }
  std::size_t i = 0;
  while (i < size && field[i] == ' ') ++i;
  uint64_t value = 0;
  for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i) value = value << 3 | (field[i] - '0');
  for (; i < size; ++i)
    if (field[i] != ' ' && field[i] != '\0') return -1;
  return static_cast<int64_t>(value);
}

std::string_view field_text(const unsigned char* field, std::size_t size) {
  const auto* text = reinterpret_cast<const char*>(field);
  return {text, strnlen(text, size)};
}

// A member's name as the extraction places it: without leading "/" and
// "./", nor a trailing "/".
std::string_view extracted_name(std::string_view name) {
  for (;;) {
    if (!name.empty() && name.front() == '/')
      name.remove_prefix(1);
    else if (name.size() >= 2 && name.compare(0, 2, "./") == 0)
      name.remove_prefix(2);
    else
      break;
  }
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  return name;
}

// The path of a pax extended header's records, or none.
std::string pax_path(std::string_view records) {
  std::string path;
  while (!records.empty()) {
    const std::size_t space = records.find(' ');
    if (space == std::string_view::npos) break;
    const unsigned long length = std::strtoul(std::string(records.substr(0, space)).c_str(), nullptr, 10);
    if (length < space + 2 || length > records.size()) break;
    const std::string_view record = records.substr(space + 1, length - space - 2);
    if (record.compare(0, 5, "path=") == 0) path = record.substr(5);
    records.remove_prefix(length);
  }
  return path;
}

// Whether the plain tar archive open on fd holds a file (or a link) named
// name: 1 yes, 0 no, -1 when that cannot be told (not a ustar archive,
// compressed, cut short). Reads the headers only.
int tar_holds(int fd, std::string_view name) {
  unsigned char header[TAR_BLOCK];
  std::string long_name;
  for (uint64_t at = 0;;) {
    if (read_at(fd, header, TAR_BLOCK, at) != 0) return -1;
    bool zero = true;
    for (const unsigned char byte : header) zero = zero && byte == 0;
    if (zero) return 0;
    if (std::memcmp(header + 257, "ustar", 5) != 0) return -1;
    unsigned sum = 0;
    for (std::size_t i = 0; i < TAR_BLOCK; ++i) sum += i >= 148 && i < 156 ? ' ' : header[i];
    const int64_t size = tar_number(header + 124, 12);
    if (tar_number(header + 148, 8) != static_cast<int64_t>(sum) || size < 0) return -1;
    const char type = static_cast<char>(header[156]);
    const uint64_t data = at + TAR_BLOCK;
    at = data + (static_cast<uint64_t>(size) + TAR_BLOCK - 1) / TAR_BLOCK * TAR_BLOCK;
    if (type == 'L' || type == 'x') {
      // The name of the member that follows.
      if (static_cast<uint64_t>(size) > TAR_NAME_RECORD_MAX) return -1;
      std::string record(static_cast<std::size_t>(size), '\0');
      if (read_at(fd, record.data(), record.size(), data) != 0) return -1;
      if (type == 'L') {
        long_name = field_text(reinterpret_cast<const unsigned char*>(record.data()), record.size());
      } else if (std::string path = pax_path(record); !path.empty()) {
        long_name = path;
      }
      continue;
    }
    if (type == 'g' || type == 'K') continue;
    std::string member(field_text(header, 100));
    // The prefix field is POSIX ustar's; GNU's format keeps times there.
    if (std::memcmp(header + 257, "ustar\0", 6) == 0 && header[345] != 0)
      member = std::string(field_text(header + 345, 155)) + "/" + member;
    if (!long_name.empty()) member = long_name;
    long_name.clear();
    const bool file = type == '0' || type == '\0' || type == '7' || type == '1' || type == '2';
    if (file && extracted_name(member) == name) return 1;
  }
}

// Checks that the tar file holds the clean-up script, where that can be
// told: a regular file holding a plain archive. Pipes and compressed
// archives pass; a run that lacks the script says so.
int check_cleanup_in_archive(const char* tar_name, const std::string& name) {
  if (std::strcmp(tar_name, "-") == 0) return 0;
  struct stat status {};
  // Not opened unless it is a file: opening a FIFO would take its writer's data.
  if (stat(tar_name, &status) != 0 || !S_ISREG(status.st_mode)) return 0;
  const int fd = open(tar_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  const int holds = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) ? tar_holds(fd, name) : -1;
  close(fd);
  if (holds != 0) return 0;
  fprintf(stderr, "Cannot use the clean-up script: %s holds no file named %s\n", tar_name, name.c_str());
  return -1;
}

int read_pre_extract(const char* file, std::string* text) {
  const int fd = open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) {
    fprintf(stderr, "Cannot read pre-extraction check %s: %s\n", file, strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  const char* problem = nullptr;
  if (!S_ISREG(status.st_mode)) {
    problem = "it is not a regular file";
  } else if (static_cast<uint64_t>(status.st_size) > PRE_EXTRACT_MAX) {
    problem = "it is larger than 64 KiB";
  } else {
    text->resize(static_cast<std::size_t>(status.st_size));
    errno = 0;
    if (read_at(fd, text->data(), text->size(), 0) != 0) {
      fprintf(stderr, "Cannot read pre-extraction check %s: %s\n", file, errno != 0 ? strerror(errno) : "file shrank");
      close(fd);
      return -1;
    }
    problem = pre_extract_problem(*text);
  }
  close(fd);
  if (problem == nullptr) return 0;
  fprintf(stderr, "Cannot use pre-extraction check %s: %s\n", file, problem);
  return -1;
}

}  // namespace

int load_run_settings(bool needs_root, const char* pre_extract_file, const char* cleanup, const char* tar_name,
                      package_settings* settings) {
  settings->needs_root = needs_root;
  if (pre_extract_file != nullptr && read_pre_extract(pre_extract_file, &settings->pre_extract) != 0) return -1;
  if (cleanup != nullptr) {
    // "./setup/undo.sh" is the same name, and the one spelling is stored.
    std::string_view name(cleanup);
    while (name.size() > 2 && name.compare(0, 2, "./") == 0) name.remove_prefix(2);
    if (const char* problem = cleanup_name_problem(name)) {
      fprintf(stderr, "Cannot use the clean-up script name: %s\n", problem);
      return -1;
    }
    settings->cleanup = name;
    if (check_cleanup_in_archive(tar_name, settings->cleanup) != 0) return -1;
  }
  if (needs_root || pre_extract_file != nullptr || cleanup != nullptr) settings->present = true;
  return 0;
}
