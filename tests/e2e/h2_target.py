"""A loopback HTTPS target that speaks HTTP/2 (python3-h2) and records each request's fields.

It makes a throwaway self-signed certificate for 127.0.0.1 with the openssl command in the
given directory; the client trusts it through SSL_CERT_FILE=`cert_file`. ALPN offers only
"h2", and `alpn` records what each connection selected. Inbound fields are recorded as sent,
without h2's own checks, so a test can assert on names the client should never send. Every
stream is answered 200 with the body "ok". Leaving the `with` block ends it.
"""
import os
import socket
import ssl
import subprocess

import h2.config
import h2.connection
import h2.events
import h2.exceptions

from recording_target import RecordingServer


class H2Target(RecordingServer):
    """`requests` holds, per stream, a list of (name, value) text pairs, pseudo-fields included."""

    scheme = "https"

    def __init__(self, directory):
        self.cert_file = os.path.join(directory, "cert.pem")
        key_file = os.path.join(directory, "key.pem")
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
             "-keyout", key_file, "-out", self.cert_file],
            check=True, capture_output=True, timeout=30)
        self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._tls.load_cert_chain(self.cert_file, key_file)
        self._tls.set_alpn_protocols(["h2"])
        super().__init__(backlog=16)
        self.alpn = []

    def _serve(self, raw, number):
        raw.settimeout(5)
        try:
            sock = self._tls.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            return
        with sock:
            with self._lock:
                self.alpn.append(sock.selected_alpn_protocol())
            sock.settimeout(0.2)
            conn = h2.connection.H2Connection(config=h2.config.H2Configuration(
                client_side=False, header_encoding="utf-8", validate_inbound_headers=False,
                normalize_inbound_headers=False))
            conn.initiate_connection()
            fields = {}
            try:
                sock.sendall(conn.data_to_send())
                while not self._stopping.is_set():
                    try:
                        data = sock.recv(65536)
                    except socket.timeout:
                        continue
                    if not data:
                        return
                    for event in conn.receive_data(data):
                        if isinstance(event, h2.events.RequestReceived):
                            fields[event.stream_id] = list(event.headers)
                        elif isinstance(event, h2.events.DataReceived):
                            conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                        elif isinstance(event, h2.events.StreamEnded):
                            self._record(fields.pop(event.stream_id, []), number)
                            conn.send_headers(event.stream_id, [(":status", "200"), ("content-length", "2")])
                            conn.send_data(event.stream_id, b"ok", end_stream=True)
                    sock.sendall(conn.data_to_send())
            except (OSError, ssl.SSLError, h2.exceptions.ProtocolError):
                return
