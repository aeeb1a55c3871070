#include <cstdio>
#include <string_view>

#include "package/package.h"

const char* cleanup_name_problem(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (name.size() > CLEANUP_NAME_MAX) return "it is longer than 255 bytes";
  if (name.front() == '/') return "it is an absolute path";
  // The name is shown by --info, so it may hold nothing a terminal acts on.
  switch (check_text(name, false)) {
    case 1:
      return "it is not UTF-8 text";
    case 2:
      return "it holds a control character";
    default:
      break;
  }
  // A name of one spelling only: the builder finds it in the archive by
  // that spelling, and it can never lead out of the extraction directory.
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view component = name.substr(start, end - start);
    if (component == "..") return "it leads out of the archive";
    if (component.empty() || component == ".") return "it holds an empty or \".\" component";
    start = end + 1;
  }
  return nullptr;
}

const char* pre_extract_problem(std::string_view text) {
  if (text.empty()) return "it is empty";
  if (text.size() > PRE_EXTRACT_MAX) return "it is larger than 64 KiB";
  // The shell is handed the text as one argument, which ends at a NUL.
  if (text.find('\0') != std::string_view::npos) return "it holds a NUL byte";
  return nullptr;
}

void print_run_settings(FILE* out, const package_settings& settings) {
  if (settings.needs_root) fputs("Needs root: yes\n", out);
  if (!settings.pre_extract.empty())
    fprintf(out, "Pre-extraction check: %zu bytes, run before unpacking\n", settings.pre_extract.size());
  if (!settings.cleanup.empty()) fprintf(out, "Clean-up script: ./%s\n", settings.cleanup.c_str());
}
