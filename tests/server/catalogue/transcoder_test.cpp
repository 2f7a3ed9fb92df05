/*
 * Runs transcodeIfNeeded on a real directory tree, mostly with a fake ffmpeg: a shell script that
 * records its arguments and then succeeds, fails or kills itself as the test asks. A typical test
 * puts an AVI in the simulation directory, makes the call, and checks the returned name, the files
 * left behind, the recorded runs and the lines logged. The fixture changes the working directory
 * and PATH, which belong to the whole process, and StderrCapture does the same with standard
 * error.
 */
#include "server/catalogue/transcoder.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "sys/process.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::exists;
using testsupport::readFile;
using testsupport::ScopedCwd;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::writeFile;

// Sends the log (standard error) to a file for the length of one scope.
class StderrCapture {
 public:
  // Redirects descriptor 2 itself, so the output of child processes that inherit it is caught too.
  explicit StderrCapture(std::string file) : file_(std::move(file)) {
    saved_ = ::dup(2);
    // O_TRUNC drops what an earlier capture left, since the loops below use the same file again
    // for each case.
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // The messages of the lines logged so far, without their time stamps.
  std::vector<std::string> messages() {
    // Ends the capture: what is written to standard error after the first call no longer reaches
    // the file.
    restore();
    std::string text = readFile(file_);
    std::vector<std::string> out;
    // Text that breaks the log's form is marked and kept rather than dropped, so it shows up when
    // the messages are compared.
    if (!text.empty() && text.back() != '\n') out.push_back("(unterminated) " + text);
    static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = text.substr(start, nl - start);
      std::smatch m;
      out.push_back(std::regex_match(line, m, stamp) ? m[1].str() : "(no stamp) " + line);
    }
    return out;
  }

 private:
  void restore() {
    // saved_ is -1 once restored, so the destructor does nothing after messages() has run.
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::string file_;
  int saved_ = -1;
};

constexpr const char* simDir = "../results/sim_1";

// A results tree as the server sees it: the working directory is server/,
// the simulation directory ../results/sim_1, and bin/ holds a fake ffmpeg.
class Transcoder : public ::testing::Test {
 protected:
  // bin/ comes first on PATH so that the fake is found before an installed ffmpeg. The system
  // directories stay because a script may call programs such as sleep.
  Transcoder()
      : made_(makeTree()),
        cwd_(root_ / "server"),
        path_("PATH", (root_ / "bin" + ":/usr/bin:/bin").c_str()) {}

  bool makeTree() {
    // mkdir makes one level at a time, so "results" has to come before "results/sim_1".
    for (const char* sub : {"server", "results", "results/sim_1", "bin"})
      ::mkdir((root_ / sub).c_str(), 0755);
    return true;
  }

  // Gives the path from the root, while the calls under test get the relative simDir. Both reach
  // the same directory because the working directory is server/.
  std::string sim(const std::string& name) const { return root_ / "results/sim_1/" + name; }
  std::string callsFile() const { return root_ / "calls"; }

  // A fake ffmpeg that records its arguments, one a line and "--" after the
  // last, then runs the shell text given for its encoder with $out set to
  // the output path.
  void fakeFfmpeg(const std::string& gpuAction, const std::string& cpuAction) {
    // The encoder is the fifth argument, after -y, -i, the AVI and -c:v. The empty for loop runs
    // through the arguments and leaves the last one, the output path, in $out. The actions are
    // pasted in as shell text, and mode 0755 makes the script executable.
    writeFile(root_ / "bin/ffmpeg",
              "#!/bin/sh\n"
              "printf '%s\\n' \"$@\" -- >> " + callsFile() + "\n"
              "for out; do :; done\n"
              "case \"$5\" in\n"
              "  h264_nvenc) " + gpuAction + " ;;\n"
              "  *) " + cpuAction + " ;;\n"
              "esac\n",
              0755);
  }

  // The recorded runs, each as its argument list.
  std::vector<std::vector<std::string>> calls() const {
    // Each "--" closes a run and opens the next, so two runs give three lists, the last one empty.
    // That extra list is popped at the end.
    std::vector<std::vector<std::string>> runs(1);
    std::istringstream lines(readFile(callsFile()));
    for (std::string line; std::getline(lines, line);) {
      if (line == "--")
        runs.emplace_back();
      else
        runs.back().push_back(line);
    }
    runs.pop_back();
    return runs;
  }

