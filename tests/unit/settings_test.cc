// The settings records of what a package does around its script: written
// and read back, and refused when a value breaks its rule.
#include <gtest/gtest.h>

#include <string>

#include "package/package.h"

namespace {

// Checks the package settings section end to end: a settings value written by encode_settings must
// parse back field for field, and sections built by hand from the magic plus tagged records must
// be accepted, or refused with one exact line on standard error. Building records by hand lets a
// row give any tag, length and bytes, including ones the encoder would never write. A last test
// captures what print_run_settings writes to stdout for an empty settings value and then for a
// filled one.
std::string record(uint32_t tag, const std::string& value) {
  std::string bytes;
  // Writes the tag, then the value's length, each as four bytes with the low byte first; for
  // example, record(5, "\x01") gives 05 00 00 00 01 00 00 00 01.
  for (const uint32_t word : {tag, static_cast<uint32_t>(value.size())})
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(word >> (8 * i)));
  return bytes + value;
}

TEST(RunSettings, RoundTripAndDamage) {
  package_settings settings, parsed;
  settings.needs_root = true;
  // The explicit length of 8 keeps the trailing 0xff byte, so the round trip shows that a check
  // script may hold a newline and bytes that are not UTF-8.
  settings.pre_extract = std::string("exit 0\n\xff", 8);
  settings.cleanup = "tools/undo.sh";
  settings.label = "L";
  const std::string bytes = encode_settings(settings);
  // The encoder's output is passed straight to the parser, so it must start with the magic that
  // the hand-built rows add themselves.
  ASSERT_EQ(parse_settings(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &parsed), 0);
  EXPECT_TRUE(parsed.needs_root);
  EXPECT_EQ(parsed.pre_extract, settings.pre_extract);
  EXPECT_EQ(parsed.cleanup, settings.cleanup);
  EXPECT_EQ(parsed.label, "L");

  const std::string magic(SETTINGS_MAGIC, SETTINGS_MAGIC_SIZE);
  // Bounds are tried exactly at each maximum (accepted) and one byte past it (refused). The tag of
  // each record can be read from its row's message: 5 needs root and must be empty, 4 holds the
  // chunk size, 6 the pre-extraction check and 7 the clean-up name, while 8 is unknown.
  const struct {
    std::string records;
    const char* error;  // after "Damaged package settings: ", or null
  } rows[] = {
      {record(5, ""), nullptr},
      {record(5, "\x01"), "the needs-root record holds a value"},
      {record(5, "") + record(5, ""), "a record appears twice"},
      {record(4, "x"), "the chunk size is out of bounds"},
      {record(8, ""), "unknown record"},
      {record(6, std::string(PRE_EXTRACT_MAX, 'x')), nullptr},
      {record(6, std::string(PRE_EXTRACT_MAX + 1, 'x')), "bad pre-extraction check (it is larger than 64 KiB)"},
      {record(6, ""), "bad pre-extraction check (it is empty)"},
      {record(6, std::string("a\0b", 3)), "bad pre-extraction check (it holds a NUL byte)"},
      {record(7, std::string(CLEANUP_NAME_MAX, 'u')), nullptr},
      {record(7, std::string(CLEANUP_NAME_MAX + 1, 'u')), "bad clean-up script name (it is longer than 255 bytes)"},
      {record(7, "/etc/x"), "bad clean-up script name (it is an absolute path)"},
      {record(7, "a/../../x"), "bad clean-up script name (it leads out of the archive)"},
      {record(7, ".."), "bad clean-up script name (it leads out of the archive)"},
      {record(7, "./x"), "bad clean-up script name (it holds an empty or \".\" component)"},
      {record(7, "a//x"), "bad clean-up script name (it holds an empty or \".\" component)"},
      {record(7, "dir/"), "bad clean-up script name (it holds an empty or \".\" component)"},
      {record(7, "x\x1b[2J"), "bad clean-up script name (it holds a control character)"},
      {record(7, "caf\xe9"), "bad clean-up script name (it is not UTF-8 text)"},
  };
  // parsed is reused across rows, so each row only checks the return value and the message, not
  // the fields.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.error ? r.error : "valid");
    const std::string section = magic + r.records;
    // Standard error is captured around each parse, so an accepted row must print nothing and a
    // refused one exactly one prefixed line.
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_settings(reinterpret_cast<const unsigned char*>(section.data()), section.size(), &parsed),
              r.error ? -1 : 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              r.error ? std::string("Damaged package settings: ") + r.error + "\n" : "");
  }
}

TEST(RunSettings, ShownOnLinesOfTheirOwn) {
  package_settings settings;
  testing::internal::CaptureStdout();
  // The two calls together must print exactly the three lines below; the label is not among them.
  print_run_settings(stdout, settings);
  settings.needs_root = true;
  settings.pre_extract = "exit 0\n";
  settings.cleanup = "tools/undo.sh";
  // The clean-up name is shown with "./" before it, and the check script only by its byte count (7
  // for "exit 0\n").
  print_run_settings(stdout, settings);
  // stdout is buffered by the C library, so it is flushed before the captured text is collected.
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Needs root: yes\nPre-extraction check: 7 bytes, run before unpacking\nClean-up script: ./tools/undo.sh\n");
}

}  // namespace
