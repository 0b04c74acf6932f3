#!/usr/bin/env python3
"""Plans the AArch64 test cases for the arm64 machine and reports their results.

plan TESTS.json WORK   writes WORK/plan.sh (sourced in the guest) and WORK/cases.json from the
                       cases ctest knows in the AArch64 build, less those the machine cannot host;
                       the stand-in SPE unit's cases go to WORK/plan-standin.sh, which the guest
                       sources once it has loaded the unit, and those of its two units
                       (StandinTwoUnits) to WORK/plan-standin2.sh, sourced once it has loaded
                       the unit again with units=2.
report WORK RELEASE    reads the console log and the outputs the guest wrote back, prints each
                       failure, skip (with its reason) and check, and ends with
                       "aarch64-vm: N passed, N failed, N skipped"; a skip is not a pass,
                       and a program that dies (a signal, or an end without GoogleTest's
                       closing line) in the run of all its cases is a failure of its own,
                       however its cases then do alone. Exit status 0 only when nothing failed.
"""
import json
import os
import re
import shlex
import signal
import sys

# Cases the machine does not run, with the reason; qemu-user still runs them in the aarch64 suite.
EXCLUDED = [
    (re.compile(r"/launcher_process_test$"), None,
     "needs Xvfb, xauth and X clients, which the machine does not have"),
    (re.compile(r"/launcher_security_test$"), None,
     "needs Xvfb, xauth and X clients, which the machine does not have"),
    (None, re.compile(r"^AskPassTest\.GitAsksForCredentialsThroughRelay$"),
     "needs git and python3, which the machine does not have"),
]

# Programs that need the stand-in SPE unit loaded: they run after every other case, since the
# unit's arm_spe_0 changes what the machine's sysfs shows the other programs.
STANDIN = re.compile(r"/standin_session_test$")
# Of those, the cases that need the unit loaded with units=2 (arm_spe_0 and arm_spe_1).
STANDIN_TWO_UNITS = re.compile(r"^StandinTwoUnits\.")
PLANS = ("plan.sh", "plan-standin.sh", "plan-standin2.sh")

# Properties that change what counts as a pass; the plan does not implement them.
UNSUPPORTED = {"PASS_REGULAR_EXPRESSION", "FAIL_REGULAR_EXPRESSION", "WILL_FAIL"}

# A skip for any of these reasons would mean the kernel's perf interface was not reached.
PERF_REFUSAL = re.compile(r"perf_event|perf event|paranoid|ENOSYS|not permitted", re.I)


def properties(test):
    return {p["name"]: p["value"] for p in test.get("properties", [])}


def strip_emulator(command):
    """The program and its arguments without the cross build's emulator in front."""
    if os.path.basename(command[0]).startswith("qemu-aarch64"):
        command = command[1:]
        if command and command[0] == "-L":
            command = command[2:]
        return command, True
    return command, False


def gtest_name(command):
    """The one case a discovered GoogleTest command runs, and the command without it."""
    rest, name = [], None
    for word in command[1:]:
        if word.startswith("--gtest_filter=") and name is None:
            name = word[len("--gtest_filter="):]
        else:
            rest.append(word)
    return name, [command[0]] + rest


