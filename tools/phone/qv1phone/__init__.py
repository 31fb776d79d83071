"""An independent phone peer for the QV1 secure channel: building blocks (qv1), the
conformance-vector document (vectors) and the phone's side over TCP (peer)."""