  static std::vector<std::string> args(const std::string& avi, const char* encoder,
                                       const std::string& mp4) {
    std::string aviPath = std::string(simDir) + "/" + avi;
    // ffmpeg writes beside the MP4, under the name that is renamed onto it.
    std::string partialPath = std::string(simDir) + "/." + mp4 + ".partial.mp4";
    // The partial name still ends in .mp4, as ffmpeg picks the output format from the extension.
    return {"-y", "-i", aviPath, "-c:v", encoder, "-pix_fmt", "yuv420p", "-movflags", "+faststart",
            partialPath};
  }

  TempDir root_;
  // Exists so that makeTree runs at the right time: members are built in the order declared, and
  // cwd_ can enter server/ only after root_ exists and the tree is made.
  bool made_;
  ScopedCwd cwd_;
  ScopedEnv path_;
  server::catalogue::ConversionLocks conversions_;
};

const std::string writesOutput = "echo converted > \"$out\"; exit 0";

TEST_F(Transcoder, NamesThatAreNotAviAreReturnedUntouched) {
  fakeFfmpeg(writesOutput, writesOutput);
  const char* names[] = {
      "clip.avi.txt", "video",    "run.mp4",   "avi",         "x.av",       "x.avi ",
      "x.avi.",       "x.aviavi", ".avi.bak",
      "x.av\xc4\xb1",             // dotless i lower-cases to itself
      "x.\xef\xbc\xa1VI",         // fullwidth A: its lower case is fullwidth too
      "x.avi\xff",                // invalid UTF-8
  };
  for (std::string name : names) {
    SCOPED_TRACE(name);
    writeFile(sim(name), "original");
    // An MP4 is put beside each name to show that it isn't taken for a finished conversion of
    // something that is no AVI. "run.mp4" would be its own sibling, and writing that would replace
    // the original.
    size_t dot = name.rfind('.');
    std::string sibling = (dot == std::string::npos ? name : name.substr(0, dot)) + ".mp4";
    if (sibling != name) writeFile(sim(sibling), "mp4");
    StderrCapture log(root_ / "log");
    EXPECT_EQ(server::catalogue::transcodeIfNeeded(conversions_, simDir, name), name);
    EXPECT_EQ(log.messages(), std::vector<std::string>{});
    EXPECT_EQ(readFile(sim(name)), "original");
  }
  EXPECT_FALSE(exists(callsFile()));
}

TEST_F(Transcoder, ExistingMp4MeansNoRunAndTheAviGoes) {
  fakeFfmpeg(writesOutput, writesOutput);
  struct Case {
    std::string avi, mp4;
  } cases[] = {
      {"run.AVI", "run.mp4"},   {"a.b.avi", "a.b.mp4"}, {".avi", ".mp4"},
      {"Run.AVI", "Run.mp4"},   {"x.Avi", "x.mp4"},     {"a.avi.avi", "a.avi.mp4"},
      {"x.AV\xc4\xb0", "x.mp4"},  // capital I with dot above lower-cases to plain i
      {"\xce\x91\xce\x92.aVi", "\xce\x91\xce\x92.mp4"},  // the base keeps its case
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.avi);
    writeFile(sim(c.avi), "avi");
    // This text differs from what the fake writes, so the check on the content shows that the MP4
    // was left alone.
    writeFile(sim(c.mp4), "done before");
    StderrCapture log(root_ / "log");
    EXPECT_EQ(server::catalogue::transcodeIfNeeded(conversions_, simDir, c.avi), c.mp4);
    EXPECT_EQ(log.messages(), std::vector<std::string>{});
    EXPECT_FALSE(exists(sim(c.avi)));
    EXPECT_EQ(readFile(sim(c.mp4)), "done before");
    ::unlink(sim(c.mp4).c_str());
  }
  EXPECT_FALSE(exists(callsFile()));
}

TEST_F(Transcoder, AnythingAtTheMp4PathCountsAsDone) {
  fakeFfmpeg(writesOutput, writesOutput);
  ::mkdir(sim("dir.mp4").c_str(), 0755);
  ::symlink("/nonexistent/target", sim("link.mp4").c_str());  // ffmpeg must not write through it
  // The link's target doesn't exist, so a check that follows links would find nothing at link.mp4
  // and start a run.
  for (const char* base : {"dir", "link"}) {
    writeFile(sim(std::string(base) + ".avi"), "avi");
    EXPECT_EQ(server::catalogue::transcodeIfNeeded(conversions_, simDir, std::string(base) + ".avi"), std::string(base) + ".mp4");
    EXPECT_FALSE(exists(sim(std::string(base) + ".avi")));
  }
  EXPECT_FALSE(exists(callsFile()));
}

