#!/usr/bin/env python3
"""A PostgreSQL look-alike that shows what a client sends before it has checked the server.

It listens on a free loopback port and prints "port N" first. Each connection: an SSLRequest is
answered "S" and TLS is done with the given certificate (or "N" and plain text with --no-tls);
the startup packet is read; a cleartext password is asked for (AuthenticationCleartextPassword);
then the connection ends with an ErrorResponse. One line per connection, once it has ended or
just before the ErrorResponse goes out:

    visit <tls 0|1> <TLS error> <startup parameters: key NUL value NUL ...> <password>

each field in hexadecimal, "-" when there was none and "=" when it was empty.

Standard library only, so it runs wherever python3 does.
"""

import argparse
import socket
import ssl
import struct
import sys
import threading

SSL_REQUEST = 80877103
GSSENC_REQUEST = 80877104
PROTOCOL_3 = 196608

print_lock = threading.Lock()


def report(tls, tls_error, startup, password):
    def field(data):
        if data is None:
            return "-"
        return data.hex() if data else "="

    line = "visit %d %s %s %s" % (
        1 if tls else 0,
        field(tls_error.encode() if tls_error else None),
        field(startup),
        field(password),
    )
    with print_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def read_exact(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            raise EOFError("closed")
        data += chunk
    return data


def read_packet(conn):
    (length,) = struct.unpack("!I", read_exact(conn, 4))
    if length < 4 or length > 1 << 20:
        raise ValueError("bad length %d" % length)
    return read_exact(conn, length - 4)


def error_response(user):
    fields = b""
    for code, text in (
        (b"S", "FATAL"),
        (b"V", "FATAL"),
        (b"C", "28P01"),
        (b"M", 'password authentication failed for user "%s"' % user),
    ):
        fields += code + text.encode() + b"\0"
    fields += b"\0"
    return b"E" + struct.pack("!I", len(fields) + 4) + fields


def serve(conn, context):
    tls = False
    tls_error = None
    startup = None
    password = None
    reported = False
    try:
        conn.settimeout(10)
        while True:
            body = read_packet(conn)
            (code,) = struct.unpack("!I", body[:4])
            if code == SSL_REQUEST and not tls:
                if context is None:
                    conn.sendall(b"N")
                    continue
                conn.sendall(b"S")
                try:
                    conn = context.wrap_socket(conn, server_side=True)
                    tls = True
                except (ssl.SSLError, OSError, EOFError) as e:
                    tls_error = "%s: %s" % (type(e).__name__, e)
                    return
                continue
            if code == GSSENC_REQUEST:
                conn.sendall(b"N")
                continue
            break
        startup = body[4:]
        params = startup.split(b"\0")
        user = ""
        for key, value in zip(params[0::2], params[1::2]):
            if key == b"user":
                user = value.decode("utf-8", "replace")
        conn.sendall(b"R" + struct.pack("!II", 8, 3))
        kind = read_exact(conn, 1)
        body = read_packet(conn)
        if kind == b"p":
            password = body[:-1] if body.endswith(b"\0") else body
        report(tls, tls_error, startup, password)
        reported = True
        conn.sendall(error_response(user))
    except (EOFError, OSError, ValueError, struct.error):
        pass
    finally:
        if not reported:
            report(tls, tls_error, startup, password)
        try:
            conn.close()
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--no-tls", action="store_true")
    args = parser.parse_args()
    context = None
    if not args.no_tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("port %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, context), daemon=True).start()


if __name__ == "__main__":
    main()
