"""Table calls as the partitions of a Dask DataFrame: ``vantrel.dask.read_calls``.

::

    import vantrel.dask
    frame = vantrel.dask.read_calls("vantrel://alice:secret@127.0.0.1:7878",
                                    [("trades", (), {"day": d}) for d in range(8)])
    frame.groupby("symbol")["size"].sum().compute()

Each call is one partition, fetched with :func:`vantrel.results.fetch_arrow`
on the worker that computes it, over a connection of a small pool that each
worker process keeps per server and credentials.  Nothing of vantrel runs a
scheduler: placement, retries and memory limits are Dask's.

The credentials travel inside the tasks (a worker must be able to connect),
but never in sight: their repr is ``<credentials>``, the graph's token is a
digest, and a URL's password is taken out of the address before the graph is
built.  Use TLS between the Dask processes when the network is not trusted.

Needs the optional extra ``vantrel[dask]`` (dask[dataframe] and pyarrow).
"""

from __future__ import annotations

import hashlib
import threading
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

from vantrel._address import Address, AddressLike, parse_target
from vantrel._many import call_text, normalize_calls
from vantrel._settings import url_options
from vantrel.errors import CallError

__all__ = ["read_calls"]

#: Connections each worker process keeps open per server and credentials.
WORKER_POOL_SIZE = 4


class _Credentials:
    """The authentication record, kept out of reprs, logs and graph tokens."""

    __slots__ = ("record",)

    def __init__(self, record: Optional[Mapping[str, Any]]) -> None:
        self.record = dict(record) if record is not None else None

    def __repr__(self) -> str:
        return "<credentials>"

    def digest(self) -> str:
        text = repr(sorted(self.record.items())) if self.record else ""
        return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()

    def __dask_tokenize__(self) -> str:
        return self.digest()

    def __reduce__(self) -> Tuple[Any, ...]:
        return (_Credentials, (self.record,))


_pools: Dict[Tuple[Any, ...], Any] = {}
_pools_lock = threading.Lock()


def _worker_pool(hosts: Tuple[Address, ...], credentials: _Credentials,
                 options: Tuple[Tuple[str, Any], ...]) -> Any:
    # One pool per worker process, server list, credentials and options.
    key = (hosts, credentials.digest(), options)
    with _pools_lock:
        pool = _pools.get(key)
        if pool is None or pool.closed:
            from vantrel.pool import Pool

            address: Any = hosts[0] if len(hosts) == 1 else list(hosts)
            settings = url_options(dict(options))
            if "timeout" in settings:  # a pool's own timeout is its wait for a connection
                settings["call_timeout"] = settings.pop("timeout")
            pool = Pool(address, credentials.record, max_size=WORKER_POOL_SIZE, **settings)
            _pools[key] = pool
        return pool


class _Fetch:
    """The task of one partition: fetch one call as a pandas DataFrame."""

    def __init__(self, hosts: Tuple[Address, ...], credentials: _Credentials,
                 options: Tuple[Tuple[str, Any], ...], schema: Any,
                 calls: List[Tuple[Any, Tuple[Any, ...], Dict[str, Any]]]) -> None:
        self.hosts = hosts
        self.credentials = credentials
        self.options = options
        self.schema = schema
        self.calls = calls

    def __repr__(self) -> str:
        return "<vantrel fetch from %s>" % ",".join("%s:%d" % h for h in self.hosts)

    def __dask_tokenize__(self) -> Tuple[Any, ...]:
        return ("vantrel.dask", self.hosts, self.credentials.digest(), self.options,
                str(self.schema), repr(self.calls))

    def __call__(self, index: int) -> Any:
        from vantrel.results import fetch_arrow

        method, args, kwargs = self.calls[index]
        pool = _worker_pool(self.hosts, self.credentials, self.options)
        try:
            with pool.connection() as conn:
                table = fetch_arrow(conn, method, *args, arrow_schema=self.schema, **kwargs).read_all()
        except Exception as e:
            raise CallError(call_text(index, self.calls[index]), index, e) from e
        return table.to_pandas()


def _first_schema(hosts: Tuple[Address, ...], record: Optional[Mapping[str, Any]],
                  options: Mapping[str, Any], call: Tuple[Any, Tuple[Any, ...], Dict[str, Any]]) -> Any:
    # The schema of the first call, read on this machine from its first packets;
    # the rest of that answer is abandoned with its connection.
    import pyarrow as pa

    from vantrel.client import connect
    from vantrel.results import fetch_arrow

    method, args, kwargs = call
    with connect(hosts[0] if len(hosts) == 1 else list(hosts), record, **url_options(options)) as conn:
        stream = fetch_arrow(conn, method, *args, **kwargs)
        reader = pa.RecordBatchReader.from_stream(stream)
        schema = reader.schema
        reader.close()
    return schema


def read_calls(address_or_url: AddressLike, calls: Sequence[Any], *,
               auth: Optional[Mapping[str, Any]] = None, arrow_schema: Any = None,
               **connect_options: Any) -> Any:
    """A ``dask.dataframe.DataFrame`` with one partition per table call.

    - ``address_or_url``: any address form of :func:`vantrel.connect`; a URL
      may carry the user, the password and options.
    - ``calls``: ``(method, args, kwargs)`` triples, one per partition.
    - ``auth``: the authentication record (else the URL's credentials).
    - ``arrow_schema``: the columns of every partition (as for
      :func:`vantrel.results.fetch_arrow`); without it, the first call's
      schema, read here from the first packets of its answer, is used for
      every partition, so all partitions have the same dtypes as ``meta``.
    - ``connect_options``: the other options of :func:`vantrel.connect`.

    A partition that fails raises :class:`vantrel.CallError` naming its call.
    """
    import dask.dataframe as dd

    from vantrel.results import _optional

    pa = _optional("pyarrow")  # checked before anything is sent

    target = parse_target(address_or_url)
    options = dict(target.options)  # made into connect's options where used (a context does not pickle)
    if "tls" in connect_options:  # an explicit tls wins over the URL's
        options = {k: v for k, v in options.items() if not k.startswith("tls_")}
    options.update(connect_options)
    record = auth if auth is not None else target.auth()
    checked = normalize_calls(calls)
    if not checked:
        raise ValueError("read_calls needs at least one call")
    if arrow_schema is not None:
        schema = pa.schema(arrow_schema)
    else:
        schema = _first_schema(target.hosts, record, options, checked[0])
    fetch = _Fetch(target.hosts, _Credentials(record), tuple(sorted(options.items())), schema, checked)
    meta = schema.empty_table().to_pandas()
    # Typed Any: whether dask annotates from_map depends on its release, and
    # mypy must give the same answer whichever one is installed.
    from_map: Any = dd.from_map
    return from_map(fetch, range(len(checked)), meta=meta, label="vantrel-read", enforce_metadata=False)
