// The spine of a run: start-up in its fixed order, then three nested loops
// (files, blocks of a file, matches in a block) that decide every match,
// apply accepted replacements to the changed copy, count them, and move on;
// then the end of the run with its exit code.
#include "driver/driver.h"

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/fatal.h"
#include "core/globals.h"
#include "core/messages.h"
#include "core/settings_record.h"
#include "core/tables.h"
#include "driver/config_file.h"
#include "driver/fatal_steps.h"
#include "driver/file_workers.h"
#include "driver/help_pages.h"
#include "driver/options.h"
#include "driver/screen_restore.h"
#include "driver/title_screen.h"
#include "files/file_set.h"
#include "files/input_reader.h"
#include "files/output_file.h"
#include "files/stdout_mode.h"
#include "files/written_files.h"
#include "pattern/pattern_table.h"
#include "pattern/replacement.h"
#include "platform/breaks.h"
#include "platform/directory.h"
#include "platform/file_commit.h"
#include "platform/files.h"
#include "report/log_file.h"
#include "report/statistics.h"
#include "screen/screen.h"
#include "screen/status_line.h"
#include "screen/text_page.h"
#include "screen/viewer.h"
#include "search/matcher_setup.h"
#include "search/search_context.h"
#include "search/union_region.h"

namespace kv {
namespace {

constexpr char kMsgNoFiles[] = "No files found\n";

// Decision codes besides the viewer's upper-case Done answers.
constexpr int kDecideReplace = 'y';
constexpr int kDecideSubstitute = 's';
constexpr int kDecideKeep = 'n';

// Storage that lives for the whole run and is initialised again for every
// file. `file` is the pipeline's file in progress: the file set fills it,
// the writer, screen, viewer and log read it, the statistics count in it.
struct RunObjects {
  FileSet fileSet;
  CurrentFile file;
  OutputFile output;
  StdoutEmitter emitter;      // follows the output stream in standard-output mode
  StdoutStream stdoutStream;  // what the emitter writes, on its way to standard output
  MatchColumn column;         // the current match's column and its cache
  SearchContext context;
  Screen screen;
  Viewer viewer;
  LogFile log;
};

// The writer whose changed copy a fatal exit must delete: a fatal error in
// the middle of a file leaves the original as it was and no TMP file behind.
OutputFile* fatalExitOutput = nullptr;
void discardOnFatalExit() {
  if (fatalExitOutput) fatalExitOutput->discard();
}

// The standard output a fatal exit writes out: a run ended by a fatal error
// keeps the lines it wrote before.
StdoutStream* fatalExitStdout = nullptr;
void flushOnFatalExit() {
  if (fatalExitStdout) flushStdout(*fatalExitStdout);
}

// The replacement region chosen for a decision: how far its start and end lie
// from the match's own start and end (0 and 0 for exactly the matched text).
struct Adjustments {
  int startAdjust = 0;
  int endAdjust = 0;
};

// The steps before the first file, in the order the rest of the run relies
// on: the fatal-error routine's steps before anything can fail, break
// handling before anything can be interrupted, the settings before anything
// reads them, the fold table before the strings are compiled.
void prepareStart() {
  platform::holdStandardStreams();
  registerFatalSteps();
  platform::installBreakHandler(&RunState);
  platform::clearBreakFlag();
}

// "kv --help" and "kv --version", each as the only argument: the habits of
// this host's programs, which the option grammar leaves free (its options
// begin with "/"). All eight help pages go to standard output, one after
// the other, so that they can be paged or searched. True when the argument
// was one of them; the run then ends with 0, whatever the configuration
// file holds (--version does not read it).
// "kv: standard output: REASON" on standard error.
void writeOutputFailure(int error) {
  const std::string reason = error != 0 ? platform::errorText(error) : "no room on the device";
  platform::writeText(platform::kStderr, ("kv: standard output: " + reason + "\n").c_str());
}

// Writes the answer to --help or --version to standard output: 0 when all of
// it was written, else 255, with the reason on standard error unless the
// reader simply went away (`kv --help | head`), so that a full disk is never
// reported as success.
int writeHostAnswer(const std::string& text) {
  if (platform::writeFile(platform::kStdout, text.data(), text.size()) == long(text.size())) {
    return 0;
  }
  const int error = platform::lastErrorCode();
  if (!platform::isClosedPipe(error)) writeOutputFailure(error);
  return kExitFatal;
}

bool answeredHostOption(const std::vector<std::string>& args, int* exitCode) {
  if (args.size() != 2) return false;
  if (args[1] == kOptionVersion) {
    *exitCode = writeHostAnswer(kVersionLine);
    return true;
  }
  if (args[1] != kOptionHelp) return false;
  // Page 2 shows the options saved with the defaults. A configuration file
  // that a run would refuse is named on standard error, and the pages show
  // the built-in defaults: the help is what the user turns to when a run
  // fails.
  const char* savedOptions = savedOptionsText;
  if (const char* problem = readConfiguration(settings)) {
    platform::writeText(platform::kStderr, problem);
    applyDefaults(settings);
    savedOptions = "";
  }
  *exitCode = writeHostAnswer(allHelpPages(savedOptions));
  return true;
}

// The output went nowhere: a full device or another write error (`failure`,
// the grep output's or the report's) is named on standard error and ends
// the run with 255, so that a run whose output was lost never looks like one
// that found nothing. A reader that went away (`kv /o ... | head -1`) only
// stops the output.
int outputOutcome(const StdoutStream& out, int reportFailure) {
  int error = stdoutFailed(out) ? stdoutFailure(out) : reportFailure;
  if ((!stdoutFailed(out) && reportFailure == 0) || platform::isClosedPipe(error)) return 0;
  writeOutputFailure(error > 0 ? error : 0);
  return kExitFatal;
}

void startUp(std::vector<std::string>& args) {
  int firstString = readSettingsAndOptions(args);
  takeOverScreen(settings);
  buildFoldTable(foldTable, settings.caseSensitive != 0);
  buildTabWidths(tabWidths, settings.tabSize);
  compilePatterns(args, firstString);
  prepareMatchers(patternTable);
}

// Decides a match without the viewer: replace when the string has a
// replacement and the file may be changed, else keep (and the writer notes
// the refusal, to report it at the end of the file).
int decideAutomatically(const CurrentFile& file, OutputFile& output, const PatternEntry& entry) {
  if (!entry.replaceSource) return kDecideKeep;
  if (!file.fileProtected) return kDecideReplace;
  output.refuseReplacement();
  return kDecideKeep;
}

// Decides a match: without asking under /n or after All, else by showing
// the page and asking the user. The Done answers and ESC set RunState; All
// marks the string for the rest of the file; a substitution brings its own
// stretch and text.
int decide(RunObjects& run, const PatternEntry& entry, ExpandedReplacement* replacement,
           Adjustments* adjust) {
  *adjust = Adjustments{};
  EntryState& state = run.context.state(entry);
  if (settings.noPrompt || state.replaceAll)
    return decideAutomatically(run.file, run.output, entry);
  composePage(run.screen);
  int answer = askUser(run.viewer, run.context, run.output, *replacement);
  switch (answer) {
    case kAnswerAbort:
      RunState = kRunAbort;
      break;
    case kAnswerKeepScreen:
      RunState = kRunQuitKeepScreen;
      break;
    case kAnswerNextFile:
      RunState = kRunNextFile;
      break;
    case kAnswerQuit:
      RunState = kRunQuit;
      break;
    case 'a':
      state.replaceAll = 1;
      return kDecideReplace;
    case kDecideSubstitute:
      adjust->startAdjust = run.viewer.startAdjust;
      adjust->endAdjust = run.viewer.endAdjust;
      *replacement = run.viewer.userReplacement;
      break;
    default:
      break;
  }
  return answer;
}

// Writes an accepted replacement into the changed copy: the region from
// start + startAdjust to end + endAdjust is replaced by `replacement`.
void applyReplacement(RunObjects& run, const ExpandedReplacement& replacement,
                      const Adjustments& adjust) {
  SearchContext& ctx = run.context;
  OutputFile& out = run.output;
  out.prepareReplacement();
  const uint8_t* start = ctx.at(ctx.matchPos);
  const uint8_t* end = start + ctx.matchLength;
  if (adjust.startAdjust < 0) out.unwrite(uint32_t(-adjust.startAdjust));
  if (adjust.startAdjust > 0) out.append(start, start + adjust.startAdjust);
  out.append(replacement.text, replacement.text + replacement.length);
  if (adjust.endAdjust < 0) out.append(end + adjust.endAdjust, end);
}

// Grep mode that writes only the names of files with a match, and neither
// counts nor logs the finds: after a file's first decided match nothing more
// of it is needed.
bool namesOnly() {
  return settings.stdoutMode && !settings.outMatches && !settings.outNonMatches &&
         !settings.keepStats && !settings.logEnabled;
}

// The matches of one block. True when the file needs nothing more.
bool matchLoop(RunObjects& run) {
  SearchContext& ctx = run.context;
  while (RunState == kRunGo && findNext(ctx)) {
    handOver(ctx);
    const PatternEntry& entry = *ctx.matchEntry;
    // A union member counts only where enough of its union lies in the
    // region; otherwise it is passed over without a trace.
    if (entry.unionSize > 1 && !unionTest(ctx, run.output, entry)) {
      advance(ctx, 0);
      continue;
    }
    if (settings.trackPosition) matchColumn(run.column, run.output, ctx);
    ExpandedReplacement replacement{nullptr, 0};
    if (entry.replaceSource)
      replacement = expandReplacement(entry, ctx.matchParts(), ctx.at(ctx.matchPos), ctx.expansion);
    Adjustments adjust;
    int decision = decide(run, entry, &replacement, &adjust);
    if (settings.stdoutMode) {
      emitMatch(run.emitter, decision == kDecideKeep ? ctx.matchLength : replacement.length);
      if (namesOnly()) {
        countDecision(run.file, decision);
        return true;
      }
    }
    unsigned consumed = 0;
    if (decision == kDecideReplace || decision == kDecideSubstitute) {
      applyReplacement(run, replacement, adjust);
      consumed = unsigned(int(ctx.matchLength) + adjust.endAdjust);
    }
    countDecision(run.file, decision);
    if (settings.logEnabled) {
      const OutputFile& out = run.output;
      run.log.record(run.file, entry, settings.hexScreen ? out.streamOffset : out.row,
                     run.column.column, decision);
    }
    advance(ctx, consumed, decision == kDecideReplace || decision == kDecideSubstitute);
    // A long run of automatic decisions notices the break key between matches.
    if (platform::breakFlag()) break;
  }
  return false;
}

// Blocks of one file. After "next file", "quit" or an abort, a file that has
// a changed copy is copied to its end unchanged (an abort discards the copy
// first), while a file without one is left at once.
void blockLoop(RunObjects& run) {
  for (;;) {
    readBlock(run.context);
    advanceProgress(run.viewer);
    // A file that needs nothing more is left like one the user leaves with
    // "next file" (grep mode never has a changed copy).
    if (matchLoop(run)) return;
    if (RunState == kRunAbort && run.output.copyOpen()) run.output.discard();
    if (RunState != kRunGo && !run.output.copyOpen()) return;
    endBlock(run.context);
    if (run.context.lastBlock) return;
  }
}

// The run's objects, for the per-file steps the worker processes run.
RunObjects* theRun = nullptr;

// One file up to its commit: searched block by block, its output ended and
// its input closed; an abort discards the changed copy.
void searchFile(platform::Handle input, int64_t knownSize) {
  RunObjects& run = *theRun;
  run.output.construct(input);
  run.emitter.start(run.output, run.stdoutStream);
  run.column.reset();
  openContext(run.context, input, run.output, knownSize);
  run.context.input.aheadAllowed = run.file.searchedAlone;
  attachScreen(run.screen, &run.context, &run.output, &run.column, &run.file);
  showSearching(run.viewer, run.file.size);
  blockLoop(run);
  // A failed read ended the file early; after a break it is only the
  // break's end of the wait, which the abort reports itself.
  if (run.context.readFailed && RunState != kRunAbort)
    sayOnStandardError("kv: " + run.file.path + ": " + kMsgReadFailed + "\n");
  run.file.scanned = run.context.bytesRead;
  if (settings.keepStats) run.file.stringCounts = run.context.counts;
  closeContext(run.context);
  if (settings.stdoutMode) endFileOutput(run.stdoutStream);
  run.output.closeInput(input);
  // A break that came while the last block was being copied still keeps
  // the file as it was: the copy is complete, but the run was cut short.
  if (RunState == kRunAbort && run.output.copyOpen()) run.output.discard();
}

bool copyOpen() { return theRun->output.copyOpen(); }
void discardCopy() { theRun->output.discard(); }
bool finishCopy(ChangedCopy* into) { return theRun->output.finishCopy(into); }

// One whole file in this process: searched, committed and counted.
void wholeFile(platform::Handle input, int64_t knownSize) {
  searchFile(input, knownSize);
  theRun->output.commit();
  if (RunState == kRunNextFile) RunState = kRunGo;
  endFile(theRun->file);
}

void fileLoop(RunObjects& run) {
  theRun = &run;
  // Workers pay for themselves only when there are files to share: a run
  // over one file searches it here, with no process started.
  if (int workers = fileWorkerCount();
      workers > 1 && filesInWorkers() && !atMostOneInput(run.fileSet)) {
    FilePipeline pipeline{searchFile, copyOpen, discardCopy, finishCopy,
                          wholeFile,  &run.log, &run.file,   &run.stdoutStream};
    workerFileLoop(run.fileSet, pipeline, workers);
    return;
  }
  for (;;) {
    platform::Handle input = nextFile(run.fileSet, run.file);
    if (input == platform::kNoHandle) return;
    if (RunState != kRunGo) {
      platform::closeFile(input);
      return;
    }
    wholeFile(input, run.fileSet.openedSize);
  }
}

}  // namespace

int runProgram(int argc, char** argv) {
  // The argument vector is edited in place by the option parser and read
  // again by the file set, so it lives for the whole run.
  std::vector<std::string> args(argv, argv + argc);
  prepareStart();
  if (int code = 0; answeredHostOption(args, &code)) return code;
  startUp(args);

  std::unique_ptr<RunObjects> run(new (std::nothrow) RunObjects);
  if (!run) fatal(kMsgOutOfMemory);
  fatalExitOutput = &run->output;
  run->output.file = &run->file;
  addFatalCleanup(discardOnFatalExit);
  fatalExitStdout = &run->stdoutStream;
  addFatalCleanup(flushOnFatalExit);
  // Without replacements the read-only attribute decides nothing: the files
  // are not asked whether this user may write them.
  platform::setWriteAccessTest(replaceStringCount != 0);
  construct(run->fileSet, args);
  setUpScreen(run->screen);
  constructViewer(run->viewer, &run->screen);
  run->log.construct(args);
  // Standard output (when it is a file) and the log grow while files are
  // read: neither is searched.
  platform::FileIdentity own;
  if (platform::identityOfHandle(platform::kStdout, &own)) noteOwnOutput(own);
  if (run->log.logHandle != platform::kNoHandle &&
      platform::identityOfHandle(run->log.logHandle, &own))
    noteOwnOutput(own);
  if (settings.stdoutMode) run->output.follower = &run->emitter;
  statsStart();

  fileLoop(*run);

  restoreScreen();
  if (filesSearched == 0 && !settings.saveDefaults)
    platform::writeText(platform::kStderr, kMsgNoFiles);
  flushStdout(run->stdoutStream);
  const int reportFailure = RunState != kRunAbort ? report() : 0;
  int code = totalFinds != 0 ? 0 : 1;
  // A run that a signal cut short never reports success; the shell sees
  // which signal it was. The viewer's ESC aborts without one and keeps the
  // code above.
  if (int sig = platform::breakSignal()) code = platform::kSignalExitBase + sig;
  if (int failure = outputOutcome(run->stdoutStream, reportFailure); failure != 0) code = failure;
  fatalExitOutput = nullptr;
  fatalExitStdout = nullptr;
  run->log.destroy();
  destroy(run->fileSet);
  return code;
}

}  // namespace kv
