"""Address parsing: every accepted form, and refusals that name the input
without its password.  Nothing here makes a socket or resolves a name."""

from __future__ import annotations

import socket

import pytest

import vantrel
from vantrel._address import DEFAULT_PORT, parse_address, parse_target


@pytest.fixture(autouse=True)
def no_resolver(monkeypatch: pytest.MonkeyPatch) -> None:
    def refuse(*args: object, **kwargs: object) -> None:
        raise AssertionError("the parser reached the resolver")
    monkeypatch.setattr(socket, "getaddrinfo", refuse)
    monkeypatch.setattr(socket, "create_connection", refuse)


@pytest.mark.parametrize("value, hosts", [
    (("127.0.0.1", 7878), (("127.0.0.1", 7878),)),
    ("127.0.0.1:7878", (("127.0.0.1", 7878),)),
    ("localhost:1", (("localhost", 1),)),
    ("[::1]:65535", (("::1", 65535),)),
    ("vantrel://localhost", (("localhost", DEFAULT_PORT),)),
    ("vantrel://127.0.0.1:9,[::1]:8/", (("127.0.0.1", 9), ("::1", 8))),
    (["127.0.0.1:1", ("::1", 2)], (("127.0.0.1", 1), ("::1", 2))),
    (("127.0.0.1:1", "127.0.0.1:2"), (("127.0.0.1", 1), ("127.0.0.1", 2))),
])
def test_accepted_forms(value: object, hosts: object) -> None:
    assert parse_target(value).hosts == hosts  # type: ignore[arg-type]


def test_url_credentials_and_options_are_decoded() -> None:
    t = parse_target("vantrel://al%40ice:p%3Aw%2Fd@127.0.0.1:5?tls=true&connect_timeout=3"
                     "&timeout=0.5&load_balance=random")
    assert (t.user, t.password) == ("al@ice", "p:w/d")
    assert t.options == {"tls": True, "connect_timeout": 3.0, "timeout": 0.5,
                         "load_balance": "random"}
    assert t.auth() == {"user": "al@ice", "password": "p:w/d"}
    assert "p:w/d" not in repr(t)


@pytest.mark.parametrize("value, words", [
    ("127.0.0.1:99999", "out of range"),       # a port past 65535
    (("127.0.0.1", 0), "out of range"),
    ("127.0.0.1", "HOST:PORT"),                # the old parser took host "1", port "2" from this
    (":7878", "empty host"),
    ("vantrel://", "empty host"),
    ("h:x", "not an integer"),
    (("h", "7878x"), "not an integer"),
    (("h", True), "integer"),
    ("::1:5", "brackets"),
    ("[::1", "unclosed"),
    ("[nothost]:5", "IPv6"),
    ("1.2.3.999:5", "IPv4"),
    ("bad_name:5", "host name"),
    ("http://h:1", "scheme"),
    ("vantrel://h:1/path", "path"),
    ("vantrel://h?tls=maybe", "tls"),
    ("vantrel://h?timeout=-1", "positive"),
    ("vantrel://h?nope=1", "unknown option"),
    ([], "no address"),
    (7878, "expected"),
])
def test_refusals_name_the_input(value: object, words: str) -> None:
    with pytest.raises(ValueError, match=words) as info:
        parse_target(value)  # type: ignore[arg-type]
    assert "bad address" in str(info.value)


def test_refusal_hides_the_password() -> None:
    with pytest.raises(ValueError) as info:
        parse_target("vantrel://alice:SECRET@h:1?nope=1")
    assert "SECRET" not in str(info.value) and "alice" in str(info.value)


def test_environment_url(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.delenv("VANTREL_URL", raising=False)
    with pytest.raises(ValueError, match="VANTREL_URL"):
        parse_target(None)
    monkeypatch.setenv("VANTREL_URL", "vantrel://bob@[::1]:4")
    assert parse_target(None).hosts == (("::1", 4),)
    assert parse_address("[::1]:4") == ("::1", 4)


def test_error_family_keeps_the_builtins() -> None:
    from vantrel.utils import connection_error
    assert issubclass(vantrel.ServerError, vantrel.Error)
    assert issubclass(connection_error, vantrel.Error)
    assert issubclass(vantrel.PoolTimeout, vantrel.Timeout)
    assert issubclass(vantrel.PoolTimeout, TimeoutError)
    assert issubclass(vantrel.ConnectError, ConnectionError)
    assert issubclass(vantrel.ConnectionClosed, OSError)
    assert issubclass(vantrel.CodecError, ValueError)
    e = vantrel.ConnectError([(("127.0.0.1", 1), ConnectionRefusedError(111, "refused")),
                              (("::1", 2), vantrel.Timeout("timed out after 1 s"))])
    assert "127.0.0.1:1" in str(e) and "[::1]:2" in str(e) and "ConnectionRefusedError" in str(e)
