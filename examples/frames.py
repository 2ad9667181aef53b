"""Builds the frames a service sends and reads one back, then round-trips a
frame through a TCP client and a local server on 127.0.0.1."""

import socket
import struct
import threading

import korvane
from korvane.core.gavrel import Gavrel, QuoteSpec, Raw, ServiceSpec

print("korvane", korvane.__version__)

alive = ServiceSpec.alive()
header = ServiceSpec.Header(*struct.unpack(ServiceSpec.HEADER_FORMAT, alive[:Raw.HEADER_LENGTH]))
print(header)

register = QuoteSpec.data("demo", QuoteSpec.REG_ITEM, "20", "1", "TXFL4")
print("register frame:", len(register), "bytes, body", Raw.get_body_len(register))

# A one-shot local server that sends that frame back to whoever connects.
server = socket.create_server(("127.0.0.1", 0))
port = server.getsockname()[1]


def serve():
    conn, _ = server.accept()
    with conn:
        conn.sendall(register)
        conn.recv(1)


threading.Thread(target=serve, daemon=True).start()

got = threading.Event()


def on_message(frame):
    print("received", len(frame), "bytes, head", frame[:1])
    got.set()


client = Gavrel("127.0.0.1", port, alive, {QuoteSpec.REG_ITEM}, on_message=on_message,
                on_error=lambda e: print("error:", e))
client.connect()
got.wait(5)
client.close()
server.close()
