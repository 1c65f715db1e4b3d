#!/usr/bin/python3
"""A scripted RTMP server on loopback that misbehaves in one chosen way.

    hostile_rtmp_peer.py BEHAVIOUR PORT_FILE [SECONDS]

Listens on a free loopback port, writes the port number to PORT_FILE once it
listens, serves every connection with BEHAVIOUR and exits after SECONDS (20
by default), so a test can never hang on it. With a healthy handshake and
the replies a publishing client waits for (connect result, createStream
result, onStatus NetStream.Publish.Start), the behaviours that act after
publishing see a client that is sending media. It writes one line per event
to stdout ("accept", "published", ...) for the test's failure messages.
"""
import os
import socket
import struct
import sys
import threading
import time

HANDSHAKE = 1536


def amf_string(s):
    b = s.encode()
    return b"\x02" + struct.pack(">H", len(b)) + b


def amf_number(v):
    return b"\x00" + struct.pack(">d", v)


def amf_object(pairs):
    out = b"\x03"
    for k, v in pairs:
        kb = k.encode()
        out += struct.pack(">H", len(kb)) + kb + v
    return out + b"\x00\x00\x09"


def message(csid, mtype, body, stream_id=0, timestamp=0, chunk=128):
    """One message in chunks of `chunk` bytes (type 0 header, then type 3)."""
    out = bytes([csid & 0x3F]) + struct.pack(">I", timestamp)[1:] + struct.pack(">I", len(body))[1:]
    out += bytes([mtype]) + struct.pack("<I", stream_id)
    first = True
    pos = 0
    while first or pos < len(body):
        if not first:
            out += bytes([0xC0 | (csid & 0x3F)])
        out += body[pos:pos + chunk]
        pos += chunk
        first = False
    return out


def invoke(csid, *values, stream_id=0, chunk=128):
    return message(csid, 0x14, b"".join(values), stream_id=stream_id, chunk=chunk)


def connect_result():
    return invoke(3, amf_string("_result"), amf_number(1),
                  amf_object([("fmsVer", amf_string("FMS/3,0,1,123")), ("capabilities", amf_number(31))]),
                  amf_object([("level", amf_string("status")),
                              ("code", amf_string("NetConnection.Connect.Success")),
                              ("description", amf_string("Connection succeeded."))]))


def create_stream_result():
    return invoke(3, amf_string("_result"), amf_number(4), b"\x05", amf_number(1))


def publish_start():
    return invoke(5, amf_string("onStatus"), amf_number(0), b"\x05",
                  amf_object([("level", amf_string("status")),
                              ("code", amf_string("NetStream.Publish.Start")),
                              ("description", amf_string("Start publishing"))]), stream_id=1)


def recv_exactly(conn, n):
    data = b""
    while len(data) < n:
        part = conn.recv(n - len(data))
        if not part:
            raise ConnectionError("closed")
        data += part
    return data


def handshake(conn, version=3):
    recv_exactly(conn, 1 + HANDSHAKE)
    conn.sendall(bytes([version]) + bytes(HANDSHAKE) + bytes(HANDSHAKE))
    recv_exactly(conn, HANDSHAKE)


def drain(conn, stop):
    conn.settimeout(0.2)
    while not stop.is_set():
        try:
            if not conn.recv(65536):
                return
        except socket.timeout:
            continue
        except OSError:
            return


def publish(conn, log):
    """Handshake and the replies that make the client publish; then the
    client's media is read in the background."""
    handshake(conn)
    conn.sendall(connect_result() + create_stream_result() + publish_start())
    log("published")
    stop = threading.Event()
    t = threading.Thread(target=drain, args=(conn, stop), daemon=True)
    t.start()
    return stop


def hold(seconds, stop=None):
    time.sleep(seconds)
    if stop is not None:
        stop.set()