def plan(tests_json, work):
    tests = json.load(open(tests_json))["tests"]
    cases, emulators, excluded, programs = [], set(), [], {}
    # (directory, environment, program and other words) -> [(id, gtest name)], per plan file
    groups = {target: {} for target in PLANS}
    singles = {target: [] for target in PLANS}
    for test in tests:
        props = properties(test)
        name = test["name"]
        if props.get("DISABLED"):
            continue
        bad = UNSUPPORTED.intersection(props)
        if bad:
            sys.exit(f"aarch64-vm: {name} uses {', '.join(sorted(bad))}, which the plan does not "
                     "implement")
        command, emulated = strip_emulator(test["command"])
        if emulated:
            emulators.add(test["command"][0])
        reason = None
        for program, case, why in EXCLUDED:
            if (program and program.search(command[0])) or (case and case.search(name)):
                reason = why
        if reason:
            excluded.append((name, reason))
            continue
        ident = len(cases)
        cases.append({"id": ident, "name": name,
                      "skip": props.get("SKIP_REGULAR_EXPRESSION", [])})
        env = props.get("ENVIRONMENT", [])
        if isinstance(env, str):
            env = [env]
        directory = props.get("WORKING_DIRECTORY", os.path.dirname(command[0]))
        limit = int(float(props.get("TIMEOUT", 600)))
        single = [str(ident), directory, str(limit)] + list(env) + ["--"] + command
        gname, rest = gtest_name(command)
        target = "plan-standin.sh" if STANDIN.search(command[0]) else "plan.sh"
        if target == "plan-standin.sh" and gname and STANDIN_TWO_UNITS.search(gname):
            target = "plan-standin2.sh"
        if gname is None or any(c in gname for c in ":*?"):
            singles[target].append(single)
        else:
            key = (directory, tuple(env), tuple(rest))
            groups[target].setdefault(key, []).append((gname, single))

    if not cases:
        sys.exit("aarch64-vm: ctest lists no case to run")
    quote = lambda words: " ".join(shlex.quote(w) for w in words)
    number = 0
    for target in PLANS:
        with open(os.path.join(work, target), "w") as out:
            out.write("# Generated from ctest's list of the AArch64 build's tests.\n")
            if target == "plan.sh":
                for emulator in sorted(emulators):
                    out.write(f"vm_emulator_shim {shlex.quote(emulator)}\n")
            # One process per program runs its cases together; each case that did not pass
            # there runs again alone, as ctest runs every case.
            for (directory, env, rest), members in groups[target].items():
                gfilter = "--gtest_filter=" + ":".join(g for g, _ in members)
                programs[str(number)] = rest[0]
                out.write(quote(["vm_group", str(number), directory, "600"] + list(env) + ["--"]
                                + [rest[0], gfilter] + list(rest[1:])) + "\n")
                for gname, single in members:
                    out.write(quote(["vm_grouped", str(number), gname] + single) + "\n")
                number += 1
            for single in singles[target]:
                out.write(quote(["vm_case"] + single) + "\n")
    json.dump({"cases": cases, "excluded": excluded, "programs": programs},
              open(os.path.join(work, "cases.json"), "w"))
    print(f"aarch64-vm: {len(cases)} cases planned in {number} programs and "
          f"{sum(len(v) for v in singles.values())} single runs, {len(excluded)} left to "
          "qemu-user")


def read(path, mode="r"):
    try:
        with open(path, mode) as f:
            return f.read()
    except OSError:
        return None


def skip_reasons(output):
    """The texts GoogleTest printed after each "Skipped"."""
    reasons, lines = [], output.splitlines()
    for i, line in enumerate(lines):
        if line.endswith(": Skipped"):
            text = []
            for follow in lines[i + 1:]:
                if not follow.strip() or follow.startswith("[  SKIPPED ]"):
                    break
                text.append(follow.strip())
            reasons.append(" ".join(text) or "(no reason given)")
    return reasons


# GoogleTest's last line of a run that came to its end, failures or not.
GTEST_END = re.compile(r"^\[==========\] \d+ tests? from \d+ test suites? ran\.", re.M)


def program_deaths(meta, console, results):
    """How each program died in the run of all its cases: (program, how, its output) each.

    A program ends normally with status 0 (every case passed) or 1 (some failed), after
    GoogleTest's closing line. A signal, another status or a missing closing line means it
    died there, even where each of its cases passes when run again alone.
    """
    deaths = []
    for number, status in re.findall(r"^@@vm-group (\d+) (\S+) ", console, re.M):
        program = meta.get("programs", {}).get(number, f"program {number}")
        output = read(os.path.join(results, f"group-{number}.out")) or ""
        code = int(status) if status.isdigit() else -1
        if code > 128:
            try:
                name = signal.Signals(code - 128).name
            except ValueError:
                name = "an unknown signal"
            what = f"died of signal {code - 128} ({name})"
            if code - 128 == signal.SIGKILL:
                what += ", which is also how its time limit ends it"
        elif code not in (0, 1):
            what = f"exited with status {status}"
        elif not GTEST_END.search(output):
            what = f"exited with status {status} before GoogleTest's closing line"
        else:
            continue
        deaths.append((program, what, output))
    return deaths


