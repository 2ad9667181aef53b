"""How a connection's end meets the requests around it.

The client: a connection it gives up (the server closed it, or fell silent)
takes no more writes once the loss is told; connect() on a client that has
a connection tells its owner (`_on_ended`) once the old connection is shut
and before the new one is made."""

import pytest

from korvane.core.gavrel import Gavrel
from rigs.events import Events
from sim.tcp import Broker, build_frame

FRAME = build_frame(0x23, b"late")


# ---------------------------------------------------------------- the client

@pytest.fixture
def clients():
    made = []

    def make(port, **kw):
        ev = Events(unwrap=True)
        hooks = {name: ev.hook(name) for name in ("on_connected", "on_disonnected", "on_error")}
        g = Gavrel("127.0.0.1", port, **{**hooks, **kw})
        made.append(g)
        return g, ev

    yield make
    for g in made:
        g.close()


def closed_by_the_server(broker):
    broker.hangup()


def fallen_silent(broker):
    pass    # no keep-alive answer: the client gives the connection up


@pytest.mark.parametrize("end", [closed_by_the_server, fallen_silent])
def test_a_connection_given_up_takes_no_write_after_the_loss_is_told(clients, end):
    with Broker("trading") as b:
        g, ev = clients(b.port, alive_interval=0.5, reconnect_interval=0.2)
        g.connect()
        ev.wait("on_connected")
        old = g.socket
        end(b)
        ev.wait("on_disonnected", timeout=5)
        with pytest.raises(OSError):
            old.sendall(FRAME)
        assert [f for f in b.settle() if f.body == b"late"] == []


def test_connect_again_tells_the_owner_between_the_old_connection_and_the_new(clients):
    with Broker("trading") as first, Broker("trading") as second:
        told = []
        g, ev = clients(first.port)

        def ended():
            try:
                old.sendall(FRAME)
                wrote = True
            except OSError:
                wrote = False
            told.append((wrote, g.connected, len(ev.named("on_connected")), second.connections))

        g._on_ended = ended
        g.connect()
        ev.wait("on_connected")
        assert told == []           # nothing was ended
        old = g.socket
        g.port = second.port
        g.connect()
        # The old connection took no more, the new one was not made yet.
        assert told == [(False, False, 1, 0)]
        ev.wait("on_connected", 2)
        second.wait_connections(1)
        g.close()
        assert len(told) == 1 and ev.named("on_disonnected") == [] and ev.named("on_error") == []


def test_a_failing_owner_is_reported_and_the_new_connection_still_made(clients):
    with Broker("trading") as b:
        g, ev = clients(b.port)
        failure = RuntimeError("owner broke")

        def ended():
            raise failure

        g._on_ended = ended
        g.connect()
        ev.wait("on_connected")
        g.connect()
        ev.wait("on_connected", 2)
        b.wait_connections(2)
        assert ev.named("on_error") == [failure] and ev.named("on_disonnected") == []
