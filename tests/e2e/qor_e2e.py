"""Helpers shared by the end-to-end tests: lock probes, forgiving file reads
and bounded waits. Imported by the test_*.py scripts beside it."""
import fcntl
import os
import time


def lock_held(path):
    """True while a live process holds the flock on `path`."""
    try:
        fd = os.open(path, os.O_RDONLY)
    except FileNotFoundError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def read_text(path):
    """The file's text, or "" when it does not exist (yet)."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_for(predicate, seconds=10.0):
    """Polls `predicate` until it holds or `seconds` have passed."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()
