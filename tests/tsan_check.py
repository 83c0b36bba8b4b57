#!/usr/bin/python3
"""Runs one test under a ThreadSanitizer build and fails it on a report.

The programs a test starts (the service, the console, the test tools) may
be ended by a signal or leave their exit status unread, so their reports are
collected in files instead: TSAN_OPTIONS gets log_path=<folder>/report, each
reporting process writes <folder>/report.<pid>, and the test fails when any
of them holds a report (the files are printed and kept for reading).

Usage: tsan_check.py <report folder> <command> [arguments...]
Exit status: the command's, or 1 when it passed but a report was written.
"""
import os
import pathlib
import shutil
import subprocess
import sys


def main() -> int:
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    folder = pathlib.Path(sys.argv[1])
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    env = dict(os.environ)
    env["TSAN_OPTIONS"] = (env.get("TSAN_OPTIONS", "") + " log_path=%s" % (folder / "report")).strip()
    rc = subprocess.call(sys.argv[2:], env=env)
    reports = []
    for path in sorted(folder.glob("report.*")):
        text = path.read_text(errors="replace")
        if "ThreadSanitizer" in text:
            reports.append((path, text))
    for path, text in reports:
        print("==== %s\n%s" % (path, text), flush=True)
    if reports and rc == 0:
        print("tsan_check: %d process(es) reported races (see above)" % len(reports), flush=True)
        return 1
    if not reports:
        shutil.rmtree(folder, ignore_errors=True)
    return rc


if __name__ == "__main__":
    sys.exit(main())
