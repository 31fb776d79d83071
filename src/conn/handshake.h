// Routing of the four handshake messages to the channel state, with the pairing-code holder
// kept informed of how each pairing attempt went.
#pragma once

namespace qv {

struct ConnState;
struct Msg;
class pairingCode;

// True when the message is "pair.begin", "pair.conf", "pair.cancel" or "qv.conf": it is then
// consumed here whatever the outcome. False for every other type (left for dispatch).
// The caller must not hold the connection's lock.
bool handleHandshake(ConnState& c, const Msg& m);
// The same against a given pairing-code holder (the one-argument form uses the process's).
bool handleHandshake(ConnState& c, const Msg& m, pairingCode& holder);

// Called once when a connection ends: a phone that leaves in the middle of pairing while a
// code is live retires that code. The caller must not hold the connection's lock.
void handshakeConnectionEnded(ConnState& c);
void handshakeConnectionEnded(ConnState& c, pairingCode& holder);

}  // namespace qv
