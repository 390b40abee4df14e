"""The server provider as processes use it, against real servers on
127.0.0.1: after fork() (os.fork, and multiprocessing's fork start method)
parent and child each get the answers to their own signed requests, on
connections of their own; Ctrl-C stops a transfer that waits on a slow
server within moments, and the process goes on working."""
import json
import multiprocessing
import os
import queue
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

import velna.providers.server as server
from conftest import child_env
from keyserver_fixture import unanswered_port  # noqa: F401 (fixture)
from server_helpers import make_user, velna_server  # noqa: F401

ROUNDS, REQUESTS = 3, 15


@pytest.fixture
def logged_in(velna_server):
    server.session.authenticate(server.client, make_user(velna_server, "accepted"))
    # An answer read by the wrong process leaves the other one waiting: not
    # for long.
    server.session.stall_timeout = 5
    return velna_server


def signed_echoes(count):
    """Sends |count| signed requests; returns the request ids sent and what
    went wrong: answers to another request, or errors."""
    sent, wrong = [], []
    for _ in range(count):
        try:
            answer = server.client.get("echo")
            rid = answer.request.headers["X-Request-Id"]
            sent.append(rid)
            if answer.json().get("requestId") != rid:
                wrong.append("asked %s, answered %s" % (rid, answer.json().get("requestId")))
        except Exception as e:  # counted, not raised: the other process must finish too
            wrong.append(repr(e))
    return sent, wrong


def peers(keyserver, ids):
    """The client ports from which the key server received the requests |ids|,
    all of which it accepted."""
    seen = {r["headers"]["x-request-id"]: r for r in keyserver.requests("echo")}
    assert all(seen[rid]["verdict"] == "ok" for rid in ids)
    return {seen[rid]["peer"] for rid in ids}


def test_after_os_fork_parent_and_child_each_get_their_own_answers(logged_in):
    sent, wrong = signed_echoes(1)
    assert wrong == []
    (parent_peer,) = peers(logged_in, sent)
    for _ in range(ROUNDS):
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child: reports through the pipe, never returns to pytest
            code = 1
            try:
                os.close(read_end)
                os.write(write_end, json.dumps(signed_echoes(REQUESTS)).encode())
                code = 0
            finally:
                os._exit(code)
        os.close(write_end)
        parent_sent, parent_wrong = signed_echoes(REQUESTS)
        with os.fdopen(read_end) as f:
            reported = f.read()
        _, status = os.waitpid(pid, 0)
        assert status == 0, reported
        child_sent, child_wrong = json.loads(reported)
        assert (parent_wrong, child_wrong) == ([], [])
        assert len(parent_sent) == len(child_sent) == REQUESTS
        # The parent kept the connection it had; the child opened its own.
        assert peers(logged_in, parent_sent) == {parent_peer}
        assert parent_peer not in peers(logged_in, child_sent)


def test_multiprocessing_fork_workers_each_get_their_own_answers(logged_in):
    assert signed_echoes(1)[1] == []
    workers = 3
    with multiprocessing.get_context("fork").Pool(workers) as pool:
        for _ in range(ROUNDS):
            pending = pool.map_async(signed_echoes, [REQUESTS] * workers)
            parent_sent, parent_wrong = signed_echoes(REQUESTS)
            results = pending.get(timeout=300)
            assert parent_wrong == [] and [wrong for _, wrong in results] == [[]] * workers
            assert all(len(sent) == REQUESTS for sent, _ in results)
            worker_peers = set().union(*(peers(logged_in, sent) for sent, _ in results))
            assert not peers(logged_in, parent_sent) & worker_peers


def test_a_child_leaves_alone_the_files_that_reuse_the_numbers_of_closed_sockets(
        velna_server, unanswered_port):
    # A connection attempt that times out is closed by libcurl itself; the
    # numbers of its socket are then free for the process's next files, which
    # the child of a later fork must find open.
    server.session.connect_timeout = 0.2
    server.client.URL = "http://127.0.0.1:%d/" % unanswered_port
    for _ in range(3):
        with pytest.raises(server.http.ConnectTimeout):
            server.client.get("time", auth=False)
    files = [os.pipe() for _ in range(4)]
    pid = os.fork()
    if pid == 0:
        try:
            for r, w in files:
                os.fstat(r), os.fstat(w)
        except OSError:
            os._exit(1)
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    for r, w in files:
        os.close(r), os.close(w)
    assert os.WEXITSTATUS(status) == 0


# ---- Ctrl-C ---------------------------------------------------------------

# How long after SIGINT a waiting transfer must have raised KeyboardInterrupt
# (libcurl looks in at least once a second while nothing arrives), and, when
# nothing catches it, the process must have ended; more under emulation.
STOPPED_WITHIN = 2.0 * (2 if os.environ.get("VELNA_EMULATED") else 1)
ENDED_WITHIN = STOPPED_WITHIN + 3.0

