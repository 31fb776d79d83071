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

// Called once when a connection ends: a phone that leaves in the middle of pairing retires
// the code it paired with when that is still live and no other connection pairs with it.
// A connection the host closed (`closedByHost`) retires nothing: the phone may come back
// with the same code. The caller must not hold the connection's lock.
void handshakeConnectionEnded(ConnState& c, bool closedByHost = false);
void handshakeConnectionEnded(ConnState& c, pairingCode& holder, bool closedByHost = false);

}  // namespace qv
