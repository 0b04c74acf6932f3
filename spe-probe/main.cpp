/*
 * Ends the process with the exit status the check returns.
 */
#include <cstdlib>

#include "spe-probe/probe.h"

int main(int argc, char* argv[]) { std::exit(vespora::runSpeProbe(argc, argv)); }