// The pointer leads into a static string that the next call overwrites, so use or copy the result
// before calling again.
const char* attemptLine(const char* avi, const char* mp4) {
  static std::string line;
  line = std::string("Attempting GPU Transcoding (h264_nvenc) ") + simDir + "/" + avi + " to " +
         simDir + "/" + mp4 + "...";
  return line.c_str();
}

TEST_F(Transcoder, GpuFirstThenCpuWithExactCommandLinesAndLog) {
  const std::string attempt =
      "Attempting GPU Transcoding (h264_nvenc) ../results/sim_1/Run.AVI to ../results/sim_1/Run.mp4...";
  const std::string fallback =
      "GPU transcoding failed/unavailable, falling back to CPU (libx264) for ../results/sim_1/Run.AVI...";
  // Failing runs write some output first, so the call has a half-made file to clear away.
  const std::string partial = "echo partial > \"$out\"; ";
  // "exit 99" would show up as a second run if the CPU were tried after a GPU success. When both
  // fail, the last message gives the CPU run's status: the GPU exits with 1, the CPU with 2, and
  // the log says 2.
  struct Case {
    const char* what;
    std::string gpu, cpu;
    size_t runs;
    std::vector<std::string> log;
    bool converted;
  } cases[] = {
      {"gpu works", writesOutput, "exit 99", 1, {attempt}, true},
      {"cpu after gpu", partial + "exit 1", writesOutput, 2, {attempt, fallback}, true},
      {"both exit non-zero", partial + "exit 1", partial + "exit 2", 2,
       {attempt, fallback, "Failed to transcode (both GPU and CPU): exit status 2"}, false},
      {"both killed", partial + "kill -KILL $$", partial + "kill -KILL $$", 2,
       {attempt, fallback, "Failed to transcode (both GPU and CPU): signal: killed"}, false},
  };
  // The recorded calls and the MP4 of the case before are removed first: an MP4 still in place
  // would count as done, and ffmpeg wouldn't run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(callsFile().c_str());
    ::unlink(sim("Run.mp4").c_str());
    fakeFfmpeg(c.gpu, c.cpu);
    writeFile(sim("Run.AVI"), "avi");
    StderrCapture log(root_ / "log");
    std::string stored = server::catalogue::transcodeIfNeeded(conversions_, simDir, "Run.AVI");
    EXPECT_EQ(log.messages(), c.log);

    std::vector<std::vector<std::string>> expected = {args("Run.AVI", "h264_nvenc", "Run.mp4"),
                                                      args("Run.AVI", "libx264", "Run.mp4")};
    // The two command lines differ only in the encoder, and a case with one run keeps just the
    // GPU's.
    expected.resize(c.runs);
    EXPECT_EQ(calls(), expected);
    if (c.converted) {
      EXPECT_EQ(stored, "Run.mp4");
      EXPECT_FALSE(exists(sim("Run.AVI")));
      EXPECT_EQ(readFile(sim("Run.mp4")), "converted\n");
    } else {
      EXPECT_EQ(stored, "Run.AVI");
      EXPECT_EQ(readFile(sim("Run.AVI")), "avi");
      EXPECT_FALSE(exists(sim("Run.mp4")));  // no half-written MP4 left to be taken as done
      EXPECT_FALSE(exists(sim(".Run.mp4.partial.mp4")));
    }
  }
}

TEST_F(Transcoder, FfmpegMissingFromPath) {
  // Replaces the fixture's PATH for this test. The system directories are left out as well, or an
  // installed ffmpeg would be found.
  ScopedEnv path("PATH", (root_ / "bin").c_str());  // bin/ holds no ffmpeg here
  writeFile(sim("a.avi"), "avi");
  StderrCapture log(root_ / "log");
  EXPECT_EQ(server::catalogue::transcodeIfNeeded(conversions_, simDir, "a.avi"), "a.avi");
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                attemptLine("a.avi", "a.mp4"),
                "GPU transcoding failed/unavailable, falling back to CPU (libx264) for "
                "../results/sim_1/a.avi...",
                "Failed to transcode (both GPU and CPU): exec: \"ffmpeg\": executable file not "
                "found in $PATH"}));
  EXPECT_EQ(readFile(sim("a.avi")), "avi");
  EXPECT_FALSE(exists(sim("a.mp4")));
}