def serve(behaviour, conn, log):
    if behaviour == "close-at-accept":
        return
    if behaviour == "mid-handshake":
        recv_exactly(conn, 1 + HANDSHAKE)
        conn.sendall(b"\x03" + bytes(700))
        return
    if behaviour == "bad-version":
        recv_exactly(conn, 1 + HANDSHAKE)
        conn.sendall(b"\x06" + os.urandom(2 * HANDSHAKE))
        conn.sendall(os.urandom(4096))
        hold(1)
        return
    if behaviour == "garbage-after-handshake":
        handshake(conn)
        conn.sendall(os.urandom(8192))
        hold(1)
        return
    if behaviour == "absurd-length":
        handshake(conn)
        # A message of 16,777,215 bytes whose first chunk comes, then the end.
        conn.sendall(bytes([0x03]) + b"\x00\x00\x00" + b"\xff\xff\xff" + b"\x14" + b"\x00" * 4 + bytes(128))
        hold(0.3)
        return
    if behaviour == "16mb-never-finished":
        handshake(conn)
        conn.sendall(bytes([0x03]) + b"\x00\x00\x00" + b"\xff\xff\xf0" + b"\x14" + b"\x00" * 4 + bytes(128))
        hold(30)
        return
    if behaviour == "malformed-amf":
        handshake(conn)
        # A method name, a number cut short, an object without its end, and
        # lengths that run past the body.
        body = amf_string("_result") + b"\x00\x3f\xf0" + b"\x03\x00\x05fmsVe" + b"\x02\xff\xff" + b"\x08\x7f\xff\xff\xff"
        conn.sendall(message(3, 0x14, body))
        conn.sendall(message(3, 0x14, amf_string("_result") + b"\x03" + b"\x00\x04code\x02\x00\x40x"))
        hold(1)
        return
    if behaviour == "error-to-connect":
        handshake(conn)
        conn.sendall(invoke(3, amf_string("_error"), amf_number(1), b"\x05",
                            amf_object([("level", amf_string("error")),
                                        ("code", amf_string("NetConnection.Connect.Rejected")),
                                        ("description", amf_string("rejected"))])))
        hold(1)
        return
    if behaviour == "error-to-publish":
        handshake(conn)
        conn.sendall(connect_result() + create_stream_result())
        conn.sendall(invoke(5, amf_string("onStatus"), amf_number(0), b"\x05",
                            amf_object([("level", amf_string("error")),
                                        ("code", amf_string("NetStream.Publish.BadName")),
                                        ("description", amf_string("bad name"))]), stream_id=1))
        conn.sendall(invoke(3, amf_string("_error"), amf_number(5), b"\x05",
                            amf_object([("level", amf_string("error")),
                                        ("code", amf_string("NetStream.Publish.Denied"))])))
        hold(1)
        return
    if behaviour == "silent":
        conn.settimeout(30)
        hold(30)
        return
    if behaviour == "partial-chunk-header":
        stop = publish(conn, log)
        time.sleep(0.5)
        conn.sendall(b"\x03\x00\x00")
        log("partial")
        hold(30, stop)
        return
    if behaviour == "set-chunk-size":
        stop = publish(conn, log)
        time.sleep(0.5)
        # Set Chunk Size 4096, then a 3,000-byte message in one chunk: read
        # with the old 128-byte chunks its body would be taken for headers.
        conn.sendall(message(2, 0x01, struct.pack(">I", 4096)))
        body = amf_string("onStatus") + amf_number(0) + b"\x05" + amf_object(
            [("level", amf_string("status")), ("code", amf_string("NetStream.Info")),
             ("description", amf_string("C" * 2900))])
        conn.sendall(message(5, 0x14, body, stream_id=1, chunk=4096))
        # Window Acknowledgement Size and a ping (User Control 6).
        conn.sendall(message(2, 0x05, struct.pack(">I", 2500000)))
        conn.sendall(message(2, 0x04, struct.pack(">HI", 6, 12345)))
        log("chunk-size")
        hold(30, stop)
        return
    if behaviour == "never-reads":
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        handshake(conn)
        conn.sendall(connect_result() + create_stream_result() + publish_start())
        log("published")
        hold(30)
        return
    if behaviour == "resets":
        stop = publish(conn, log)
        time.sleep(1.5)
        stop.set()
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        log("reset")
        return
    raise SystemExit("unknown behaviour " + behaviour)


def main():
    behaviour, port_file = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 20.0
    lock = threading.Lock()

    def log(what):
        with lock:
            print(what, flush=True)

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if behaviour == "never-reads":
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(tmp, port_file)
    srv.settimeout(0.2)
    end = time.monotonic() + seconds

    def handle(conn):
        try:
            serve(behaviour, conn, log)
        except (ConnectionError, OSError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    while time.monotonic() < end:
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            continue
        log("accept")
        threading.Thread(target=handle, args=(conn,), daemon=True).start()
    srv.close()


if __name__ == "__main__":
    main()