# The child: a slow transfer whose KeyboardInterrupt it catches, and a
# transfer that must then work; told to go on, the slow transfer again under
# a SIGINT handler of its own that raises another error; told to go on once
# more, the slow transfer again, nothing catching its KeyboardInterrupt.
# Each line it prints is a step the test waits for.
CHILD = """
import signal, sys, time
{setup}

def slow(turn):
    {slow}

def report(*words):
    print(*words, flush=True)

def raise_lookup_error(signum, frame):
    raise LookupError("raised by a handler of its own")

def caught(turn):
    report("ready")
    try:
        slow(turn)
    except (KeyboardInterrupt, LookupError) as e:
        report("caught", type(e).__name__, repr(time.monotonic()))
    else:
        report("finished")

caught(1)
{follow_up}
report("followed up")
sys.stdin.readline()
signal.signal(signal.SIGINT, raise_lookup_error)
caught(2)
sys.stdin.readline()
signal.signal(signal.SIGINT, signal.default_int_handler)
report("ready")
slow(3)
report("finished")
"""


class Lines:
    """The lines a process prints, read by a thread of their own."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return "(nothing within %s s)" % timeout


def wait_until(what, seconds=60):
    deadline = time.monotonic() + seconds
    while not what():
        assert time.monotonic() < deadline, "the slow request never reached the server"
        time.sleep(0.05)


class Deaf:
    """A listener that accepts connections and never reads from them."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.listener.settimeout(60)
        self.port = self.listener.getsockname()[1]
        self.accepted = []

    def connected(self):
        self.accepted.append(self.listener.accept()[0])
        return True

    def close(self):
        for s in self.accepted + [self.listener]:
            s.close()


def key_server_case(keyserver, scripted, deaf):
    def late():  # the next "time" request is answered after 25 s
        keyserver.script("time", {"status": 200, "json": {"time": "late"}, "delay": 25})

    def arrived(turn):  # the follow-up request comes after the first turn
        return lambda: len(keyserver.requests("time")) >= turn + (turn > 1)

    setup = "import velna.providers.server as server\nserver.initialize(%r, %r, 'tests')" % (
        keyserver.api_key, keyserver.url)
    return (setup, "server.client.get('time', auth=False)",
            "assert 'time' in server.client.get('time', auth=False).json()", late, arrived)


def download_case(keyserver, scripted, deaf):
    base, seen = scripted

    def arrived(turn):  # an object of 100000 bytes that comes 2 bytes a second
        return lambda: any(r["path"] == "/s/drip%d/drip:100000" % turn for r in seen())

    setup = "import velna.providers.server.aws as aws\nBASE = %r" % base
    return (setup, "aws.get(BASE + '/s/drip%d/drip:100000' % turn)",
            "assert aws.get(BASE + '/s/whole/200:10').content == b'x' * 10", lambda: None, arrived)


def upload_case(keyserver, scripted, deaf):
    base, _ = scripted
    setup = ("import velna.providers.server.aws as aws\nBASE = %r\nDEAF = %r\nDATA = b'u' * (64 << 20)"
             % (base, "http://127.0.0.1:%d/object" % deaf.port))
    return (setup, "aws.put(DEAF, DATA)",
            "assert aws.put(BASE + '/s/up/200', b'data').status_code == 200", lambda: None,
            lambda turn: deaf.connected)


@pytest.mark.parametrize("case", [key_server_case, download_case, upload_case],
                         ids=["a key server request answered late",
                              "a download of a slow body", "an upload that nobody reads"])
def test_ctrl_c_stops_a_waiting_transfer(keyserver, scripted, case):
    deaf = Deaf()
    setup, slow, follow_up, prepare, arrived = case(keyserver, scripted, deaf)
    prepare()
    code = CHILD.format(setup=setup, slow=slow, follow_up=follow_up)
    child = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=child_env())
    out = Lines(child.stdout)

    def interrupt(turn):
        """Sends SIGINT once the child's slow transfer |turn| is under way."""
        if turn > 1:
            prepare()
            child.stdin.write("go\n")
            child.stdin.flush()
        assert out.next(120) == "ready"
        wait_until(arrived(turn))
        sent_at = time.monotonic()
        child.send_signal(signal.SIGINT)
        return sent_at

    try:
        # Caught: the transfer stops with the error the handler raised, and
        # the process goes on, its next transfer working.
        for turn, error in [(1, "KeyboardInterrupt"), (2, "LookupError")]:
            sent_at = interrupt(turn)
            caught = out.next(30).split()
            assert caught[:2] == ["caught", error], caught
            assert float(caught[2]) - sent_at < STOPPED_WITHIN
            if turn == 1:
                assert out.next(60) == "followed up"

        # Uncaught: the process ends with KeyboardInterrupt.
        sent_at = interrupt(3)
        child.wait(timeout=30)
        assert time.monotonic() - sent_at < ENDED_WITHIN
        assert child.returncode in (-signal.SIGINT, 128 + signal.SIGINT)
        assert "KeyboardInterrupt" in child.stderr.read()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdin.close()
        child.stderr.close()
        deaf.close()
