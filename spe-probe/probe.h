// The check flow of spe-probe: parse the options, set up and start an SPE profiler, and give
// the verdict. Kept apart from main so that tests can run it in the test process.
#pragma once

namespace vespora {

// Runs the check as spe-probe does and returns its exit status: 0 after the usage text or a
// successful check, 1 after a failure verdict. The usage text and the success line go to
// standard output, the failure verdicts (and with --debug the diagnostics) to standard error.
int runSpeProbe(int argc, char* argv[]);

}  // namespace vespora
