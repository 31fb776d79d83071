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

void pairBegin(ConnState& c, const Msg& m, pairingCode& holder) {
  showPairingWindow(holder);
  const std::string code = holder.live();
  Frame reply;
  {
    std::lock_guard lock(c.mu);
    reply = c.qv1.beginPairing(m.Dev, m.SPK, m.EPK, m.Name, m.Plat, code, hostName());
  }
  send(c, reply);
}

void pairConf(ConnState& c, const Msg& m, pairingCode& holder) {
  qv1State::PairingReply r;
  {
    std::lock_guard lock(c.mu);
    r = c.qv1.confirmPairing(m.MAC);
  }
  // The code is retired (or the failure counted) before the phone hears the outcome.
  if (r.paired) holder.noteSuccess(r.paired->Name);
  else holder.noteFailure();
  send(c, r.frame);
}

void pairCancel(ConnState& c, pairingCode& holder) {
  bool wasPairing = false;
  {
    std::lock_guard lock(c.mu);
    wasPairing = c.qv1.isPairing();
    if (wasPairing) c.qv1.cancelPairing();
  }
  if (wasPairing) holder.endedByPhone(kCancelledStatus, kCancelledReason);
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

void handshakeConnectionEnded(ConnState& c, pairingCode& holder) {
  bool pairing = false;
  {
    std::lock_guard lock(c.mu);
    pairing = c.qv1.isPairing();
  }
  if (pairing && !holder.live().empty()) holder.endedByPhone(kDisconnectedStatus, kDisconnectedReason);
}

void handshakeConnectionEnded(ConnState& c) { handshakeConnectionEnded(c, pairingCodeHolder()); }

}  // namespace qv
