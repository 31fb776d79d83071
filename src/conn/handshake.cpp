#include "conn/handshake.h"

#include <mutex>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/process.h"
#include "conn/channel.h"
#include "conn/connection.h"
#include "conn/message.h"
#include "pairing/pairing.h"

namespace qv {
namespace {

// The connection lock and the code holder's lock are never held together: every call into
// the holder below happens with `mu` released.

// Keeps the holder's count of connections pairing with its code in step with the channel:
// a connection that left the pairing phase stops counting; one that (re)entered it with
// `code` counts for that code.
void followPairing(ConnState& c, pairingCode& holder, bool pairing, const std::string* code) {
  if (c.pairingWith != 0 && (!pairing || code != nullptr)) {
    holder.leave(c.pairingWith);
    c.pairingWith = 0;
  }
  if (pairing && code != nullptr) c.pairingWith = holder.join(*code);
}

bool channelPairing(ConnState& c) {
  std::lock_guard lock(c.mu);
  return c.qv1.isPairing();
}

void pairBegin(ConnState& c, const Msg& m, pairingCode& holder) {
  // A source that keeps making codes gets none for a while: its phone hears "nocode", as
  // when no code can be made, and the user is not shown a new code for it.
  AdmissionTicket* admission = c.admission;
  pairingCode::Permission mayMake;
  if (admission != nullptr) mayMake = [admission] { return admission->mayMakeCode(); };
  const std::string code = showPairingWindow(holder, mayMake);
  Frame reply;
  bool pairing = false;
  {
    std::lock_guard lock(c.mu);
    reply = c.qv1.beginPairing(m.Dev, m.SPK, m.EPK, m.Name, m.Plat, code, hostName());
    pairing = c.qv1.isPairing();
  }
  followPairing(c, holder, pairing, &code);
  send(c, reply);
}

void pairConf(ConnState& c, const Msg& m, pairingCode& holder) {
  qv1State::PairingReply r;
  bool pairing = false;
  {
    std::lock_guard lock(c.mu);
    r = c.qv1.confirmPairing(m.MAC);
    pairing = c.qv1.isPairing();
  }
  followPairing(c, holder, pairing, nullptr);
  // The code is retired (or the failure counted) before the phone hears the outcome.
  if (r.paired) holder.noteSuccess(r.paired->Name);
  else holder.noteFailure();
  send(c, r.frame);
}

// The phone abandoned its pairing: the code goes only when no other connection pairs with it.
void abandonPairing(ConnState& c, pairingCode& holder, bool onlyWhileLive, const char* status, const char* reason) {
  const std::uint64_t generation = c.pairingWith;
  c.pairingWith = 0;
  if (generation != 0) holder.abandon(generation, onlyWhileLive, status, reason);
}

void pairCancel(ConnState& c, pairingCode& holder) {
  bool wasPairing = false;
  {
    std::lock_guard lock(c.mu);
    wasPairing = c.qv1.isPairing();
    if (wasPairing) c.qv1.cancelPairing();
  }
  if (wasPairing) abandonPairing(c, holder, false, kCancelledStatus, kCancelledReason);
}

void sessionConf(ConnState& c, const Msg& m) {
  Frame reply;
  bool open = false;
  std::string name;
  {
    std::lock_guard lock(c.mu);
    reply = c.qv1.confirmSession(m.MAC);
    open = c.qv1.phase() == phaseOpen;
    name = c.qv1.deviceName();
  }
  // The phone starts sealing only after it has read this reply, so it always goes out plain.
  sendPlaintext(c, reply);
  if (open) logf("QV1: session open with %s", name);
}

}  // namespace

bool handleHandshake(ConnState& c, const Msg& m, pairingCode& holder) {
  if (m.T == "pair.begin") {
    pairBegin(c, m, holder);
  } else if (m.T == "pair.conf") {
    pairConf(c, m, holder);
  } else if (m.T == "pair.cancel") {
    pairCancel(c, holder);
  } else if (m.T == "qv.conf") {
    sessionConf(c, m);
  } else {
    return false;
  }
  return true;
}

bool handleHandshake(ConnState& c, const Msg& m) {
  return handleHandshake(c, m, pairingCodeHolder());
}

void handshakeConnectionEnded(ConnState& c, pairingCode& holder, bool closedByHost) {
  if (channelPairing(c) && !closedByHost) {
    abandonPairing(c, holder, true, kDisconnectedStatus, kDisconnectedReason);
  } else {
    followPairing(c, holder, false, nullptr);
  }
}

void handshakeConnectionEnded(ConnState& c, bool closedByHost) {
  handshakeConnectionEnded(c, pairingCodeHolder(), closedByHost);
}

}  // namespace qv
