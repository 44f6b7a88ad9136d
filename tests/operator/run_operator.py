#!/usr/bin/python3
"""The test operator: plays the game operator's services over HTTP on
127.0.0.1 for tests, as a scenario file describes. README.md has the details.

usage: run_operator.py SCENARIO [--journal FILE] [--port N] [--lifetime SECONDS]
                       [--watch-stdin] [--verbose]

The first line on stdout is "PORT <n>" once the operator accepts connections
("PORT <n> TLSPORT <m>" when the scenario asks for the HTTPS listener too).
Exit status: 0 stopped by SIGTERM, SIGINT or end of stdin; 2 unusable
scenario or command line; 3 stopped because its lifetime ran out.
"""

import sys

sys.dont_write_bytecode = True  # never leave caches in the source tree

import argparse
import os
import select
import signal
import ssl
import threading

from opcore.journal import Journal
from opcore.scenario import ScenarioError, load_scenario
from opcore.server import OperatorServer, Route
import services


def parse_args(argv):
    parser = argparse.ArgumentParser(description="Plays the game operator on 127.0.0.1 for tests.")
    parser.add_argument("scenario", help="the scenario file (JSON)")
    parser.add_argument("--journal", help="write the request journal (JSON lines) here; "
                        "overrides the scenario's \"journal\"")
    parser.add_argument("--port", type=int, help="listen on this port (0: any free port); "
                        "overrides the scenario's \"port\"")
    parser.add_argument("--lifetime", type=float, help="stop by itself after this many seconds; "
                        "overrides the scenario's \"lifetime\" (default 300)")
    parser.add_argument("--watch-stdin", action="store_true",
                        help="stop when stdin reaches its end (the parent holds the other end of a pipe, "
                        "so the operator ends with it)")
    parser.add_argument("--verbose", action="store_true", help="log every request on stderr")
    return parser.parse_args(argv)


def build(args):
    scenario = load_scenario(args.scenario)
    if args.port is not None:
        if not 0 <= args.port <= 65535:
            raise ScenarioError("--port must be between 0 and 65535")
        scenario.port = args.port
    if args.lifetime is not None:
        if args.lifetime <= 0:
            raise ScenarioError("--lifetime must be positive")
        scenario.lifetime = args.lifetime
    journal_path = os.path.abspath(args.journal) if args.journal else scenario.journal
    try:
        journal = Journal(journal_path)
    except OSError as e:
        raise ScenarioError(f"cannot write the journal {journal_path}: {e.strerror}") from None
    try:
        server = OperatorServer(scenario.port, journal, args.verbose, scenario.tls, scenario.proxy)
    except ssl.SSLError as e:
        journal.close()
        raise ScenarioError(f"tls: cannot use the certificate or key: {e}") from None
    except OSError as e:
        journal.close()
        raise ScenarioError(f"cannot listen on 127.0.0.1: {e.strerror}") from None
    try:
        context = services.ServiceContext(scenario, server.base_url, server.tls_base_url, server.stopping)
        server.routes = [Route(config, services.create(config, context)) for config in scenario.routes]
    except BaseException:
        server.close()
        journal.close()
        raise
    return scenario, server


def main(argv):
    args = parse_args(argv)
    try:
        scenario, server = build(args)
    except ScenarioError as e:
        print(f"operator: {e}", file=sys.stderr, flush=True)
        return 2

    # Signals and the end of stdin only write to this pipe; the main thread
    # waits on it, so no lock is ever taken inside a signal handler.
    wake_read, wake_write = os.pipe()
    stop_reason = []

    def on_signal(signum, _frame):
        stop_reason.append(signal.Signals(signum).name)
        os.write(wake_write, b"x")

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    if args.watch_stdin:
        def watch_stdin():
            try:
                while os.read(sys.stdin.fileno(), 4096):
                    pass
            except OSError:
                pass  # no usable stdin counts as its end
            stop_reason.append("end of stdin")
            os.write(wake_write, b"x")
        threading.Thread(target=watch_stdin, daemon=True).start()

    server.start()
    if server.tls_port is None:
        print(f"PORT {server.port}", flush=True)
    else:
        print(f"PORT {server.port} TLSPORT {server.tls_port}", flush=True)
    readable, _, _ = select.select([wake_read], [], [], scenario.lifetime)
    expired = not readable
    reason = f"lifetime of {scenario.lifetime:g} s ran out" if expired else stop_reason[0]
    print(f"operator: stopping ({reason})", file=sys.stderr, flush=True)
    server.stop()
    return 3 if expired else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
