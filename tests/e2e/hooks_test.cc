// What a publisher asks of the run around install.sh: root, a check before
// anything is unpacked, and a clean-up after the script, whatever its end.
#include <filesystem>

#include "installer_support.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The refusal that --needs-root gives an ordinary user; every refused row expects it on standard
// error with status 255 and nothing on standard output.
const std::string NEEDS_ROOT = "This package must be installed as root; run it again with sudo or as root\n";
// Standard error when the installer is interrupted by SIGINT; rows that expect it also expect
// status 130, which is 128 plus 2.
const std::string INTERRUPTED = "Interrupted by signal 2\n";

// Scripts that end as their first argument says: a status, killed by a
// signal of their own, or by interrupting the installer (their parent),
// which passes the interrupt on to them.
const std::string ENDINGS =
    "case $1 in\n"
    "  kill) kill -TERM $$ ;;\n"
    "  int) kill -INT $PPID; exec sleep 30 ;;\n"
    "  read) read line; echo \"read $line\" ;;\n"
    "  *) exit ${1:-0} ;;\n"
    "esac\n";

// Adds helpers that build packages with the stub under test and compute the exact text --info
// prints for them.
class HooksTest : public InstallerTest {
 protected:
  // Runs the stub from the temp dir as a builder; a build prints nothing on standard output, so
  // only its standard error and status vary.
  void build(const std::vector<std::string>& args, const std::string& err = "", int status = 0) {
    EXPECT_RUN(run_in_dir(stub_path(), args), "", err, status);
  }
  // Rounds the tar size up to whole KiB, as the installer reports it: 1025 bytes gives (1025 +
  // 1023) / 1024 = 2, and 0 bytes gives 0.
  std::string kb(const std::string& tar) { return std::to_string((fs::file_size(path(tar)) + 1023) / 1024); }
  // The four lines --info always prints; the spaces before the newlines after "KB" and after the
  // directory name are part of the expected bytes.
  std::string info(const std::string& package, const std::string& tar) {
    return "TAR size: " + kb(tar) + " KB \nTarget directory: " + package + ".dir \n" +
           "Script to run after the extraction: ./install.sh\ndirectory " + package + ".dir is permanent\n";
  }
};

TEST_F(HooksTest, NeedsRootRefusesOrdinaryUsersBeforeAnything) {
  make_tar("payload.tar", {{"install.sh", "echo ran\n"}});
  // Only the installer's privilege check differs between rows; commands that only read the archive
  // still work for an ordinary user.
  build({"--needs-root", "--create", "root.run", "payload.tar"});
  const std::string listing = host_listing(path("payload.tar"));
  const struct {
    bool as_root;
    std::vector<std::string> args;
    std::string input, out, err;
    int status;
  } rows[] = {
      {true, {}, "", VERIFIED + uncompressing("root.run.dir") + "ran\n", "", 0},
      {false, {}, "", "", NEEDS_ROOT, 255},
      {false, {"--keep"}, "", "", NEEDS_ROOT, 255},
      {false, {"--noexec"}, "", "", NEEDS_ROOT, 255},
      // Refused before the question.
      {false, {"--confirm"}, "y\ny\n", "", NEEDS_ROOT, 255},
      {false, {"--check"}, "", VERIFIED, "", 0},
      {false, {"--list"}, "", VERIFIED + listing, "", 0},
      // The program's own line stays in its buffer while tar writes.
      {false, {"--tar", "tf"}, "", VERIFIED + "install.sh\nRun: tar tf -\n", "", 0},
      {false, {"--show-license"}, "", "This package has no license\n", "", 0},
      {false, {"--info"}, "", info("root.run", "payload.tar") + "Needs root: yes\n", "", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << (r.as_root ? "root" : "nobody") << " " << (r.args.empty() ? "" : r.args[0]));
    // Rows marked as root run as the test's own user, and the others as user 65534. The input is
    // set on both kinds so that the --confirm row's answers reach the installer.
    how h = r.as_root ? with_input(r.input) : unprivileged();
    h.input = r.input;
    EXPECT_RUN(run_package("root.run", r.args, h), r.out, r.err, r.status);
    // Refused runs never create the directory, and the accepted run removes it after install.sh,
    // so nothing may be left after any row.
    EXPECT_FALSE(exists(path("root.run.dir")));
  }
  // A package without settings still says exactly the four lines.
  make_package("plain.run", "payload.tar");
  // Without --needs-root the "Needs root" line is absent, not printed as "no".
  EXPECT_RUN(run_package("plain.run", {"--info"}, unprivileged()), info("plain.run", "payload.tar"), "", 0);
}