def expected_checks(release, cpus):
    """Each installed-program check: expected status, standard output and standard error."""
    fixture_lead = ("SPE profiling could not be initialized: SPE monitoring could not be "
                    "initialized on any cpu using hardware filter :\n")
    paranoid = ("/proc/sys/kernel/perf_event_paranoid is > 2 : collection of user-space perf "
                "event metrics disallowed. Reduce the paranoid level to 2 or lower e.g. 'sudo "
                "sysctl -w kernel.perf_event_paranoid=2' (until next reboot) or by setting "
                "'kernel.perf_event_paranoid=2' in /etc/sysctl.conf\n")
    aux_refused = "Failed to mmap aux buffer: Operation not supported to fd 3\n"

    def seccomp(name):
        return ("\nOn this host: a seccomp filter refuses perf_event_open (Seccomp: 2; the call "
                f"fails {name} before the kernel sees it), as container runtimes install one: "
                "allow perf_event_open in the container's seccomp profile (docker run "
                "--security-opt seccomp=PROFILE)\n")
    return {
        "probe-sysfs": (1, "", "SPE profiling could not be initialized: No "
                        "/sys/bus/event_source/devices/arm_spe_0 directory exists.\n"
                        f"Current hardware and/or Linux kernel ({release}) does not support SPE\n"
                        "SPE requires hardware implementing Armv8.2 and a Linux kernel 4.16 - "
                        "4.19 or > 5.1-RC5\n"
                        # qemu -M virt boots the kernel with its device tree and no firmware
                        # tables: the platform's compatible string names the machine.
                        "On this host: this is a virtual machine (device tree: linux,dummy-virt): "
                        "SPE is available only on bare-metal hosts\n"),
        # The Arm PMU's events open and map their ring; the kernel refuses the AUX area.
        "probe-pmu-root": (1, "", fixture_lead + aux_refused + "\n"),
        # Paranoid level 3 refuses every unprivileged event at the open.
        "probe-pmu-nobody": (1, "", fixture_lead + paranoid),
        # With --debug: each CPU's software event opened and mapped before the AUX refusal.
        "probe-software-root": (1, "", [
            f"Failed to initialise SPE on cpu {cpu} : {aux_refused}" for cpu in range(cpus)
        ] + ["\n" + fixture_lead + aux_refused + "\n"]),
        # A seccomp filter answers every open before the kernel does.
        "probe-seccomp-eperm": (1, "", fixture_lead + paranoid.rstrip("\n") + seccomp("EPERM")),
        "probe-seccomp-enosys": (1, "", fixture_lead + "PERF_SAMPLE_STACK_USER is not supported "
                                 "by the hardware" + seccomp("ENOSYS")),
        "askpass": (0, "s3cret\n", ""),
        # The stand-in SPE unit loaded: its events open, map and start on every CPU as root;
        # paranoid level 3 still refuses them to an unprivileged user.
        "probe-standin-root": (0, "SPE profiling test successful!\n", ""),
        "probe-standin-nobody": (1, "", fixture_lead + paranoid),
    }


