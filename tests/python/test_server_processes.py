"""The server provider as processes use it, against real servers on
127.0.0.1: after fork() (os.fork, and multiprocessing's fork start method)
parent and child each get the answers to their own signed requests, on
connections of their own."""
import json
import multiprocessing
import os

import pytest

import velna.providers.server as server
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