TEST_F(HooksTest, PreExtractionCheckRunsBeforeUnpackingWithTheScriptsArguments) {
  make_tar("payload.tar", {{"install.sh", "echo \"ran $*\"\n"}});
  // The check prints its arguments, the target directory it is told and its working directory. It
  // then reports whether the target already exists, which would show unpacking had happened first.
  write_file(path("check.sh"),
             "echo \"check [$*] $QUARNEL_TARGET_DIR in $(pwd)\"\n"
             "[ -e \"$QUARNEL_TARGET_DIR\" ] && echo 'already unpacked'\n" + ENDINGS);
  build({"--create", "setup.run", "payload.tar", "--pre-extract", "check.sh"});
  const std::string d = dir.path(), target = d + "/setup.run.dir", made = uncompressing("setup.run.dir");
  // The check runs in the directory the run started from, not in the target, and is told the
  // target as an absolute path.
  const auto checked = [&](const std::string& args) { return VERIFIED + "check [" + args + "] " + target + " in " + d + "\n"; };
  const struct {
    std::vector<std::string> args;
    std::string input, out, err;
    int status;
  } rows[] = {
      {{"--", "0", "a b", "$HOME"}, "", checked("0 a b $HOME") + made + "ran 0 a b $HOME\n", "", 0},
      {{"--", "7", "x"}, "", checked("7 x"), "Pre-extraction check failed with status 7\n", 7},
      {{"--keep", "--", "kill"}, "", checked("kill"), "Pre-extraction check was killed by signal 15\n", 255},
      {{"--", "int"}, "", checked("int"), INTERRUPTED, 130},
      // Standard input is the user's.
      {{"--", "read"}, "hello\n", checked("read") + "read hello\n" + made + "ran read\n", "", 0},
      // --confirm asks to extract after the check, which unpacks nothing.
      {{"--confirm", "--", "0"}, "n\n",
       checked("0") + "About to extract " + kb("payload.tar") + " KB in setup.run.dir ... Proceed? [y/n] ", "", 0},
      // Runs without install.sh run none of the publisher's code.
      {{"--check", "--", "7"}, "", VERIFIED, "", 0},
      {{"--list"}, "", VERIFIED + host_listing(path("payload.tar")), "", 0},
  };
  for (const auto& r : rows) {
    // The trace names the first and last words, which together tell the rows apart.
    SCOPED_TRACE(testing::Message() << r.args[0] << " " << r.args.back());
    EXPECT_RUN(run_package("setup.run", r.args, with_input(r.input)), r.out, r.err, r.status);
    // Failed or interrupted checks unpack nothing, and successful runs remove the directory after
    // install.sh.
    EXPECT_FALSE(exists(path("setup.run.dir")));
  }
  // With --noexec the check is not run even though it is given "7": the package unpacks, exits
  // with 0 and leaves install.sh in place.
  EXPECT_RUN(run_package("setup.run", {"--noexec", "--", "7"}), VERIFIED + made, "", 0);
  EXPECT_TRUE(exists(path("setup.run.dir/install.sh")));
  fs::remove_all(path("setup.run.dir"));
  // --info reports the check by its size in bytes, which here is check.sh's size on disk.
  EXPECT_RUN(run_package("setup.run", {"--info"}),
             info("setup.run", "payload.tar") + "Pre-extraction check: " +
                 std::to_string(fs::file_size(path("check.sh"))) + " bytes, run before unpacking\n",
             "", 0);
}

