#!/usr/bin/python3
"""Reproducer for IMAP answers under a flag race (run by hand, never in CI).

Two sessions toggle \\Flagged and \\Answered on eight messages (every flag
change renames the message file) while a third session fetches them
(BODY[], BODY.PEEK[], ENVELOPE, BODYSTRUCTURE, RFC822.HEADER, body parts;
one message of 370 KB sent in pieces), searches their bodies and copies
one. Every answer is
checked against what the calm folder answers; the script reports the wrong
answers out of all answers checked. The race is the one of
tests/e2e/test_imap_concurrency.py.

Usage:
    flag_race.py --binary PATH --tool PATH [--seconds 10]

--binary is the QorMailServer executable, --tool the qor_test_account helper
of the same build. The service runs on a temporary data root and is stopped
at the end.
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--seconds", type=float, default=10.0)
    args = ap.parse_args()
    os.environ["QOR_BINARY"] = os.path.abspath(args.binary)
    os.environ["QOR_TOOL_qor_test_account"] = os.path.abspath(args.tool)
    import test_imap_concurrency as t  # reads QOR_BINARY when imported
    from test_imap_session import DOMAIN, PASSWORD

    svc = t.ServiceFixture({"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_PRIMARY_DOMAIN": DOMAIN,
                            "SPAMHAUS_ZEN_ENABLED": "NO", "SMTP_ARCHIVE_ENABLED": "NO"}, start=False)
    try:
        home = svc.add_account("rita", PASSWORD, domain=DOMAIN)
        inbox = os.path.join(home, "FOLDERS", "INBOX")
        os.makedirs(inbox, exist_ok=True)
        for name, content in t.FOLDER:
            with open(os.path.join(inbox, name), "wb") as f:
                f.write(content)
        svc.start()
        if not svc.ready(("IMAP",)):
            sys.exit("service did not start: " + svc.stderr())
        checked, wrong, samples, copies = t.race(svc.ports["IMAP"], "rita@" + DOMAIN, args.seconds, "Archive")
        print("answers checked: %d, wrong: %d, copies: %d" % (checked, wrong, copies))
        for s in samples:
            print("  e.g. %r" % (s,))
    finally:
        svc.stop()
        svc.close()


if __name__ == "__main__":
    main()
