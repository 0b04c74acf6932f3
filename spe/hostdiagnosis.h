// Why SPE cannot be used on this host, from what the kernel and the firmware publish to any
// user: each finding names the cause and the fix, with its evidence in a few words. Every file
// is reached through the host-path seam; one that is missing or unreadable only silences the
// check that wanted it. Whatever the host wrote (firmware strings, names, file contents) is shown
// only through printableHostString, in the findings and the evidence alike.
#pragma once

#include <sys/utsname.h>

#include <string>
#include <vector>

namespace vespora {

using UnameFunction = int (*)(utsname* name);
// The kernel's identity (machine and release); uname unless a test replaces it.
extern UnameFunction hostUname;

struct HostDiagnosis {
  // What was read, one "source: value" text per piece of evidence.
  std::vector<std::string> evidence;
  // What it shows, each a cause and its fix.
  std::vector<std::string> findings;
};

// No usable SPE unit was found under the perf event sources.
HostDiagnosis diagnoseMissingSpe();
// perf_event_open refused an SPE event with this errno value. For a process under a seccomp
// filter it asks the kernel once more, with no attributes at all: the kernel itself answers
// EFAULT to that, a filter that refuses the call answers as before.
HostDiagnosis diagnoseRefusedOpen(int error);
// "\nOn this host: FINDING" for each finding: the lines that follow an existing reason.
std::string findingLines(const HostDiagnosis& diagnosis);

}  // namespace vespora