TEST_F(Transcoder, SameOutputPathIsConvertedOnceAtATime) {
  // A slow conversion: without serialising, both calls would see no MP4 yet
  // and run ffmpeg twice on the same output.
  fakeFfmpeg("sleep 0.3; " + writesOutput, writesOutput);
  writeFile(sim("v.avi"), "avi");
  std::string results[2];
  // The calls must share conversions_ to be serialised. Whichever comes later finds v.mp4 in
  // place, and must answer with that name without a run of its own.
  std::thread first([&] { results[0] = server::catalogue::transcodeIfNeeded(conversions_, simDir, "v.avi"); });
  std::thread second([&] { results[1] = server::catalogue::transcodeIfNeeded(conversions_, simDir, "v.avi"); });
  first.join();
  second.join();
  EXPECT_EQ(results[0], "v.mp4");
  EXPECT_EQ(results[1], "v.mp4");
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_FALSE(exists(sim("v.avi")));
}

// While ffmpeg runs, the MP4's name stays free: only a finished run's
// output is renamed onto it, so a crash leaves nothing to be taken as done.
TEST_F(Transcoder, TheMp4NameAppearsOnlyWhenTheRunSucceeded) {
  // Before it writes, the script looks for Run.mp4 and leaves the file "seen" if the name is
  // already taken. The CPU action fails, so the MP4 can only come from this run.
  fakeFfmpeg("[ -e " + sim("Run.mp4") + " ] && echo early > " + root_ / "seen" + "; " + writesOutput, "exit 1");
  ::symlink((root_ / "elsewhere").c_str(), sim(".Run.mp4.partial.mp4").c_str());  // a link at the name
  writeFile(sim("Run.avi"), "avi");
  EXPECT_EQ(server::catalogue::transcodeIfNeeded(conversions_, simDir, "Run.avi"), "Run.mp4");
  EXPECT_FALSE(exists(root_ / "seen"));
  // The shell's redirect follows links, so "elsewhere" would appear if the link at the partial
  // name were still there when the script ran.
  EXPECT_FALSE(exists(root_ / "elsewhere")) << "written through the link";
  EXPECT_EQ(readFile(sim("Run.mp4")), "converted\n");
  EXPECT_FALSE(exists(sim(".Run.mp4.partial.mp4")));
  EXPECT_FALSE(exists(sim("Run.avi")));
}

TEST(ConversionLeftover, ItsNameForm) {
  // The form is a dot, an MP4 name and ".partial.mp4". "..mp4.partial.mp4" fits, with the MP4 name
  // ".mp4" that ".avi" converts to, but ".mp4.partial.mp4" doesn't, since it leaves just "mp4" as
  // the name.
  struct Case {
    const char* name;
    bool leftover;
  } cases[] = {
      {".run.mp4.partial.mp4", true},   {"..mp4.partial.mp4", true},  {".a b.mp4.partial.mp4", true},
      {"run.mp4.partial.mp4", false},   {".run.partial.mp4", false},  {".mp4.partial.mp4", false},
      {".run.mp4.partial.mp4x", false}, {".run.mp4", false},          {"", false},
      {".", false},
  };
  for (const Case& c : cases) EXPECT_EQ(server::catalogue::isConversionLeftover(c.name), c.leftover) << c.name;
}

TEST_F(Transcoder, RealFfmpegConvertsAnAvi) {
  if (::access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "/usr/bin/ffmpeg is not installed";
  ScopedEnv path("PATH", "/usr/bin:/bin");
  // ffmpeg's own test pattern source makes the one-second clip, so the test needs no sample video.
  base::Status made = sys::runProgram(
      "ffmpeg", {"-f", "lavfi", "-i", "testsrc=duration=1:size=160x120:rate=10", sim("x.avi")});
  ASSERT_TRUE(made) << made.error();
  StderrCapture log(root_ / "log");
  EXPECT_EQ(server::catalogue::transcodeIfNeeded(conversions_, simDir, "x.avi"), "x.mp4");
  std::vector<std::string> messages = log.messages();
  ASSERT_FALSE(messages.empty());
  // Only the first message is fixed, because a fallback line follows on machines where the GPU
  // encoder doesn't work.
  EXPECT_EQ(messages[0], attemptLine("x.avi", "x.mp4"));
  EXPECT_FALSE(exists(sim("x.avi")));
  std::string mp4 = readFile(sim("x.mp4"));
  // An MP4 opens with a box whose first four bytes are its size and the next four its type,
  // "ftyp". Eight bytes are needed to read both.
  ASSERT_GE(mp4.size(), 8u);
  EXPECT_EQ(mp4.substr(4, 4), "ftyp");
}

}  // namespace