TEST_F(HooksTest, CleanupRunsAfterTheScriptWhateverItsEnd) {
  // The clean-up prints its arguments, the script status it is told and where it runs. It then
  // drops one word so its ending follows the next word: with "0 5" the script exits 0 and the
  // clean-up exits 5.
  const std::string cleanup = "echo \"cleanup [$*] $QUARNEL_SCRIPT_STATUS in $(pwd)\"\nshift\n" + ENDINGS;
  make_tar("payload.tar", {{"install.sh", "echo \"script [$*]\"\n" + ENDINGS}, {"tools/undo.sh", cleanup}});
  // --cleanup comes before --create here, so the option's place on the builder's command line does
  // not matter.
  build({"--cleanup", "./tools/undo.sh", "--create", "setup.run", "payload.tar"});
  const std::string made = VERIFIED + uncompressing("setup.run.dir"), target = dir.path() + "/setup.run.dir";
  // The clean-up gets the same arguments as install.sh and runs inside the extraction directory,
  // given as an absolute path.
  const auto ran = [&](const std::string& args, const std::string& told) {
    return made + "script [" + args + "]\ncleanup [" + args + "] " + told + " in " + target + "\n";
  };
  const std::string failed = "Clean-up script ./tools/undo.sh failed with status 5\n";
  const struct {
    std::vector<std::string> args;
    std::string input, out, err;
    int status;
  } rows[] = {
      {{"--", "0"}, "", ran("0", "0"), "", 0},
      {{"--", "3", "0", "a b"}, "", ran("3 0 a b", "3"), "", 3},
      {{"--", "kill"}, "", ran("kill", "143"), "", 255},
      {{"--", "int"}, "", ran("int", "130"), INTERRUPTED, 130},
      // The clean-up's own failure: 255 after a good script, the script's status after a bad one.
      {{"--", "0", "5"}, "", ran("0 5", "0"), failed, 255},
      {{"--", "3", "5"}, "", ran("3 5", "3"), failed, 3},
      {{"--", "0", "kill"}, "", ran("0 kill", "0"), "Clean-up script ./tools/undo.sh was killed by signal 15\n", 255},
      {{"--", "0", "int"}, "", ran("0 int", "0"), INTERRUPTED, 130},
      // Declined, install.sh never ran, and nothing is cleaned up.
      {{"--confirm", "--", "0"}, "y\nn\n",
       VERIFIED + "About to extract " + kb("payload.tar") + " KB in setup.run.dir ... Proceed? [y/n] " +
           uncompressing("setup.run.dir") + "OK to execute: install.sh 0 ? [y/n] ",
       "", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.args[0] << " " << r.args.back());
    EXPECT_RUN(run_package("setup.run", r.args, with_input(r.input)), r.out, r.err, r.status);
    EXPECT_FALSE(exists(path("setup.run.dir")));
  }
  // --keep keeps the directory after the clean-up; --noexec runs neither.
  EXPECT_RUN(run_package("setup.run", {"--keep", "--", "0"}), ran("0", "0"), "", 0);
  // Removes the kept directory so the --noexec run below starts from nothing.
  fs::remove_all(path("setup.run.dir"));
  // Only the unpacking message appears: neither install.sh nor the clean-up runs, yet the clean-up
  // script is unpacked.
  EXPECT_RUN(run_package("setup.run", {"--noexec", "--", "0"}), made, "", 0);
  EXPECT_TRUE(exists(path("setup.run.dir/tools/undo.sh")));
  fs::remove_all(path("setup.run.dir"));
  EXPECT_RUN(run_package("setup.run", {"--info"}),
             info("setup.run", "payload.tar") + "Clean-up script: ./tools/undo.sh\n", "", 0);
}