def report(work, release):
    meta = json.load(open(os.path.join(work, "cases.json")))
    console = (read(os.path.join(work, "console.log")) or "").replace("\r", "")
    results = os.path.join(work, "results")
    statuses = dict(re.findall(r"^@@vm-case (\d+) (\S+)$", console, re.M))
    checks = dict(re.findall(r"^@@vm-check (\S+) (\S+)$", console, re.M))
    paranoid = re.search(r"^@@vm-paranoid (\S+)$", console, re.M)
    cpus = re.search(r"^@@vm-cpus (\d+)$", console, re.M)
    alone = set(re.findall(r"^@@vm-alone (\d+)$", console, re.M))
    passed = failed = 0
    skipped, alone_passed, not_run = [], [], []

    for case in meta["cases"]:
        status = statuses.get(str(case["id"]))
        output = read(os.path.join(results, f"case-{case['id']}.out")) or ""
        if status is None:
            failed += 1
            not_run.append(case["name"])
            continue
        if status != "0":
            failed += 1
            print(f"FAILED {case['name']}: exited with status {status}\n{output[-4000:]}")
            continue
        if any(re.search(pattern, output) for pattern in case["skip"]):
            reasons = skip_reasons(output)
            refused = [r for r in reasons if PERF_REFUSAL.search(r)]
            if refused:
                failed += 1
                print(f"FAILED {case['name']}: skipped for a perf refusal on the arm64 kernel: "
                      f"{'; '.join(refused)}")
                continue
            skipped.append((case["name"], "; ".join(reasons) or "(no reason in its output)"))
            continue
        if str(case["id"]) in alone:
            alone_passed.append(case["name"])
        passed += 1

    for program, what, output in program_deaths(meta, console, results):
        failed += 1
        print(f"FAILED program {program}: {what} in the run of all its cases; the cases it "
              f"did not finish ran again alone\n{output[-4000:]}")
    if not_run:
        print(f"FAILED {len(not_run)} cases did not run (the machine stopped before them), "
              f"from {not_run[0]}")
    for marker, what in (("standin-load", "the stand-in SPE unit"),
                         ("standin2-load", "the stand-in SPE unit with units=2")):
        load = re.search(rf"^@@vm-{marker} (\S+)$", console, re.M)
        if load is None or load.group(1) != "0":
            failed += 1
            print(f"FAILED loading {what}: "
                  f"{'status ' + load.group(1) if load else 'not tried'}")
    if paranoid is None or paranoid.group(1) != "3":
        failed += 1
        print("FAILED the machine's paranoid level: expected 3 (Debian's arm64 kernel), found "
              f"{paranoid.group(1) if paranoid else 'nothing'}")
    for name, (status, out, err) in expected_checks(
            release, int(cpus.group(1)) if cpus else 0).items():
        got_status = checks.get(name)
        got_out = read(os.path.join(results, f"check-{name}.out"))
        got_err = read(os.path.join(results, f"check-{name}.err"))
        problems = []
        if got_status is None:
            problems.append("did not run")
        else:
            if got_status != str(status):
                problems.append(f"status {got_status}, expected {status}")
            if got_out != out:
                problems.append(f"standard output {got_out!r}, expected {out!r}")
            if isinstance(err, list):
                # Lines that must appear, the last one at the very end.
                if got_err is None or not got_err.endswith(err[-1]) or \
                        any(line not in got_err for line in err[:-1]):
                    problems.append(f"standard error {got_err!r}, expected to hold {err!r}")
            elif got_err != err:
                problems.append(f"standard error {got_err!r}, expected {err!r}")
        if name == "askpass" and got_status is not None:
            prompt = read(os.path.join(results, "check-askpass.prompt"), "rb")
            if prompt != b"Password for alice: \n\x04":
                problems.append(f"the front end received {prompt!r}")
        if problems:
            failed += 1
            print(f"FAILED check {name}: " + "; ".join(problems))
        else:
            passed += 1
            print(f"check {name}: as expected")

    # Figures the guest printed (standin_yield's table): reported, never counted.
    for line in re.findall(r"^@@vm-figure (.*)$", console, re.M):
        print(line)
    for name, reason in skipped:
        print(f"skipped {name}: {reason}")
    for name in alone_passed:
        print(f"note {name}: passed alone, not in one process with its program's other cases")
    by_reason = {}
    for name, reason in meta["excluded"]:
        by_reason.setdefault(reason, []).append(name.split("  #")[0])
    for reason, names in by_reason.items():
        shown = ", ".join(names) if len(names) <= 3 else f"{names[0]} and {len(names) - 1} more"
        print(f"left to qemu-user, {len(names)} cases ({reason}): {shown}")
    # A skip for a perf refusal counts as failed above, so none of these is one.
    print(f"aarch64-vm: {passed} passed, {failed} failed, {len(skipped)} skipped")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "plan":
        plan(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 4 and sys.argv[1] == "report":
        sys.exit(report(sys.argv[2], sys.argv[3]))
    else:
        sys.exit(__doc__)
