// Acts on every message the handshake routing did not take.
#pragma once

namespace qv {

struct ConnState;
struct Msg;

// Before the channel is open only "hello" and "ping" are acted on; everything else is
// dropped with one log line. Nothing but "hello" and "ping" is ever answered.
void dispatch(ConnState& c, const Msg& m);

}  // namespace qv