// The builder finds the clean-up script in a plain archive however its tar
// spelled the name (ustar's prefix, GNU's long names, pax records); in a
// compressed archive or a pipe it cannot, and the run says it is missing.
TEST_F(HooksTest, MissingCleanupScript) {
  // The ustar name field holds 100 bytes. deep, at 120 bytes, can only fit by splitting at a slash
  // into prefix and name. wide's last component alone is 113 bytes, so no such split fits it.
  const std::string deep = "d/" + std::string(110, 'p') + "/undo.sh", wide = "w/" + std::string(110, 'q') + ".sh";
  make_tar("payload.tar", {{"install.sh", "echo ran\n"}, {"tools/undo.sh", "echo undone\n"}, {deep, ""}, {wide, ""}});
  // dot.tar: the same members named ./install.sh, ./tools/undo.sh...
  shell("cd '" + dir.path() + "' && gzip -c payload.tar > payload.tgz && mkdir dot && tar -C dot -xf payload.tar &&"
        " tar -C dot -cf dot.tar . && rm -r dot");
  const struct {
    std::string tar, name, err;
  } rows[] = {
      {"payload.tar", "tools/undo.sh", ""},
      {"payload.tar", deep, ""},
      {"payload.tar", wide, ""},
      {"dot.tar", "./tools/undo.sh", ""},
      {"dot.tar", deep, ""},
      {"payload.tar", "undo.sh", "Cannot use the clean-up script: payload.tar holds no file named undo.sh\n"},
      {"payload.tar", "tools", "Cannot use the clean-up script: payload.tar holds no file named tools\n"},
      {"dot.tar", "undo.sh", "Cannot use the clean-up script: dot.tar holds no file named undo.sh\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.tar + " " + r.name);
    // A build that names a missing file fails with status 255; every other build succeeds.
    build({"--create", "out.run", r.tar, "--cleanup", r.name}, r.err, r.err.empty() ? 0 : 255);
    // The output file exists only after a successful build.
    EXPECT_EQ(exists(path("out.run")), r.err.empty());
    fs::remove_all(path("out.run"));
  }
  const std::string missing = "Clean-up script ./undo.sh is missing from the package\n";
  // The builder cannot look inside a gzip stream, so the build succeeds. The run then fails with
  // 255 only after install.sh has printed "ran".
  build({"--create", "gz.run", "payload.tgz", "--cleanup", "undo.sh"});
  EXPECT_RUN(run_package("gz.run", {}), VERIFIED + uncompressing("gz.run.dir") + "ran\n", missing, 255);
  run_spec piped;
  piped.program = "/bin/sh";
  // The word after the -c script becomes $0, so the stub's path is passed without quoting it into
  // the command. The archive reaches the builder on standard input, named "-".
  piped.args = {"-c", "\"$0\" --create pipe.run - --cleanup undo.sh < payload.tar", stub_path()};
  piped.cwd = dir.path();
  EXPECT_RUN(run(piped), "", "", 0);
  EXPECT_RUN(run_package("pipe.run", {}), VERIFIED + uncompressing("pipe.run.dir") + "ran\n", missing, 255);
  EXPECT_FALSE(exists(path("pipe.run.dir")));
}

TEST_F(HooksTest, BuilderRefusesBadOptionsAndLeavesTheOutputAlone) {
  make_tar("payload.tar", {{"install.sh", "echo ran\n"}});
  // big is 65537 bytes, one over the limit, while full is exactly 64 KiB and is accepted at the
  // end of the test.
  write_file(path("big"), std::string(64 * 1024 + 1, 'x'));
  write_file(path("full"), std::string(64 * 1024, 'x'));
  write_file(path("empty"), "");
  // The length is given explicitly because a string built from the literal alone would stop at the
  // NUL and lose "\n".
  write_file(path("nul"), std::string("exit 0\0\n", 8));
  build({"--create", "out.run", "payload.tar"});
  // Every refused build below must leave this earlier output byte for byte unchanged.
  const std::string before = read_file(path("out.run"));
  const std::string name = "Cannot use the clean-up script name: ";
  const struct {
    std::vector<std::string> settings;
    std::string err;
  } rows[] = {
      {{"--cleanup", ""}, name + "it is empty\n"},
      {{"--cleanup", "/etc/undo.sh"}, name + "it is an absolute path\n"},
      {{"--cleanup", "a/../../undo.sh"}, name + "it leads out of the archive\n"},
      {{"--cleanup", "a//undo.sh"}, name + "it holds an empty or \".\" component\n"},
      {{"--cleanup", "undo\n.sh"}, name + "it holds a control character\n"},
      {{"--cleanup", std::string(256, 'u')}, name + "it is longer than 255 bytes\n"},
      {{"--pre-extract", "missing"}, "Cannot read pre-extraction check missing: No such file or directory\n"},
      {{"--pre-extract", "big"}, "Cannot use pre-extraction check big: it is larger than 64 KiB\n"},
      {{"--pre-extract", "empty"}, "Cannot use pre-extraction check empty: it is empty\n"},
      {{"--pre-extract", "nul"}, "Cannot use pre-extraction check nul: it holds a NUL byte\n"},
      {{"--pre-extract", "/dev/null"}, "Cannot use pre-extraction check /dev/null: it is not a regular file\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.err);
    std::vector<std::string> args = r.settings;
    // The settings go before --create, so each is parsed before the output is named.
    args.insert(args.end(), {"--create", "out.run", "payload.tar"});
    build(args, r.err, 255);
    EXPECT_TRUE(read_file(path("out.run")) == before);
  }
  build({"--create", "full.run", "payload.tar", "--pre-extract", "full", "--needs-root"});
  const std::string shown = "Needs root: yes\nPre-extraction check: 65536 bytes, run before unpacking\n";
  EXPECT_RUN(run_package("full.run", {"--info"}), info("full.run", "payload.tar") + shown, "", 0);
  // The expected stub size is the package's size minus the tar's size and 24 more bytes; --inspect
  // must print exactly this.
  const std::string stub_bytes = std::to_string(fs::file_size(path("full.run")) - 24 - fs::file_size(path("payload.tar")));
  EXPECT_RUN(run_in_dir(stub_path(), {"--inspect", "full.run"}),
             VERIFIED + "Not signed\nTAR size: " + kb("payload.tar") + " KB \nStub size: " + stub_bytes + " bytes\n" +
                 architecture_line() + shown,
             "", 0);
}

// The signature covers the new settings as it covers the label.
TEST_F(HooksTest, SignatureCoversTheCheck) {
  make_tar("payload.tar", {{"install.sh", "echo ran\n"}});
  write_file(path("check.sh"), "exit 0 # CHECK\n");
  // Makes an ed25519 key pair named key, with no passphrase, in the temp dir.
  shell("cd '" + dir.path() + "' && ssh-keygen -q -t ed25519 -N '' -f key");
  build({"--create", "signed.run", "payload.tar", "--sign", "key", "--pre-extract", "check.sh", "--needs-root"});
  std::string bytes = read_file(path("signed.run"));
  // The untampered package must verify, so the later failure can only come from the edit below.
  ASSERT_TRUE(run_package("signed.run", {"--check"}).err.empty());
  // The check's text is found verbatim in the package. Changing its first byte from 'e' to 'f'
  // alters only the signed settings, not the archive.
  bytes[bytes.find("exit 0 # CHECK")] = 'f';
  write_file(path("forged.run"), bytes, 0755);
  EXPECT_RUN(run_package("forged.run", {"--check"}), "", "Bad signature: verification failed\n", 255);
}

}  // namespace
}  // namespace e2e
