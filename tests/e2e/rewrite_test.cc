// A signed package rewritten while it installs. qemu-user does not stop
// writers to the file of the program it runs (the kernel does, for a
// program it runs itself), so another process can put another archive in
// place mid-run. The run is paused at a known point, the archive region is
// rewritten with one whose script would leave a mark, and the run goes on:
// it must refuse with status 255, leaving nothing, or (not rewritten)
// install the signed archive.
#include <sys/stat.h>

#include <filesystem>
#include <cstdio>

#include "harness.h"
#include "package_bytes.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t DATA_SIZE = 16u << 20;  // 16 chunks: far more than the run reads ahead

// Whether err is the one line of a chunk after the first that did not match.
bool names_a_later_chunk(const std::string& err) {
  unsigned long long chunk = 0, offset = 0;
  int end = 0;
  return std::sscanf(err.c_str(), "Chunk %llu at offset %llu of the archive does not match its signed digest\n%n",
                     &chunk, &offset, &end) == 2 &&
         static_cast<std::size_t>(end) == err.size() && chunk >= 1 && offset >= 1;
}

TEST(RewriteTest, ASignedPackageRewrittenWhileItInstallsNeverRunsTheOtherArchive) {
  // The stub under test runs under qemu-user in the matrix; the native one
  // is run under qemu-x86_64 here, as the kernel would refuse the writes.
  std::string runner;
#if defined(QUARNEL_SANITIZED)
  // A sanitized stub is linked dynamically against its sanitizer's runtime,
  // which does not start under qemu-user.
  if (!stub_is_emulated()) GTEST_SKIP() << "a sanitized native stub does not run under qemu-user";
#endif
  if (!stub_is_emulated()) {
    runner = shell("command -v qemu-x86_64-static || command -v qemu-x86_64 || true");
    if (!runner.empty()) runner.pop_back();
    if (runner.empty() || architecture_line().find("x86_64") == std::string::npos)
      GTEST_SKIP() << "needs qemu-x86_64 to run the native stub under qemu-user";
  }
  temp_dir dir;
  const std::string d = dir.path();
  // Two archives of the same size and layout: the signed one and the other.
  shell("cd " + d + " && mkdir good evil bin && ssh-keygen -q -t ed25519 -N '' -f key");
  write_file(d + "/good/install.sh", "echo good; touch ../good\n");
  write_file(d + "/evil/install.sh", "echo EVIL; touch ../evil\n");
  write_file(d + "/good/data.bin", pattern_bytes(DATA_SIZE, 1));
  write_file(d + "/evil/data.bin", pattern_bytes(DATA_SIZE, 2));
  shell("cd " + d + " && tar -C good -cf good.tar install.sh data.bin && tar -C evil -cf evil.tar install.sh data.bin");
  const std::size_t tar_size = fs::file_size(d + "/good.tar");
  ASSERT_EQ(fs::file_size(d + "/evil.tar"), tar_size);
  run_spec build;
  build.program = stub_path();
  build.args = {"--create", "signed.run", "good.tar", "--sign", "key"};
  build.cwd = d;
  EXPECT_RUN(run(build), "", "", 0);
  const std::size_t archive = signed_image_end(d + "/signed.run", tar_size) + 24;
  // A tar that waits, once the run has started it to unpack (and so has
  // read and checked the first chunk), until the test lets it go on. The
  // run's question of which tar this is gets its answer at once.
  write_file(d + "/bin/tar",
             "#!/bin/sh\n[ \"$1\" = --version ] && exec \"$REAL_TAR\" \"$@\"\necho paused > \"$PAUSED\"\n"
             "read go < \"$GO\"\nexec \"$REAL_TAR\" \"$@\"\n",
             0755);
  const std::string question = "About to extract " + std::to_string((tar_size + 1023) / 1024) +
                               " KB in setup.run.dir ... Proceed? [y/n] ";
  const std::string rewrite = "dd if=evil.tar of=setup.run bs=65536 seek=" + std::to_string(archive) +
                              " oflag=seek_bytes conv=notrunc 2>/dev/null";

  const struct {
    const char* what;
    bool rewritten, at_question;  // paused at --confirm's question, before any chunk; else in tar
    std::string err;              // exactly, or "Chunk N at ..." with N of 1 or more for "after"
    int status;
  } rows[] = {
      {"rewritten before the first chunk", true, true,
       "Chunk 0 at offset 0 of the archive does not match its signed digest\n", 255},
      {"rewritten after some chunks", true, false,
       "after", 255},
      {"left alone, paused at the question", false, true, "", 0},
      {"left alone, paused in tar", false, false, "", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    shell("cd " + d + " && rm -rf good evil setup.run.dir paused go answer asked out err status question && "
          "cp signed.run setup.run && "
          "mkfifo paused go answer asked");
    // Every wait is bounded, so that a run that never reaches its pause
    // fails the test instead of hanging it.
    std::string script = "cd " + d + " && export LC_ALL=C PATH=\"" + shell("printf %s \"$PATH\"") + "\"\n";
    if (r.at_question) {
      // The question is read whole from its FIFO before the answer goes.
      script += "timeout 120 " + runner + " ./setup.run --confirm --quiet < answer > asked 2> err & pid=$!\n"
                "exec 3> answer 4< asked\n"
                "timeout 60 dd bs=1 count=" + std::to_string(question.size()) + " <&4 2>/dev/null > question\n";
      if (r.rewritten) script += rewrite + "\n";
      // Yes to both questions: extract, then run the script.
      script += "printf 'y\\ny\\n' >&3\nexec 3>&-\ncat <&4 > out\nwait $pid; echo $? > status\n";
    } else {
      script += "REAL_TAR=$(command -v tar) PAUSED=$PWD/paused GO=$PWD/go PATH=$PWD/bin:$PATH timeout 120 " + runner +
                " ./setup.run --quiet > out 2> err & pid=$!\n"
                "timeout 60 sh -c 'read x < paused'\n";
      if (r.rewritten) script += rewrite + "\n";
      // The word goes from a process of its own: the run may have ended the
      // paused tar already, on finding a chunk read after the rewrite
      // changed, and then nobody takes it.
      script += "(echo go > go) & word=$!\nwait $pid; echo $? > status\nkill $word 2>/dev/null; wait $word; true\n";
    }
    shell(script);
    const std::string err = read_file(d + "/err");
    EXPECT_TRUE(r.err == "after" ? names_a_later_chunk(err) : err == r.err) << err;
    EXPECT_EQ(read_file(d + "/status"), std::to_string(r.status) + "\n");
    if (r.at_question) {
      EXPECT_EQ(read_file(d + "/question"), question);
    }
    const std::string asked_to_run = r.at_question ? "OK to execute: install.sh ? [y/n] " : "";
    EXPECT_EQ(read_file(d + "/out"), r.status == 0 ? asked_to_run + "good\n" : "");
    EXPECT_FALSE(fs::exists(d + "/evil"));
    EXPECT_EQ(fs::exists(d + "/good"), r.status == 0);
    EXPECT_FALSE(fs::exists(d + "/setup.run.dir"));
  }
}

}  // namespace
}  // namespace e2e
